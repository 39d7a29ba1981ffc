/*
 * Tests of the store layer: Database::open creating, reopening or refusing the log file in a
 * directory, LogUpgrade::runNow adding the channel index to an older log, ConfigStore ids, flags
 * and filters, MessageLog appends that queue, renumber or spill to a text file, and ProgramLock
 * per directory. Each test works in its own QTemporaryDir, opens the file through Database::open
 * and checks the outcome with plain SQL through scalar and the small helpers below. Tests that
 * need chattr or a small full disk skip themselves where that cannot be set up.
 */
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "store/LogUpgrade.h"
#include "store/MessageLog.h"
#include "store/ProgramLock.h"
#include "support/FullDisk.h"
#include "support/Print.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <array>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

// An unreadable path, such as the directory case below, hashes to an empty array both before and
// after, so it still compares equal; a readable file is compared by the SHA-256 of its whole
// content.
QByteArray fileHash(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// Gives the first column of the first row, or an invalid QVariant when there is no row; a failed
// exec is reported with its SQL and then also yields an invalid value, so the caller's comparison
// fails as well.
QVariant scalar(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    EXPECT_TRUE(q.exec(sql)) << sql.toStdString();
    return q.next() ? q.value(0) : QVariant();
}

// An enabled main-value register named after its channel, e.g. channel 2 gives "Температура2";
// callers change single fields afterwards to make set-points.
RegisterRow mainValue(int deviceId, int channel, int reg)
{
    RegisterRow r;
    r.name = QStringLiteral("Температура%1").arg(channel);
    r.deviceId = deviceId;
    r.channelNum = channel;
    r.channelMainValue = true;
    r.reg = reg;
    r.status = true;
    r.typeName = QStringLiteral("°C");
    return r;
}

} // namespace

TEST(Database, MissingFileIsCreatedWithSchemaAndReopens)
{
    QTemporaryDir dir;
    {
        // The first open creates the file; closing it at the end of this scope makes the second
        // open go the way of an existing file.
        auto db = Database::open(dir.path());
        ASSERT_TRUE(db);
        EXPECT_EQ(scalar(db->sql(), "PRAGMA journal_mode").toString(), "wal");
        EXPECT_EQ(scalar(db->sql(), "PRAGMA synchronous").toInt(), 2); // FULL
        for (const char *t : {"Ports", "Devices", "Registers", "Channels", "Messages", "Connections"})
            EXPECT_EQ(scalar(db->sql(),
                             QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name='%1'").arg(QLatin1String(t)))
                          .toInt(),
                      1)
                << t;
        // A fresh file has four indexes on Messages: MessagesChannelValues, MessagesDate,
        // MessagesDeviceChannel and MessagesStatus, as the conversion tests list them.
        EXPECT_EQ(scalar(db->sql(), "SELECT count(*) FROM sqlite_master WHERE type='index' AND tbl_name='Messages'")
                      .toInt(),
                  4);
    }
    QString error;
    auto again = Database::open(dir.path(), &error);
    ASSERT_TRUE(again) << error.toStdString();
}

// A log written before the channel index: the plain (DeviceID, Register) index in its place.
void makeOldIndex(const QString &dir)
{
    // Goes through Database::open, so the file is a current one with only its index swapped; an
    // ASSERT here ends this helper only, not the calling test.
    auto db = Database::open(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(QSqlQuery(db->sql()).exec(R"(DROP INDEX "MessagesChannelValues")"));
    ASSERT_TRUE(
        QSqlQuery(db->sql()).exec(R"(CREATE INDEX "MessagesDeviceRegister" ON "Messages" ("DeviceID", "Register"))"));
}

// Sorted by name so tests can compare against one fixed comma-separated list.
QString indexes(QSqlDatabase db)
{
    QSqlQuery q(db);
    EXPECT_TRUE(q.exec("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='Messages' ORDER BY name"));
    QStringList names;
    while (q.next())
        names << q.value(0).toString();
    return names.join(',');
}

TEST(Database, OldLogGetsTheChannelIndexFromItsConversionAndGraphReadsStayInIt)
{
    QTemporaryDir dir;
    makeOldIndex(dir.path());
    {
        auto db = Database::open(dir.path());
        ASSERT_TRUE(db);
        ChannelRow row;
        row.deviceId = 3;
        row.reg = 16;
        row.multiplier = 0.5;
        MessageLog log(db->sql());
        // Values 10, 20 and 30 with multiplier 0.5, read back below as 5, 10 and 15.
        for (uint32_t id = 1; id <= 3; ++id) {
            MessageRecord r = LogRecords::reading(row, int(id * 10), 0, 44000.0 + id);
            r.id = id;
            ASSERT_TRUE(log.append(r));
        }
    }
    // Reopening alone does not convert: the old index set stays until runNow is called.
    auto db = Database::open(dir.path());
    ASSERT_TRUE(db);
    EXPECT_EQ(indexes(db->sql()), "MessagesDate,MessagesDeviceChannel,MessagesDeviceRegister,MessagesStatus");
    QString why;
    ASSERT_TRUE(LogUpgrade::runNow(db->path(), &why)) << why.toStdString();
    EXPECT_EQ(indexes(db->sql()), "MessagesChannelValues,MessagesDate,MessagesDeviceChannel,MessagesStatus");
    // What a graph reads of a channel comes from the index alone.
    QSqlQuery plan(db->sql());
    // The unary plus on "Date" keeps SQLite from using that column's index for the term, so the
    // plan is chosen from DeviceID, Register and ID; column 3 of a plan row is its detail text.
    ASSERT_TRUE(plan.exec(R"(EXPLAIN QUERY PLAN SELECT "ID","Date","Value","Multiplier","Register" FROM "Messages")"
                          R"( WHERE "DeviceID"=3 AND "Register" IN (16,17) AND "ID">=1 AND "ID"<=3 AND +"Date">=0)"));
    ASSERT_TRUE(plan.next());
    EXPECT_TRUE(plan.value(3).toString().contains("COVERING INDEX MessagesChannelValues"))
        << plan.value(3).toString().toStdString();
    // 10·0.5, 20·0.5 and 30·0.5, printed by SQLite as reals with ".0".
    EXPECT_EQ(scalar(db->sql(), R"(SELECT group_concat("Value" * "Multiplier") FROM "Messages")").toString(),
              "5.0,10.0,15.0");
    EXPECT_EQ(scalar(db->sql(), "PRAGMA integrity_check").toString(), "ok");
}

TEST(Database, OldLogHeldLockedByAnotherProgramOpensAtOnceAndGetsTheIndexLater)
{
    QTemporaryDir dir;
    makeOldIndex(dir.path());
    const QString path = QDir(dir.path()).filePath(QString::fromLatin1(Database::FileName));
    {
        // Another program in the middle of a write for longer than the wait.
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other-program");
        other.setDatabaseName(path);
        ASSERT_TRUE(other.open());
        // BEGIN IMMEDIATE takes the write lock and keeps it for the whole inner block, so the open
        // below cannot convert the file.
        ASSERT_TRUE(QSqlQuery(other).exec("BEGIN IMMEDIATE"));
        {
            QString error;
            auto db = Database::open(dir.path(), &error);
            ASSERT_TRUE(db) << error.toStdString();
            EXPECT_EQ(indexes(db->sql()), "MessagesDate,MessagesDeviceChannel,MessagesDeviceRegister,MessagesStatus");
            // The file was made empty, so reading still works beside the held write lock.
            EXPECT_EQ(scalar(db->sql(), "SELECT count(*) FROM Messages").toInt(), 0);
        }
        QSqlQuery(other).exec("ROLLBACK");
        other.close();
    }
    // Removed only after the QSqlDatabase handle has left its scope, since Qt warns about removing
    // a connection still in use.
    QSqlDatabase::removeDatabase("other-program");
    auto db = Database::open(dir.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(LogUpgrade::runNow(db->path(), nullptr));
    EXPECT_EQ(indexes(db->sql()), "MessagesChannelValues,MessagesDate,MessagesDeviceChannel,MessagesStatus");
}

TEST(Database, ProgramsStartingTogetherOnANewFileAllGetTheSchema)
{
    // Several connections race to create one missing file; none may fail or remove it under another.
    for (int round = 0; round < 10; ++round) {
        QTemporaryDir dir;
        constexpr int kOpeners = 4;
        std::atomic<int> ready{0};
        std::array<QString, kOpeners> errors;
        std::array<bool, kOpeners> opened{};
        std::vector<std::thread> threads;
        for (int i = 0; i < kOpeners; ++i)
            threads.emplace_back([&, i] {
                // A spin barrier: each thread counts itself in and busy-waits until all four have,
                // so the opens start as close together as possible.
                ++ready;
                while (ready.load() < kOpeners) {
                }
                auto db = Database::open(dir.path(), &errors[i]);
                // Counts as opened only if the open succeeded and Messages exists and is empty.
                opened[i] = db && scalar(db->sql(), "SELECT count(*) FROM Messages").toInt() == 0;
            });
        for (auto &t : threads)
            t.join();
        for (int i = 0; i < kOpeners; ++i)
            EXPECT_TRUE(opened[i]) << round << ": " << errors[i].toStdString();
        auto db = Database::open(dir.path());
        ASSERT_TRUE(db) << round;
        // The six tables checked in the first test plus the five named here.
        EXPECT_EQ(scalar(db->sql(), "SELECT count(*) FROM sqlite_master WHERE type='table'").toInt(),
                  11); // with ClockSteps, LogIdentity, MessagesCount, MessagesTally and MessagesEvents
        // Exactly one identity row, however many openers raced on the new file.
        EXPECT_EQ(scalar(db->sql(), R"(SELECT count(*) FROM "LogIdentity")").toInt(), 1) << round;
    }
}

// Whoever collects logs centrally tells a replaced file from the one it replaced by this id.
TEST(Database, EveryLogHasAnIdentityOfItsOwnKeptAcrossOpens)
{
    QTemporaryDir a, b, old;
    QString first;
    {
        auto db = Database::open(a.path());
        ASSERT_TRUE(db);
        first = Database::logIdentity(db->sql());
        // Only the length of the identity is checked, not its content.
        EXPECT_EQ(first.size(), 36) << first.toStdString();
    }
    auto again = Database::open(a.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(Database::logIdentity(again->sql()), first);
    auto other = Database::open(b.path());
    ASSERT_TRUE(other);
    EXPECT_NE(Database::logIdentity(other->sql()), first);

    // A file made before identities gets one at its first open, and keeps it.
    makeOldIndex(old.path());
    QString given;
    {
        auto db = Database::open(old.path());
        ASSERT_TRUE(db);
        given = Database::logIdentity(db->sql());
        EXPECT_EQ(given.size(), 36);
    }
    auto reopened = Database::open(old.path());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(Database::logIdentity(reopened->sql()), given);

    // A new identity replaces the old one only.
    EXPECT_TRUE(Database::replaceLogIdentity(again->sql(), first, QStringLiteral("new-id")));
    EXPECT_EQ(Database::logIdentity(again->sql()), QStringLiteral("new-id"));
    // The expected old value no longer matches ("new-id" is stored now), so the call leaves the
    // identity as it is, though it still returns true.
    EXPECT_TRUE(Database::replaceLogIdentity(again->sql(), first, QStringLiteral("newer-id")));
    EXPECT_EQ(Database::logIdentity(again->sql()), QStringLiteral("new-id"));
}

TEST(Database, UnusableFilesAreRefusedAndLeftUntouched)
{
    // what names the case in failure messages; make puts the unusable thing at the database path.
    struct Case {
        const char *what;
        std::function<void(const QString &)> make;
    };
    const Case cases[] = {
        {"garbage",
         [](const QString &p) {
             QFile f(p);
             f.open(QIODevice::WriteOnly);
             f.write(QByteArray(4096, '\x5a'));
         }},
        {"pdf",
         [](const QString &p) {
             QFile f(p);
             f.open(QIODevice::WriteOnly);
             f.write("%PDF-1.4\n%\xe2\xe3\n1 0 obj\n");
         }},
        {"other sqlite database",
         [](const QString &p) {
             auto c = QSqlDatabase::addDatabase("QSQLITE", "other");
             c.setDatabaseName(p);
             c.open();
             QSqlQuery(c).exec("CREATE TABLE Messages (ID INTEGER PRIMARY KEY, Text TEXT)");
             c.close();
             c = QSqlDatabase();
             QSqlDatabase::removeDatabase("other");
         }},
        {"directory", [](const QString &p) { QDir().mkpath(p); }},
    };
    for (const Case &c : cases) {
        QTemporaryDir dir;
        // dirarev.mdb is the name Database::open looks for in the directory, as the directory-name
        // test below checks.
        const QString path = dir.filePath("dirarev.mdb");
        c.make(path);
        const QByteArray before = fileHash(path);
        QString error;
        EXPECT_FALSE(Database::open(dir.path(), &error)) << c.what;
        EXPECT_FALSE(error.isEmpty()) << c.what;
        EXPECT_EQ(fileHash(path), before) << c.what;
        // Opening must not have started a WAL journal beside the refused file.
        EXPECT_FALSE(QFile::exists(path + "-wal")) << c.what;
    }
}

TEST(ConfigStore, IdsFollowTheLastRowAndFlagsAreZeroOrOne)
{
    QTemporaryDir dir;
    auto db = Database::open(dir.path());
    ASSERT_TRUE(db);
    ConfigStore store(db->sql());
    // An empty table gives 0 as the first ID.
    EXPECT_EQ(store.nextId("Devices"), 0);

    DeviceRow d;
    d.name = "Прибор";
    d.address = 1;
    d.portName = "COM3";
    d.channels = 1;
    EXPECT_EQ(store.insertDevice(d), 0);
    EXPECT_EQ(store.insertDevice(d), 1);
    EXPECT_EQ(store.insertDevice(d), 2);
    store.deleteDevice(1);
    EXPECT_EQ(store.insertDevice(d), 3); // last ID + 1, a gap is not reused
    store.deleteDevice(3);
    // With devices 0 and 2 left, the next ID is the highest remaining plus one: 3.
    EXPECT_EQ(store.nextId("Devices"), 3);
    QList<int> ids;
    for (const auto &row : store.devices())
        ids << row.id;
    EXPECT_EQ(ids, QList<int>({0, 2}));

    RegisterRow r = mainValue(0, 1, 0x10);
    r.status = true;
    r.graph = true;
    const int rid = store.insertRegister(r);
    RegisterRow sp = mainValue(0, 1, 0x11);
    sp.channelMainValue = false;
    sp.status = false;
    sp.graph = false;
    store.insertRegister(sp);
    // Each row concatenates its three flags, so the main value gives "111" and the set-point
    // "000": flags are stored as exactly 0 or 1.
    EXPECT_EQ(scalar(db->sql(), "SELECT group_concat(ChannelMainValue || Status || Graph) FROM Registers").toString(),
              "111,000");
    const auto back = store.reg(rid);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, r.name);
    EXPECT_EQ(back->reg, 0x10);
    EXPECT_TRUE(back->channelMainValue);
    // mainValue sets no multiplier, so 0.1 is what a register gets without one.
    EXPECT_DOUBLE_EQ(back->multiplier, 0.1);
    EXPECT_EQ(back->typeName, "°C");

    PortRow p;
    p.name = p.userName = "COM3";
    p.speed = 19200;
    p.params = "8,Нет.1;Нет";
    EXPECT_EQ(store.insertPort(p), 0);
    // Port lookup ignores case: "com3" finds the port stored as "COM3", while an unknown name
    // finds nothing.
    ASSERT_TRUE(store.portByName("com3"));
    EXPECT_EQ(store.portByName("com3")->speed, 19200);
    EXPECT_FALSE(store.portByName("COM4"));

    ChannelRow ch;
    // A channel is keyed by the ID of its main-value register.
    ch.id = rid;
    ch.channelName = r.name;
    ch.channelMainValue = true;
    ch.portName = "COM3";
    ch.address = 1;
    store.insertChannel(ch);
    ch.channelName = "Давление";
    store.updateChannel(ch);
    ASSERT_EQ(store.channels().size(), 1);
    EXPECT_EQ(store.channels().first().channelName, "Давление");
    store.deleteChannel(rid);
    EXPECT_TRUE(store.channels().isEmpty());
}

TEST(ConfigStore, TreeAndChannelDeleteFiltersSelectTheirRows)
{
    QTemporaryDir dir;
    auto db = Database::open(dir.path());
    ASSERT_TRUE(db);
    ConfigStore store(db->sql());
    // Device 3: channel 1 with two set-points, channel 2 alone; device 5: channel 1.
    store.insertRegister(mainValue(3, 1, 0)); // 0
    auto sp = mainValue(3, 1, 1);
    sp.channelMainValue = false;
    store.insertRegister(sp); // 1
    sp.reg = 2;
    store.insertRegister(sp);                 // 2
    store.insertRegister(mainValue(3, 2, 3)); // 3
    store.insertRegister(mainValue(5, 1, 0)); // 4
    auto ids = [&](const QString &filter) {
        QList<int> out;
        for (const auto &r : store.registers(filter))
            out << r.id;
        return out;
    };
    // Rows come back in ID order: the main values of device 3 are registers 0 and 3.
    EXPECT_EQ(ids("[DeviceID]='3' AND [ChannelMainValue]='1'"), QList<int>({0, 3}));
    EXPECT_EQ(ids("[DeviceID]='3' AND [ChannelMainValue]='0'"), QList<int>({1, 2}));
    EXPECT_EQ(ids("[DeviceID]='3' AND [ChannelNum]='1' AND [ChannelMainValue]='0'"), QList<int>({1, 2}));
    EXPECT_EQ(ids("[DeviceID]='3' AND [ChannelNum]='2' AND [ChannelMainValue]='1'"), QList<int>({3}));
    // A blank filter selects every row.
    EXPECT_EQ(ids(" "), QList<int>({0, 1, 2, 3, 4}));
    // A malformed filter or an unknown column throws StoreError instead of returning an empty
    // list.
    EXPECT_THROW(store.registers("[DeviceID]='3' AND"), StoreError);
    EXPECT_THROW(store.registers("[NoSuchField]='1'"), StoreError);
}

TEST(MessageLog, EveryRecordKindHasItsFieldValues)
{
    QTemporaryDir dir;
    auto db = Database::open(dir.path());
    ASSERT_TRUE(db);
    MessageLog log(db->sql());
    // An empty log has no bounds.
    EXPECT_FALSE(log.bounds());

    ChannelRow row;
    row.id = 7;
    row.deviceId = 3;
    row.channelNum = 2;
    row.channelName = "Температура2";
    row.reg = 0x10;
    row.multiplier = 0.1;
    row.portName = "COM3";
    row.address = 1;

    const double now = 44097.5;
    const uint32_t tick = 5000000;
    // Dates count days, so 2.5 seconds is 2.5/86400 of a day.
    const double seen = now - 2.5 / 86400; // 2.5 s earlier
    std::vector<MessageRecord> recs = {
        LogRecords::event(LogEvent::Start, 4, tick, now),
        LogRecords::closingReading(row, 250, seen, tick, now),
        LogRecords::reading(row, 251, tick, now),
        LogRecords::nonAnswer(row, tick, now),
        LogRecords::offline(row, tick, now),
        LogRecords::event(LogEvent::PauseOn, 2, tick, now),
        LogRecords::event(LogEvent::PauseOff, 4, tick, now),
        LogRecords::event(LogEvent::Stop, 2, tick, now),
    };
    for (size_t i = 0; i < recs.size(); ++i) {
        recs[i].id = uint32_t(i + 1);
        ASSERT_TRUE(log.append(recs[i]));
    }
    // Columns Value to PortName: event rows carry -32768, multiplier 1, the program's name, the
    // code as Direction, the event name as Response, Status 255, device and channel 32767 and port
    // COM99; readings carry the channel's fields, a non-answer has value -32767 and status 1, an
    // offline record -32768 and status 2.
    const QString ev = "-32768|1|КЕСТМонитор|%1| |%2|0|0|0|255|32767|32767|COM99";
    const QString rd = "%1|0.1|Температура2|0| |%2|1|16|0|%3|3|2|COM3";
    const QStringList expected = {
        ev.arg(4).arg("ZAZUDurazurStart"),    rd.arg(250).arg(" ").arg(0),
        rd.arg(251).arg(" ").arg(0),          rd.arg(-32767).arg("Non-answer").arg(1),
        rd.arg(-32768).arg("OFFLine").arg(2), ev.arg(2).arg("ZAZUDurazurPauseON"),
        ev.arg(4).arg("ZAZUDurazurPauseOFF"), ev.arg(2).arg("ZAZUDurazurStop"),
    };
    QSqlQuery q(db->sql());
    ASSERT_TRUE(q.exec("SELECT ID, Time, Date, Value, Multiplier, Name, Direction, Message, Response, Address, "
                       "Register, Type, Status, DeviceID, ChannelNum, PortName, typeof(Multiplier) FROM Messages "
                       "ORDER BY ID"));
    for (int i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toInt(), i + 1);
        QStringList fields;
        // Columns 3 to 15, Value to PortName; ID, Time and Date are checked apart, and column 16
        // is the storage type of Multiplier.
        for (int c = 3; c < 16; ++c)
            fields << q.value(c).toString();
        EXPECT_EQ(fields.join('|'), expected[i]) << i;
        if (i == 1) { // back-dated by 2.5 s, tick and date alike
            // The closing reading is back-dated: 2.5 s is 2500 ticks off the tick and seen in
            // place of now.
            EXPECT_EQ(q.value(1).toUInt(), tick - 2500);
            EXPECT_DOUBLE_EQ(q.value(2).toDouble(), seen);
        } else {
            EXPECT_EQ(q.value(1).toUInt(), tick);
            EXPECT_DOUBLE_EQ(q.value(2).toDouble(), now);
        }
        // Events store their multiplier as the integer 1, readings as a real.
        const bool event = expected[i].endsWith("COM99");
        EXPECT_EQ(q.value(16).toString(), event ? "integer" : "real") << i;
    }
    const auto b = log.bounds();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->firstId, 1u);
    EXPECT_EQ(b->lastId, 8u);
}

TEST(MessageLog, LockedFileQueuesRecordsReportsOnceAndLosesNothing)
{
    QTemporaryDir dir;
    auto db = Database::open(dir.path());
    ASSERT_TRUE(db);
    // A short busy timeout makes appends against the held lock fail quickly instead of waiting.
    QSqlQuery(db->sql()).exec("PRAGMA busy_timeout=50");
    MessageLog log(db->sql());
    QStringList reports;
    log.onFailure = [&](const QString &e) { reports << e; };

    auto other = Database::open(dir.path());
    ASSERT_TRUE(other);
    QSqlQuery lock(other->sql());
    // The exclusive transaction with a pending write keeps the log's connection from writing until
    // COMMIT.
    ASSERT_TRUE(lock.exec("BEGIN EXCLUSIVE"));
    ASSERT_TRUE(lock.exec("INSERT INTO Ports (ID, Name) VALUES (99, 'x')"));

    auto rec = [](uint32_t id) {
        MessageRecord r = LogRecords::event(LogEvent::Start, 4, id, 44000 + id);
        r.id = id;
        return r;
    };
    EXPECT_FALSE(log.append(rec(1)));
    EXPECT_FALSE(log.append(rec(2)));
    EXPECT_EQ(log.pending(), 2u);
    // Two failed appends, both kept in the queue, but a single report for the whole streak of
    // failures.
    EXPECT_EQ(reports.size(), 1);

    ASSERT_TRUE(lock.exec("COMMIT"));
    // The retry ends the streak (the appender's, with nothing new to append): the next one is told.
    EXPECT_TRUE(log.flush());
    EXPECT_EQ(log.pending(), 0u);
    EXPECT_EQ(reports.size(), 1);
    ASSERT_TRUE(lock.exec("BEGIN EXCLUSIVE"));
    EXPECT_FALSE(log.append(rec(3)));
    // A fresh failure after the streak ended is reported again.
    EXPECT_EQ(reports.size(), 2);
    ASSERT_TRUE(lock.exec("COMMIT"));
    // Record 3 queued from the failed append is written first, so the queue is empty and the IDs
    // end in order.
    EXPECT_TRUE(log.append(rec(4)));
    EXPECT_EQ(log.pending(), 0u);
    EXPECT_EQ(reports.size(), 2);
    EXPECT_EQ(scalar(db->sql(), "SELECT group_concat(ID) FROM (SELECT ID FROM Messages ORDER BY ID)").toString(),
              "1,2,3,4");
}

TEST(Database, AnyDirectoryNameHoldsTheDatabase)
{
    // The temporary file of a new database is named after the directory: percent signs must stay.
    const char *names[] = {"с пробелом", "Установка КЕСТ №2", "%1", "a%1b%2c%3", "100% %2 %L1",
                           "%%1",        "  lead and trail  "};
    QTemporaryDir root;
    for (const char *n : names) {
        const QString dir = root.filePath(QString::fromUtf8(n));
        ASSERT_TRUE(QDir().mkpath(dir)) << n;
        QString error;
        {
            auto db = Database::open(dir, &error);
            ASSERT_TRUE(db) << n << ": " << error.toStdString();
            EXPECT_EQ(db->path(), QDir(dir).filePath("dirarev.mdb")) << n;
            MessageLog log(db->sql());
            MessageRecord r = LogRecords::event(LogEvent::Start, 4, 1, 44000);
            r.id = 1;
            EXPECT_TRUE(log.append(r)) << n;
        }
        auto again = Database::open(dir, &error);
        ASSERT_TRUE(again) << n << ": " << error.toStdString();
        EXPECT_EQ(scalar(again->sql(), "SELECT count(*) FROM Messages").toInt(), 1) << n;
        // Only the database and its journal files: no temporary file left behind.
        const QStringList left = QDir(dir).entryList(QDir::Files);
        for (const QString &f : left)
            EXPECT_TRUE(f.startsWith("dirarev.mdb") && !f.contains(".new")) << n << ": " << f.toStdString();
    }
}

TEST(ProgramLock, SecondHolderOfOneDirectoryIsRefusedUntilTheFirstEnds)
{
    QTemporaryDir dir;
    auto first = ProgramLock::acquire(dir.path());
    EXPECT_TRUE(first->held()) << first->error().toStdString();
    auto second = ProgramLock::acquire(dir.path());
    // The same directory is refused while the first lock lives; another directory is independent
    // of it.
    EXPECT_EQ(second->result(), ProgramLock::Result::TakenByAnother);
    QTemporaryDir other;
    EXPECT_TRUE(ProgramLock::acquire(other.path())->held());
    first.reset();
    EXPECT_TRUE(ProgramLock::acquire(dir.path())->held());
    // A directory that does not exist gives Failed, which is told apart from TakenByAnother.
    EXPECT_EQ(ProgramLock::acquire(dir.filePath("missing/deeper"))->result(), ProgramLock::Result::Failed);
}

namespace {

MessageRecord eventRecord(uint32_t id, const QString &name = LogEvent::Start)
{
    // Tick is 1000 + id and the date 44000 + id/1000, e.g. id 3 gives 1003 and 44000.003, as the
    // text-file line below shows.
    MessageRecord r = LogRecords::event(name, 4, 1000 + id, 44000 + id / 1000.0);
    r.id = id;
    return r;
}

QStringList logLines(QSqlDatabase db)
{
    QStringList out;
    QSqlQuery q(db);
    q.exec("SELECT ID, Response FROM Messages ORDER BY ID");
    // Each record as "ID:Response", the response being the event name for event records.
    while (q.next())
        out << q.value(0).toString() + ":" + q.value(1).toString();
    return out;
}

// chattr +i / -i: the file refuses every write, even root's and even through descriptors already open.
bool setImmutable(const QStringList &files, bool on)
{
    QProcess p;
    p.start("chattr", QStringList{on ? "+i" : "-i"} + files);
    // False when chattr cannot be started, does not finish in time or exits with an error, e.g.
    // without privilege or on a file system lacking the flag; callers then skip.
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QStringList textFileLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    // Drops the empty piece after the final newline so the count equals the lines written.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

TEST(MessageLog, RecordWhoseIdIsTakenIsStoredAfterTheHighestAndReported)
{
    QTemporaryDir dir;
    auto db = Database::open(dir.path());
    ASSERT_TRUE(db);
    // Both logs share one connection; other plays another program writing IDs 1 to 3.
    MessageLog other(db->sql()), log(db->sql());
    for (uint32_t id = 1; id <= 3; ++id)
        ASSERT_TRUE(other.append(eventRecord(id)));
    std::vector<std::pair<uint32_t, uint32_t>> renumbered;
    log.onRenumbered = [&](uint32_t from, uint32_t to) { renumbered.emplace_back(from, to); };
    QStringList failures;
    log.onFailure = [&](const QString &e) { failures << e; };

    // Another record under ID 2: stored as 4, the first record 2 untouched.
    EXPECT_TRUE(log.append(eventRecord(2, LogEvent::Stop)));
    // The very record already stored (a commit that reported failure): neither doubled nor renumbered.
    EXPECT_TRUE(log.append(eventRecord(3)));
    EXPECT_EQ(logLines(db->sql()),
              QStringList({"1:ZAZUDurazurStart", "2:ZAZUDurazurStart", "3:ZAZUDurazurStart", "4:ZAZUDurazurStop"}));
    ASSERT_EQ(renumbered.size(), 1u);
    // Taken ID 2 became 4, one past the highest stored ID 3.
    EXPECT_EQ(renumbered[0], std::make_pair(2u, 4u));
    EXPECT_TRUE(failures.isEmpty());
    EXPECT_EQ(log.pending(), 0u);
}

TEST(MessageLog, ReadOnlyFileKeepsRecordsQueuedThenTheyGoToTheTextFile)
{
    QTemporaryDir dir;
    auto db = Database::open(dir.path());
    ASSERT_TRUE(db);
    MessageLog log(db->sql());
    QStringList failures;
    log.onFailure = [&](const QString &e) { failures << e; };
    ASSERT_TRUE(log.append(eventRecord(1)));
    // The -wal file is frozen too, since WAL writes go there before the main file.
    const QStringList files = {db->path(), db->path() + "-wal"};
    if (!setImmutable(files, true))
        GTEST_SKIP() << "chattr +i is not available here";
    const auto restore = qScopeGuard([&] { setImmutable(files, false); });

    ChannelRow row;
    // A tab and a backslash in the name, to check escaping in the text file.
    row.channelName = "Канал\t1\\2";
    row.portName = "COM3";
    row.multiplier = 0.1;
    MessageRecord reading = LogRecords::reading(row, 250, 77, 44000.123456789);
    reading.id = 2;
    EXPECT_FALSE(log.append(reading));
    EXPECT_FALSE(log.append(eventRecord(3, LogEvent::Stop)));
    EXPECT_EQ(failures.size(), 1);
    // The time-limited flush gives up and keeps both records queued.
    EXPECT_FALSE(log.flushFor(300));
    EXPECT_EQ(log.pending(), 2u);

    // saveUnsent writes the queue to dirarev.unsaved.txt beside the database, returns that path
    // and empties the queue.
    const QString file = log.saveUnsent();
    EXPECT_EQ(file, dir.filePath("dirarev.unsaved.txt"));
    EXPECT_EQ(log.pending(), 0u);
    const QStringList lines = textFileLines(file);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], "ID\tTime\tDate\tValue\tMultiplier\tName\tDirection\tMessage\tResponse\tAddress\tRegister\t"
                        "Type\tStatus\tDeviceID\tChannelNum\tPortName");
    // The tab is written as \t and the backslash doubled; the date keeps all nine decimal places.
    EXPECT_EQ(lines[1], "2\t77\t44000.123456789\t250\t0.1\tКанал\\t1\\\\2\t0\t \t \t0\t0\t0\t0\t0\t0\tCOM3");
    EXPECT_EQ(lines[2],
              "3\t1003\t44000.003\t-32768\t1\tКЕСТМонитор\t4\t \tZAZUDurazurStop\t0\t0\t0\t255\t32767\t32767\tCOM99");
    // Nothing queued reached the database.
    EXPECT_EQ(logLines(db->sql()), QStringList({"1:ZAZUDurazurStart"}));
}

TEST(MessageLog, FullQueueMovesItsOldestToTheTextFileAndLaterAppendsCatchUp)
{
    QTemporaryDir dir;
    auto db = Database::open(dir.path());
    ASSERT_TRUE(db);
    MessageLog log(db->sql());
    ASSERT_TRUE(log.append(eventRecord(1)));
    const QStringList files = {db->path(), db->path() + "-wal"};
    if (!setImmutable(files, true))
        GTEST_SKIP() << "chattr +i is not available here";
    auto restore = qScopeGuard([&] { setImmutable(files, false); });
    const uint32_t capacity = 20, extra = 3;
    log.setCapacity(capacity);
    // 23 appends into a queue of 20: the three oldest, IDs 2 to 4, go to the text file, and IDs 5
    // to 24 stay queued.
    for (uint32_t id = 2; id < 2 + capacity + extra; ++id)
        log.append(eventRecord(id));
    EXPECT_EQ(log.pending(), capacity);
    EXPECT_EQ(log.spilled(), extra);
    EXPECT_EQ(log.dropped(), 0u);
    const QStringList lines = textFileLines(dir.filePath("dirarev.unsaved.txt"));
    ASSERT_EQ(lines.size(), int(extra) + 1);
    EXPECT_TRUE(lines[1].startsWith("2\t"));
    EXPECT_TRUE(lines[3].startsWith("4\t"));

    // Dismissed so the guard does not run chattr -i a second time after the explicit call.
    restore.dismiss();
    ASSERT_TRUE(setImmutable(files, false));
    EXPECT_TRUE(log.flush());
    // Record 1 plus the 20 queued; the spilled IDs 2 to 4 stay only in the text file, so the
    // lowest new ID is 5.
    EXPECT_EQ(scalar(db->sql(), "SELECT count(*) FROM Messages").toInt(), 1 + int(capacity));
    EXPECT_EQ(scalar(db->sql(), "SELECT min(ID) FROM Messages WHERE ID > 1").toInt(), 2 + int(extra));
}

// A disk so full that not even the text file beside the database can be written: no empty file is
// left there to say records were kept, and the records go to the temporary directory instead.
TEST(MessageLog, FullDiskLeavesNoEmptyTextFileAndNamesWhereTheRecordsWent)
{
    FullDisk disk(512);
    SKIP_UNLESS_MOUNTED(disk);
    // filePath("") gives the disk's directory itself.
    auto db = Database::open(disk.filePath(""));
    ASSERT_TRUE(db);
    MessageLog log(db->sql());
    ASSERT_TRUE(log.append(eventRecord(1)));
    ASSERT_TRUE(disk.fill());
    // Records large enough that the database's pages cannot take them any more.
    for (uint32_t id = 2; id < 40; ++id) {
        MessageRecord r = eventRecord(id);
        // 2000 two-byte characters per record, well past what the full disk's free pages can take.
        r.message = QString(2000, QChar(u'ж'));
        log.append(r);
    }
    ASSERT_GT(log.pending(), 0u);
    const size_t pending = log.pending();
    const QString tmpFile = QDir(QDir::tempPath()).filePath("dirarev.unsaved.txt");
    // Removes a file left by an earlier run, so the count below covers this run's records alone;
    // the guard removes it again afterwards.
    QFile::remove(tmpFile);
    const auto cleanUp = qScopeGuard([&] { QFile::remove(tmpFile); });
    EXPECT_EQ(log.saveUnsent(), tmpFile);
    EXPECT_FALSE(QFile::exists(log.unsavedPath())) << "an empty file was left beside the database";
    // One header line plus each record that was still pending.
    EXPECT_EQ(textFileLines(tmpFile).size(), int(pending) + 1);
}
