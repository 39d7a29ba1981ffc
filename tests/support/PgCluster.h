#pragma once
#include <sys/types.h>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

// A throw-away PostgreSQL cluster in a temporary directory: initdb and pg_ctl of Debian's
// postgresql-15, run as an unprivileged user when the tests run as root (the server refuses root).
// It listens on a unix socket in its directory and on 127.0.0.1 at a free port; local connections
// are trusted, TCP ones need a password (scram-sha-256). The destructor stops it.
class PgCluster {
public:
    static constexpr const char *Admin = "kestadmin";

    // serverOptions: settings the server starts with; the tests' cluster need not survive a crash.
    explicit PgCluster(QString serverOptions = QStringLiteral("-c fsync=off"));
    ~PgCluster();
    bool ok() const { return ok_; }
    const QString &error() const { return error_; }

    bool start();
    bool stop(bool immediate = false);
    bool running() const;
    // Holds every process of the server (SIGSTOP) or lets them go on (SIGCONT): a hung server, whose
    // kernel still keeps its connections open.
    bool freeze(bool frozen);
    // The postmaster and its children now (empty when the server is not running).
    QList<pid_t> serverPids() const;
    // Undoes what a test may have left behind, finished or failed: a held server goes on, a stopped one
    // starts again. False with error() when the server cannot be brought back.
    bool heal();

    int port() const { return port_; }
    QString socketDir() const { return root_.path() + QStringLiteral("/sock"); }
    QString path(const QString &name) const { return root_.filePath(name); }
    // A libpq connection string through the socket, as the administrator unless user is given.
    QString local(const QString &db, const QString &user = QString::fromLatin1(Admin)) const;
    // A libpq connection string over TCP (password from .pgpass).
    QString tcp(const QString &db, const QString &user) const;

    // Runs statements as the administrator; false with error() on the first that fails.
    bool exec(const QString &db, const QStringList &sql);
    // The first column of the first row, as text.
    QString value(const QString &db, const QString &sql);

    // A new database with the shipped schema and roles; the forwarder role gets a password, which a
    // .pgpass file of the cluster's holds (PGPASSFILE points to it). createOptions: what follows
    // CREATE DATABASE name (a template, a locale).
    QString newArchive(const QString &createOptions = QString());
    static constexpr const char *ForwarderPassword = "Forward-1";

private:
    bool run(const QString &program, const QStringList &args, int timeoutMs = 60000);
    QTemporaryDir root_;
    QString bin_;
    QString user_; // empty: run as ourselves
    QString serverOptions_;
    int port_ = 0;
    bool ok_ = false;
    QString error_;
    int archives_ = 0;
};
