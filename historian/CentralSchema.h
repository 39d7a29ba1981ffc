#pragma once
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>

// The central archive's schema (historian/kest-central.sql, built into the program) and what its
// server's answers mean for an operator.
namespace CentralSchema {

constexpr int Version = 1;
constexpr const char *Driver = "QPSQL";

// The shipped file's text.
QString fileText();
// Its statements: the schema part, and with roles also the roles part.
QStringList statements(bool withRoles);

// What went wrong, as the settings dialog and the status line tell it.
enum class Problem { None, Unreachable, Authentication, NoDatabase, NoRights, NoSchema, OtherVersion, Content, Other };

struct Verdict {
    Problem problem = Problem::None;
    QString text; // Russian, with the server's own words where they help
};

// The connection string with the defaults added (connect timeout, keep-alives, application name).
QString connectionString(const QString &connection);
// Its connect timeout in seconds.
int connectTimeoutSeconds(const QString &connection);

// Opens a connection named name with a libpq connection string; a default connect timeout and
// keep-alives are added when the string has none, so a dead network never holds a thread for long.
QSqlDatabase connect(const QString &name, const QString &connection, Verdict *why);

// Schema present and of this version; creates it when absent and the role may. NoSchema, NoRights
// or OtherVersion otherwise.
Verdict ensureSchema(QSqlDatabase &db, bool mayCreate);
// Whether the role may forward: insert into the log and ask what it holds.
Verdict checkRights(QSqlDatabase &db);

// The verdict on a failed statement: Content for a record the server refuses as such (data
// exceptions, constraint violations other than a duplicate key), the rest by kind.
Verdict judge(const QSqlError &e, const QString &connection);
bool isDuplicate(const QSqlError &e);

// Full check for the settings dialog: connect, schema, rights. Problem::None when all is well.
Verdict check(const QString &connection);

} // namespace CentralSchema
