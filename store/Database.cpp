#include "store/Database.h"
#include "base/DateTime.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

struct TableSpec {
    const char *name;
    const char *columns; // required columns, comma-separated
    const char *ddl;
};

const TableSpec kTables[] = {
    {"Ports", "ID,Name,UserName,Speed,Params",
     R"(CREATE TABLE "Ports" ("ID" INTEGER PRIMARY KEY, "Name" TEXT NOT NULL DEFAULT '',
        "UserName" TEXT NOT NULL DEFAULT '', "Speed" INTEGER NOT NULL DEFAULT 9600,
        "Params" TEXT NOT NULL DEFAULT ''))"},
    {"Devices", "ID,Name,Address,PortName,PortID,Channels",
     R"(CREATE TABLE "Devices" ("ID" INTEGER PRIMARY KEY, "Name" TEXT NOT NULL DEFAULT '',
        "Address" INTEGER NOT NULL DEFAULT 0, "PortName" TEXT NOT NULL DEFAULT '',
        "PortID" INTEGER NOT NULL DEFAULT 0, "Channels" INTEGER NOT NULL DEFAULT 0))"},
    {"Registers",
     "ID,Name,DeviceID,ChannelNum,ChannelMainValue,Register,MBType,Status,Period,Multiplier,Type,TypeName,"
     "RWAccess,Graph,Color",
     R"(CREATE TABLE "Registers" ("ID" INTEGER PRIMARY KEY, "Name" TEXT NOT NULL,
        "DeviceID" INTEGER NOT NULL, "ChannelNum" INTEGER NOT NULL, "ChannelMainValue" INTEGER NOT NULL,
        "Register" INTEGER NOT NULL, "MBType" INTEGER NOT NULL, "Status" INTEGER NOT NULL,
        "Period" INTEGER NOT NULL, "Multiplier" REAL NOT NULL, "Type" INTEGER NOT NULL,
        "TypeName" TEXT NOT NULL, "RWAccess" INTEGER NOT NULL, "Graph" INTEGER NOT NULL,
        "Color" INTEGER NOT NULL))"},
    {"Channels",
     "ID,DeviceID,ChannelNum,ChannelName,ChannelMainValue,Register,MBType,Status,Period,Multiplier,Type,"
     "TypeName,RWAccess,Graph,Color,PortName,Address",
     R"(CREATE TABLE "Channels" ("ID" INTEGER PRIMARY KEY, "DeviceID" INTEGER NOT NULL,
        "ChannelNum" INTEGER NOT NULL, "ChannelName" TEXT NOT NULL, "ChannelMainValue" INTEGER NOT NULL,
        "Register" INTEGER NOT NULL, "MBType" INTEGER NOT NULL, "Status" INTEGER NOT NULL,
        "Period" INTEGER NOT NULL, "Multiplier" REAL NOT NULL, "Type" INTEGER NOT NULL,
        "TypeName" TEXT NOT NULL, "RWAccess" INTEGER NOT NULL, "Graph" INTEGER NOT NULL,
        "Color" INTEGER NOT NULL, "PortName" TEXT NOT NULL, "Address" INTEGER NOT NULL))"},
    {"Messages",
     "ID,Time,Date,Value,Multiplier,Name,Direction,Message,Response,Address,Register,Type,Status,DeviceID,"
     "ChannelNum,PortName",
     // Multiplier keeps numeric affinity so that the events' integer 1 stays an integer.
     R"(CREATE TABLE "Messages" ("ID" INTEGER PRIMARY KEY, "Time" INTEGER NOT NULL, "Date" REAL NOT NULL,
        "Value" INTEGER NOT NULL, "Multiplier" NUMERIC NOT NULL, "Name" TEXT NOT NULL,
        "Direction" INTEGER NOT NULL, "Message" TEXT NOT NULL, "Response" TEXT NOT NULL,
        "Address" INTEGER NOT NULL, "Register" INTEGER NOT NULL, "Type" INTEGER NOT NULL,
        "Status" INTEGER NOT NULL, "DeviceID" INTEGER NOT NULL, "ChannelNum" INTEGER NOT NULL,
        "PortName" TEXT NOT NULL))"},
};

// A channel's records in ID order with what a graph draws of them, so that reading a long stretch
// needs no lookup into the table (a 120-day window is some 250,000 of them, each on its own page).
// Its order is that of the plain (DeviceID, Register) index it replaces, which every reader still gets.
const char *const kChannelIndex = R"(CREATE INDEX IF NOT EXISTS "MessagesChannelValues" ON "Messages")"
                                  R"( ("DeviceID", "Register", "ID", "Date", "Value", "Multiplier"))";
const char *const kReplacedIndex = "MessagesDeviceRegister";

// The readers' access paths; each index ends in the row id.
const char *const kIndexes[] = {
    kChannelIndex,
    R"(CREATE INDEX "MessagesDeviceChannel" ON "Messages" ("DeviceID", "ChannelNum"))",
    R"(CREATE INDEX "MessagesStatus" ON "Messages" ("Status"))",
    R"(CREATE INDEX "MessagesDate" ON "Messages" ("Date"))",
    R"(CREATE INDEX "RegistersDevice" ON "Registers" ("DeviceID", "ChannelNum"))",
};

// Every record dated earlier than the record before it (the clock set back) starts a run of its own;
// the readers turn dates into ID bounds run by run (LogDates). The trigger keeps the table for every
// insert, by whichever program: the record against the one before it, and the one after it (a record
// put between two others) against the record.
const char *const kClockStepsDdl =
    R"(CREATE TABLE "ClockSteps" ("ID" INTEGER PRIMARY KEY, "DateBefore" REAL NOT NULL, "Date" REAL NOT NULL))";
const char *const kClockStepsTrigger =
    R"(CREATE TRIGGER "MessagesClockSteps" AFTER INSERT ON "Messages" BEGIN)"
    R"( DELETE FROM "ClockSteps" WHERE "ID" = NEW."ID";)"
    R"( INSERT INTO "ClockSteps" ("ID","DateBefore","Date") SELECT NEW."ID", p."Date", NEW."Date")"
    R"(  FROM (SELECT "Date" FROM "Messages" WHERE "ID" < NEW."ID" ORDER BY "ID" DESC LIMIT 1) AS p)"
    R"(  WHERE NEW."Date" < p."Date";)"
    R"( DELETE FROM "ClockSteps" WHERE "ID" =)"
    R"(  (SELECT "ID" FROM "Messages" WHERE "ID" > NEW."ID" ORDER BY "ID" LIMIT 1);)"
    R"( INSERT INTO "ClockSteps" ("ID","DateBefore","Date") SELECT n."ID", NEW."Date", n."Date")"
    R"(  FROM (SELECT "ID","Date" FROM "Messages" WHERE "ID" > NEW."ID" ORDER BY "ID" LIMIT 1) AS n)"
    R"(  WHERE n."Date" < NEW."Date";)"
    R"( END)";
// A log made before the table: its steps found in one pass, each record against the one before it,
// looked up by ID (six times faster than a window function over the log); only a record after a gap
// looks for its predecessor further down.
const char *const kClockStepsFill =
    R"(INSERT INTO "ClockSteps" ("ID","DateBefore","Date") SELECT "ID","Before","Date" FROM)"
    R"( (SELECT m."ID", m."Date", coalesce(p."Date", (SELECT q."Date" FROM "Messages" q WHERE q."ID" < m."ID")"
    R"(  ORDER BY q."ID" DESC LIMIT 1)) AS "Before" FROM "Messages" m LEFT JOIN "Messages" p ON p."ID" = m."ID" - 1))"
    R"( WHERE "Date" < "Before")";
// The number of records, kept by triggers for every writer, so that counting the whole log (and, with
// the ID span, knowing it has no gaps) reads one row instead of walking an index of the whole log. NULL
// when a write could not be followed (a record replaced in place or renumbered): the readers then
// count, and the next open counts again.
const char *const kRecordCountDdl = R"(CREATE TABLE "MessagesCount" ("Records" INTEGER))";
const char *const kRecordCountTriggers[] = {
    R"(CREATE TRIGGER "MessagesCountInsert" AFTER INSERT ON "Messages" BEGIN)"
    R"( UPDATE "MessagesCount" SET "Records" = "Records" + 1; END)",
    R"(CREATE TRIGGER "MessagesCountDelete" AFTER DELETE ON "Messages" BEGIN)"
    R"( UPDATE "MessagesCount" SET "Records" = "Records" - 1; END)",
    // REPLACE deletes the old row without a delete trigger; a failed plain INSERT undoes this too.
    R"(CREATE TRIGGER "MessagesCountReplace" BEFORE INSERT ON "Messages")"
    R"( WHEN EXISTS (SELECT 1 FROM "Messages" WHERE "ID" = NEW."ID") BEGIN)"
    R"( UPDATE "MessagesCount" SET "Records" = NULL; END)",
    R"(CREATE TRIGGER "MessagesCountRenumber" AFTER UPDATE OF "ID" ON "Messages" WHEN NEW."ID" <> OLD."ID" BEGIN)"
    R"( UPDATE "MessagesCount" SET "Records" = NULL; END)",
};
// The records per block of 2^20 IDs and per (DeviceID, ChannelNum, Register, Status), kept by triggers
// for every writer, so that a filter of those fields counts a whole block from a few rows instead of
// walking its records (a channel and its events over a year of log). Trusted together with the record
// count: a write that makes that unknown (a record replaced in place or renumbered) may miss this too,
// and the next open builds both again.
const char *const kTallyDdl =
    R"(CREATE TABLE "MessagesTally" ("Block" INTEGER NOT NULL, "DeviceID" INTEGER NOT NULL,)"
    R"( "ChannelNum" INTEGER NOT NULL, "Register" INTEGER NOT NULL, "Status" INTEGER NOT NULL,)"
    R"( "Records" INTEGER NOT NULL, PRIMARY KEY ("Block", "DeviceID", "ChannelNum", "Register", "Status")))"
    R"( WITHOUT ROWID)";
const char *const kTallyTriggers[] = {
    R"(CREATE TRIGGER "MessagesTallyInsert" AFTER INSERT ON "Messages" BEGIN)"
    R"( INSERT INTO "MessagesTally" VALUES (NEW."ID" >> 20, NEW."DeviceID", NEW."ChannelNum", NEW."Register",)"
    R"( NEW."Status", 1) ON CONFLICT ("Block", "DeviceID", "ChannelNum", "Register", "Status"))"
    R"( DO UPDATE SET "Records" = "Records" + 1; END)",
    R"(CREATE TRIGGER "MessagesTallyDelete" AFTER DELETE ON "Messages" BEGIN)"
    R"( UPDATE "MessagesTally" SET "Records" = "Records" - 1 WHERE "Block" = OLD."ID" >> 20)"
    R"( AND "DeviceID" = OLD."DeviceID" AND "ChannelNum" = OLD."ChannelNum" AND "Register" = OLD."Register")"
    R"( AND "Status" = OLD."Status"; END)",
    R"(CREATE TRIGGER "MessagesTallyUpdate" AFTER UPDATE OF "ID", "DeviceID", "ChannelNum", "Register", "Status")"
    R"( ON "Messages" BEGIN)"
    R"( UPDATE "MessagesTally" SET "Records" = "Records" - 1 WHERE "Block" = OLD."ID" >> 20)"
    R"( AND "DeviceID" = OLD."DeviceID" AND "ChannelNum" = OLD."ChannelNum" AND "Register" = OLD."Register")"
    R"( AND "Status" = OLD."Status";)"
    R"( INSERT INTO "MessagesTally" VALUES (NEW."ID" >> 20, NEW."DeviceID", NEW."ChannelNum", NEW."Register",)"
    R"( NEW."Status", 1) ON CONFLICT ("Block", "DeviceID", "ChannelNum", "Register", "Status"))"
    R"( DO UPDATE SET "Records" = "Records" + 1; END)",
};
const char *const kTallyFill =
    R"(INSERT INTO "MessagesTally" SELECT "ID" >> 20, "DeviceID", "ChannelNum", "Register", "Status", count(*))"
    R"( FROM "Messages" GROUP BY 1, 2, 3, 4, 5)";
// The events' IDs and dates (Status 255), kept by triggers for every writer: a graph breaks its lines at
// each event, and reading them from the log itself costs a visit to a table page per event.
const char *const kEventsDdl = R"(CREATE TABLE "MessagesEvents" ("ID" INTEGER PRIMARY KEY, "Date" REAL NOT NULL))";
const char *const kEventsTriggers[] = {
    // Before every insert: a replaced record is no longer an event unless the new one is.
    R"(CREATE TRIGGER "MessagesEventsReplace" BEFORE INSERT ON "Messages" BEGIN)"
    R"( DELETE FROM "MessagesEvents" WHERE "ID" = NEW."ID"; END)",
    R"(CREATE TRIGGER "MessagesEventsInsert" AFTER INSERT ON "Messages" WHEN NEW."Status" = 255 BEGIN)"
    R"( INSERT OR REPLACE INTO "MessagesEvents" ("ID","Date") VALUES (NEW."ID", NEW."Date"); END)",
    R"(CREATE TRIGGER "MessagesEventsDelete" AFTER DELETE ON "Messages" WHEN OLD."Status" = 255 BEGIN)"
    R"( DELETE FROM "MessagesEvents" WHERE "ID" = OLD."ID"; END)",
    R"(CREATE TRIGGER "MessagesEventsUpdate" AFTER UPDATE OF "ID", "Date", "Status" ON "Messages" BEGIN)"
    R"( DELETE FROM "MessagesEvents" WHERE "ID" = OLD."ID";)"
    R"( INSERT OR REPLACE INTO "MessagesEvents" ("ID","Date") SELECT NEW."ID", NEW."Date" WHERE NEW."Status" = 255;)"
    R"( END)",
};
// A log made before the table: its events found through the Status index.
const char *const kEventsFill =
    R"(INSERT INTO "MessagesEvents" ("ID","Date") SELECT "ID","Date" FROM "Messages" WHERE "Status" = 255)";
const char *const kIdentityDdl =
    R"(CREATE TABLE IF NOT EXISTS "LogIdentity" ("LogId" TEXT NOT NULL, "Created" REAL NOT NULL))";

bool run(QSqlDatabase &db, const QString &sql, QString *error);

// Inside a write transaction: the identity table with one random id, unless it is there already.
bool addIdentity(QSqlDatabase &db, QString *error)
{
    if (!run(db, QString::fromLatin1(kIdentityDdl), error))
        return false;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral(R"(SELECT count(*) FROM "LogIdentity")")) || !q.next()) {
        if (error)
            *error = q.lastError().text();
        return false;
    }
    if (q.value(0).toInt() > 0)
        return true;
    q.finish();
    q.prepare(QStringLiteral(R"(INSERT INTO "LogIdentity" ("LogId","Created") VALUES (?,?))"));
    q.addBindValue(QUuid::createUuid().toString(QUuid::WithoutBraces));
    q.addBindValue(DayTime::fromDateTime(QDateTime::currentDateTime()));
    if (q.exec())
        return true;
    if (error)
        *error = q.lastError().text();
    return false;
}

const char
    *const kConnectionsDdl = R"(CREATE TABLE "Connections" ("ID" INTEGER PRIMARY KEY, "Name" TEXT, "Params" TEXT))";

QString nextConnectionName()
{
    static QAtomicInteger<int> counter;
    return QStringLiteral("kest-db-%1").arg(counter.fetchAndAddRelaxed(1));
}

bool runE(QSqlDatabase &db, const QString &sql, QSqlError *error)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    if (error)
        *error = q.lastError();
    return false;
}

bool run(QSqlDatabase &db, const QString &sql, QString *error)
{
    QSqlError e;
    if (runE(db, sql, &e))
        return true;
    if (error)
        *error = e.text();
    return false;
}

// True when every table of the program is there with every column it needs.
bool schemaUsable(QSqlDatabase &db, QString *error)
{
    for (const TableSpec &t : kTables) {
        const QSqlRecord rec = db.record(QString::fromLatin1(t.name));
        for (const QString &col : QString::fromLatin1(t.columns).split(QLatin1Char(','))) {
            if (rec.indexOf(col) < 0) {
                if (error)
                    *error = QStringLiteral("в таблице %1 нет поля %2").arg(QLatin1String(t.name), col);
                return false;
            }
        }
    }
    return true;
}

bool hasIndex(QSqlDatabase &db, const char *name, bool *has, QString *error)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type='index' AND name=?"));
    q.addBindValue(QString::fromLatin1(name));
    if (!q.exec() || !q.next()) {
        if (error)
            *error = q.lastError().text();
        return false;
    }
    *has = q.value(0).toInt() > 0;
    return true;
}

// A log made before it had an identity gets one. Not fatal: a later open tries again.
void ensureIdentity(QSqlDatabase &db)
{
    if (db.record(QStringLiteral("LogIdentity")).indexOf(QStringLiteral("LogId")) >= 0 &&
        !Database::logIdentity(db).isEmpty())
        return;
    if (!run(db, QStringLiteral("BEGIN IMMEDIATE"), nullptr))
        return;
    if (!addIdentity(db, nullptr) || !run(db, QStringLiteral("COMMIT"), nullptr))
        run(db, QStringLiteral("ROLLBACK"), nullptr);
}

bool tableExists(QSqlDatabase &db, const char *name)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?"));
    q.addBindValue(QString::fromLatin1(name));
    return q.exec() && q.next() && q.value(0).toInt() > 0;
}

// The record count and the tally: 0 the count missing, 1 unknown (a write could not be followed, or no
// tally yet), 2 kept.
int recordCountState(QSqlDatabase &db)
{
    if (!tableExists(db, "MessagesCount"))
        return 0;
    if (!tableExists(db, "MessagesTally"))
        return 1;
    QSqlQuery q(db);
    return q.exec(QStringLiteral(R"(SELECT "Records" FROM "MessagesCount")")) && q.next() && !q.value(0).isNull() ? 2
                                                                                                                  : 1;
}

} // namespace

bool Database::converted(QSqlDatabase &db, Conversion c)
{
    switch (c) {
    case Conversion::ClockSteps: return tableExists(db, "ClockSteps");
    case Conversion::ChannelIndex: {
        bool has = false;
        return hasIndex(db, "MessagesChannelValues", &has, nullptr) && has;
    }
    case Conversion::RecordCount: return recordCountState(db) == 2;
    case Conversion::EventsTable: return tableExists(db, "MessagesEvents");
    }
    return true;
}

// Each conversion checks again under the write lock: another program on the file may have done it.
bool Database::convert(QSqlDatabase &db, Conversion c, QSqlError *error)
{
    if (converted(db, c))
        return true;
    if (!runE(db, QStringLiteral("BEGIN IMMEDIATE"), error))
        return false;
    bool ok = true;
    const auto exec = [&](const QString &sql) { ok = ok && runE(db, sql, error); };
    if (!converted(db, c)) {
        switch (c) {
        case Conversion::ClockSteps:
            // Without the table the readers bound nothing by date, slower but exact.
            exec(QString::fromLatin1(kClockStepsDdl));
            exec(QString::fromLatin1(kClockStepsFill));
            exec(QString::fromLatin1(kClockStepsTrigger));
            break;
        case Conversion::ChannelIndex:
            // Until it is there the reads take the plain index, slower but the same.
            exec(QStringLiteral(R"(DROP INDEX IF EXISTS "%1")").arg(QLatin1String(kReplacedIndex)));
            exec(QString::fromLatin1(kChannelIndex));
            break;
        case Conversion::EventsTable:
            // Without it the graphs read the events from the log itself, slower but the same.
            exec(QString::fromLatin1(kEventsDdl));
            for (const char *t : kEventsTriggers)
                exec(QString::fromLatin1(t));
            exec(QString::fromLatin1(kEventsFill));
            break;
        case Conversion::RecordCount: {
            // Without it the readers count.
            const int s = recordCountState(db);
            if (s == 0) {
                exec(QString::fromLatin1(kRecordCountDdl));
                for (const char *t : kRecordCountTriggers)
                    exec(QString::fromLatin1(t));
            }
            if (!tableExists(db, "MessagesTally")) {
                exec(QString::fromLatin1(kTallyDdl));
                for (const char *t : kTallyTriggers)
                    exec(QString::fromLatin1(t));
            }
            // The count is the tally's sum: a count(*) of its own would walk the log once more, in one
            // step that shows no progress.
            exec(QStringLiteral(R"(DELETE FROM "MessagesTally")"));
            exec(QString::fromLatin1(kTallyFill));
            exec(QStringLiteral(R"(DELETE FROM "MessagesCount")"));
            exec(QStringLiteral(
                R"(INSERT INTO "MessagesCount" ("Records") SELECT coalesce(sum("Records"), 0) FROM "MessagesTally")"));
            break;
        }
        }
    }
    if (ok && runE(db, QStringLiteral("COMMIT"), error))
        return true;
    runE(db, QStringLiteral("ROLLBACK"), nullptr);
    return false;
}

MessageRecord Database::recordFromRow(const QSqlQuery &q)
{
    MessageRecord r;
    r.id = uint32_t(q.value(0).toLongLong());
    r.time = int32_t(q.value(1).toLongLong());
    r.date = q.value(2).toDouble();
    r.value = int32_t(q.value(3).toLongLong());
    r.multiplier = q.value(4).toDouble();
    r.name = q.value(5).toString();
    r.direction = q.value(6).toInt();
    r.message = q.value(7).toString();
    r.response = q.value(8).toString();
    r.address = q.value(9).toInt();
    r.reg = q.value(10).toInt();
    r.type = q.value(11).toInt();
    r.status = q.value(12).toInt();
    r.deviceId = q.value(13).toInt();
    r.channelNum = q.value(14).toInt();
    r.portName = q.value(15).toString();
    return r;
}

sqlite3 *sqliteHandle(const QSqlDatabase &db)
{
    const QVariant h = db.driver() ? db.driver()->handle() : QVariant();
    return h.isValid() && qstrcmp(h.typeName(), "sqlite3*") == 0 ? *static_cast<sqlite3 *const *>(h.constData())
                                                                 : nullptr;
}

void execOrThrow(QSqlQuery &q, const char *what)
{
    if (!q.exec())
        throw StoreError(QStringLiteral("%1: %2").arg(QLatin1String(what), q.lastError().text()).toStdString());
}

QString Database::logIdentity(QSqlDatabase &db)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral(R"(SELECT "LogId" FROM "LogIdentity" ORDER BY rowid LIMIT 1)")) || !q.next())
        return {};
    return q.value(0).toString();
}

bool Database::replaceLogIdentity(QSqlDatabase &db, const QString &old, const QString &fresh)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral(R"(UPDATE "LogIdentity" SET "LogId"=?, "Created"=? WHERE "LogId"=?)"));
    q.addBindValue(fresh);
    q.addBindValue(DayTime::fromDateTime(QDateTime::currentDateTime()));
    q.addBindValue(old);
    return q.exec();
}

bool Database::createSchema(QSqlDatabase &db, QString *error)
{
    // IMMEDIATE takes the write lock before the catalogue is read, so of two programs that start
    // on one new file only the first creates the tables and the other finds them.
    if (!run(db, QStringLiteral("BEGIN IMMEDIATE"), error))
        return false;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) || !q.next()) {
        if (error)
            *error = q.lastError().text();
        run(db, QStringLiteral("ROLLBACK"), nullptr);
        return false;
    }
    const bool empty = q.value(0).toInt() == 0;
    q.finish();
    bool ok = true;
    if (empty) {
        for (const TableSpec &t : kTables)
            ok = ok && run(db, QString::fromLatin1(t.ddl), error);
        ok = ok && run(db, QString::fromLatin1(kConnectionsDdl), error);
        ok = ok && run(db, QString::fromLatin1(kClockStepsDdl), error) &&
             run(db, QString::fromLatin1(kClockStepsTrigger), error) && addIdentity(db, error) &&
             run(db, QString::fromLatin1(kRecordCountDdl), error) &&
             run(db, QStringLiteral(R"(INSERT INTO "MessagesCount" ("Records") VALUES (0))"), error);
        for (const char *t : kRecordCountTriggers)
            ok = ok && run(db, QString::fromLatin1(t), error);
        ok = ok && run(db, QString::fromLatin1(kTallyDdl), error);
        for (const char *t : kTallyTriggers)
            ok = ok && run(db, QString::fromLatin1(t), error);
        ok = ok && run(db, QString::fromLatin1(kEventsDdl), error);
        for (const char *t : kEventsTriggers)
            ok = ok && run(db, QString::fromLatin1(t), error);
        for (const char *ix : kIndexes)
            ok = ok && run(db, QString::fromLatin1(ix), error);
    }
    if (!ok) {
        run(db, QStringLiteral("ROLLBACK"), nullptr);
        return false;
    }
    if (!run(db, QStringLiteral("COMMIT"), error))
        return false;
    return empty || schemaUsable(db, error);
}

namespace {

// Builds a new database beside the target and links it into place only when the name is still free,
// so a program starting at the same moment never sees a half-made file, and none is ever replaced.
bool createFile(const QString &path, QString *error)
{
    static QAtomicInteger<int> counter;
    // Joined, not chained arg(): a directory named with %1 or %2 must stay as it is.
    const QString tmp = path + QStringLiteral(".new") + QString::number(::getpid()) + QLatin1Char('-') +
                        QString::number(counter.fetchAndAddRelaxed(1));
    const auto removeTmp = [&tmp] {
        for (const char *suffix : {"", "-wal", "-shm", "-journal"})
            QFile::remove(tmp + QLatin1String(suffix));
    };
    removeTmp();
    bool ok = false;
    {
        const QString name = nextConnectionName();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(tmp);
            ok = db.open();
            if (!ok && error)
                *error = db.lastError().text();
            ok = ok && run(db, QStringLiteral("PRAGMA journal_mode=WAL"), error) &&
                 run(db, QStringLiteral("PRAGMA synchronous=FULL"), error) && Database::createSchema(db, error);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
    if (ok) {
        const QByteArray from = QFile::encodeName(tmp), to = QFile::encodeName(path);
        if (::link(from.constData(), to.constData()) != 0 && errno != EEXIST) {
            // A file system without hard links: a plain rename, when the name is still free.
            if (QFileInfo::exists(path) || ::rename(from.constData(), to.constData()) != 0) {
                ok = QFileInfo::exists(path);
                if (!ok && error)
                    *error = QString::fromLocal8Bit(std::strerror(errno));
            }
        }
    }
    removeTmp();
    return ok;
}

} // namespace

std::unique_ptr<Database> Database::open(const QString &programDir, QString *error)
{
    std::unique_ptr<Database> d(new Database);
    d->path_ = QDir(programDir).filePath(QString::fromLatin1(FileName));
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return nullptr;
    };
    if (!QFileInfo::exists(d->path_)) {
        if (!QFileInfo(QFileInfo(d->path_).absolutePath()).isWritable())
            return fail(QStringLiteral("нет права записи в %1").arg(QFileInfo(d->path_).absolutePath()));
        QString why;
        if (!createFile(d->path_, &why))
            return fail(why);
    }
    const QFileInfo fi(d->path_);
    if (!fi.isFile())
        return fail(QStringLiteral("%1 не является файлом").arg(d->path_));
    // An empty file (made by hand) gets the schema in place.
    const bool fresh = fi.size() == 0;
    if (!fi.isReadable())
        return fail(QStringLiteral("нет доступа к %1").arg(d->path_));
    if (!QFileInfo(fi.absolutePath()).isWritable() || !fi.isWritable())
        return fail(QStringLiteral("нет права записи в %1").arg(fi.absolutePath()));

    d->connectionName_ = nextConnectionName();
    d->db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), d->connectionName_);
    d->db_.setDatabaseName(d->path_);
    if (!fresh) // never let SQLite create or change a file before it is known to be ours
        d->db_.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    if (!d->db_.open())
        return fail(d->db_.lastError().text());
    if (!fresh) {
        QString why;
        // Reading the catalogue is what fails on a file that is not SQLite at all.
        if (!run(d->db_, QStringLiteral("SELECT count(*) FROM sqlite_master"), &why) || !schemaUsable(d->db_, &why))
            return fail(why);
        d->db_.close();
        d->db_.setConnectOptions(QString());
        if (!d->db_.open())
            return fail(d->db_.lastError().text());
    }

    QString why;
    // WAL lets readers run beside the writer; FULL makes every committed record survive a power cut.
    if (!run(d->db_, QStringLiteral("PRAGMA busy_timeout=5000"), &why) ||
        !run(d->db_, QStringLiteral("PRAGMA journal_mode=WAL"), &why) ||
        !run(d->db_, QStringLiteral("PRAGMA synchronous=FULL"), &why) ||
        !run(d->db_, QStringLiteral("PRAGMA foreign_keys=OFF"), &why) || (fresh && !createSchema(d->db_, &why)))
        return fail(why);
    // The longer conversions of an older log are LogUpgrade's, after the window is shown.
    if (!fresh)
        ensureIdentity(d->db_);
    return d;
}

QSqlDatabase Database::connectFromThread(const QString &path, const QString &connectionName, QString *error)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    db.setDatabaseName(path);
    QString why;
    if (!db.open())
        why = db.lastError().text();
    else if (!run(db, QStringLiteral("PRAGMA busy_timeout=5000"), &why) ||
             !run(db, QStringLiteral("PRAGMA synchronous=FULL"), &why) ||
             !run(db, QStringLiteral("PRAGMA foreign_keys=OFF"), &why))
        db.close();
    if (!why.isEmpty()) {
        if (error)
            *error = why;
        return {};
    }
    return db;
}

Database::~Database()
{
    if (db_.isValid())
        db_.close();
    db_ = QSqlDatabase();
    if (!connectionName_.isEmpty())
        QSqlDatabase::removeDatabase(connectionName_);
}
