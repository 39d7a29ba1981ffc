#pragma once
#include "store/Rows.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <memory>
#include <stdexcept>

// The one database file "dirarev.mdb" in the program directory (an SQLite file under the old name).
// A missing (or empty) file is created with the full schema; a file that exists but is not this
// program's database is refused before anything is written to it.
class QSqlQuery;

class Database {
public:
    static constexpr const char *FileName = "dirarev.mdb";

    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Returns null and fills error when the file cannot serve as this program's database.
    static std::unique_ptr<Database> open(const QString &programDir, QString *error = nullptr);

    QSqlDatabase &sql() { return db_; }
    const QString &path() const { return path_; }

    // A further connection to an existing database file, for a thread of its own (a connection
    // belongs to the thread that opened it). Invalid, with the reason, when it cannot be opened.
    static QSqlDatabase connectFromThread(const QString &path, const QString &connectionName, QString *error);

    // Creates the schema in a fresh file; also used by tools that prepare installations.
    static bool createSchema(QSqlDatabase &db, QString *error);

    // The log's identity: a random id given when the log is made (a file made before it had one gets
    // it at its next open), kept in the file itself, so a replaced or restored file is another log
    // for whoever collects logs centrally. Empty when the file has none.
    static QString logIdentity(QSqlDatabase &db);
    // Gives the log a new identity when it still has the old one; false when it cannot be written.
    static bool replaceLogIdentity(QSqlDatabase &db, const QString &old, const QString &fresh);
    // One record from a row that selected LogRecords::Columns.
    static MessageRecord recordFromRow(const QSqlQuery &q);

    // The conversions a log made by an earlier version may lack (LogUpgrade runs them). convert() does
    // one in a write transaction of its own, unless it is there already.
    enum class Conversion { ClockSteps, ChannelIndex, RecordCount, EventsTable };
    static bool converted(QSqlDatabase &db, Conversion c);
    static bool convert(QSqlDatabase &db, Conversion c, QSqlError *error);

private:
    Database() = default;
    QSqlDatabase db_;
    QString connectionName_;
    QString path_;
};

// Runs a statement with bound values; throws StoreError on failure.
class QSqlQuery;
struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
void execOrThrow(QSqlQuery &q, const char *what);

// SQLite's own connection under a Qt one, for the calls Qt does not offer; null for another driver.
struct sqlite3;
sqlite3 *sqliteHandle(const QSqlDatabase &db);
