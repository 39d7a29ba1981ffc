// The central archive's readers and viewer against a real PostgreSQL cluster in a temporary directory.
#include "app/TForm1.h"
#include "central/CentralArchive.h"
#include "central/CentralLogView.h"
#include "central/CentralViewer.h"
#include "central/StationReaders.h"
#include "central/StationStats.h"
#include "graph/GraphTools.h"
#include "graph/TGraphView.h"
#include "historian/CentralSchema.h"
#include "historian/Forwarder.h"
#include "history/ExportAll.h"
#include "history/GridExport.h"
#include "history/HistoryFilter.h"
#include "history/HistoryTab.h"
#include "history/LogPaging.h"
#include "store/Database.h"
#include "store/GraphReader.h"
#include "store/LogPageReader.h"
#include "store/LogRecords.h"
#include "store/LogWriter.h"
#include "support/Fakes.h"
#include "support/PgTest.h"
#include "station/Station.h"
#include "store/ConfigStore.h"
#include "table/TTableView.h"
#include "table/TableLogic.h"

#include <QDir>
#include <QFile>
#include <QSpinBox>
#include <QAbstractButton>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableView>
#include <QTest>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QVariant>
#include <gtest/gtest.h>
#include <limits>

namespace {

const QString kStation = QStringLiteral("Линия «Север»");

// Every field, numbers in one exact form.
QString text(const MessageRecord &r)
{
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9|%10|%11|%12|%13|%14|%15|%16")
        .arg(r.id)
        .arg(r.time)
        .arg(r.date, 0, 'g', 17)
        .arg(r.value)
        .arg(r.multiplier, 0, 'g', 17)
        .arg(r.name)
        .arg(r.direction)
        .arg(r.message, r.response)
        .arg(r.address)
        .arg(r.reg)
        .arg(r.type)
        .arg(r.status)
        .arg(r.deviceId)
        .arg(r.channelNum)
        .arg(r.portName);
}

QStringList texts(const QList<MessageRecord> &rs)
{
    QStringList out;
    for (const MessageRecord &r : rs)
        out << text(r);
    return out;
}

QStringList texts(const std::vector<GraphRecord> &rs, uint32_t offset = 0)
{
    QStringList out;
    for (const GraphRecord &r : rs)
        out << QStringLiteral("%1|%2|%3|%4|%5|%6")
                   .arg(r.id - offset)
                   .arg(r.date, 0, 'g', 17)
                   .arg(r.hasValue)
                   .arg(r.y, 0, 'g', 17)
                   .arg(r.reg)
                   .arg(r.event);
    return out;
}

// A station's program directory whose log the program's own appender writes.
struct StationDir {
    QTemporaryDir dir;
    uint32_t nextId = 1;
    double day = 45000.25;

    QString path() const { return dir.filePath(QString::fromLatin1(Database::FileName)); }

    static MessageRecord record(uint32_t i, double day)
    {
        ChannelRow row;
        row.channelName = QStringLiteral("Печь «%1» 'кв'").arg(i % 7);
        row.deviceId = 1 + int(i % 3);
        row.channelNum = 1 + int(i % 2);
        row.reg = 0x10 + int(i % 4);
        row.address = 1 + int(i % 5);
        row.portName = QStringLiteral("COM%1").arg(1 + i % 2);
        row.multiplier = i % 3 ? 0.1 : 0.001;
        if (i % 97 == 0)
            return LogRecords::event(LogEvent::Start, LogCode::DirectionStart, i * 333u, day);
        if (i % 89 == 0)
            return LogRecords::nonAnswer(row, i * 333u, day);
        return LogRecords::reading(row, int32_t(i * 7919 % 32000) - 16000, i * 333u, day);
    }

    // n records a minute apart; the clock is set back an hour before the record at index back.
    void log(int n, int back = -1)
    {
        { // the file and its identity as the program makes them
            auto db = Database::open(dir.path());
        }
        LogWriter w(path());
        QString why;
        ASSERT_TRUE(w.start(&why)) << why.toStdString();
        for (int i = 0; i < n; ++i) {
            day += i == back ? -1.0 / 24 : 1.0 / 1440;
            MessageRecord r = record(nextId, day);
            r.id = nextId++;
            w.append(r);
        }
        ASSERT_TRUE(w.waitWritten(120000));
        EXPECT_TRUE(w.finish(1000).stored);
    }

    void replaceByEmpty()
    {
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(path() + QLatin1String(suffix));
        nextId = 1;
    }
};

// The station's own file read through a connection of the test's own.
struct LocalDb {
    QString name;
    QSqlDatabase db;
    explicit LocalDb(const QString &path, const QString &n = QStringLiteral("local-reader")) : name(n)
    {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        EXPECT_TRUE(db.open());
    }
    ~LocalDb()
    {
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
    QList<MessageRecord> all()
    {
        LogPageReader r(db);
        r.setFilter(QString());
        return r.page(0, int(r.count()));
    }
};

Forwarder::Options options(const StationDir &st, const QString &archive)
{
    return forwarderOptions(st.path(), archive, kStation, 400);
}

// Forwards the station's log until the archive holds all of it.
void forward(const StationDir &st, const QString &archive)
{
    Forwarder f(options(st, archive));
    f.start();
    ASSERT_TRUE(caughtUp(f, qint64(st.nextId - 1))) << f.status().error.toStdString();
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The history's «Экспорт всего…» of the readers' records (each counted), every date shown.
QByteArray exportAll(const QList<LogPageReader *> &readers, const QStringList &devices, const QString &path,
                     Dialogs &dialogs)
{
    ExportAll::Job job;
    job.fileName = path;
    job.fields = HistoryFilter::Lists::defaultFields();
    job.deviceNames = devices;
    job.from = std::numeric_limits<double>::lowest();
    job.upper = std::numeric_limits<double>::max();
    for (LogPageReader *r : readers) {
        const qint64 n = r->count();
        job.parts << ExportAll::Part{r, r->lastSeenId(), n};
    }
    EXPECT_TRUE(ExportAll::run(nullptr, dialogs, job));

    return fileBytes(path);
}

class Central : public PgTest {
protected:
    // As a Russian plant's server would have it: text sorted by Russian rules, where the filter's text
    // bounds must still compare byte by byte as on the station.
    QString archiveOptions() const override
    {
        return QStringLiteral("TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'ru-RU' LOCALE 'C.utf8' "
                              "ENCODING 'UTF8'");
    }
    QString viewer() const { return cluster().local(archive, QStringLiteral("kest_viewer")); }
};

} // namespace

// The same readers on the station's file and on its part of the archive give the same records, page by
// page and graph window by graph window, for filters of every kind, across a clock set back an hour.
TEST_F(Central, ReadersOnTheArchiveEqualTheReadersOnTheStationsFile)
{
    StationDir st;
    st.log(1500, 900);
    forward(st, archive);

    CentralArchive central(viewer());
    ASSERT_TRUE(central.ok()) << central.error().toStdString();
    const QList<CentralArchive::Log> logs = central.logs(kStation);
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs[0].firstId, 1);
    EXPECT_EQ(logs[0].lastId, 1500);
    LocalDb local(st.path());
    // The archive knows where the clock went back, as the station's file does.
    EXPECT_EQ(cluster().value(archive, QStringLiteral(R"(SELECT string_agg("ID"::text, ',') FROM kest."ClockSteps")")),
              QStringLiteral("901"));

    // The step back: the hour before it is logged twice over in dates.
    const double stepped = 45000.25 + 900.0 / 1440 - 1.0 / 24;
    const QString d1 = QString::number(stepped - 0.01, 'g', 17), d2 = QString::number(stepped + 0.02, 'g', 17);
    const QStringList filters = {
        QString(),
        QStringLiteral("[DeviceID]='2' AND [ChannelNum]='1'"),
        QStringLiteral(
            "([DeviceID]='1' AND [Register]='17') OR ([DeviceID]='3' AND [Register]='16') OR [Status]='255'"),
        QStringLiteral("[Status]<>'255'"),
        QStringLiteral("[Date]>=%1 AND [Date]<=%2").arg(d1, d2),
        QStringLiteral("[Date]>=%1 AND [DeviceID]='2' OR [Status]='255'").arg(d2),
        QStringLiteral("[Name]>='Печь «3»' AND [Name]<='Печь «5»'"), // text compares byte by byte,
        QStringLiteral("[Name]>='печь'"),                            // not by the server's Russian rules
        QStringLiteral("[Value]>=-8404.5 AND [Value]<=-8000"),       // an integer field against a fraction (-8405 is)
        QStringLiteral("[Value]>='3000000000' OR [Multiplier]='0.001'"), // beyond a 32-bit integer
        QStringLiteral("[Value]='abc' OR [PortName]='COM2' AND [Address]>='4'"),
        QStringLiteral("[Date]>=99999"),
    };
    for (const QString &f : filters) {
        SCOPED_TRACE(f.toStdString());
        LogPageReader mine(local.db), theirs(central.database(), logs[0].source);
        ASSERT_TRUE(mine.setFilter(f)) << mine.error().toStdString();
        ASSERT_TRUE(theirs.setFilter(f)) << theirs.error().toStdString();
        const qint64 n = mine.count();
        ASSERT_EQ(theirs.count(), n);
        // Pages of an odd size from both ends (the second half is read from the end).
        for (qint64 s = 0; s < n; s += 97)
            ASSERT_EQ(texts(theirs.page(s, 97)), texts(mine.page(s, 97))) << "page at " << s;
        ASSERT_EQ(texts(theirs.after(700, 1200, 50)), texts(mine.after(700, 1200, 50)));
        QStringList a, b;
        theirs.forEachAfter(0, 1500, 3000, [&](const LogPageReader::RawRow &r) {
            a << QStringLiteral("%1 %2 %3").arg(r.cols[0]).arg(r.date, 0, 'g', 17).arg(QString::fromUtf8(r.text[7]));
            return true;
        });
        mine.forEachAfter(0, 1500, 3000, [&](const LogPageReader::RawRow &r) {
            b << QStringLiteral("%1 %2 %3").arg(r.cols[0]).arg(r.date, 0, 'g', 17).arg(QString::fromUtf8(r.text[7]));
            return true;
        });
        ASSERT_EQ(a, b);
        ASSERT_EQ(qint64(a.size()), n);
    }

    GraphReader mine(local.db), theirs(central.database(), logs[0].source);
    const struct {
        double from, to;
        bool fromIn, toIn;
        uint32_t above;
    } spans[] = {
        {0, 1e9, true, true, 0},
        {stepped - 0.02, stepped + 0.03, true, true, 0},                     // across the step back
        {45000.25 + 100.0 / 1440, 45000.25 + 300.0 / 1440, false, false, 0}, // bounds on records, left out
        {45000.25 + 100.0 / 1440, 45000.25 + 300.0 / 1440, true, true, 0},
        {45000.25, 1e9, true, true, 1400}, // a follow pass
        {50000, 50001, true, true, 0},
    };
    for (const auto &s : spans) {
        const GraphSpan span{s.from, s.to, s.fromIn, s.toIn, s.above};
        for (const int dev : {1, 2, 3}) {
            const auto expected = mine.read(dev, {0x10, 0x12, 0x13}, span);
            EXPECT_EQ(texts(theirs.read(dev, {0x10, 0x12, 0x13}, span)), texts(expected));
        }
    }
    for (const double d : {45000.0, stepped, stepped + 0.01, 45000.25 + 0.5, 45002.0}) {
        const auto eq = [](const std::optional<GraphRecord> &x, const std::optional<GraphRecord> &y) {
            return x.has_value() == y.has_value() &&
                   (!x || texts(std::vector<GraphRecord>{*x}) == texts(std::vector<GraphRecord>{*y}));
        };
        EXPECT_TRUE(eq(theirs.before(2, 0x11, d), mine.before(2, 0x11, d))) << d;
        EXPECT_TRUE(eq(theirs.after(2, 0x11, d), mine.after(2, 0x11, d))) << d;
    }

    // The station list as the archive sees it.
    const QList<CentralArchive::Station> stations = central.stations();
    ASSERT_EQ(stations.size(), 1);
    EXPECT_EQ(stations[0].name, kStation);
    EXPECT_EQ(stations[0].lastDate, st.day);
    EXPECT_EQ(stations[0].logs, 1);
    EXPECT_GE(stations[0].lagSeconds, 0);
}

// An archive made before the tally and the clock steps' back-fill (its narrower indexes too) gets them
// when its file runs again, once: the tally as the table counts, the steps of the records it held. The
// readers then count from the tally, across a block of 2^20 IDs, and keep counting what comes after.
TEST_F(Central, AnArchiveFromBeforeGetsItsTallyAndClockStepsOnce)
{
    StationDir st;
    st.nextId = 1048000; // the log crosses into the second block of IDs
    st.log(1500, 900);
    forward(st, archive);
    ASSERT_TRUE(cluster().exec(
        archive,
        {QStringLiteral(R"(DROP TRIGGER "MessagesTallyAdded" ON kest."Messages")"),
         QStringLiteral(R"(DROP TRIGGER "MessagesTallyRemoved" ON kest."Messages")"),
         QStringLiteral(R"(DROP TRIGGER "MessagesTallyTruncated" ON kest."Messages")"),
         QStringLiteral(R"(DROP TABLE kest."MessagesTally")"), QStringLiteral(R"(DELETE FROM kest."ClockSteps")"),
         QStringLiteral(R"(DROP INDEX kest."MessagesLogRegister", kest."MessagesLogEvents")"),
         QStringLiteral(R"(CREATE INDEX "MessagesLogChannel" ON kest."Messages")"
                        R"( ("LogId", "DeviceID", "Register", "ID", "Station"))"),
         QStringLiteral(R"(CREATE INDEX "MessagesLogStatus" ON kest."Messages" ("LogId", "Status", "ID", "Station"))")}))
        << cluster().error().toStdString();

    const QString tallyDiffers = QStringLiteral(
        R"(SELECT count(*) FROM ((SELECT "Station", "LogId", "ID" >> 20, "DeviceID", "ChannelNum", "Register",)"
        R"( "Status", count(*) FROM kest."Messages" GROUP BY 1, 2, 3, 4, 5, 6, 7 EXCEPT SELECT * FROM kest."MessagesTally"))"
        R"( UNION ALL (SELECT * FROM kest."MessagesTally" EXCEPT SELECT "Station", "LogId", "ID" >> 20, "DeviceID",)"
        R"( "ChannelNum", "Register", "Status", count(*) FROM kest."Messages" GROUP BY 1, 2, 3, 4, 5, 6, 7)) d)");
    const QString steps = QStringLiteral(R"(SELECT string_agg("ID"::text, ',') FROM kest."ClockSteps")");
    const QString indexes = QStringLiteral(
        R"(SELECT string_agg(indexrelid::regclass::text, ',' ORDER BY indexrelid::regclass::text COLLATE "C") FROM pg_index)"
        R"( WHERE indrelid = 'kest."Messages"'::regclass)");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(cluster().exec(archive, CentralSchema::statements(true))) << cluster().error().toStdString();
        EXPECT_EQ(cluster().value(archive, tallyDiffers), QStringLiteral("0"));
        EXPECT_EQ(cluster().value(archive,
                                  QStringLiteral(R"(SELECT count(DISTINCT "Block") FROM kest."MessagesTally")")),
                  QStringLiteral("2"));
        EXPECT_EQ(cluster().value(archive, steps), QStringLiteral("1048900"));
        EXPECT_EQ(cluster().value(archive, indexes),
                  QStringLiteral(R"(kest."MessagesAt",kest."MessagesLogChannelNum",kest."MessagesLogDate",)"
                                 R"(kest."MessagesLogEvents",kest."MessagesLogRegister",kest."Messages_pkey")"));
    }

    CentralArchive central(viewer());
    ASSERT_TRUE(central.ok()) << central.error().toStdString();
    const LogSource source = central.logs(kStation).value(0).source;
    LocalDb local(st.path());
    const double stepped = 45000.25 + 900.0 / 1440 - 1.0 / 24;
    const QStringList filters = {
        QStringLiteral("[DeviceID]='2' AND [ChannelNum]='1' OR [Status]='255'"),
        QStringLiteral("[Date]>=%1 AND [Register]='17'").arg(stepped - 0.01, 0, 'g', 17), // a block's part by the records
        QStringLiteral("[Date]>=%1 AND [Date]<=%2 AND [Status]<>'255'")
            .arg(45000.3, 0, 'g', 17)
            .arg(45001.1, 0, 'g', 17),
    };
    std::vector<std::unique_ptr<LogPageReader>> theirs;
    for (const QString &f : filters) {
        SCOPED_TRACE(f.toStdString());
        LogPageReader mine(local.db);
        theirs.push_back(std::make_unique<LogPageReader>(central.database(), source));
        ASSERT_TRUE(mine.setFilter(f));
        ASSERT_TRUE(theirs.back()->setFilter(f));
        const qint64 n = mine.count();
        ASSERT_EQ(theirs.back()->count(), n);
        ASSERT_GT(n, 40);
        for (const qint64 at : {qint64(0), n / 2 - 7, n - 40})
            ASSERT_EQ(texts(theirs.back()->page(at, 40)), texts(mine.page(at, 40))) << "page at " << at;
    }
    // More records arrive; the same readers count on from where they were.
    st.log(700);
    forward(st, archive);
    EXPECT_EQ(cluster().value(archive, tallyDiffers), QStringLiteral("0"));
    for (qsizetype i = 0; i < filters.size(); ++i) {
        SCOPED_TRACE(filters[i].toStdString());
        LogPageReader mine(local.db);
        ASSERT_TRUE(mine.setFilter(filters[i]));
        const qint64 n = mine.count();
        ASSERT_EQ(theirs[i]->count(), n);
        ASSERT_EQ(texts(theirs[i]->page(n - 40, 40)), texts(mine.page(n - 40, 40)));
    }
    // A whole filtered log is counted from the tally, not by walking the channel's index.
    ASSERT_TRUE(cluster().exec(
        archive,
        {QStringLiteral(
            R"(UPDATE kest."MessagesTally" SET "Records" = "Records" + 1000)"
            R"( WHERE ctid = (SELECT ctid FROM kest."MessagesTally" WHERE "Block" = 0 AND "Status" = 255 LIMIT 1))")}));
    LogPageReader fresh(central.database(), source);
    ASSERT_TRUE(fresh.setFilter(filters[0]));
    LogPageReader mine(local.db);
    ASSERT_TRUE(mine.setFilter(filters[0]));
    EXPECT_EQ(fresh.count(), mine.count() + 1000);
}

// The viewer's login may read and nothing else; and the viewer's own session refuses writing even
// under a login that could write.
TEST_F(Central, TheViewerCannotWrite)
{
    StationDir st;
    st.log(20);
    forward(st, archive);
    const auto attempt = [&](const QString &conn, const QString &sql) {
        const QString name = QStringLiteral("viewer-writes");
        QString code;
        {
            QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            c.setConnectOptions(conn);
            EXPECT_TRUE(c.open());
            QSqlQuery q(c);
            if (!q.exec(sql))
                code = q.lastError().nativeErrorCode();
            q = QSqlQuery();
            c.close();
        }
        QSqlDatabase::removeDatabase(name);
        return code;
    };
    const QStringList writes = {
        QStringLiteral(R"(INSERT INTO kest."Messages" SELECT * FROM kest."Messages" LIMIT 1)"),
        QStringLiteral(R"(UPDATE kest."Messages" SET "Value" = 0)"),
        QStringLiteral(R"(DELETE FROM kest."Messages")"),
        QStringLiteral(R"(INSERT INTO kest."ClockSteps" VALUES ('x', gen_random_uuid(), 1, 2, 1))"),
        QStringLiteral(R"(DELETE FROM kest."Revisions")"),
        QStringLiteral(R"(TRUNCATE kest."Messages")"),
    };
    for (const QString &w : writes)
        EXPECT_EQ(attempt(viewer(), w), QStringLiteral("42501")) << w.toStdString();
    EXPECT_EQ(attempt(viewer(), QStringLiteral(R"(SELECT count(*) FROM kest."Messages")")), QString());

    CentralArchive admin(cluster().local(archive));
    ASSERT_TRUE(admin.ok()) << admin.error().toStdString();
    QSqlQuery q(admin.database());
    EXPECT_FALSE(q.exec(QStringLiteral(R"(DELETE FROM kest."Messages")")));
    EXPECT_EQ(q.lastError().nativeErrorCode(), QStringLiteral("25006"));
    EXPECT_EQ(cluster().value(archive, QStringLiteral(R"(SELECT count(*) FROM kest."Messages")")),
              QStringLiteral("20"));

    // The archive's kept count follows what a DBA deletes, so the whole log's count stays right.
    ASSERT_TRUE(cluster().exec(archive, {QStringLiteral(R"(DELETE FROM kest."Messages" WHERE "ID" IN (3, 7, 20))")}));
    LogPageReader all(admin.database(), admin.logs(kStation).value(0).source);
    ASSERT_TRUE(all.setFilter(QString()));
    EXPECT_EQ(all.count(), 17);
    EXPECT_EQ(all.page(0, 100).size(), 17);
}

// A station whose file was replaced by an empty one, and then restored from a copy of the second:
// three logs read as one history in time order, the copy's repeated records once, and pages across
// the seams miss no record and give none twice.
TEST_F(Central, AStationsLogsReadAsOneHistoryAcrossTheSeams)
{
    StationDir st;
    st.log(230);
    forward(st, archive);
    QList<MessageRecord> expected = LocalDb(st.path()).all();
    const int firstLog = int(expected.size());

    st.replaceByEmpty();
    st.day += 1;
    st.log(300);
    const QString copy = st.dir.filePath(QStringLiteral("copy.mdb"));
    {
        LocalDb l(st.path());
        QSqlQuery q(l.db);
        ASSERT_TRUE(q.exec(QStringLiteral("VACUUM INTO '%1'").arg(copy)));
    }
    st.log(150);
    forward(st, archive);
    expected += LocalDb(st.path()).all();

    // Restored from the copy (300 records); the station logs on from 301 a day later.
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(st.path() + QLatin1String(suffix));
    ASSERT_TRUE(QFile::copy(copy, st.path()));
    st.nextId = 301;
    st.day += 1;
    st.log(40);
    forward(st, archive);
    const QList<MessageRecord> restored = LocalDb(st.path()).all();
    expected += restored.mid(300);

    CentralArchive central(viewer());
    ASSERT_TRUE(central.ok()) << central.error().toStdString();
    const QList<CentralArchive::Log> logs = central.logs(kStation);
    ASSERT_EQ(logs.size(), 3);
    EXPECT_EQ(logs[0].lastId, firstLog);
    EXPECT_EQ(logs[1].lastId, 450);
    EXPECT_EQ(logs[2].fromId, 301); // the copied records are the second log's
    EXPECT_EQ(central.stations().value(0).logs, 3);

    StationPageReader history(central.database());
    history.setLogs(logs);
    for (const QString &f : {QString(), QStringLiteral("[DeviceID]='2' AND [ChannelNum]='1' OR [Status]='255'")}) {
        SCOPED_TRACE(f.toStdString());
        ASSERT_TRUE(history.setFilter(f));
        QStringList want;
        const RecordFilter::ParseResult p = RecordFilter::parse(f);
        for (const MessageRecord &r : expected)
            if (RecordFilter::matches(p.tree, r))
                want << text(r);
        ASSERT_EQ(history.count(), want.size());
        for (const int size : {64, 229, 1000}) {
            QStringList got;
            for (qint64 s = 0; s < history.count(); s += size)
                got += texts(history.page(s, size));
            EXPECT_EQ(got, want) << "pages of " << size;
        }
    }
    EXPECT_FALSE(history.setFilter(QStringLiteral("[Nope]='1'")));
    EXPECT_FALSE(history.error().isEmpty());

    // «Экспорт всего…» over the three logs: each record once, in history order, in the history's format.
    {
        StationPageReader readers(central.database());
        readers.setLogs(logs);
        ASSERT_TRUE(readers.setFilter(QString()));
        QList<LogPageReader *> parts;
        for (const StationPageReader::Counted &c : readers.counted())
            parts << c.reader;
        ASSERT_EQ(parts.size(), 3);
        const QStringList fields = HistoryFilter::Lists::defaultFields();
        ScriptedDialogs dialogs;
        const QByteArray want = GridExport::line(LogCells::headers(fields), int(LogCells::headers(fields).size())) +
                                GridExport::bytes(HistoryTab::exportRows(expected, fields, {}, 0, 1e9),
                                                  int(LogCells::headers(fields).size()));
        EXPECT_EQ(exportAll(parts, {}, st.dir.filePath(QStringLiteral("all.csv")), dialogs), want);
        EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
    }

    // The graph's IDs rise through the seams; every record of the channel once.
    StationGraphSource graph(central.database(), logs);
    const auto all = graph.read(2, {0x11}, GraphSpan{0, 1e9, true, true, 0});
    qsizetype want = 0;
    for (const MessageRecord &r : expected)
        want += r.status == LogCode::StatusEvent || (r.deviceId == 2 && r.reg == 0x11);
    EXPECT_EQ(qsizetype(all.size()), want);
    for (size_t i = 1; i < all.size(); ++i)
        ASSERT_LT(all[i - 1].id, all[i].id);
    // A follow pass from the middle of the second log reads on into the third.
    const int64_t mid = all[all.size() / 2].id;
    const auto tail = graph.read(2, {0x11}, GraphSpan{0, 1e9, true, true, mid});
    EXPECT_EQ(texts(tail), texts(std::vector<GraphRecord>(all.begin() + all.size() / 2 + 1, all.end())));

    // The graph tools' reads across the seams: the records export holds each record of the channel's
    // registers and every event once, in history order; the statistics count each reading once, in
    // ID order through the seams.
    StationStatsSource stats(central.database(), logs);
    QStringList wantRecords;
    int readings = 0;
    for (const MessageRecord &r : expected) {
        const bool event = r.status == LogCode::StatusEvent;
        const bool channel = !event && r.deviceId == 2 && (r.reg == 0x11 || r.reg == 0x13);
        if (channel || event)
            wantRecords << text(r);
        readings += channel && r.reg == 0x11 && r.value > LogCode::ValueNoAnswer;
    }
    EXPECT_EQ(texts(stats.records(2, {0x11, 0x13}, 0, 1e9)), wantRecords);
    const StatInput in = stats.read(2, {0x11}, 0, 1e9, 1e9);
    for (size_t i = 1; i < in.records.size(); ++i)
        ASSERT_LT(in.records[i - 1].id, in.records[i].id);
    EXPECT_GT(readings, 40);
    EXPECT_EQ(ComputeRangeStats(in).series[0].readings, readings);
}

// The viewer's windows on a station that goes on logging and forwarding: the station list, the
// history grid, a graph window and a table window show what the station's file holds, and follow.
TEST_F(Central, TheViewerFollowsAStationThatGoesOnLogging)
{
    StationDir st;
    st.log(300);
    {
        LocalDb local(st.path());
        QSqlQuery q(local.db);
        ASSERT_TRUE(q.exec(QStringLiteral(
            R"(INSERT INTO "Channels" VALUES (1, 2, 1, 'Печь «1»', 1, 17, 3, 1, 1000, 0.1, 0, '', 0, 1, 255, 'COM1', 1))")))
            << q.lastError().text().toStdString();
    }
    Forwarder f(options(st, archive));
    f.start();
    ASSERT_TRUE(caughtUp(f, qint64(st.nextId - 1)));
    ASSERT_TRUE(waitFor(
        [&] {
            return cluster().value(archive, QStringLiteral(R"(SELECT count(*) FROM kest."CurrentChannels")")) ==
                   QLatin1String("1");
        },
        60000));

    auto archiveView = std::make_unique<CentralArchive>(viewer());
    ASSERT_TRUE(archiveView->ok()) << archiveView->error().toStdString();
    ScriptedDialogs dialogs;
    CentralViewer v(std::move(archiveView), dialogs);
    v.setAttribute(Qt::WA_DeleteOnClose, false);
    QTemporaryDir settings;
    v.setSettingsPath(settings.filePath(QStringLiteral("central.INI")));
    v.show();
    ASSERT_EQ(v.stationList()->rowCount(), 1);
    EXPECT_EQ(v.stationList()->item(0, 0)->text(), kStation);
    EXPECT_EQ(v.stationList()->item(0, 3)->text(), QStringLiteral("1"));
    v.stationList()->selectRow(0);
    ASSERT_EQ(v.station(), kStation);
    ASSERT_NE(v.history(), nullptr);

    const auto lastCell = [&](QAbstractItemModel &m) { return m.data(m.index(m.rowCount() - 1, 0)).toString(); };
    const auto newestDate = [&] {
        return LogCells::fieldText(LocalDb(st.path()).all().last(), QStringLiteral("Date"), {});
    };
    EXPECT_EQ(v.history()->model().rowCount(), 300);
    EXPECT_EQ(lastCell(v.history()->model()), newestDate());

    TGraphView *graph = v.OpenGraph(0);
    ASSERT_NE(graph, nullptr);
    EXPECT_TRUE(graph->following());
    graph->Timer1->stop(); // loaded here, when the test says
    const auto load = [&] {
        graph->UpdateChrt();
        return waitFor([&] { return !graph->Loading; }, 60000);
    };
    ASSERT_TRUE(load());
    TTableView *table = v.OpenTable(0);
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(waitFor([&] { return !table->TimerOnShow->isActive(); }));
    const auto lastRow = [](TTableView &tv) {
        const int r = tv.StringGrid1->rowCount() - 1;
        return tv.StringGrid1->item(r, 0) ? tv.StringGrid1->item(r, 0)->text() : QString();
    };

    // What the station's own readers give for the same graph window and table filter.
    const auto expectSameAsStation = [&] {
        LocalDb local(st.path());
        GraphReader mine(local.db);
        GraphLoader own;
        own.DeviceID = 2;
        own.Register = 17;
        own.resetSeries();
        double min = graph->xMin(), max = graph->xMax();
        GraphLoader::Input in;
        in.following = false;
        in.lastId = st.nextId - 1;
        in.now = in.lastRecordDate = st.day;
        in.stepDays = 0.1;
        own.pass(min, max, in, mine);
        const auto &a = graph->loader().series[0].points, &b = own.series[0].points;
        ASSERT_EQ(a.size(), b.size());
        ASSERT_FALSE(a.empty());
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_TRUE(a[i].x == b[i].x && a[i].y == b[i].y && a[i].gap == b[i].gap && a[i].marker == b[i].marker)
                << i;
        // The table window's own refresh shows the channel's newest record.
        table->Timer1Timer();
        LogPageReader rows(local.db);
        rows.setFilter(TableLogic::filterText(TableLogic::registerClause(2, 1, {}, 0, std::nullopt), true));
        EXPECT_EQ(lastRow(*table), LogCells::dateText(rows.page(rows.count() - 1, 1).value(0).date));
    };
    expectSameAsStation();

    // The station logs on; the viewer follows once the records are in the archive.
    st.log(120);
    ASSERT_TRUE(caughtUp(f, qint64(st.nextId - 1)));
    v.RefreshStations();
    EXPECT_EQ(v.history()->model().rowCount(), 420);
    EXPECT_EQ(lastCell(v.history()->model()), newestDate());
    ASSERT_TRUE(load());
    EXPECT_LT(graph->xMin(), st.day);
    EXPECT_GT(graph->xMax(), st.day);
    expectSameAsStation();

    // The station's chart gestures: a rectangle dragged down and right zooms into it and reads that
    // window (what the station's readers give for it), and the window no longer follows; dragged back
    // left, the zoom is undone.
    graph->resize(900, 500);
    graph->Chart1->replot();
    const QRect plot = graph->Chart1->axisRect()->rect();
    const auto drag = [&](QPoint from, QPoint to) {
        QTest::mousePress(graph->Chart1, Qt::LeftButton, {}, from);
        QTest::mouseRelease(graph->Chart1, Qt::LeftButton, {}, to);
    };
    const double min = graph->xMin(), max = graph->xMax();
    const double valuesBefore = graph->yMax() - graph->yMin();
    drag(plot.topLeft() + QPoint(plot.width() / 4, 10), plot.topLeft() + QPoint(plot.width() / 2, plot.height() - 10));
    ASSERT_TRUE(waitFor([&] { return !graph->Loading; }, 60000));
    EXPECT_TRUE(graph->zoomed());
    EXPECT_FALSE(graph->following());
    EXPECT_GT(graph->xMin(), min);
    EXPECT_LT(graph->xMax(), max);
    EXPECT_LT(graph->yMax() - graph->yMin(), valuesBefore);
    expectSameAsStation();
    drag(plot.topLeft() + QPoint(plot.width() / 2, 200), plot.topLeft() + QPoint(plot.width() / 4, 10));
    ASSERT_TRUE(waitFor([&] { return !graph->Loading; }, 60000));
    EXPECT_FALSE(graph->zoomed());
    EXPECT_EQ(graph->xMin(), min);
    EXPECT_EQ(graph->xMax(), max);
    // The station's printing of the chart: one landscape page under the window's title.
    if (!QStandardPaths::findExecutable("pdftotext").isEmpty()) {
        QTemporaryDir out;
        const QString pdf = out.filePath(QStringLiteral("graph.pdf"));
        dialogs.onPrint = [&](QPrinter &p) {
            p.setOutputFormat(QPrinter::PdfFormat);
            p.setOutputFileName(pdf);
            return true;
        };
        graph->findChild<QPushButton *>(QStringLiteral("PrintBtn"))->click();
        QProcess text;
        text.start(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")});
        ASSERT_TRUE(text.waitForFinished(20000));
        const QString printed = QString::fromUtf8(text.readAllStandardOutput());
        EXPECT_TRUE(printed.contains(graph->windowTitle())) << printed.toStdString();
        EXPECT_EQ(printed.count(QLatin1Char('\f')), 1);
    }

    // A bad filter is said, not run.
    EXPECT_FALSE(v.history()->applyFilter(QStringLiteral("[Nope]='1'")));
    EXPECT_EQ(v.history()->model().rowCount(), 0);
    EXPECT_TRUE(v.history()->applyFilter(QStringLiteral("[Status]='255'")));
    EXPECT_EQ(v.history()->model().rowCount(), 4); // IDs 97, 194, 291, 388
    f.stop();
}

// «Файл → Центральный архив…» on a station: an archive out of reach is said in Russian; a good one
// opens the viewer beside the station's windows.
TEST_F(Central, TheMainWindowOpensTheViewerFromItsFileMenu)
{
    StationDir st;
    st.log(10);
    forward(st, archive);
    QTemporaryDir dir;
    ManualClock clock;
    ScriptedDialogs dialogs;
    AppEnvironment env;
    env.iniPath = dir.filePath(QStringLiteral("kestmonitor.INI"));
    env.clock = &clock;
    env.dialogs = &dialogs;
    TForm1 form(env);
    QAction *item = nullptr;
    for (QAction *menu : form.menuBar()->actions())
        if (menu->text() == QStringLiteral("Файл") && menu->menu())
            for (QAction *a : menu->menu()->actions())
                if (a->text() == QStringLiteral("Центральный архив..."))
                    item = a;
    ASSERT_NE(item, nullptr);

    EXPECT_EQ(form.OpenCentralViewer(QStringLiteral("host=127.0.0.1 port=1 dbname=kest user=kest_viewer")), nullptr);
    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_TRUE(dialogs.errors[0].contains(QStringLiteral("Сервер недоступен"))) << dialogs.errors[0].toStdString();

    CentralViewer *v = form.OpenCentralViewer(viewer());
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->stationList()->rowCount(), 1);
    EXPECT_EQ(v->stationList()->item(0, 0)->text(), kStation);
    delete v;
}

// The viewer's history exports and prints as the station's tab does: «Экспорт всего…» of a filter gives
// the bytes the station's own export of that filter on its file gives (Windows-1251, and UTF-8 once a
// name does not fit it), «Экспорт…» and «Печать…» the rows in view.
TEST_F(Central, TheViewerExportsAndPrintsAsTheStation)
{
    StationDir st;
    st.log(2300); // more than one export chunk
    {
        // One name that Windows-1251 cannot hold, near the end.
        LogWriter w(st.path());
        QString why;
        ASSERT_TRUE(w.start(&why)) << why.toStdString();
        for (int i = 0; i < 3; ++i) {
            st.day += 1.0 / 1440;
            MessageRecord r = StationDir::record(st.nextId, st.day);
            if (i == 1)
                r.name = QStringLiteral("Датчик Ω-2");
            r.id = st.nextId++;
            w.append(r);
        }
        ASSERT_TRUE(w.waitWritten(120000));
        EXPECT_TRUE(w.finish(1000).stored);
    }
    forward(st, archive);

    auto view = std::make_unique<CentralArchive>(viewer());
    ASSERT_TRUE(view->ok()) << view->error().toStdString();
    const QStringList devices = view->deviceNames(kStation);
    ScriptedDialogs dialogs;
    CentralViewer v(std::move(view), dialogs);
    v.setAttribute(Qt::WA_DeleteOnClose, false);
    v.show();
    v.stationList()->selectRow(0);
    ASSERT_NE(v.history(), nullptr);
    CentralHistoryPanel &panel = *v.history();
    LocalDb local(st.path());
    QTemporaryDir out;

    const struct {
        QString filter;
        bool utf8;
    } cases[] = {
        {QString(), true},
        {QStringLiteral("[DeviceID]='3' AND [ChannelNum]='1' OR [Status]='255'"), false},
        {QStringLiteral("[Status]<>'255' AND [Name]<>'Датчик Ω-2'"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filter.toStdString());
        ASSERT_TRUE(panel.applyFilter(c.filter));
        LogPageReader mine(local.db);
        ASSERT_TRUE(mine.setFilter(c.filter));
        ScriptedDialogs own;
        if (c.utf8)
            own.answers = {Dialogs::Yes};
        const QByteArray station = exportAll({&mine}, devices, out.filePath(QStringLiteral("station.csv")), own);
        ASSERT_EQ(station.count("\r\n"), mine.count() + 1);
        EXPECT_EQ(station.startsWith("\xEF\xBB\xBF"), c.utf8);

        if (c.utf8)
            dialogs.answers = {Dialogs::Yes};
        dialogs.saveNames = {out.filePath(QStringLiteral("viewer.csv"))};
        panel.findChild<QPushButton *>(QStringLiteral("ExportAllBtn"))->click();
        EXPECT_EQ(fileBytes(out.filePath(QStringLiteral("viewer.csv"))), station);
        EXPECT_EQ(dialogs.shown.size(), own.shown.size()); // the UTF-8 question, asked alike
        EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
        dialogs.shown.clear();
    }

    // «Экспорт…»: the header and the rows in view, as the grid shows them.
    ASSERT_TRUE(panel.applyFilter(QStringLiteral("[DeviceID]='3'")));
    panel.grid()->scrollToTop();
    const auto [first, last] = panel.rowsInView();
    ASSERT_EQ(first, 0);
    ASSERT_GT(last, 3);
    dialogs.saveNames = {out.filePath(QStringLiteral("page.csv"))};
    panel.findChild<QPushButton *>(QStringLiteral("SaveToFileBtn"))->click();
    const QList<QByteArray> lines = fileBytes(out.filePath(QStringLiteral("page.csv"))).split('\n');
    ASSERT_EQ(lines.size(), last - first + 3); // header, rows, and the empty rest after the last CR LF
    CentralHistoryModel &m = panel.model();
    const auto line = [&](int row) {
        QStringList cells;
        for (int j = 0; j < m.columnCount(); ++j)
            cells << m.data(m.index(row, j), Qt::DisplayRole).toString();
        return GridExport::line(cells, m.columnCount());
    };
    EXPECT_EQ(lines[1] + '\n', line(0));
    EXPECT_EQ(lines[last + 1] + '\n', line(last));

    // «Печать…»: the heading and the same rows on paper.
    if (QStandardPaths::findExecutable("pdftotext").isEmpty())
        GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    const QString pdf = out.filePath(QStringLiteral("history.pdf"));
    dialogs.onPrint = [&](QPrinter &p) {
        p.setOutputFormat(QPrinter::PdfFormat);
        p.setOutputFileName(pdf);
        return true;
    };
    panel.findChild<QPushButton *>(QStringLiteral("HistPrintBtn"))->click();
    QProcess text;
    text.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    ASSERT_TRUE(text.waitForFinished(20000));
    const QString printed = QString::fromUtf8(text.readAllStandardOutput());
    EXPECT_TRUE(printed.contains(QStringLiteral("История — ") + kStation)) << printed.toStdString();
    EXPECT_TRUE(printed.contains(QStringLiteral("Фильтр: [DeviceID]='3'")));
    EXPECT_TRUE(printed.contains(m.data(m.index(0, 0), Qt::DisplayRole).toString()));
    EXPECT_TRUE(printed.contains(m.data(m.index(last, 0), Qt::DisplayRole).toString()));
    EXPECT_FALSE(printed.contains(m.data(m.index(last + 1, 0), Qt::DisplayRole).toString()));
    EXPECT_EQ(printed.count(QLatin1Char('\f')), 1); // one page
}

namespace {

// The registers and channel of device 2, channel 1 in a station's configuration, as its operator set them up.
void configure(const QString &dbPath)
{
    LocalDb local(dbPath, QStringLiteral("configure"));
    ConfigStore config(local.db);
    for (const int reg : {0x10, 0x12}) {
        RegisterRow r;
        r.name = QStringLiteral("Печь «1» р%1").arg(reg);
        r.deviceId = 2;
        r.channelNum = 1;
        r.channelMainValue = reg == 0x10;
        r.reg = reg;
        const int id = config.insertRegister(r);
        if (reg == 0x10) {
            ChannelRow c;
            c.id = id;
            c.deviceId = 2;
            c.channelNum = 1;
            c.channelName = QStringLiteral("Печь «1»");
            c.channelMainValue = true;
            c.reg = reg;
            config.insertChannel(c);
        }
    }
}

// The grid's rows as the operator reads them.
QStringList gridRows(const TTableView &tv)
{
    QStringList out;
    for (int r = 0; r < tv.StringGrid1->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < tv.StringGrid1->columnCount(); ++c)
            cells << (tv.StringGrid1->item(r, c) ? tv.StringGrid1->item(r, c)->text() : QString());
        out << cells.join(QLatin1Char('|'));
    }
    return out;
}

struct TableCase {
    const char *what;
    double from, to; // 0: no bound ("Сейчас" for to)
    bool events;
    QStringList registers;
    QString interval = {}; // an item of the interval list instead of the bounds
};

void applyCase(TTableView &tv, const TableCase &c)
{
    tv.TableInterval->setCurrentIndex(-1);
    tv.TableFrom->setEditText(c.from ? TableLogic::intervalStartText(c.from) : QString());
    tv.TableTo->setEditText(c.to ? TableLogic::intervalStartText(c.to) : QString::fromUtf8(TTableView::NowItem));
    if (!c.interval.isEmpty())
        tv.TableInterval->setCurrentText(c.interval);
    tv.EventsBox->setChecked(c.events);
    tv.TableRegisterSelection = c.registers;
    tv.ApplyBtn->click();
}

// The viewer's window shows, page after page, what the station's window shows: the newest page after
// the apply, then pages from the oldest on, each overlapping the one before by a row.
void expectSamePages(TTableView &station, TTableView &viewer, bool plenty)
{
    ASSERT_EQ(gridRows(viewer), gridRows(station));
    const int n = station.HistoryScrollBar->maximum(); // the record count
    ASSERT_EQ(viewer.HistoryScrollBar->maximum(), n);
    const int step = station.PageRows() - 1;
    ASSERT_EQ(viewer.PageRows(), step + 1);
    if (plenty)
        ASSERT_GT(n, 4 * step);
    else
        ASSERT_GT(n, 0);
    for (int s = 0; s < n; s += step) {
        for (TTableView *tv : {&station, &viewer}) {
            const QSignalBlocker quiet(tv->HistoryScrollBar);
            tv->HistoryScrollBar->setValue(s);
            tv->Refresh();
        }
        ASSERT_EQ(gridRows(viewer), gridRows(station)) << "page at " << s;
        ASSERT_FALSE(gridRows(station).join(QString()).isEmpty()) << "page at " << s;
    }
}

} // namespace

// The viewer opens the station's own table window on the archive: for bounds, events on and off and a
// register chosen, every page equals the station's window on the station's file; once the station's log
// is replaced, on across the seam of its two logs as the station's window on one log of the same records.
TEST_F(Central, TheViewersTableWindowPagesAsTheStationsOnItsOwnLog)
{
    StationDir st;
    st.log(600);
    configure(st.path());
    Forwarder f(forwarderOptions(st.path(), archive, kStation, 400));
    f.start();
    ASSERT_TRUE(caughtUp(f, st.nextId - 1));
    const auto registersIn = [&] {
        return waitFor(
            [&] {
                return cluster().value(archive, QStringLiteral(R"(SELECT count(*) FROM kest."CurrentRegisters")")) ==
                       QLatin1String("2");
            },
            60000);
    };
    ASSERT_TRUE(registersIn());
    const QList<MessageRecord> firstLog = LocalDb(st.path()).all();

    // The desk looks a month after the station's newest record; the station's own windows run at it.
    ManualClock desk, clock;
    desk.day = st.day + 30;
    clock.day = st.day;
    QTemporaryDir settings;
    ScriptedDialogs stationDialogs, viewerDialogs;
    auto central = std::make_unique<CentralArchive>(viewer());
    ASSERT_TRUE(central->ok()) << central->error().toStdString();
    CentralViewer v(std::move(central), viewerDialogs);
    v.setAttribute(Qt::WA_DeleteOnClose, false);
    v.setClock(desk);
    v.setSettingsPath(settings.filePath(QStringLiteral("central.INI")));
    v.show();
    v.stationList()->selectRow(0);
    ASSERT_EQ(v.station(), kStation);
    TTableView *theirs = v.OpenTable(0);
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(theirs->DeviceID, 2);
    EXPECT_EQ(theirs->ChannelNum, 1);
    theirs->resize(520, 400);
    ASSERT_TRUE(waitFor([&] { return !theirs->TimerOnShow->isActive(); }));
    // The register list is the station's configuration of the channel.
    theirs->RegFBtn->click();
    ASSERT_EQ(theirs->RegFBox->count(), 2);
    EXPECT_EQ(theirs->RegFBox->item(1)->text(), QStringLiteral("Печь «1» р18"));
    theirs->RegFBtn->click();

    // The station's window on a program directory of its own.
    const auto stationWindow = [&](const QString &dir, std::unique_ptr<Station> &station) {
        station = std::make_unique<Station>(QDir(dir).filePath(QStringLiteral("kestmonitor.INI")), clock,
                                            stationDialogs);
        station->ProgramDir = dir;
        QString why;
        EXPECT_TRUE(station->openStore(&why)) << why.toStdString();
        auto tv = std::make_unique<TTableView>(*station);
        tv->DeviceID = 2;
        tv->ChannelNum = 1;
        tv->resize(520, 400);
        tv->show();
        EXPECT_TRUE(waitFor([&] { return !tv->TimerOnShow->isActive(); }));
        EXPECT_TRUE(waitFor([&] { return tv->PageRows() == theirs->PageRows(); }));
        return tv;
    };

    const double t0 = 45000.25;
    const auto &intervals = TableLogic::intervals();
    const QString lastHours = std::find_if(intervals.begin(), intervals.end(), [](auto &i) {
                                  return i.days >= 3.0 / 24;
                              })->text;
    const TableCase cases[] = {
        {"the whole log with its events", 0, 0, true, {}},
        {"without events", 0, 0, false, {}},
        {"between bounds, events inside them", t0 + 60.0 / 1440, t0 + 800.0 / 1440, true, {}},
        {"one register from a bound on", t0 + 30.5 / 1440, 0, false, {QStringLiteral("18")}},
        {"one register with events, bounds on records",
         t0 + 97.0 / 1440,
         t0 + 970.0 / 1440,
         true,
         {QStringLiteral("18")}},
        // The last hours of the station's time, not the desk's.
        {"the interval list", 0, 0, true, {}, lastHours},
    };
    {
        std::unique_ptr<Station> station;
        auto mine = stationWindow(st.dir.path(), station);
        for (const TableCase &c : cases) {
            SCOPED_TRACE(c.what);
            applyCase(*mine, c);
            applyCase(*theirs, c);
            expectSamePages(*mine, *theirs, c.events && !c.from);
        }
    }
    // Back at the newest page, where the window follows what comes.
    applyCase(*theirs, cases[0]);
    {
        const QSignalBlocker quiet(theirs->HistoryScrollBar);
        theirs->HistoryScrollBar->setValue(theirs->HistoryScrollBar->maximum());
    }
    theirs->Refresh();
    const QStringList newestOfFirst = gridRows(*theirs);

    // The station's file is replaced and it logs on; the viewer's open window follows into the new log
    // by its own refresh once the viewer has seen the new log.
    f.stop();
    st.replaceByEmpty();
    st.log(500);
    configure(st.path());
    Forwarder f2(forwarderOptions(st.path(), archive, kStation, 400));
    f2.start();
    ASSERT_TRUE(caughtUp(f2, st.nextId - 1));
    f2.stop();
    ASSERT_TRUE(registersIn());
    clock.day = st.day;
    QList<MessageRecord> both = firstLog;
    both << LocalDb(st.path()).all();

    // The station's window on one log of the same records in the same order.
    QTemporaryDir joined;
    std::unique_ptr<Station> station;
    {
        auto db = Database::open(joined.path());
        ASSERT_TRUE(db);
    }
    configure(joined.filePath(QString::fromLatin1(Database::FileName)));
    auto mine = stationWindow(joined.path(), station);
    for (MessageRecord r : both)
        ASSERT_TRUE(station->AppendRecord(r));
    ASSERT_TRUE(station->waitLogWritten(120000));

    applyCase(*mine, cases[0]);
    theirs->Timer1Timer();
    EXPECT_EQ(gridRows(*theirs), newestOfFirst); // the new log is not known yet
    v.RefreshStations();
    theirs->Timer1Timer();
    ASSERT_EQ(v.logView(kStation).logs().size(), 2);
    ASSERT_EQ(gridRows(*theirs), gridRows(*mine));
    EXPECT_EQ(theirs->HistoryScrollBar->maximum(), mine->HistoryScrollBar->maximum());

    for (const TableCase &c : cases) {
        SCOPED_TRACE(c.what);
        applyCase(*mine, c);
        applyCase(*theirs, c);
        expectSamePages(*mine, *theirs, c.events && !c.from);
    }
    EXPECT_TRUE(viewerDialogs.errors.isEmpty()) << viewerDialogs.errors.join('\n').toStdString();
    EXPECT_TRUE(stationDialogs.errors.isEmpty()) << stationDialogs.errors.join('\n').toStdString();
}

namespace {

// The points a graph window holds, every line, in one exact form.
QStringList loadedPoints(const TGraphView &g)
{
    QStringList out;
    for (const GraphSeries &s : g.loader().series) {
        out << QStringLiteral("series %1").arg(s.reg);
        for (const GraphPoint &p : s.points)
            out << QStringLiteral("%1 %2 %3 %4").arg(p.x, 0, 'g', 17).arg(p.y, 0, 'g', 17).arg(p.gap).arg(p.marker);
    }
    return out;
}

} // namespace

// The viewer opens the station's own graph window on the archive: its arrow and scale buttons move it
// as on the station, and its tools answer alike: «Экспорт записей...» writes the station's bytes,
// «Сохранить PNG...» a picture of the size asked (the station's picture), the statistics and cursor
// read-out and the comparison with a day before are the station's. The window spans more than a day,
// so its reads go to the reader thread with a connection of its own.
TEST_F(Central, TheViewersGraphWindowIsTheStationsWithItsTools)
{
    StationDir st;
    st.log(3200); // 2.2 days; device 2 channel 1 logs registers 17 and 19
    QTemporaryDir iniDir;
    ManualClock clock;
    clock.day = st.day;
    ScriptedDialogs own;
    Station station(iniDir.filePath(QStringLiteral("kestmonitor.INI")), clock, own);
    station.ProgramDir = st.dir.path();
    QString why;
    ASSERT_TRUE(station.openStore(&why)) << why.toStdString();
    {
        for (int i = 0; i <= 3; ++i) { // IDs from 0: the log's devices 1 to 3 get names
            DeviceRow d;
            d.name = QStringLiteral("Сушка «%1»").arg(i);
            d.address = i + 1;
            d.portName = QStringLiteral("COM1");
            ASSERT_EQ(station.config()->insertDevice(d), i);
        }
        const auto channel = [&](int id, int reg, bool main, const QString &name, int color) {
            ChannelRow r;
            r.id = id;
            r.deviceId = 2;
            r.channelNum = 1;
            r.channelName = name;
            r.channelMainValue = main;
            r.reg = reg;
            r.graph = true;
            r.color = color;
            r.typeName = QStringLiteral("°C");
            r.portName = QStringLiteral("COM1");
            station.config()->insertChannel(r);
        };
        channel(5, 17, true, QStringLiteral("Температура"), 255);
        channel(6, 19, false, QStringLiteral("Уставка"), 32768);
    }
    const auto bounds = station.logBounds();
    ASSERT_TRUE(bounds);
    station.FirstLogDate = bounds->firstDate;
    station.LastRecordDate = bounds->lastDate;
    station.NextMessageID = uint32_t(bounds->lastId + 1);
    forward(st, archive);
    ASSERT_TRUE(waitFor(
        [&] {
            return cluster().value(archive, QStringLiteral(R"(SELECT count(*) FROM kest."CurrentChannels")")) ==
                   QLatin1String("2");
        },
        60000));

    ScriptedDialogs dialogs;
    CentralViewer v(std::make_unique<CentralArchive>(viewer()), dialogs);
    v.setAttribute(Qt::WA_DeleteOnClose, false);
    QTemporaryDir settings;
    v.setSettingsPath(settings.filePath(QStringLiteral("central.INI")));
    v.show();
    v.stationList()->selectRow(0);
    ASSERT_EQ(v.station(), kStation);
    TGraphView *theirs = v.OpenGraph(0);
    ASSERT_NE(theirs, nullptr);
    TGraphView mine(&station, nullptr, true);
    mine.setObjectName(QStringLiteral("GV5"));
    mine.ChannelKey = 5;
    mine.DeviceID = 2;
    mine.Register = 17;
    mine.ChannelNum = 1;
    mine.setWindowTitle(theirs->windowTitle());
    mine.show();
    const double t0 = 45000.25;
    for (TGraphView *g : {&mine, theirs}) {
        g->resize(1000, 700);
        g->Timer1->stop();
        g->setFollowing(false);
        g->setWindow(t0 + 0.5, t0 + 1.7);
        g->UpdateChrt();
    }
    const auto settled = [&] { return waitFor([&] { return !mine.Loading && !theirs->Loading; }, 60000); };
    const auto expectSame = [&] {
        ASSERT_TRUE(settled());
        EXPECT_EQ(theirs->xMin(), mine.xMin());
        EXPECT_EQ(theirs->xMax(), mine.xMax());
        EXPECT_EQ(theirs->yMin(), mine.yMin());
        EXPECT_EQ(theirs->yMax(), mine.yMax());
        const QStringList a = loadedPoints(*theirs), b = loadedPoints(mine);
        ASSERT_EQ(a, b);
        EXPECT_GT(a.size(), 100);
    };
    expectSame();
    ASSERT_EQ(theirs->loader().series.size(), 2u); // the set-point's line beside the channel's own

    // Each button moves both windows alike, and does move them.
    const char *const buttons[] = {"XScaleUpButton", "XLeftBtn",    "XLeftBtn", "XScaleDownButton", "XRightBtn",
                                   "YUpBtn",         "YScaleUpBtn", "YDownBtn", "YScaleDownButton", "AutoScaleYBtn"};
    for (const char *name : buttons) {
        SCOPED_TRACE(name);
        const double x0 = theirs->xMin(), x1 = theirs->xMax(), y0 = theirs->yMin(), y1 = theirs->yMax();
        for (TGraphView *g : {&mine, theirs}) {
            auto *b = g->findChild<QAbstractButton *>(QLatin1String(name));
            ASSERT_NE(b, nullptr);
            b->click();
        }
        expectSame();
        EXPECT_TRUE(theirs->xMin() != x0 || theirs->xMax() != x1 || theirs->yMin() != y0 || theirs->yMax() != y1);
    }
    for (TGraphView *g : {&mine, theirs})
        g->Chart1->replot();

    // «Экспорт записей...»: the bytes the station writes for the same window.
    QTemporaryDir out;
    own.saveNames = {out.filePath(QStringLiteral("station.csv"))};
    dialogs.saveNames = {out.filePath(QStringLiteral("viewer.csv"))};
    ASSERT_TRUE(mine.Tools->ExportRecordsBtnClick());
    ASSERT_TRUE(theirs->Tools->ExportRecordsBtnClick());
    const QByteArray exported = fileBytes(out.filePath(QStringLiteral("station.csv")));
    EXPECT_GT(exported.count("\r\n"), 100);
    EXPECT_EQ(fileBytes(out.filePath(QStringLiteral("viewer.csv"))), exported);

    // «Сохранить PNG...» at the size asked: the station's picture.
    for (TGraphView *g : {&mine, theirs}) {
        g->Tools->PngWidthEdt->setValue(640);
        g->Tools->PngHeightEdt->setValue(400);
    }
    own.saveNames = {out.filePath(QStringLiteral("station.png"))};
    dialogs.saveNames = {out.filePath(QStringLiteral("viewer.png"))};
    ASSERT_TRUE(mine.Tools->ExportPngBtnClick());
    ASSERT_TRUE(theirs->Tools->ExportPngBtnClick());
    const QImage png(out.filePath(QStringLiteral("viewer.png")));
    EXPECT_EQ(png.size(), QSize(640, 400));
    EXPECT_EQ(png, QImage(out.filePath(QStringLiteral("station.png"))));

    // The statistics of the window, then between two cursors, compared with a day before.
    for (TGraphView *g : {&mine, theirs})
        g->Tools->StatsBtn->setChecked(true);
    EXPECT_TRUE(theirs->Tools->readoutText().contains(QStringLiteral("В окне")));
    EXPECT_EQ(theirs->Tools->readoutText(), mine.Tools->readoutText());
    for (TGraphView *g : {&mine, theirs}) {
        g->Tools->CursorsBtn->setChecked(true);
        g->Tools->setCursor(0, t0 + 1.1);
        g->Tools->setCursor(1, t0 + 1.3);
        ASSERT_TRUE(g->Tools->setCompare(QStringLiteral("сутки назад")));
        g->Tools->updateReadout(true);
    }
    const QString readout = theirs->Tools->readoutText();
    EXPECT_TRUE(readout.contains(QStringLiteral("Между курсорами"))) << readout.toStdString();
    EXPECT_TRUE(readout.contains(QStringLiteral("Сравнение"))) << readout.toStdString();
    EXPECT_TRUE(readout.contains(QStringLiteral("°C"))) << readout.toStdString();
    EXPECT_EQ(readout, mine.Tools->readoutText());
    ASSERT_EQ(theirs->Tools->overlay().series.size(), 2u);
    EXPECT_FALSE(theirs->Tools->overlay().series[0].points.empty());
    for (size_t k = 0; k < 2; ++k) {
        const auto &a = theirs->Tools->overlay().series[k].points, &b = mine.Tools->overlay().series[k].points;
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_TRUE(a[i].x == b[i].x && a[i].y == b[i].y && a[i].gap == b[i].gap) << k << " " << i;
    }
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join('\n').toStdString();
}
