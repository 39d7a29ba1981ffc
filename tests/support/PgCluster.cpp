/*
 * Builds a throw-away PostgreSQL cluster for the tests and drives it through the server's
 * command-line tools and Qt's QPSQL driver. The constructor checks for the binaries, picks an
 * unprivileged account when running as root, sweeps clusters left by dead test processes, writes
 * the owner and password files, runs initdb, writes the .pgpass file and starts the server. Later
 * tool calls go through run, which puts the tool's output in error_ when it fails. freeze, running
 * and serverPids each read the postmaster's pid from data/postmaster.pid. exec and value open a
 * short-lived named connection through the socket as the administrator.
 */
#include "PgCluster.h"
#include "historian/CentralSchema.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Binding to port 0 on the loopback address lets the kernel pick an unused port, which getsockname
// then reports. The socket is closed before returning so the server can bind that port. The result
// is 0 when the bind or the lookup fails.
int freePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// The first line of postmaster.pid holds the postmaster's pid. The result is 0 when the file
// cannot be read or that line is not a positive number.
pid_t postmasterOf(const QString &pidFile)
{
    QFile f(pidFile);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const pid_t pid = pid_t(f.readLine().trimmed().toLongLong());
    return pid > 0 ? pid : 0;
}

// A held server fails the test's own statements instead of hanging the executable.
const QString kAdminTimeout = QStringLiteral(" connect_timeout=30");

// A cluster whose test process died (a crash, a timeout) is stopped and removed by the next one.
void sweepOrphans(const QString &bin, const QString &user)
{
    const QDir tmp(QDir::tempPath());
    for (const QString &name : tmp.entryList({QStringLiteral("kestpg-*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile owner(tmp.filePath(name + QStringLiteral("/owner.pid")));
        if (!owner.open(QIODevice::ReadOnly))
            continue;
        const pid_t pid = pid_t(owner.readAll().trimmed().toLongLong());
        // kill with signal 0 only probes. A directory is swept only when its owner's pid no longer
        // exists (ESRCH). A live owner, or one the probe may not signal, keeps its cluster.
        if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        const QString data = tmp.filePath(name + QStringLiteral("/data"));
        // The server is stopped only when its pid file is present. Immediate mode does not wait
        // for a clean shutdown. As root, pg_ctl runs under the given account through runuser, as
        // run does.
        if (QFile::exists(data + QStringLiteral("/postmaster.pid"))) {
            QStringList args{QStringLiteral("-D"), data,
                             QStringLiteral("-m"), QStringLiteral("immediate"),
                             QStringLiteral("-w"), QStringLiteral("stop")};
            QProcess p;
            if (user.isEmpty())
                p.start(bin + QStringLiteral("/pg_ctl"), args);
            else
                p.start(QStringLiteral("runuser"),
                        QStringList{QStringLiteral("-u"), user, QStringLiteral("--"), bin + QStringLiteral("/pg_ctl")} +
                            args);
            p.waitForFinished(30000);
        }
        // The directory is removed whether or not the stop succeeded.
        QDir(tmp.filePath(name)).removeRecursively();
    }
}

} // namespace

// Each checked step that fails returns early with error_ set, so ok_ stays false. QTemporaryDir
// replaces the XXXXXX of the template with a unique name.
PgCluster::PgCluster(QString serverOptions)
    : root_(QDir::tempPath() + QStringLiteral("/kestpg-XXXXXX")), serverOptions_(std::move(serverOptions))
{
    bin_ = QStringLiteral("/usr/lib/postgresql/15/bin");
    if (!QFile::exists(bin_ + QStringLiteral("/initdb"))) {
        error_ = QStringLiteral("postgresql-15 is not installed");
        return;
    }
    // The server refuses to run as root, so as root the first of these accounts that exists runs
    // every tool except chown.
    if (::geteuid() == 0) {
        for (const char *candidate : {"postgres", "nobody"})
            if (::getpwnam(candidate)) {
                user_ = QLatin1String(candidate);
                break;
            }
        if (user_.isEmpty()) {
            error_ = QStringLiteral("no unprivileged user to run the server");
            return;
        }
    }
    // The sweep runs before this cluster's owner.pid exists, so its own directory is skipped by
    // the sweep's failed open.
    sweepOrphans(bin_, user_);
    {
        QFile owner(path(QStringLiteral("owner.pid")));
        owner.open(QIODevice::WriteOnly);
        // owner.pid holds this test process's pid. A later process's sweepOrphans checks that pid
        // to tell whether this cluster is orphaned.
        owner.write(QByteArray::number(qint64(::getpid())));
    }
    QDir(root_.path()).mkpath(QStringLiteral("sock"));
    const QString pwfile = path(QStringLiteral("adminpw"));
    {
        QFile f(pwfile);
        f.open(QIODevice::WriteOnly);
        f.write("admin-pw\n");
    }
    // The files written above belong to the caller until chown hands the whole directory to the
    // server's account. initdb and the server then write there as that account.
    if (!user_.isEmpty() && !run(QStringLiteral("chown"), {QStringLiteral("-R"), user_, root_.path()}))
        return;
    // The port is picked before initdb, since both the .pgpass line and the server's start options
    // carry it.
    port_ = freePort();
    // --auth-local=trust lets socket connections in without a password, while TCP connections need
    // scram-sha-256. The administrator's password comes from the pwfile, and --no-sync skips
    // flushing the new files to disk.
    if (!run(bin_ + QStringLiteral("/initdb"),
             {QStringLiteral("-D"), path(QStringLiteral("data")), QStringLiteral("-U"), QLatin1String(Admin),
              QStringLiteral("--pwfile=") + pwfile, QStringLiteral("--auth-local=trust"),
              QStringLiteral("--auth-host=scram-sha-256"), QStringLiteral("-E"), QStringLiteral("UTF8"),
              QStringLiteral("--locale=C"), QStringLiteral("--no-sync")}))
        return;
    // The .pgpass the forwarder reads its password from, as a station's user would have it.
    const QString pgpass = path(QStringLiteral("pgpass"));
    {
        QFile f(pgpass);
        f.open(QIODevice::WriteOnly);
        f.write(QStringLiteral("127.0.0.1:%1:*:kest_forwarder:%2\n")
                    .arg(port_)
                    .arg(QLatin1String(ForwarderPassword))
                    .toUtf8());
        // libpq ignores a password file that group or others can read, so only the owner may read
        // this one.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    // This is set for the whole test process, so every later libpq connection, the forwarder's
    // included, looks up passwords in this file.
    qputenv("PGPASSFILE", QFile::encodeName(pgpass));
    // ok_ is true only when every step up to a started server succeeded; heal refuses to act on a
    // cluster without it.
    ok_ = start();
}

// Only a running server is stopped. The immediate mode does not wait for a clean shutdown, even
// when connections are still open.
PgCluster::~PgCluster()
{
    if (running()) {
        freeze(false); // a held server would not hear the stop
        stop(true);
    }
}

// Fails at once for a cluster that never got ready. A running server is resumed in case a test
// left it held, and a stopped one is started again with the same port and options.
bool PgCluster::heal()
{
    if (!ok_)
        return false;
    if (running()) {
        freeze(false);
        return true;
    }
    return start();
}

// Output and errors are merged, so error_ holds everything the tool wrote when it fails. chown
// runs as the caller, since only root may hand the directory over. Every other tool runs through
// runuser once an account was picked. A timeout, a crash or a non-zero exit each count as failure.
bool PgCluster::run(const QString &program, const QStringList &args, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(root_.path());
    if (user_.isEmpty() || program == QLatin1String("chown"))
        p.start(program, args);
    else
        p.start(QStringLiteral("runuser"),
                QStringList{QStringLiteral("-u"), user_, QStringLiteral("--"), program} + args);
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error_ = program + QStringLiteral(": ") + QString::fromLocal8Bit(p.readAll());
        return false;
    }
    return true;
}

bool PgCluster::start()
{
    return run(bin_ + QStringLiteral("/pg_ctl"),
               {QStringLiteral("-D"), path(QStringLiteral("data")), QStringLiteral("-l"),
                path(QStringLiteral("server.log")), QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"),
                QStringLiteral("-o"),
                QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c max_connections=40 %3")
                    .arg(port_)
                    .arg(socketDir(), serverOptions_),
                QStringLiteral("start")});
}

// Fast mode disconnects clients and shuts down cleanly; immediate mode does not wait for a clean
// shutdown. -w returns only once the server has stopped.
bool PgCluster::stop(bool immediate)
{
    return run(bin_ + QStringLiteral("/pg_ctl"),
               {QStringLiteral("-D"), path(QStringLiteral("data")), QStringLiteral("-w"), QStringLiteral("-m"),
                immediate ? QStringLiteral("immediate") : QStringLiteral("fast"), QStringLiteral("stop")});
}

namespace {

// A snapshot taken from /proc: every entry whose stat file opens is checked, and those whose
// parent pid equals parent are kept. Processes started after the scan are not in it.
QList<pid_t> childrenOf(pid_t parent)
{
    QList<pid_t> out;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // pid (comm) state ppid ...: the fields after the last ')'.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // After the cut, fields[0] is the state and fields[1] the parent pid. Cutting after the
        // last ')' skips the command name, which may itself hold spaces or parentheses.
        if (fields.size() > 1 && fields[1].toLongLong() == parent)
            out << pid_t(entry.toLongLong());
    }
    return out;
}

// A child that ended between the listing and the signal (a backend whose client left, an autovacuum
// worker done) needs no signal.
bool signal(pid_t pid, int sig) { return ::kill(pid, sig) == 0 || errno == ESRCH; }

} // namespace

// Read fresh on each call: the postmaster from the pid file, then its children at this moment. The
// result is empty only when the pid file is missing or holds no positive pid.
QList<pid_t> PgCluster::serverPids() const
{
    const pid_t postmaster = postmasterOf(root_.filePath(QStringLiteral("data/postmaster.pid")));
    if (postmaster <= 0)
        return {};
    return QList<pid_t>{postmaster} + childrenOf(postmaster);
}

// Returns false when there is no pid file or the postmaster cannot be signalled. A child that
// ended before its signal still counts as success through signal().
bool PgCluster::freeze(bool frozen)
{
    const pid_t postmaster = postmasterOf(root_.filePath(QStringLiteral("data/postmaster.pid")));
    if (postmaster <= 0)
        return false;
    if (frozen) {
        // The postmaster first, so the children listed after it are all there will be.
        if (::kill(postmaster, SIGSTOP) != 0)
            return false;
        bool ok = true;
        for (pid_t pid : childrenOf(postmaster))
            ok = signal(pid, SIGSTOP) && ok;
        return ok;
    }
    // The children first, so the postmaster finds them all going on.
    bool ok = true;
    for (pid_t pid : childrenOf(postmaster))
        ok = signal(pid, SIGCONT) && ok;
    return ::kill(postmaster, SIGCONT) == 0 && ok;
}

// A pid file whose server was killed outright stays behind: the process tells.
bool PgCluster::running() const
{
    const pid_t pid = postmasterOf(root_.filePath(QStringLiteral("data/postmaster.pid")));
    // EPERM means the process exists but belongs to another account, as the server does when it
    // runs as the picked account while the tests run as root.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

QString PgCluster::local(const QString &db, const QString &user) const
{
    // A host that is a directory makes libpq connect through the unix socket in it, where trust
    // authentication asks for no password.
    return QStringLiteral("host=%1 port=%2 dbname=%3 user=%4").arg(socketDir()).arg(port_).arg(db, user);
}

QString PgCluster::tcp(const QString &db, const QString &user) const
{
    // Over TCP the server asks for a scram-sha-256 password, which libpq looks up in the
    // PGPASSFILE the constructor set.
    return QStringLiteral("host=127.0.0.1 port=%1 dbname=%2 user=%3").arg(port_).arg(db, user);
}

bool PgCluster::exec(const QString &db, const QStringList &sql)
{
    // The same connection name is added and removed on each call, so calls must not overlap.
    const QString name = QStringLiteral("pgcluster-admin");
    bool ok = true;
    {
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        c.setConnectOptions(local(db) + kAdminTimeout);
        // If the connection fails to open, every statement is skipped. Otherwise the statements
        // run in order and stop at the first failure, whose text and error go to error_.
        ok = c.open();
        if (!ok)
            error_ = c.lastError().text();
        QSqlQuery q(c);
        for (const QString &s : sql) {
            if (!ok)
                break;
            ok = q.exec(s);
            if (!ok)
                error_ = s + QStringLiteral(": ") + q.lastError().text();
        }
        // The query is dropped and the connection closed inside this scope, before removeDatabase,
        // so Qt does not find the connection still in use.
        q = QSqlQuery();
        c.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// An empty result comes from a failed connection, a failed query or a query with no row. Only the
// query branches set error_, from the query's last error.
QString PgCluster::value(const QString &db, const QString &sql)
{
    const QString name = QStringLiteral("pgcluster-value");
    QString out;
    {
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        c.setConnectOptions(local(db) + kAdminTimeout);
        if (c.open()) {
            QSqlQuery q(c);
            if (q.exec(sql) && q.next())
                out = q.value(0).toString();
            else
                error_ = q.lastError().text();
            q = QSqlQuery();
        }
        c.close();
    }
    QSqlDatabase::removeDatabase(name);
    return out;
}

// Each call names a fresh database, archive1, archive2 and so on, so tests sharing the cluster
// never share a database. The counter advances even when a later step fails. The schema statements
// run inside the new database, then the forwarder role gets the password the .pgpass file holds.
// Any failing step returns an empty name with error_ set.
QString PgCluster::newArchive(const QString &createOptions)
{
    const QString db = QStringLiteral("archive%1").arg(++archives_);
    if (!exec(QStringLiteral("postgres"), {QStringLiteral("CREATE DATABASE %1 %2").arg(db, createOptions)}))
        return {};
    if (!exec(db, CentralSchema::statements(true)))
        return {};
    if (!exec(db, {QStringLiteral("ALTER ROLE kest_forwarder PASSWORD '%1'").arg(QLatin1String(ForwarderPassword))}))
        return {};
    return db;
}
