// The log page reader on real SQLite files written by the program's own appender, checked against
// the record filter's in-memory evaluator over every record.
#include "graph/GraphSource.h"
#include "store/Database.h"
#include "store/GraphReader.h"
#include "store/LogDates.h"
#include "store/LogPageReader.h"
#include "store/LogUpgrade.h"
#include "store/MessageLog.h"
#include "store/RecordFilter.h"
#include "support/Print.h"

#include <QSqlQuery>
#include <algorithm>
#include <functional>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class LogFile {
public:
    LogFile()
    {
        db = Database::open(dir.path());
        QSqlQuery(db->sql()).exec(QStringLiteral("PRAGMA synchronous=OFF")); // speed, not durability, here
        log = std::make_unique<MessageLog>(db->sql());
    }

    void append(MessageRecord r)
    {
        r.id = nextId++;
        ASSERT_TRUE(log->append(r));
        all << r;
    }

    // A mixed log: three channels of two devices, a few events, dates one minute apart, with an optional
    // clock step back of an hour in the middle.
    void fill(int n, bool stepBack = false)
    {
        fillWith(n, [n, stepBack](int i) { return 44097.0 + i / 1440.0 - (stepBack && i >= n / 2 ? 1.0 / 24 : 0); });
    }

    void fillWith(int n, const std::function<double(int)> &dateOf)
    {
        for (int i = 0; i < n; ++i) {
            const double date = dateOf(i);
            if (i % 17 == 0) {
                append(LogRecords::event(i % 34 ? LogEvent::Start : LogEvent::Stop,
                                         i % 34 ? LogCode::DirectionStart : LogCode::DirectionStop, uint32_t(i), date));
                continue;
            }
            ChannelRow ch;
            ch.deviceId = i % 3 == 0 ? 5 : 3;
            ch.channelNum = i % 3 == 0 ? 2 : 1;
            ch.reg = ch.deviceId == 3 ? 12 + i % 2 : 20;
            ch.channelName = QStringLiteral("K%1").arg(ch.channelNum);
            append(i % 11 == 0 ? LogRecords::nonAnswer(ch, uint32_t(i), date)
                               : LogRecords::reading(ch, i, uint32_t(i), date));
        }
    }

    QList<uint32_t> expected(const QString &filter) const
    {
        const auto tree = RecordFilter::parse(filter).tree;
        QList<uint32_t> ids;
        for (const MessageRecord &r : all)
            if (RecordFilter::matches(tree, r))
                ids << r.id;
        return ids;
    }

    QTemporaryDir dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<MessageLog> log;
    QList<MessageRecord> all;
    uint32_t nextId = 1;
};

QList<uint32_t> ids(const QList<MessageRecord> &records)
{
    QList<uint32_t> out;
    for (const MessageRecord &r : records)
        out << r.id;
    return out;
}

const QString kFilters[] = {
    "",
    "[Status]<>'255'",
    "(([DeviceID]='3' AND [Register]='12') OR ([DeviceID]='3' AND [Register]='13') OR [Status]='255' OR "
    "([DeviceID]='5' AND [ChannelNum]='2') OR [Status]='255') AND ([Date]>='44097.05')",
    "(([DeviceID]='3' AND  [Register]='13')) AND ([Date]>=44097.03) AND ([Date]<=44097.09) OR [Status]='255'",
    "([DeviceID]='5' AND [ChannelNum]='2')",
    "([Date]>='44097.02') AND ([Date]<='44097.04')",
    "([Status]<>'255') AND ([Date]>='44099')",
    "([Date]<='44096')",
    "([Status]<>'255') AND ([Date]>='44097.03') AND ([Date]<='44097.15')",
    "[Status]<>'0255'",
    "[Status]<>'1' AND [status]<>'255'",
    "[Status]<>'1'",
};

void expectEveryPage(LogFile &f, const char *what)
{
    for (auto shape : {LogPageReader::Shape::Branches, LogPageReader::Shape::Plain}) {
        for (const QString &filter : kFilters) {
            SCOPED_TRACE(std::string(what) + ": " + filter.toStdString());
            LogPageReader reader(f.db->sql(), shape);
            ASSERT_TRUE(reader.setFilter(filter)) << reader.error().toStdString();
            const QList<uint32_t> want = f.expected(filter);
            ASSERT_EQ(reader.count(), want.size());
            for (int n : {1, 7, 10}) {
                for (qint64 s = 0; s < want.size(); s += 5) {
                    const QList<MessageRecord> page = reader.page(s, n);
                    EXPECT_EQ(ids(page), want.mid(s, n)) << " start " << s << " n " << n;
                }
            }
            EXPECT_TRUE(reader.page(want.size(), 5).isEmpty());
            EXPECT_TRUE(reader.page(-1, 5).isEmpty());
            // Streaming in chunks gives the same records.
            QList<uint32_t> streamed;
            qint64 after = 0;
            for (;;) {
                const QList<MessageRecord> chunk = reader.after(after, reader.lastSeenId(), 13);
                if (chunk.isEmpty())
                    break;
                streamed += ids(chunk);
                after = chunk.last().id;
            }
            EXPECT_EQ(streamed, want);
        }
    }
}

void removeRecord(LogFile &f, uint32_t id, const char *sql = "DELETE FROM Messages WHERE ID = %1")
{
    ASSERT_TRUE(QSqlQuery(f.db->sql()).exec(QString::fromLatin1(sql).arg(id)));
    f.all.erase(std::remove_if(f.all.begin(), f.all.end(), [id](const MessageRecord &r) { return r.id == id; }),
                f.all.end());
}

} // namespace

// Pages of a log without gaps are found by ID arithmetic; a gap of any origin (a record removed,
// overwritten or renumbered by another program) must send every count and page back to the records.
TEST(LogPageReader, EveryPageOfEveryFilterMatchesTheEvaluator)
{
    {
        LogFile f;
        f.fill(300);
        expectEveryPage(f, "no gaps");
    }
    {
        LogFile f;
        f.fill(300, /*stepBack=*/true);
        expectEveryPage(f, "no gaps, clock set back");
        removeRecord(f, 50);
        expectEveryPage(f, "a record removed");
        removeRecord(f, 1);
        removeRecord(f, 300);
        expectEveryPage(f, "the first and last removed");
    }
    {
        // Writes the kept count cannot follow: a record put back over itself, one renumbered over another.
        LogFile f;
        f.fill(120);
        // A plain insert over a taken ID fails whole, the kept count with it.
        EXPECT_FALSE(QSqlQuery(f.db->sql()).exec("INSERT INTO Messages SELECT * FROM Messages WHERE ID = 60"));
        QSqlQuery kept(f.db->sql());
        ASSERT_TRUE(kept.exec(R"(SELECT "Records" FROM "MessagesCount")") && kept.next());
        EXPECT_EQ(kept.value(0).toLongLong(), 120);
        kept.finish();
        ASSERT_TRUE(
            QSqlQuery(f.db->sql()).exec("INSERT OR REPLACE INTO Messages SELECT * FROM Messages WHERE ID = 60"));
        expectEveryPage(f, "a record replaced");
        ASSERT_TRUE(QSqlQuery(f.db->sql()).exec("UPDATE OR REPLACE Messages SET ID = 61 WHERE ID = 62"));
        const auto old61 = std::find_if(f.all.begin(), f.all.end(), [](const MessageRecord &m) { return m.id == 61; });
        f.all.erase(old61);
        std::find_if(f.all.begin(), f.all.end(), [](const MessageRecord &m) { return m.id == 62; })->id = 61;
        ASSERT_EQ(f.all.size(), 119);
        expectEveryPage(f, "a record renumbered over another");
        // The next start counts the records again (the conversions run after the window shows).
        f.log.reset();
        f.db = Database::open(f.dir.path());
        ASSERT_TRUE(f.db);
        ASSERT_TRUE(LogUpgrade::runNow(f.db->path(), nullptr));
        QSqlQuery q(f.db->sql());
        ASSERT_TRUE(q.exec(R"(SELECT "Records" FROM "MessagesCount")") && q.next());
        EXPECT_EQ(q.value(0).toLongLong(), 119);
        expectEveryPage(f, "counted again");
    }
}

// A filter of devices, channels, registers and statuses is counted from the tally of whole blocks of
// 2^20 IDs: a log that spans blocks, some of them empty, with records removed and changed in them by
// another program.
TEST(LogPageReader, PagesAcrossBlocksOfIdsMatchTheEvaluator)
{
    LogFile f;
    int minutes = 0;
    const auto segment = [&](uint32_t firstId, int n) {
        f.nextId = firstId;
        const int at = minutes;
        f.fillWith(n, [at](int i) { return 44097.0 + (at + i) / 1440.0; });
        minutes += n;
    };
    constexpr uint32_t block = 1u << 20;
    segment(1, 60);
    segment(block - 40, 100);    // across the first edge
    segment(3 * block + 5, 40);  // block 2 empty
    segment(4 * block - 30, 60); // the newest block not whole
    const auto tallyMatchesTheLog = [&](const char *what) {
        QSqlQuery q(f.db->sql());
        ASSERT_TRUE(q.exec(R"(SELECT count(*) FROM (SELECT "ID" >> 20 AS b, "DeviceID", "ChannelNum", "Register",)"
                           R"( "Status", count(*) AS n FROM "Messages" GROUP BY 1, 2, 3, 4, 5) AS g)"
                           R"( LEFT JOIN "MessagesTally" t ON t."Block" = g.b AND t."DeviceID" = g."DeviceID")"
                           R"( AND t."ChannelNum" = g."ChannelNum" AND t."Register" = g."Register")"
                           R"( AND t."Status" = g."Status" WHERE t."Records" IS NOT g.n)"));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toInt(), 0) << what;
        ASSERT_TRUE(
            q.exec(R"(SELECT (SELECT sum("Records") FROM "MessagesTally"), (SELECT count(*) FROM "Messages"))"));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toLongLong(), q.value(1).toLongLong()) << what;
    };
    tallyMatchesTheLog("appended");
    expectEveryPage(f, "across blocks");

    removeRecord(f, block - 20);
    removeRecord(f, 3 * block + 7);
    // Another program moves a reading to another channel and turns one into an event.
    ASSERT_TRUE(QSqlQuery(f.db->sql())
                    .exec(QStringLiteral(R"(UPDATE "Messages" SET "DeviceID" = 5, "ChannelNum" = 2)"
                                         R"( WHERE "ID" = %1)")
                              .arg(block + 10)));
    ASSERT_TRUE(
        QSqlQuery(f.db->sql())
            .exec(QStringLiteral(R"(UPDATE "Messages" SET "Status" = 255 WHERE "ID" = %1)").arg(3 * block + 20)));
    for (MessageRecord &r : f.all) {
        if (r.id == block + 10) {
            r.deviceId = 5;
            r.channelNum = 2;
        } else if (r.id == 3 * block + 20) {
            r.status = 255;
        }
    }
    tallyMatchesTheLog("removed and changed");
    expectEveryPage(f, "across blocks, removed and changed");

    // A record replaced in place is not followed: the readers count until the next start builds the
    // tally again.
    ASSERT_TRUE(QSqlQuery(f.db->sql())
                    .exec(QStringLiteral("INSERT OR REPLACE INTO Messages SELECT * FROM Messages WHERE ID = %1")
                              .arg(block + 30)));
    expectEveryPage(f, "across blocks, a record replaced");
    f.log.reset();
    f.db = Database::open(f.dir.path());
    ASSERT_TRUE(f.db);
    ASSERT_TRUE(LogUpgrade::runNow(f.db->path(), nullptr));
    tallyMatchesTheLog("built again");
    expectEveryPage(f, "across blocks, built again");
}

TEST(LogPageReader, DateBoundsSurviveTheClockSteppingBack)
{
    // Half an hour of records is logged twice over: the second half of the log steps back an hour.
    LogFile f;
    f.fill(200, true);
    const QString filter = "([Date]>='44097.06') AND ([Date]<='44097.07')";
    const QList<uint32_t> want = f.expected(filter);
    ASSERT_GT(want.size(), 20);
    ASSERT_LT(want.first() + 50, want.last()); // found on both sides of the step
    LogPageReader reader(f.db->sql());
    ASSERT_TRUE(reader.setFilter(filter));
    EXPECT_EQ(reader.count(), want.size());
    EXPECT_EQ(ids(reader.page(0, 1000)), want);
}

TEST(LogPageReader, CountsOnlyNewRecordsAndPagesStayConsistent)
{
    LogFile f;
    f.fill(100);
    const QString filter = "([DeviceID]='5' AND [ChannelNum]='2') OR [Status]='255'";
    LogPageReader reader(f.db->sql());
    ASSERT_TRUE(reader.setFilter(filter));
    const qint64 before = reader.count();
    EXPECT_EQ(before, f.expected(filter).size());
    LogPageReader every(f.db->sql()); // no filter: pages found by ID
    ASSERT_TRUE(every.setFilter(""));
    EXPECT_EQ(every.count(), 100);
    f.fill(40);
    // Pages keep to what was counted until the next count.
    EXPECT_EQ(ids(reader.page(before - 3, 10)), f.expected(filter).mid(before - 3, 3));
    EXPECT_EQ(ids(every.page(97, 10)), (QList<uint32_t>{98, 99, 100}));
    EXPECT_EQ(every.count(), 140);
    EXPECT_EQ(ids(every.page(138, 10)), (QList<uint32_t>{139, 140}));
    EXPECT_EQ(reader.count(), f.expected(filter).size());
    EXPECT_EQ(reader.lastSeenId(), 140);
    EXPECT_EQ(ids(reader.page(reader.count() - 2, 10)), f.expected(filter).mid(reader.count() - 2));
    // The same text keeps the count; another text starts over.
    EXPECT_TRUE(reader.setFilter(filter));
    EXPECT_EQ(reader.lastSeenId(), 140);
    EXPECT_TRUE(reader.setFilter("[Status]='255'"));
    EXPECT_EQ(reader.lastSeenId(), 0);
    EXPECT_EQ(reader.count(), f.expected("[Status]='255'").size());
}

TEST(LogPageReader, EmptyLogAndBadFilters)
{
    LogFile f;
    LogPageReader reader(f.db->sql());
    ASSERT_TRUE(reader.setFilter("([Date]>='44097.5')"));
    EXPECT_EQ(reader.count(), 0);
    EXPECT_TRUE(reader.page(0, 10).isEmpty());
    // Records appended after a bound was set on an empty log are found.
    f.fill(50);
    EXPECT_EQ(reader.count(), f.expected("([Date]>='44097.5')").size());

    for (const QString bad : {"[Nope]='1'", "[DeviceID]='3' AND", "[Date]>='x'", "[Name]=3"}) {
        EXPECT_FALSE(reader.setFilter(bad)) << bad.toStdString();
        EXPECT_TRUE(reader.error().startsWith("Ошибка в фильтре")) << reader.error().toStdString();
        EXPECT_EQ(reader.count(), 0);
        EXPECT_TRUE(reader.page(0, 10).isEmpty());
    }
    // A quote inside a value is a value, never SQL.
    EXPECT_TRUE(reader.setFilter("[Name]='x'' OR 1=1 --'"));
    EXPECT_EQ(reader.count(), 0);
}

namespace {

// Logs whose clock was set back (or forward and back) by minutes, hours, a day and a year: 240
// records a minute apart, the step(s) taken part-way.
struct ClockCase {
    const char *what;
    std::function<double(int)> dateOf;
};

double minute(int i) { return 44097.0 + i / 1440.0; }

const ClockCase kClockCases[] = {
    {"never set back", minute},
    {"a year forward", [](int i) { return minute(i) + (i >= 120 ? 365.0 : 0); }},
    {"5 minutes back", [](int i) { return minute(i) - (i >= 120 ? 5 / 1440.0 : 0); }},
    {"3 hours back", [](int i) { return minute(i) - (i >= 120 ? 3 / 24.0 : 0); }},
    {"a day back", [](int i) { return minute(i) - (i >= 120 ? 1.0 : 0); }},
    {"a day back twice, then an hour", [](int i) { return minute(i) - (i >= 60) - (i >= 130) - (i >= 200) / 24.0; }},
    {"a year forward, then back", [](int i) { return minute(i) + (i >= 80 && i < 160 ? 365.0 : 0); }},
    {"a year back, then forward", [](int i) { return minute(i) - (i >= 80 && i < 160 ? 365.0 : 0); }},
    {"a minute back every 30", [](int i) { return minute(i) - (i / 30) * 2 / 1440.0; }},
};

// Bounds around every record's date: each date itself, a hair either side, and beyond both ends.
QList<double> boundsAround(const QList<MessageRecord> &all)
{
    QList<double> out{1.0, 1e6};
    for (const MessageRecord &r : all)
        out << r.date << r.date - 1e-7 << r.date + 1e-7;
    return out;
}

} // namespace

// Every bound's lowest and highest ID against a walk over all records.
void expectExactBounds(const LogFile &f, const char *what)
{
    const LogDates dates(f.db->sql());
    for (double d : boundsAround(f.all)) {
        std::optional<qint64> lowest, highest;
        for (const MessageRecord &r : f.all) {
            if (r.date >= d && (!lowest || r.id < *lowest))
                lowest = r.id;
            if (r.date <= d && (!highest || r.id > *highest))
                highest = r.id;
        }
        ASSERT_EQ(dates.lowestIdFrom(d), lowest) << what << " from " << d;
        ASSERT_EQ(dates.highestIdTo(d), highest) << what << " to " << d;
    }
}

TEST(LogDates, IdBoundsAreExactForAnyStepOfTheClock)
{
    for (const ClockCase &c : kClockCases) {
        LogFile f;
        f.fillWith(240, c.dateOf);
        expectExactBounds(f, c.what);
    }
}

TEST(LogDates, RecordsPutBetweenOthersKeepTheStepsRight)
{
    // IDs 1-50 and 101-150 (a day back), then 51-100 dated a year ahead put between them: the step at
    // 101 now comes after record 100, as a walk over the records in ID order finds it.
    LogFile f;
    f.fillWith(50, minute);
    f.nextId = 101;
    f.fillWith(50, [](int i) { return minute(i) - 1; });
    f.nextId = 51;
    f.fillWith(50, [](int i) { return minute(i) + 365; });
    std::sort(f.all.begin(), f.all.end(), [](const MessageRecord &a, const MessageRecord &b) { return a.id < b.id; });
    QStringList want;
    for (int i = 1; i < f.all.size(); ++i)
        if (f.all[i].date < f.all[i - 1].date)
            want << QString::number(f.all[i].id);
    QSqlQuery q(f.db->sql());
    ASSERT_TRUE(q.exec(R"(SELECT "ID","DateBefore" FROM "ClockSteps" ORDER BY "ID")"));
    QStringList kept;
    while (q.next()) {
        kept << q.value(0).toString();
        EXPECT_EQ(q.value(1).toDouble(), f.all[q.value(0).toInt() - 2].date);
    }
    EXPECT_EQ(kept, want);
    EXPECT_EQ(want, (QStringList{"101"}));
    expectExactBounds(f, "records put between");
}

TEST(LogDates, DateFilteredViewsMatchThePlainQueryAfterAnyStep)
{
    for (const ClockCase &c : kClockCases) {
        LogFile f;
        f.fillWith(240, c.dateOf);
        // Windows on both sides of every step: a few minutes, an hour, a day, the whole log.
        QList<QPair<double, double>> spans;
        for (int i : {0, 50, 115, 119, 120, 125, 170, 235})
            for (double len : {4 / 1440.0, 1 / 24.0, 1.0})
                spans << qMakePair(f.all[i].date, f.all[i].date + len) << qMakePair(f.all[i].date - len, f.all[i].date);
        spans << qMakePair(1.0, 1e6);
        GraphReader graph(f.db->sql());
        for (const auto &[from, to] : spans) {
            const QString range =
                QStringLiteral("([Date]>='%1') AND ([Date]<='%2')").arg(from, 0, 'g', 17).arg(to, 0, 'g', 17);
            for (const QString &filter : {range, "([DeviceID]='3' AND [Register]='13') OR [Status]='255' AND " + range,
                                          "(([DeviceID]='5' AND [ChannelNum]='2') OR [Status]='255') AND " + range}) {
                LogPageReader plain(f.db->sql(), LogPageReader::Shape::Plain), reader(f.db->sql());
                ASSERT_TRUE(plain.setFilter(filter));
                ASSERT_TRUE(reader.setFilter(filter));
                const QList<uint32_t> want = f.expected(filter);
                ASSERT_EQ(plain.count(), want.size()) << c.what << " " << filter.toStdString();
                ASSERT_EQ(reader.count(), want.size()) << c.what << " " << filter.toStdString();
                EXPECT_EQ(ids(reader.page(0, 1000)), want) << c.what << " " << filter.toStdString();
                EXPECT_EQ(ids(reader.after(0, reader.lastSeenId(), 1000)), want) << c.what;
            }
            // The graph window's read, and its neighbours on either side, against the obvious statement.
            auto gids = [](const std::vector<GraphRecord> &v) {
                QList<uint32_t> out;
                for (const GraphRecord &r : v)
                    out << r.id;
                return out;
            };
            const GraphSpan span{from, to};
            EXPECT_EQ(gids(graph.read(3, {12, 13}, span)), gids(graph.readPlain(3, {12, 13}, from, to)))
                << c.what << " " << from << ".." << to;
            std::optional<uint32_t> before, after;
            for (const MessageRecord &r : f.all) {
                const bool mine = (r.deviceId == 3 && r.reg == 12) || r.status == LogCode::StatusEvent;
                if (mine && r.date < from && (!before || r.id > *before))
                    before = r.id;
                if (mine && r.date > from && (!after || r.id < *after))
                    after = r.id;
            }
            const auto b = graph.before(3, 12, from), a = graph.after(3, 12, from);
            EXPECT_EQ(b ? std::optional<uint32_t>(b->id) : std::nullopt, before) << c.what << " before " << from;
            EXPECT_EQ(a ? std::optional<uint32_t>(a->id) : std::nullopt, after) << c.what << " after " << from;
        }
    }
}

TEST(LogDates, StepsAfterTheBoundsWereFoundAndLogsMadeBeforeTheTable)
{
    LogFile f;
    f.fillWith(100, [](int i) { return minute(i) + 1; });
    // A view of a quarter of an hour that nothing is in yet; then the clock goes back a day and the
    // records logged since are dated inside the view: they are counted.
    const QString filter = "([Date]>='44097.05') AND ([Date]<='44097.06')";
    LogPageReader reader(f.db->sql());
    ASSERT_TRUE(reader.setFilter(filter));
    EXPECT_EQ(reader.count(), 0);
    f.fillWith(100, minute);
    f.fillWith(50, [](int i) { return minute(i) + 1.1; });
    ASSERT_GT(f.expected(filter).size(), 10);
    EXPECT_EQ(reader.count(), f.expected(filter).size());
    EXPECT_EQ(ids(reader.page(0, 1000)), f.expected(filter));

    // The steps as the trigger kept them; a log made before the table gets the same, once, at the next start.
    auto steps = [&f] {
        QSqlQuery q(f.db->sql());
        EXPECT_TRUE(q.exec(R"(SELECT "ID","DateBefore","Date" FROM "ClockSteps" ORDER BY "ID")"));
        QStringList out;
        while (q.next())
            out << q.value(0).toString() + ":" + q.value(1).toString() + ">" + q.value(2).toString();
        return out;
    };
    const QStringList kept = steps();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_TRUE(kept[0].startsWith("101:")) << kept[0].toStdString();
    QSqlQuery drop(f.db->sql());
    ASSERT_TRUE(drop.exec(R"(DROP TRIGGER "MessagesClockSteps")"));
    ASSERT_TRUE(drop.exec(R"(DROP TABLE "ClockSteps")"));
    {
        // Without the table the bounds are the whole log: slower, never wrong.
        LogPageReader old(f.db->sql());
        ASSERT_TRUE(old.setFilter(filter));
        EXPECT_EQ(ids(old.page(0, 1000)), f.expected(filter));
    }
    f.log.reset();
    f.db.reset();
    f.db = Database::open(f.dir.path());
    ASSERT_TRUE(f.db);
    ASSERT_TRUE(LogUpgrade::runNow(f.db->path(), nullptr));
    f.log = std::make_unique<MessageLog>(f.db->sql());
    EXPECT_EQ(steps(), kept);
    f.fillWith(10, [](int i) { return 44000.0 + i; });
    EXPECT_EQ(steps().size(), 2);
}
