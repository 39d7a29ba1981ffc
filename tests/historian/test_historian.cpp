// The central historian against a real PostgreSQL cluster started in a temporary directory.
#include "app/TForm1.h"
#include "base/Clock.h"
#include "base/IniFile.h"
#include "historian/CentralSchema.h"
#include "historian/Forwarder.h"
#include "historian/HistorianPanel.h"
#include "historian/THistorianSettings.h"
#include "historian/TrueInstant.h"
#include "monitor/TCommStatistics.h"
#include "sim/SimLine.h"
#include "store/Database.h"
#include "store/LogRecords.h"
#include "store/MessageLog.h"
#include "support/Fakes.h"
#include "support/PgTest.h"
#include "tools/DemoInstall.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSqlError>
#include <QTableWidget>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

namespace {

const char *const kFields = R"("ID","Time","Date","Value","Multiplier","Name","Direction","Message","Response",)"
                            R"("Address","Register","Type","Status","DeviceID","ChannelNum","PortName")";

// Every field of every record in ID order, numbers in one exact form.
QStringList rowsOf(QSqlQuery &q)
{
    QStringList out;
    while (q.next()) {
        QStringList f;
        for (int i = 0; i < 16; ++i) {
            const QVariant v = q.value(i);
            const bool text = i == 5 || i == 7 || i == 8 || i == 15;
            f << (text ? v.toString() : QString::number(v.toDouble(), 'g', 17));
        }
        out << f.join(QLatin1Char('|'));
    }
    return out;
}

// A station's program directory with its log.
struct StationDir {
    QTemporaryDir dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<MessageLog> log;
    uint32_t nextId = 1;
    double day = 44097.5;

    StationDir() { open(); }
    void open()
    {
        log.reset();
        db = Database::open(dir.path());
        log = std::make_unique<MessageLog>(db->sql());
    }
    QString path() const { return dir.filePath(QString::fromLatin1(Database::FileName)); }
    QString logId() { return Database::logIdentity(db->sql()); }

    MessageRecord record(uint32_t i)
    {
        ChannelRow row;
        row.channelName = QStringLiteral("Печь «%1»\t'кв'").arg(i % 7);
        row.deviceId = int(i % 5);
        row.channelNum = 1 + int(i % 3);
        row.reg = 0x10 + int(i % 4);
        row.address = 1 + int(i % 5);
        row.portName = QStringLiteral("COM%1").arg(1 + i % 2);
        row.multiplier = i % 3 ? 0.1 : 0.001;
        day += 1.0 / 86400 / 3; // a third of a second apart
        if (i % 97 == 0)
            return LogRecords::event(LogEvent::Start, LogCode::DirectionStart, i * 333u, day);
        if (i % 89 == 0)
            return LogRecords::nonAnswer(row, i * 333u, day);
        return LogRecords::reading(row, int32_t(i * 7919 % 32000), i * 333u, day);
    }
    // A backlog written in one transaction (fast); the live appends go through the real appender.
    void bulk(int n)
    {
        QSqlDatabase &s = db->sql();
        ASSERT_TRUE(s.transaction());
        MessageLog writer(s);
        for (int i = 0; i < n; ++i) {
            MessageRecord r = record(nextId);
            r.id = nextId++;
            writer.append(r);
        }
        ASSERT_TRUE(s.commit());
    }
    void append()
    {
        MessageRecord r = record(nextId);
        r.id = nextId++;
        ASSERT_TRUE(log->append(r));
    }

    QStringList rows(qint64 fromId = 0, qint64 toId = std::numeric_limits<qint64>::max())
    {
        QSqlQuery q(db->sql());
        q.prepare(QStringLiteral("SELECT %1 FROM \"Messages\" WHERE \"ID\">=? AND \"ID\"<=? ORDER BY \"ID\"")
                      .arg(QLatin1String(kFields)));
        q.addBindValue(fromId);
        q.addBindValue(toId);
        q.exec();
        return rowsOf(q);
    }
    qint64 count()
    {
        QSqlQuery q(db->sql());
        q.exec(QStringLiteral(R"(SELECT count(*) FROM "Messages")"));
        q.next();
        return q.value(0).toLongLong();
    }
};

// A program directory's log read through a connection of the test's own.
struct StationDirReader {
    QString dir;
    explicit StationDirReader(QString d) : dir(std::move(d)) {}
    template <class F> auto with(F &&f)
    {
        const QString name = QStringLiteral("station-reader");
        decltype(f(std::declval<QSqlDatabase &>())) out{};
        {
            QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            c.setDatabaseName(QDir(dir).filePath(QString::fromLatin1(Database::FileName)));
            c.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
            if (c.open())
                out = f(c);
            c.close();
        }
        QSqlDatabase::removeDatabase(name);
        return out;
    }
    qint64 count(const QString &where = QStringLiteral("1"))
    {
        return with([&](QSqlDatabase &c) {
            QSqlQuery q(c);
            q.exec(QStringLiteral(R"(SELECT count(*) FROM "Messages" WHERE %1)").arg(where));
            return q.next() ? q.value(0).toLongLong() : qint64(-1);
        });
    }
    QStringList rows(qint64 toId)
    {
        return with([&](QSqlDatabase &c) {
            QSqlQuery q(c);
            q.prepare(
                QStringLiteral(R"(SELECT %1 FROM "Messages" WHERE "ID"<=? ORDER BY "ID")").arg(QLatin1String(kFields)));
            q.addBindValue(toId);
            q.exec();
            return rowsOf(q);
        });
    }
};

// What the archive holds of one log.
QStringList centralRows(const QString &archive, const QString &station, const QString &logId)
{
    QStringList out;
    const QString name = QStringLiteral("central-reader");
    {
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        c.setConnectOptions(cluster().local(archive));
        EXPECT_TRUE(c.open()) << c.lastError().text().toStdString();
        QSqlQuery q(c);
        q.prepare(
            QStringLiteral(R"(SELECT %1 FROM kest."Messages" WHERE "Station"=? AND "LogId"=?::uuid ORDER BY "ID")")
                .arg(QLatin1String(kFields)));
        q.addBindValue(station);
        q.addBindValue(logId);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        out = rowsOf(q);
        q = QSqlQuery();
        c.close();
    }
    QSqlDatabase::removeDatabase(name);
    return out;
}

qint64 centralCount(const QString &archive, const QString &where = QStringLiteral("true"))
{
    return cluster()
        .value(archive, QStringLiteral(R"(SELECT count(*) FROM kest."Messages" WHERE %1)").arg(where))
        .toLongLong();
}

Forwarder::Options options(const StationDir &st, const QString &archive,
                           const QString &station = QStringLiteral("Линия 1"))
{
    return forwarderOptions(st.path(), archive, station);
}

bool caughtUp(Forwarder &f, StationDir &st) { return caughtUp(f, qint64(st.nextId - 1)); }

int count(const std::vector<Forwarder::Notice> &ns, Forwarder::Notice::Kind kind)
{
    return int(std::count_if(ns.begin(), ns.end(), [kind](const Forwarder::Notice &n) { return n.kind == kind; }));
}

class Historian : public PgTest {
protected:
    void refusedRecordIsSetAside(int batchRows);
};

} // namespace

// A test that fails with the server held or stopped leaves it so; the next test finds it working.
TEST_F(Historian, ServerLeftHeldOrStoppedIsHealedForTheNextTest)
{
    const auto answers = [&] { return cluster().value(archive, QStringLiteral("SELECT 1")) == QLatin1String("1"); };
    ASSERT_TRUE(cluster().freeze(true));
    ASSERT_TRUE(cluster().heal()) << cluster().error().toStdString();
    EXPECT_TRUE(answers());
    ASSERT_TRUE(cluster().stop(true));
    EXPECT_FALSE(cluster().running());
    ASSERT_TRUE(cluster().heal()) << cluster().error().toStdString();
    EXPECT_TRUE(cluster().running());
    EXPECT_TRUE(answers());
}

// A backlog and live appends beside it, through the insert-only role: every field of every record
// arrives once, and the configuration tables are mirrored.
TEST_F(Historian, FreshStationForwardsEverythingWithAnInsertOnlyRole)
{
    StationDir st;
    st.bulk(3000);
    {
        QSqlQuery q(st.db->sql());
        ASSERT_TRUE(q.exec(QStringLiteral(R"(INSERT INTO "Ports" VALUES (0,'COM1','COM1',9600,'8,Нет.1;Нет'))")));
    }
    Forwarder f(options(st, archive));
    f.start();
    for (int i = 0; i < 40; ++i) // the station keeps logging meanwhile
        st.append();
    ASSERT_TRUE(caughtUp(f, st)) << f.status().error.toStdString();
    const QStringList local = st.rows();
    ASSERT_EQ(local.size(), 3040);
    EXPECT_EQ(centralRows(archive, QStringLiteral("Линия 1"), st.logId()), local);
    EXPECT_EQ(centralCount(archive), 3040);
    EXPECT_EQ(f.status().forwarded, 3040);
    EXPECT_EQ(f.status().lagRecords, 0);
    EXPECT_TRUE(waitFor([&] {
        return cluster().value(archive,
                               QStringLiteral(R"(SELECT "Name" FROM kest."CurrentPorts" WHERE "Station"='Линия 1')")) ==
               QLatin1String("COM1");
    }));
    f.stop();

    // The role may add rows and nothing else.
    const QString name = QStringLiteral("forwarder-role");
    {
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        c.setConnectOptions(cluster().tcp(archive, QStringLiteral("kest_forwarder")));
        ASSERT_TRUE(c.open()) << c.lastError().text().toStdString();
        QSqlQuery q(c);
        for (const char *sql : {R"(SELECT count(*) FROM kest."Messages")", R"(UPDATE kest."Messages" SET "Value"=0)",
                                R"(DELETE FROM kest."Messages")", R"(TRUNCATE kest."Messages")"}) {
            EXPECT_FALSE(q.exec(QLatin1String(sql))) << sql;
            EXPECT_EQ(q.lastError().nativeErrorCode(), QStringLiteral("42501")) << sql;
        }
        q = QSqlQuery();
        c.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// The server goes away in the middle of the backlog while the station keeps logging; the fault is
// reported once for the whole outage, and after the restart every record is there exactly once.
TEST_F(Historian, ServerStoppedMidBacklogAndStartedAgainLosesNothingAndDoublesNothing)
{
    StationDir st;
    st.bulk(30000);
    Forwarder::Options o = options(st, archive);
    o.batchRows = 200;
    Forwarder f(o);
    f.start();
    ASSERT_TRUE(waitFor([&] { return f.status().sentId >= 2000; }, 60000)) << f.status().error.toStdString();
    ASSERT_TRUE(cluster().stop(true));
    for (int i = 0; i < 30; ++i)
        st.append();
    ASSERT_TRUE(waitFor([&] { return f.status().state == Forwarder::State::Failing; }, 30000));
    const qint64 sentBefore = f.status().sentId;
    ASSERT_LT(sentBefore, 30000);
    // Several retries pass; still one report.
    QTest::qWait(1000);
    EXPECT_EQ(f.status().state, Forwarder::State::Failing);
    EXPECT_FALSE(f.status().error.isEmpty());
    // The lag is told while the archive is away, new records included.
    EXPECT_TRUE(waitFor([&] {
        const Forwarder::Status s = f.status();
        return s.localLastId == 30030 && s.lagRecords == 30030 - s.sentId && s.lagSeconds > 0;
    }));
    std::vector<Forwarder::Notice> notices = f.takeNotices();
    EXPECT_EQ(count(notices, Forwarder::Notice::Kind::FaultBegan), 1);
    ASSERT_TRUE(cluster().start()) << cluster().error().toStdString();
    ASSERT_TRUE(caughtUp(f, st)) << f.status().error.toStdString();
    notices = f.takeNotices();
    EXPECT_EQ(count(notices, Forwarder::Notice::Kind::FaultEnded), 1);
    EXPECT_EQ(count(notices, Forwarder::Notice::Kind::FaultBegan), 0);
    EXPECT_EQ(centralRows(archive, QStringLiteral("Линия 1"), st.logId()), st.rows());
}

// The forwarding process killed outright in the middle of a batch: batches are whole or absent, and
// the next run goes on from what the archive holds.
TEST_F(Historian, ForwarderKilledMidBatchResumesWithNothingLostOrTwice)
{
    StationDir st;
    st.bulk(60000);
    const QString conn = cluster().tcp(archive, QStringLiteral("kest_forwarder"));
    QProcess p;
    p.start(QStringLiteral(KEST_FORWARD_BIN),
            {st.dir.path(), conn, QStringLiteral("Линия 1"), QStringLiteral("--batch"), QStringLiteral("1000")});
    ASSERT_TRUE(p.waitForStarted(10000));
    ASSERT_TRUE(waitFor([&] { return centralCount(archive) >= 5000; }, 60000));
    ::kill(pid_t(p.processId()), SIGKILL);
    ASSERT_TRUE(p.waitForFinished(10000));
    const qint64 afterKill = centralCount(archive);
    ASSERT_LT(afterKill, 60000) << "the kill came too late to fall inside the backlog";
    EXPECT_EQ(afterKill % 1000, 0) << "a batch is one transaction";
    // Batches overlap on two connections but commit in ID order: no later batch without the earlier.
    EXPECT_EQ(cluster().value(archive, QStringLiteral(R"(SELECT coalesce(max("ID"), 0) FROM kest."Messages")")),
              QString::number(afterKill));

    QProcess again;
    again.start(QStringLiteral(KEST_FORWARD_BIN),
                {st.dir.path(), conn, QStringLiteral("Линия 1"), QStringLiteral("--batch"), QStringLiteral("1000"),
                 QStringLiteral("--until-sent")});
    ASSERT_TRUE(again.waitForFinished(120000));
    EXPECT_EQ(again.exitCode(), 0);
    EXPECT_EQ(centralRows(archive, QStringLiteral("Линия 1"), st.logId()), st.rows());
}

// A backlog over two connections: each batch's rows go in while the one before it is stored, but the
// archive's triggers of a batch run only once the batch before it has committed. The clock goes back
// at the first record of batches and inside them: the archive knows every step the station knows,
// and counts every record.
TEST_F(Historian, BacklogOverTwoConnectionsKeepsClockStepsAndCountsAtBatchEdges)
{
    StationDir st;
    for (int part = 0; part < 6; ++part) {
        st.bulk(part == 3 ? 300 : 500);
        st.day -= 1.0 / 24; // the next record is dated an hour back
    }
    st.bulk(250);
    const auto localSteps = [&] {
        QSqlQuery q(st.db->sql());
        q.exec(QStringLiteral(R"(SELECT "ID", "DateBefore", "Date" FROM "ClockSteps" ORDER BY "ID")"));
        QStringList out;
        while (q.next())
            out << QStringLiteral("%1|%2|%3")
                       .arg(q.value(0).toString(),
                            QString::number(q.value(1).toDouble(), 'g', QLocale::FloatingPointShortest),
                            QString::number(q.value(2).toDouble(), 'g', QLocale::FloatingPointShortest));
        return out.join(QLatin1Char(','));
    };
    ASSERT_EQ(localSteps().count(QLatin1Char(',')), 5);
    Forwarder::Options o = options(st, archive);
    o.batchRows = 250;
    Forwarder f(o);
    f.start();
    ASSERT_TRUE(caughtUp(f, st)) << f.status().error.toStdString();
    f.stop();
    EXPECT_EQ(cluster().value(archive, QStringLiteral(R"(SELECT string_agg(concat_ws('|', "ID", "DateBefore"::text,)"
                                                      R"( "Date"::text), ',' ORDER BY "ID") FROM kest."ClockSteps")")),
              localSteps());
    EXPECT_EQ(cluster().value(archive, QStringLiteral(R"(SELECT "Records" FROM kest."LogCounts")")),
              QString::number(st.count()));
    EXPECT_EQ(centralRows(archive, QStringLiteral("Линия 1"), st.logId()), st.rows());
}

// A hung server (all its processes held with SIGSTOP; its kernel keeps the connections open, so no
// timeout of the network ends a statement): a statement left unanswered gives its connection up,
// closing waits only its grace, and once the server goes on every record arrives once.
TEST_F(Historian, HungServerHoldsNeitherClosingNorForwardingForEver)
{
    StationDir st;
    st.bulk(1000);
    Forwarder::Options patient = options(st, archive, QStringLiteral("A")); // the default answer timeout
    Forwarder::Options quick = options(st, archive, QStringLiteral("B"));
    quick.answerTimeoutMs = 1500;
    auto a = std::make_unique<Forwarder>(patient);
    Forwarder b(quick);
    a->start();
    b.start();
    ASSERT_TRUE(caughtUp(*a, st)) << a->status().error.toStdString();
    ASSERT_TRUE(caughtUp(b, st)) << b.status().error.toStdString();
    // Thawed however the test ends: a cluster left stopped would hang every test after this one.
    const auto thaw = qScopeGuard([] { cluster().freeze(false); });
    ASSERT_TRUE(cluster().freeze(true));
    // New records: both send them to the held server.
    for (int i = 0; i < 10; ++i)
        st.append();
    // The watchdog cuts the quick one's statement; the other waits on.
    ASSERT_TRUE(waitFor([&] { return b.status().state == Forwarder::State::Failing; }, 30000));
    EXPECT_TRUE(b.status().error.contains(QStringLiteral("не ответил"))) << b.status().error.toStdString();
    ASSERT_TRUE(waitFor([&] { return a->status().state == Forwarder::State::Sending; }, 30000));
    QTest::qWait(2000);
    EXPECT_EQ(a->status().sentId, 1000);
    EXPECT_EQ(a->status().state, Forwarder::State::Sending);
    QElapsedTimer closing;
    closing.start();
    a->stop();
    const qint64 closingMs = closing.elapsed();
    std::printf("stop() with the server held: %lld ms\n", qlonglong(closingMs));
    EXPECT_LT(closingMs, 10000) << "stop() waited for the hung server";
    a.reset();
    // While the server stays hung, reconnecting fails within the connect timeout and is retried.
    ASSERT_TRUE(waitFor([&] { return b.status().failures >= 2; }, 30000));
    EXPECT_FALSE(b.status().error.isEmpty());

    ASSERT_TRUE(cluster().freeze(false));
    ASSERT_TRUE(caughtUp(b, st)) << b.status().error.toStdString();
    EXPECT_EQ(centralRows(archive, QStringLiteral("B"), st.logId()), st.rows());
    Forwarder again(patient);
    again.start();
    ASSERT_TRUE(caughtUp(again, st)) << again.status().error.toStdString();
    EXPECT_EQ(centralRows(archive, QStringLiteral("A"), st.logId()), st.rows());
}

// A new empty log is a new log centrally; a log restored from an old copy too, since its IDs go on
// from where the copy ended and would collide with the rows sent since. The old rows stay.
TEST_F(Historian, ReplacedOrRestoredLogStartsANewLogAndKeepsTheOldRows)
{
    StationDir st;
    st.bulk(300);
    const QString first = st.logId();
    ASSERT_FALSE(first.isEmpty());
    const QString copy = st.dir.filePath(QStringLiteral("copy.mdb"));
    {
        QSqlQuery q(st.db->sql());
        ASSERT_TRUE(q.exec(QStringLiteral("VACUUM INTO '%1'").arg(copy)));
    }
    st.bulk(200);
    {
        Forwarder f(options(st, archive));
        f.start();
        ASSERT_TRUE(caughtUp(f, st)) << f.status().error.toStdString();
    }
    const QStringList firstRows = st.rows();

    // Restored from the copy (300 records), and the station logs on from ID 301.
    st.log.reset();
    st.db.reset();
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(st.path() + QLatin1String(suffix));
    ASSERT_TRUE(QFile::copy(copy, st.path()));
    st.open();
    st.nextId = 301;
    st.day += 1;
    for (int i = 0; i < 20; ++i)
        st.append();
    ASSERT_EQ(st.logId(), first);
    {
        Forwarder f(options(st, archive));
        f.start();
        ASSERT_TRUE(waitFor([&] { return f.status().logId != first && f.status().logId.size() == first.size(); }));
        ASSERT_TRUE(caughtUp(f, st)) << f.status().error.toStdString();
        EXPECT_EQ(count(f.takeNotices(), Forwarder::Notice::Kind::NewLog), 1);
    }
    const QString second = st.logId();
    EXPECT_NE(second, first);
    EXPECT_EQ(centralRows(archive, QStringLiteral("Линия 1"), first), firstRows);
    EXPECT_EQ(centralRows(archive, QStringLiteral("Линия 1"), second), st.rows());

    // Replaced by a new empty file.
    st.log.reset();
    st.db.reset();
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(st.path() + QLatin1String(suffix));
    st.open();
    st.nextId = 1;
    for (int i = 0; i < 10; ++i)
        st.append();
    const QString third = st.logId();
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    {
        Forwarder f(options(st, archive));
        f.start();
        ASSERT_TRUE(caughtUp(f, st)) << f.status().error.toStdString();
        EXPECT_EQ(count(f.takeNotices(), Forwarder::Notice::Kind::NewLog), 0);
    }
    EXPECT_EQ(centralRows(archive, QStringLiteral("Линия 1"), third), st.rows());
    EXPECT_EQ(centralRows(archive, QStringLiteral("Линия 1"), first), firstRows);
    EXPECT_EQ(centralCount(archive), 500 + 320 + 10);
}

// What the «Проверить» button says, in Russian, for each way the archive can be out of reach.
TEST_F(Historian, CheckTellsWhatIsWrongInRussian)
{
    ASSERT_TRUE(
        cluster().exec(archive,
                       {QStringLiteral("CREATE ROLE kest_nobody LOGIN PASSWORD 'x'"),
                        QStringLiteral("CREATE ROLE kest_wrongpw LOGIN PASSWORD 'right' IN ROLE kest_forwarder")}))
        << cluster().error().toStdString();
    const QString emptyDb = QStringLiteral("empty_%1").arg(archive);
    ASSERT_TRUE(cluster().exec(QStringLiteral("postgres"), {QStringLiteral("CREATE DATABASE %1").arg(emptyDb)}));
    const QString older = QStringLiteral("older_%1").arg(archive);
    ASSERT_TRUE(cluster().exec(QStringLiteral("postgres"), {QStringLiteral("CREATE DATABASE %1").arg(older)}));
    ASSERT_TRUE(
        cluster().exec(older, CentralSchema::statements(true) +
                                  QStringList{QStringLiteral(R"(UPDATE kest."SchemaVersion" SET "Version"=7)")}));
    // A .pgpass line with the wrong password for kest_wrongpw.
    {
        QFile f(QString::fromLocal8Bit(qgetenv("PGPASSFILE")));
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(QStringLiteral("127.0.0.1:%1:*:kest_wrongpw:wrong\n127.0.0.1:%1:*:kest_nobody:x\n")
                    .arg(cluster().port())
                    .toUtf8());
    }
    struct Case {
        QString connection;
        CentralSchema::Problem problem;
        QString words;
    } cases[] = {
        {cluster().tcp(archive, QStringLiteral("kest_forwarder")), CentralSchema::Problem::None,
         QStringLiteral("Соединение с центральным архивом установлено")},
        {cluster().tcp(archive, QStringLiteral("kest_wrongpw")), CentralSchema::Problem::Authentication,
         QStringLiteral("Сервер не принял вход")},
        {QStringLiteral("host=127.0.0.1 port=1 dbname=x user=kest_forwarder"), // nothing listens there
         CentralSchema::Problem::Unreachable, QStringLiteral("Сервер недоступен")},
        {cluster().tcp(archive, QStringLiteral("kest_nobody")), CentralSchema::Problem::NoRights,
         QStringLiteral("нет прав на запись")},
        {cluster().tcp(emptyDb, QStringLiteral("kest_forwarder")), CentralSchema::Problem::NoSchema,
         QStringLiteral("нет схемы центрального архива")},
        {cluster().tcp(older, QStringLiteral("kest_forwarder")), CentralSchema::Problem::OtherVersion,
         QStringLiteral("другой версии: 7")},
        {cluster().tcp(QStringLiteral("nosuchdb"), QStringLiteral("kest_forwarder")),
         CentralSchema::Problem::NoDatabase, QStringLiteral("нет такой базы данных")},
    };
    for (const Case &c : cases) {
        const CentralSchema::Verdict v = CentralSchema::check(c.connection);
        EXPECT_EQ(int(v.problem), int(c.problem)) << c.connection.toStdString() << ": " << v.text.toStdString();
        EXPECT_TRUE(v.text.contains(c.words)) << v.text.toStdString();
    }

    // A role that may create tables makes the schema where there is none.
    const QString owned = QStringLiteral("owned_%1").arg(archive);
    ASSERT_TRUE(cluster().exec(QStringLiteral("postgres"), {QStringLiteral("CREATE DATABASE %1").arg(owned)}));
    const CentralSchema::Verdict made = CentralSchema::check(cluster().local(owned));
    EXPECT_EQ(int(made.problem), int(CentralSchema::Problem::None)) << made.text.toStdString();
    EXPECT_EQ(cluster().value(owned, QStringLiteral(R"(SELECT "Version" FROM kest."SchemaVersion")")),
              QStringLiteral("1"));

    // The dialog's button says the same, without holding the window.
    HistorianSettings s;
    s.connection = cluster().tcp(archive, QStringLiteral("kest_wrongpw"));
    THistorianSettings dialog(s);
    dialog.show();
    dialog.CheckBtn->click();
    EXPECT_TRUE(dialog.checking());
    ASSERT_TRUE(waitFor([&] { return !dialog.checking(); }, 30000));
    EXPECT_TRUE(dialog.ResultLabel->text().contains(QStringLiteral("Сервер не принял вход")))
        << dialog.ResultLabel->text().toStdString();
    dialog.ConnectionEdt->setText(QStringLiteral("host=x password=secret"));
    dialog.CheckBtn->click();
    EXPECT_TRUE(dialog.ResultLabel->text().contains(QStringLiteral(".pgpass")));
}

// The true instant across the autumn change: the repeated hour is read in record order, so "At"
// rises with the IDs and equals the instants the records were made at.
TEST_F(Historian, TrueInstantAcrossTheAutumnChangeRisesWithTheIds)
{
    StationDir st;
    const QTimeZone berlin("Europe/Berlin");
    ASSERT_TRUE(berlin.isValid());
    // Every 7 minutes from 23:00 UTC (01:00 summer time) to 03:00 UTC (04:00 winter time), 25.10.2020.
    const qint64 from = QDateTime(QDate(2020, 10, 24), QTime(23, 0), QTimeZone::utc()).toMSecsSinceEpoch();
    std::vector<qint64> instants;
    const auto logUntil = [&](qint64 until) {
        for (qint64 t = instants.empty() ? from : instants.back() + 7 * 60000; t <= until; t += 7 * 60000) {
            const QDateTime local = QDateTime::fromMSecsSinceEpoch(t, berlin);
            const double day = 25569.0 +
                               double(local.toMSecsSinceEpoch() + local.offsetFromUtc() * 1000LL) / 86400000.0;
            MessageRecord r = LogRecords::event(LogEvent::Start, LogCode::DirectionStart, 0, day);
            r.id = st.nextId++;
            ASSERT_TRUE(st.log->append(r));
            instants.push_back(t);
        }
    };
    Forwarder::Options o = options(st, archive);
    o.zone = berlin;
    o.batchRows = 7;
    // The first run ends inside the repeated hour (its second reading, 02:20 winter time); the next
    // one goes on from what the archive holds.
    logUntil(from + 3 * 3600000 + 20 * 60000);
    {
        Forwarder f(o);
        f.start();
        ASSERT_TRUE(caughtUp(f, st)) << f.status().error.toStdString();
    }
    logUntil(from + 4 * 3600000);
    Forwarder f(o);
    f.start();
    ASSERT_TRUE(caughtUp(f, st)) << f.status().error.toStdString();
    const QString name = QStringLiteral("instants");
    std::vector<qint64> at;
    {
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        c.setConnectOptions(cluster().local(archive));
        ASSERT_TRUE(c.open());
        QSqlQuery q(c);
        ASSERT_TRUE(q.exec(
            QStringLiteral(R"(SELECT (extract(epoch FROM "At")*1000)::bigint FROM kest."Messages" ORDER BY "ID")")));
        while (q.next())
            at.push_back(q.value(0).toLongLong());
        q = QSqlQuery();
        c.close();
    }
    QSqlDatabase::removeDatabase(name);
    EXPECT_EQ(at, instants);
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_LT(at[i - 1], at[i]) << i;
}

// It cannot normally happen that the archive refuses a record for its content: the station writes
// only what the archive's columns hold. A file edited by hand can hold such records: a date some
// million years ahead (found before sending) and a text with a NUL character (which the server
// refuses, in the middle of a batch). Each is set aside, reported, and the rest go on.
// In batches of 20 the refused record falls in a backlog sent over two connections.
TEST_F(Historian, RecordTheServerRefusesIsSetAsideAndTheRestGoOn)
{
    for (const int batchRows : {500, 20}) {
        SCOPED_TRACE(batchRows);
        archive = cluster().newArchive();
        refusedRecordIsSetAside(batchRows);
    }
}

void Historian::refusedRecordIsSetAside(int batchRows)
{
    StationDir st;
    st.bulk(100);
    {
        QSqlQuery q(st.db->sql());
        ASSERT_TRUE(q.exec(QStringLiteral(R"(UPDATE "Messages" SET "Date"=1e9 WHERE "ID"=57)")));
        ASSERT_TRUE(
            q.exec(QStringLiteral(R"(UPDATE "Messages" SET "Message"=CAST(x'41004200' AS TEXT) WHERE "ID"=23)")));
        // A station clock two days ahead: forwarded, and counted.
        q.prepare(QStringLiteral(R"(UPDATE "Messages" SET "Date"=? WHERE "ID" IN (90, 91, 92))"));
        q.addBindValue(SystemClock::instance().now() + 2);
        ASSERT_TRUE(q.exec());
    }
    Forwarder::Options o = options(st, archive);
    o.batchRows = batchRows;
    Forwarder f(o);
    f.start();
    ASSERT_TRUE(caughtUp(f, st)) << f.status().error.toStdString();
    EXPECT_EQ(f.status().setAside, 2);
    EXPECT_EQ(f.status().forwarded, 98);
    EXPECT_EQ(f.status().future, 3);
    EXPECT_TRUE(HistorianPanel::statusText(f.status()).contains(QStringLiteral("отложено записей: 2")));
    EXPECT_TRUE(HistorianPanel::statusText(f.status()).contains(QStringLiteral("с датой в будущем: 3")));
    const auto notices = f.takeNotices();
    ASSERT_EQ(count(notices, Forwarder::Notice::Kind::SetAside), 2);
    QFile aside(Forwarder::setAsidePath(st.path()));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(aside.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[1].startsWith(st.logId() + QStringLiteral("\t23\t"))) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral("Сервер отверг запись"))) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith(st.logId() + QStringLiteral("\t57\t"))) << lines[2].toStdString();
    EXPECT_TRUE(lines[2].contains(QStringLiteral("вне календаря"))) << lines[2].toStdString();
    QStringList expected = st.rows(1, 22) + st.rows(24, 56) + st.rows(58);
    EXPECT_EQ(centralRows(archive, QStringLiteral("Линия 1"), st.logId()), expected);
}

// The whole station: the monitor polls simulated devices and forwards as it logs. While the server is
// down the station polls on, the status line shows the error and the lag, and the fault is logged once.
TEST_F(Historian, MonitorPollsOnThroughAnOutageAndLogsTheFaultOnce)
{
    QTemporaryDir dir;
    SimLine com1(dir.filePath(QStringLiteral("com1"))), com2(dir.filePath(QStringLiteral("com2")));
    SimDevice d1;
    d1.address = 1;
    d1.inputRegisters = {{0x10, 231}, {0x11, 142}};
    d1.holdingRegisters = {{0x20, 250}, {0x21, 200}};
    SimDevice d2;
    d2.address = 2;
    d2.inputRegisters = {{0x10, 322}};
    d2.discreteInputs = {{0, 1}};
    d2.holdingRegisters = {{0x20, 320}};
    SimDevice d3;
    d3.address = 3;
    d3.inputRegisters = {{0, 512}, {1, 528}};
    d3.holdingRegisters = {{5, 540}};
    com1.addDevice(d1);
    com1.addDevice(d2);
    com2.addDevice(d3);
    ASSERT_TRUE(com1.ok() && com2.ok());
    QString error;
    ASSERT_TRUE(DemoInstall::write(dir.path(), com1.portPath(), com2.portPath(), &error)) << error.toStdString();
    // Every value changes every poll, so every pass logs.
    int step = 0;
    QTimer walk;
    QObject::connect(&walk, &QTimer::timeout, [&] {
        ++step;
        com1.setInputRegister(1, 0x10, uint16_t(200 + step % 50));
        com2.setInputRegister(3, 1, uint16_t(500 + step % 40));
    });
    walk.start(300);

    const QString ini = dir.filePath(QStringLiteral("kestmonitor.INI"));
    HistorianSettings hs;
    hs.enabled = true;
    hs.connection = cluster().tcp(archive, QStringLiteral("kest_forwarder"));
    hs.station = QStringLiteral("Цех 2");
    IniFile settings(ini);
    ASSERT_TRUE(hs.write(settings));

    ScriptedDialogs dialogs;
    AppEnvironment env;
    env.iniPath = ini;
    env.dialogs = &dialogs;
    auto form = std::make_unique<TForm1>(env);
    ASSERT_TRUE(form->FormCreate());
    form->CreateWindows();
    form->show();
    HistorianPanel *panel = form->Historian;
    ASSERT_TRUE(panel);
    panel->tune = [](Forwarder::Options &o) {
        o.retryMs = 200;
        o.retryMaxMs = 400;
        o.idleMs = 100;
    };
    panel->apply(hs);
    ASSERT_TRUE(panel->forwarder());

    StationDirReader local(dir.path());
    ASSERT_TRUE(waitFor([&] { return panel->forwarder()->status().sentId >= 20; }, 60000))
        << panel->HistorianStatus->text().toStdString();
    EXPECT_TRUE(panel->HistorianStatus->text().startsWith(QStringLiteral("Центральный архив:")));

    ASSERT_TRUE(cluster().stop(true));
    ASSERT_TRUE(waitFor([&] { return panel->HistorianStatus->text().contains(QStringLiteral("ошибка")); }, 30000));
    const qint64 logged = local.count();
    // The station polls on: the log grows while the archive is away, and the lag with it.
    ASSERT_TRUE(waitFor([&] { return local.count() >= logged + 10; }, 30000));
    QTest::qWait(1500); // several retries
    EXPECT_TRUE(panel->HistorianStatus->text().contains(QStringLiteral("отставание")));
    EXPECT_EQ(local.count(QStringLiteral(R"("Response"='HistorianFault')")), 1);
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join(QLatin1Char('\n')).toStdString();
    // The communication statistics window has a row for the forwarding, with the retries counted.
    form->CommStatsMenuClick();
    TCommStatistics *stats = form->CommStatistics;
    ASSERT_TRUE(stats);
    const auto cell = [&](int c) {
        stats->Refresh();
        const QTableWidgetItem *item = stats->HistorianGrid->item(0, c);
        return item ? item->text() : QString();
    };
    EXPECT_TRUE(stats->HistorianGrid->isVisibleTo(stats));
    EXPECT_EQ(stats->HistorianGrid->horizontalHeaderItem(5)->text(), QStringLiteral("Ошибок"));
    EXPECT_GE(cell(5).toInt(), 2);
    EXPECT_FALSE(cell(6).isEmpty());
    EXPECT_GT(cell(3).toInt(), 10) << "lag in records";

    ASSERT_TRUE(cluster().start()) << cluster().error().toStdString();
    ASSERT_TRUE(waitFor(
        [&] {
            const Forwarder::Status s = panel->forwarder()->status();
            return s.state == Forwarder::State::UpToDate && s.sentId > logged + 10;
        },
        60000))
        << panel->HistorianStatus->text().toStdString();
    EXPECT_TRUE(waitFor([&] { return panel->HistorianStatus->text().contains(QStringLiteral("всё передано")); }));
    EXPECT_TRUE(waitFor([&] { return cell(0) == QStringLiteral("всё передано") && cell(3) == QStringLiteral("0"); }));
    EXPECT_GT(cell(1).toInt(), 20);
    EXPECT_EQ(local.count(QStringLiteral(R"("Response"='HistorianFault')")), 1);
    EXPECT_TRUE(panel->HistorianStatus->toolTip().startsWith(QStringLiteral("Последняя ошибка")));
    const qint64 sent = panel->forwarder()->status().sentId;
    const QString logId = panel->forwarder()->status().logId;
    form->close();
    form.reset();
    // Closing may forward the last few records (the poll went on, the stop record): the archive holds
    // at least what was sent before, and exactly the station's rows up to its newest.
    const QStringList central = centralRows(archive, QStringLiteral("Цех 2"), logId);
    ASSERT_GE(central.size(), sent);
    EXPECT_EQ(central, local.rows(central.size()));
    // The fault record itself reached the archive after the outage.
    EXPECT_EQ(centralCount(archive, QStringLiteral(R"("Response"='HistorianFault')")), 1);
    EXPECT_GT(centralCount(archive, QStringLiteral(R"("Status"=0)")), 10);
}
