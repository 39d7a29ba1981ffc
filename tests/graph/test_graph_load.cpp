// The graph load pass and its reads, on real log files written by the program's appender.
#include "base/IniFile.h"
#include "graph/GraphModel.h"
#include "graph/GraphNav.h"
#include "store/Database.h"
#include "store/GraphReader.h"
#include "store/LogRecords.h"
#include "store/LogUpgrade.h"
#include "store/MessageLog.h"
#include "support/Print.h"

#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>
#include <set>

namespace {

// Dates are counted in days, so one second is 1/86400 of a day; every time in these tests is kT0
// plus a number of seconds multiplied by kSec.
constexpr double kSec = 1.0 / 86400;
constexpr double kT0 = 44097.5; // 23.09.2020 12:00
// The device that every loader draws; records written for kDev + 1 or any other device id must
// stay out of its lines.
constexpr int kDev = 3;
// Passing kNA as the value to Log::add writes a no-answer record instead of a reading.
constexpr int kNA = LogCode::ValueNoAnswer;

// A program directory whose log the test writes record by record through MessageLog.
struct Log {
    // Members are destroyed in reverse order, so log and db are closed before the temporary
    // directory holding the database is removed.
    QTemporaryDir dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<MessageLog> log;
    // Ids come only from put, starting at 1 and rising by one per record, so id order is always
    // write order.
    uint32_t lastId = 0;
    // Date of the record most recently put, which input() reports to the loader as the newest
    // record's date.
    double lastDate = 0;

    Log()
    {
        db = Database::open(dir.path());
        QSqlQuery(db->sql()).exec("PRAGMA synchronous=OFF"); // durability is not under test here
        // MessageLog writes through the same connection as db, so it must be reset before db, as
        // the events-table test does by hand.
        log = std::make_unique<MessageLog>(db->sql());
    }
    // A reading (or a no-answer with kNA) of device `dev`, register `reg`, at kT0 + sec seconds.
    uint32_t add(double sec, int reg, int value, int dev = kDev)
    {
        // Every record uses channel 1 and multiplier 0.5; the expected pictures show each value
        // halved, e.g. a reading of 22 drawn as v11.
        ChannelRow row;
        row.deviceId = dev;
        row.reg = reg;
        row.channelNum = 1;
        row.multiplier = 0.5;
        MessageRecord r = value == kNA ? LogRecords::nonAnswer(row, 0, kT0 + sec * kSec)
                                       : LogRecords::reading(row, value, 0, kT0 + sec * kSec);
        return put(r);
    }
    // Always a PauseOn with direction stop and no device; GapRule expects it to break the line of
    // any register.
    uint32_t event(double sec)
    {
        return put(LogRecords::event(LogEvent::PauseOn, LogCode::DirectionStop, 0, kT0 + sec * kSec));
    }
    // The caller's id is overwritten, so records built outside add and event, like the odd event
    // in BranchesMatchThePlainQuery, still get the next id.
    uint32_t put(MessageRecord r)
    {
        r.id = ++lastId;
        lastDate = r.date;
        // EXPECT rather than ASSERT: a failed append is reported but the caller still gets the id.
        EXPECT_TRUE(log->append(r));
        return r.id;
    }
    // Builds the loader's input from this log's newest id and date; callers set columns afterwards
    // when they want a thinned load.
    GraphLoader::Input input(double nowSec, bool following = false) const
    {
        GraphLoader::Input in;
        in.now = kT0 + nowSec * kSec;
        in.lastId = lastId;
        in.lastRecordDate = lastDate;
        in.following = following;
        return in;
    }
};

// resetSeries runs before the extras are pushed, so series 0 is the main register and series[1] is
// the first extra, as the tests index them.
GraphLoader loader(int reg, QList<int> extras = {})
{
    GraphLoader g;
    g.DeviceID = kDev;
    g.Register = reg;
    g.resetSeries();
    for (int e : extras) {
        GraphSeries s;
        s.reg = e;
        // The name carries the register number, e.g. register 7 gives "GVSRS7".
        s.name = QStringLiteral("GVSRS%1").arg(e);
        g.series.push_back(s);
    }
    return g;
}

// "v" for a drawn value, "g" for a gap point, "m" for a marker; with the value.
QString picture(const GraphSeries &s)
{
    // A gap point with y 13 prints "g13"; a marker prints only "m", whatever its y.
    QStringList out;
    for (const GraphPoint &p : s.points)
        out << (p.marker ? QStringLiteral("m") : QStringLiteral("%1%2").arg(p.gap ? "g" : "v").arg(p.y));
    return out.join(' ');
}

// Lists point ids in series order, so comparisons catch a record missing, doubled or out of place.
std::vector<uint32_t> ids(const GraphSeries &s)
{
    std::vector<uint32_t> out;
    for (const GraphPoint &p : s.points)
        out.push_back(p.id);
    return out;
}

} // namespace

// The gap rule: a missing value hides the next reading and both segments touching it.
TEST(GraphLoad, GapRule)
{
    struct Case {
        const char *name;
        int reg;
        QList<int> extras;
        std::function<void(Log &)> fill; // the window is [100 s, 200 s]
        // Index into g.series: 0 is the main register, 1 the first extra.
        int series;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"no answer followed by readings",
         5,
         {},
         [](Log &l) {
             // 50 s lies before the window [100 s, 200 s], so this reading is the left neighbour
             // and heads the picture as v10.
             l.add(50, 5, 20);
             l.add(110, 5, 22);
             l.add(120, 5, 24);
             // The no-answer at 130 s becomes the marker m and hides the reading at 140 s (26,
             // drawn g13); the readings at 150 and 160 s draw normally.
             l.add(130, 5, kNA);
             l.add(140, 5, 26);
             l.add(150, 5, 28);
             l.add(160, 5, 30);
         },
         0,
         "v10 v11 v12 m g13 v14 v15"},
        {"no left neighbour: the first reading is a gap",
         5,
         {},
         [](Log &l) {
             // Nothing of register 5 precedes the window, so the first reading inside it is drawn
             // as a gap.
             l.add(110, 5, 22);
             l.add(120, 5, 24);
         },
         0,
         "g11 v12"},
        {"left neighbour is a no answer",
         5,
         {},
         [](Log &l) {
             // The no-answer before the window is not drawn itself, yet it makes the first reading
             // inside a gap, as in the case above.
             l.add(50, 5, kNA);
             l.add(110, 5, 22);
             l.add(120, 5, 24);
         },
         0,
         "g11 v12"},
        {"an event breaks the line of register 0 too; the reading after it shows",
         0,
         {},
         [](Log &l) {
             l.add(50, 0, 20);
             l.add(110, 0, 22);
             // Unlike a no-answer, the event's marker leaves the reading after it (130 s, drawn
             // v12) visible.
             l.event(120);
             l.add(130, 0, 24);
             l.add(140, 0, 26);
         },
         0,
         "v10 v11 m v12 v13"},
        {"a pause breaks every line, whatever register the event names",
         5,
         {},
         [](Log &l) {
             l.add(50, 5, 20);
             l.add(110, 5, 22);
             // The event names no register, yet it still breaks the line of register 5.
             l.event(120);
             l.add(130, 5, 24);
         },
         0,
         "v10 v11 m v12"},
        {"an event before the window: the first reading shows",
         5,
         {},
         [](Log &l) {
             l.add(50, 5, 20);
             // Neither the 50 s reading nor the event before the window appears; the first reading
             // inside draws as v11.
             l.event(70);
             l.add(110, 5, 22);
             l.add(120, 5, 24);
         },
         0,
         "v11 v12"},
        {"an extra series starts from its reading in force at the left edge",
         5,
         {7},
         [](Log &l) {
             l.add(50, 5, 20);
             // The register 7 reading at 50 s is the value in force at the left edge, drawn v1;
             // then 4, 6, no answer, 8, 10 give v2 v3 m g4 v5.
             l.add(50, 7, 2);
             l.add(110, 7, 4);
             l.add(120, 7, 6);
             l.add(130, 7, kNA);
             l.add(140, 7, 8);
             l.add(150, 7, 10);
         },
         1,
         "v1 v2 v3 m g4 v5"},
        {"an extra series with nothing before the window starts with a gap",
         5,
         {7},
         [](Log &l) {
             l.add(50, 5, 20);
             // Register 7 has nothing before the window, so its first reading at 110 s is a gap,
             // g2.
             l.add(110, 7, 4);
             l.add(120, 7, 6);
         },
         1,
         "g2 v3"},
        {"an extra series whose reading in force is the only one",
         5,
         {7},
         [](Log &l) {
             // The reading at 40 s (260, drawn v130) is the only register 7 record; the register 5
             // readings never appear in series 1.
             l.add(40, 7, 260);
             l.add(50, 5, 20);
             l.add(110, 5, 22);
         },
         1,
         "v130"},
        {"after point follows the window's last state",
         5,
         {},
         [](Log &l) {
             l.add(50, 5, 20);
             l.add(110, 5, 22);
             // The no-answer at 190 s makes the right neighbour at 250 s a gap (g12); the reading
             // at 260 s is not taken.
             l.add(190, 5, kNA);
             l.add(250, 5, 24);
             l.add(260, 5, 26);
         },
         0,
         "v10 v11 m g12"},
        {"another device's register is not drawn",
         5,
         {},
         [](Log &l) {
             l.add(50, 5, 20);
             l.add(110, 5, 22);
             // A no-answer from another device neither draws nor breaks the line, so 130 s still
             // draws as v12.
             l.add(120, 5, kNA, kDev + 1);
             l.add(130, 5, 24);
         },
         0,
         "v10 v11 v12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        c.fill(log);
        // A record of device 99 at 1000 s keeps the newest record past the window in every case,
        // so the loader always reads a right neighbour.
        log.add(1000, 1, 0, 99); // the newest record lies beyond the window
        GraphLoader g = loader(c.reg, c.extras);
        // pass takes the bounds by reference and may move them, as
        // FollowingKeepsNowAtEightyPercent shows; here now is inside and following is off, so they
        // stay.
        double min = kT0 + 100 * kSec, max = kT0 + 200 * kSec;
        GraphReader reader(log.db->sql());
        const auto r = g.pass(min, max, log.input(150), reader);
        EXPECT_TRUE(r.read);
        EXPECT_EQ(picture(g.series[size_t(c.series)]), c.expected);
        // The chart draws gap points and markers as breaks.
        std::vector<double> x, y;
        // Without a hold point drawable gives one y per point here, so y[i] lines up with
        // points[i].
        g.series[size_t(c.series)].drawable(x, y);
        for (size_t i = 0; i < y.size(); ++i) {
            const GraphPoint &p = g.series[size_t(c.series)].points[i];
            // The index is streamed so a failure names the point.
            EXPECT_EQ(std::isnan(y[i]), p.marker || p.gap) << i;
        }
    }
}

// A value stays in force until the log says otherwise: drawn on to the hold point, never past a break.
TEST(GraphLoad, LastValueIsHeldUpToTheNewestRecord)
{
    // Merges points into an empty series with headGap off, draws them up to holdUntil and prints
    // each x:y, with "-" for NaN.
    const auto draw = [](std::vector<GraphPoint> pts, double holdUntil) {
        GraphSeries s;
        s.headGap = false;
        s.merge(std::move(pts));
        std::vector<double> x, y;
        s.drawable(x, y, holdUntil);
        QStringList out;
        for (size_t i = 0; i < x.size(); ++i)
            out << QStringLiteral("%1:%2").arg(x[i]).arg(std::isnan(y[i]) ? QStringLiteral("-")
                                                                          : QString::number(y[i]));
        return out.join(' ');
    };
    // The second and third initialiser fields are x and y, as the printed text shows; the last
    // value 6 is repeated at the hold point 30.
    EXPECT_EQ(draw({{1, 10, 5}, {2, 20, 6}}, 30), "10:5 20:6 30:6");
    EXPECT_EQ(draw({{1, 10, 5}, {2, 20, 6}}, 15), "10:5 20:6"); // the hold lies before: nothing added
    // A point with the fourth and sixth flags set draws as NaN and nothing is held after it.
    EXPECT_EQ(draw({{1, 10, 5}, {2, 20, 0, true, false, true}}, 30), "10:5 20:-");     // stopped
    // With the fourth flag alone the point is a gap: the reading after it is hidden too and no
    // hold is added.
    EXPECT_EQ(draw({{1, 10, 5}, {2, 20, 0, true}, {3, 25, 7}}, 30), "10:5 20:- 25:-"); // a gap point
    // After a stop the next reading draws again, so 25:7 shows and is held on to 30.
    EXPECT_EQ(draw({{1, 10, 5}, {2, 20, 0, true, false, true}, {3, 25, 7}}, 30), "10:5 20:- 25:7 30:7");
}

TEST(GraphLoad, BoundsAreInclusiveAndNeighboursStrict)
{
    Log log;
    // Register 9 at 99 s is the extra's value in force at the left edge, drawn v15.
    log.add(99, 9, 30); // extra register, outside: its left neighbour
    // 99.5 s is just before min, so this is the main series' left neighbour.
    const uint32_t before = log.add(99.5, 5, 2);
    const uint32_t atMin = log.add(100, 5, 4);
    // Exactly at the lower bound: the inclusive bound makes it the extra's second point, v20.
    log.add(100, 9, 40); // extra register, at the bound
    const uint32_t atMax = log.add(200, 5, 6);
    // 200.5 s is just after max: the main series' right neighbour.
    const uint32_t after = log.add(200.5, 5, 8);
    // The extra series takes no right neighbour, so this 201 s reading stays out of "v15 v20".
    log.add(201, 9, 50);
    // Newest record; the neighbour is the nearest record after max, so this one is not held in the
    // first pass.
    log.add(300, 5, 10);
    GraphReader reader(log.db->sql());
    GraphLoader g = loader(5, {9});
    double min = kT0 + 100 * kSec, max = kT0 + 200 * kSec;
    g.pass(min, max, log.input(150), reader);
    EXPECT_EQ(ids(g.series[0]), (std::vector<uint32_t>{before, atMin, atMax, after}));
    EXPECT_EQ(picture(g.series[1]), "v15 v20"); // from its reading in force at the left edge

    // No right neighbour when the window reaches the newest record.
    GraphLoader h = loader(5);
    // This window ends exactly at the newest record (300 s), so the last point is that record
    // itself.
    min = kT0 + 100 * kSec;
    max = kT0 + 300 * kSec;
    h.pass(min, max, log.input(150), reader);
    EXPECT_EQ(h.series[0].points.back().x, kT0 + 300 * kSec);

    // The store's reads alone: exclusive bounds and IDs above a mark.
    GraphSpan s;
    s.from = kT0 + 100 * kSec;
    s.to = kT0 + 200 * kSec;
    // With the lower bound exclusive only the 200 s record of register 5 is left: 1 record.
    s.fromInclusive = false;
    EXPECT_EQ(reader.read(kDev, {5}, s).size(), 1u);
    s.fromInclusive = true;
    // Inclusive again but above atMin's id: the 100 s record drops out, the 200 s one stays, and
    // the register 9 record at 100 s is not asked for.
    s.aboveId = atMin;
    EXPECT_EQ(reader.read(kDev, {5}, s).size(), 1u);
    // before is strict: the record at exactly 100 s is skipped for the one at 99.5 s.
    EXPECT_EQ(reader.before(kDev, 5, kT0 + 100 * kSec)->id, before);
    EXPECT_EQ(reader.after(kDev, 5, kT0 + 200 * kSec)->id, after);
    // Nothing of register 5 lies before 99 s, so the result is empty and tests false.
    EXPECT_FALSE(reader.before(kDev, 5, kT0 + 99 * kSec));
}

// The two branches return exactly what the one-statement shape returns, events included once.
TEST(GraphLoad, BranchesMatchThePlainQuery)
{
    Log log;
    // A fixed seed makes every run write the same log.
    QRandomGenerator rng(7);
    for (int i = 0; i < 3000; ++i) {
        const int kind = int(rng.bounded(20));
        // bounded(2) gives 0 or 1, so times are 2i or 2i + 1 s and strictly increase with i.
        const double sec = i * 2 + rng.bounded(2);
        if (i == 500) {
            // An event-like record of the channel's own device lands in one branch only.
            MessageRecord odd = LogRecords::event(LogEvent::PauseOff, LogCode::DirectionStart, 0, kT0 + sec * kSec);
            odd.deviceId = kDev;
            log.put(odd);
        } else if (kind == 0)
            log.event(sec);
        else
            log.add(sec, int(rng.bounded(4)), kind == 1 ? kNA : int(rng.bounded(100)), kDev + int(rng.bounded(2)));
    }
    GraphReader reader(log.db->sql());
    // Register lists of one, two and an unsorted three.
    for (const QList<int> &regs : {QList<int>{1}, QList<int>{0, 2}, QList<int>{3, 1, 0}}) {
        // The whole log, a one-second window, a fractional start, and a window past every record,
        // which both reads must return empty.
        for (auto [a, b] : {std::pair{0.0, 6000.0}, {1000.0, 1001.0}, {2500.5, 4000.0}, {7000.0, 8000.0}}) {
            GraphSpan s;
            s.from = kT0 + a * kSec;
            s.to = kT0 + b * kSec;
            // read and readPlain must agree record for record, in order, on id, whether a value is
            // present, and y.
            const auto got = reader.read(kDev, regs, s);
            const auto plain = reader.readPlain(kDev, regs, s.from, s.to);
            ASSERT_EQ(got.size(), plain.size()) << a << ".." << b;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].id, plain[i].id);
                EXPECT_EQ(got[i].hasValue, plain[i].hasValue);
                EXPECT_EQ(got[i].y, plain[i].y);
            }
        }
    }
}

// The events' own table follows every write to the log, by this program or another; a log without it
// reads the same events, and gets the table at its next open.
TEST(GraphLoad, EventsTableFollowsEveryWriteAndOldLogsGetIt)
{
    Log log;
    // Every fifth second is an event, eight in all from 5 to 40 s; the rest are register 1
    // readings.
    for (int i = 1; i <= 40; ++i)
        i % 5 == 0 ? log.event(i) : log.add(i, 1, i);
    // Each row prints as "id:date" with eight decimals, so a changed date shows up as a
    // difference.
    const auto listed = [](QSqlDatabase db, const char *sql) {
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(sql)) << sql;
        QStringList out;
        while (q.next())
            out << q.value(0).toString() + ":" + QString::number(q.value(1).toDouble(), 'f', 8);
        return out;
    };
    // The direct query picks events out of Messages by Status 255; the events table must always
    // list the same rows.
    const char *direct = "SELECT ID, Date FROM Messages WHERE Status=255 ORDER BY ID";
    const char *table = "SELECT ID, Date FROM MessagesEvents ORDER BY ID";
    // Each write goes straight to Messages through SQL, not through MessageLog, and the two
    // listings must still match after every one.
    for (const char *write : {
             "DELETE FROM Messages WHERE ID=5",
             "UPDATE Messages SET Status=255 WHERE ID=7",
             "UPDATE Messages SET Date=Date+0.5 WHERE ID=10",
             "UPDATE Messages SET ID=100 WHERE ID=20",
             // An event replaced in place by a reading.
             "INSERT OR REPLACE INTO Messages SELECT ID, Time, Date, 3, 0.5, Name, Direction, Message, Response, "
             "Address, 1, Type, 0, 3, ChannelNum, PortName FROM Messages WHERE ID=15",
         }) {
        ASSERT_TRUE(QSqlQuery(log.db->sql()).exec(write)) << write;
        EXPECT_EQ(listed(log.db->sql(), table), listed(log.db->sql(), direct)) << write;
    }
    // 8 events − 1 deleted (5) + 1 made an event (7) − 1 replaced by a reading (15) = 7; the date
    // and id changes keep the count.
    EXPECT_EQ(listed(log.db->sql(), table).size(), 7);

    GraphReader reader(log.db->sql());
    GraphSpan span;
    span.from = kT0;
    span.to = kT0 + 200 * kSec;
    // Lists register 1 records and events of the first 200 s as "e" or "v" plus the id.
    const auto signature = [&] {
        QStringList out;
        for (const GraphRecord &r : reader.read(kDev, {1}, span))
            out << QStringLiteral("%1%2").arg(r.event ? "e" : "v").arg(r.id);
        return out.join(' ');
    };
    const QString withTable = signature();
    // The trailing space checks that record 7 is now read as an event and is not the last entry.
    EXPECT_TRUE(withTable.contains("e7 ")) << withTable.toStdString();
    // Dropping the triggers and the table gives a log without the events table, which must read
    // the same records.
    for (const char *drop :
         {"DROP TRIGGER MessagesEventsReplace", "DROP TRIGGER MessagesEventsInsert",
          "DROP TRIGGER MessagesEventsDelete", "DROP TRIGGER MessagesEventsUpdate", "DROP TABLE MessagesEvents"})
        ASSERT_TRUE(QSqlQuery(log.db->sql()).exec(drop)) << drop;
    EXPECT_EQ(signature(), withTable);
    // Written after the table is gone, so only the later conversion can add this event: the count
    // becomes 8.
    log.event(300);
    // The log is released before the database it writes through, then the file is opened afresh.
    log.log.reset();
    log.db.reset();
    auto db = Database::open(log.dir.path());
    ASSERT_TRUE(db);
    // The table of an older log comes with its conversions, after the window is shown.
    EXPECT_FALSE(Database::converted(db->sql(), Database::Conversion::EventsTable));
    QString why;
    ASSERT_TRUE(LogUpgrade::runNow(db->path(), &why)) << why.toStdString();
    EXPECT_EQ(listed(db->sql(), table), listed(db->sql(), direct));
    EXPECT_EQ(listed(db->sql(), table).size(), 8);
}

// Whatever the window does, each record is held once, none of the window is missing, and the main
// line's colours are those of a fresh load of the same window.
TEST(GraphLoad, MovesAndAppendsHoldEachRecordOnce)
{
    Log log;
    // Each test uses its own fixed seed so its log is repeatable.
    QRandomGenerator rng(11);
    double sec = 0;
    auto grow = [&](int n) {
        for (int i = 0; i < n; ++i) {
            // Records lie 1 to 20 s apart; one in ten is an event, r 1 to 4 writes register 0 (r 1
            // a no-answer) and r 5 to 9 register 7.
            sec += 1 + rng.bounded(20);
            const int r = int(rng.bounded(10));
            if (r == 0)
                log.event(sec);
            else
                log.add(sec, r < 5 ? 0 : 7, r == 1 ? kNA : int(rng.bounded(1000)));
        }
    };
    grow(400);
    GraphReader reader(log.db->sql());
    GraphLoader g = loader(0, {7});
    // The first window, 1000 to 2000 s, lies inside the roughly 4200 s of records.
    double min = kT0 + 1000 * kSec, max = kT0 + 2000 * kSec;
    struct Step {
        const char *name;
        std::function<void()> act;
        bool expectAppend = false;
        bool expectRead = true;
    };
    const double last = [&] { return (log.lastDate - kT0) / kSec; }();
    (void)last;
    auto window = [&](double a, double b) {
        min = kT0 + a * kSec;
        max = kT0 + b * kSec;
    };
    const std::vector<Step> steps = {
        {"first load", [] {}},
        {"move right, overlapping",
         [&] {
             // A now of 1e9 never limits the move; the result goes back through window() in
             // seconds.
             auto w = GraphNav::moveRight({min, max}, 1e9);
             window((w.min - kT0) / kSec, (w.max - kT0) / kSec);
         }},
        {"move left, overlapping",
         [&] {
             // A first record at 0 never limits this move either.
             auto w = GraphNav::moveLeft({min, max}, 0);
             min = w.min;
             max = w.max;
         }},
        {"zoom out on both sides",
         [&] {
             // Bounds of 0 and 1e9 let the window widen on both sides.
             auto w = GraphNav::scaleDown({min, max}, 0, 1e9);
             min = w.min;
             max = w.max;
         }},
        {"zoom in",
         [&] {
             auto w = GraphNav::scaleUp({min, max});
             min = w.min;
             max = w.max;
         },
         false, false},
        {"newer records while inside", [&] { grow(20); }},
        {"disjoint window", [&] { window(5000, 5600); }},
        {"window over the newest records",
         [&] { window((log.lastDate - kT0) / kSec - 500, (log.lastDate - kT0) / kSec + 60); }},
        {"append", [&] { grow(3); }, true},
        {"append again", [&] { grow(1); }, true},
        {"both sides wider with newer records",
         [&] {
             grow(2);
             // Both edges move outward, so the new records come with a wider read rather than an
             // append.
             window((min - kT0) / kSec - 700, (max - kT0) / kSec + 50);
         }},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.name);
        st.act();
        // Now is one second before the window's right edge and following is off, so the window
        // stays where the step put it.
        const auto r = g.pass(min, max, log.input((max - kT0) / kSec - 1), reader);
        EXPECT_EQ(r.read, st.expectRead);
        EXPECT_EQ(r.appendMode, st.expectAppend);
        // The reference: a fresh load of the same window, with its neighbours.
        GraphLoader fresh = loader(0, {7});
        double fmin = min, fmax = max;
        auto in = log.input((max - kT0) / kSec - 1);
        // A newest date far ahead stops the fresh load from treating its window as reaching the
        // newest record, so it reads a right neighbour as any window would.
        in.lastRecordDate = kT0 + 1e6 * kSec;
        fresh.pass(fmin, fmax, in, reader);
        for (size_t k = 0; k < g.series.size(); ++k) {
            std::set<uint32_t> seen;
            std::vector<uint32_t> inWindow, freshInWindow;
            for (const GraphPoint &p : g.series[k].points) {
                // insert returns false for an id already seen in this series.
                EXPECT_TRUE(seen.insert(p.id).second) << "record " << p.id << " twice in series " << k;
                // Points outside [min, max] may be left from earlier windows, so only those inside
                // are compared.
                if (p.x >= min && p.x <= max)
                    inWindow.push_back(p.id);
            }
            for (const GraphPoint &p : fresh.series[k].points)
                if (p.x >= min && p.x <= max)
                    freshInWindow.push_back(p.id);
            EXPECT_EQ(inWindow, freshInWindow) << "series " << k;
        }
        auto inside = [&](const GraphSeries &s) {
            GraphSeries t = s;
            // Trimmed to the window so only the marks inside it are compared, for the main line
            // only.
            t.trim(min, max, false, false);
            return picture(t);
        };
        EXPECT_EQ(inside(g.series[0]), inside(fresh.series[0]));
    }
}

namespace {

// Compares two drawings point by point: same count, same x, NaN at the same places and equal
// values elsewhere; why names the first difference.
bool sameDrawing(const std::vector<double> &ax, const std::vector<double> &ay, const std::vector<double> &bx,
                 const std::vector<double> &by, std::string &why)
{
    if (ax.size() != bx.size()) {
        why = "sizes " + std::to_string(ax.size()) + " and " + std::to_string(bx.size());
        return false;
    }
    for (size_t i = 0; i < ax.size(); ++i)
        if (ax[i] != bx[i] || (std::isnan(ay[i]) != std::isnan(by[i])) || (!std::isnan(ay[i]) && ay[i] != by[i])) {
            why = "point " + std::to_string(i) + " at " + std::to_string(ax[i]);
            return false;
        }
    return true;
}

} // namespace

// A window wider than its plot reads only what the drawing needs. Through first loads, moves, zooms
// and appends, its drawing on any grid of whole intervals equals that of a fresh load of every record:
// each column's first, lowest, highest and last value, the breaks (missing values, the reading after
// one, events) at the same places, and the same neighbours. Zoomed in far enough, it holds every record.
TEST(GraphLoad, ThinnedLoadDrawsAsEveryRecord)
{
    Log log;
    QRandomGenerator rng(23);
    double sec = 0;
    int level = 500;
    auto grow = [&](int n) {
        for (int i = 0; i < n; ++i) {
            // Records lie 1 to 6 s apart and the level wanders by at most 10 each step.
            sec += 1 + rng.bounded(6);
            // r 0 writes an event, 1 to 3 a no-answer, 4 to 7 register 5, the rest register 0 or
            // 7; r 9 adds a 300 spike.
            const int r = int(rng.bounded(200));
            level += int(rng.bounded(21)) - 10;
            if (r == 0)
                log.event(sec);
            else if (r < 4)
                log.add(sec, r % 2 ? 0 : 7, kNA);
            else if (r < 8)
                log.add(sec, 5, 1); // another register of the device: in no line
            else
                log.add(sec, r % 3 ? 0 : 7, level + (r == 9 ? 300 : 0));
        }
    };
    grow(12000); // about 11 hours
    GraphReader reader(log.db->sql());
    constexpr int kColumns = 200;
    GraphLoader g = loader(0, {7});
    const double end = (log.lastDate - kT0) / kSec;
    // The first window leaves an hour at the start and half an hour at the end unread.
    double min = kT0 + 3600 * kSec, max = kT0 + (end - 1800) * kSec;
    auto window = [&](double a, double b) {
        min = kT0 + a * kSec;
        max = kT0 + b * kSec;
    };
    const std::vector<std::pair<const char *, std::function<void()>>> steps = {
        {"first load", [] {}},
        {"move left", [&] { window(1000, end - 5000); }},
        {"zoom out", [&] { window(0, end + 2000); }},
        {"appends while following", [&] { grow(50); }},
        {"appends again", [&] { grow(3); }},
        {"zoom in, still thinned", [&] { window(20000, 30000); }},
        {"shrink a little", [&] { window(21000, 29500); }},
        {"zoom in to every record", [&] { window(25000, 25300); }},
        {"undo the zoom", [&] { window(0, (log.lastDate - kT0) / kSec + 100); }},
    };
    for (const auto &[name, act] : steps) {
        SCOPED_TRACE(name);
        act();
        auto in = log.input((max - kT0) / kSec - 1);
        // Setting columns lets the pass thin its read; the fresh load below runs with 0 and must
        // hold every record.
        in.columns = kColumns;
        g.pass(min, max, in, reader);
        GraphLoader fresh = loader(0, {7});
        double fmin = min, fmax = max;
        in.columns = 0;
        fresh.pass(fmin, fmax, in, reader);
        ASSERT_EQ(fresh.LoadedInterval, 0);
        // A LoadedInterval of 0 means nothing was thinned.
        const double interval = g.LoadedInterval;
        size_t held = 0, every = 0;
        for (size_t k = 0; k < g.series.size(); ++k) {
            SCOPED_TRACE(k);
            held += g.series[k].points.size();
            every += fresh.series[k].points.size();
            std::vector<double> tx, ty, fx, fy, otx, oty, ofx, ofy;
            // Both drawings are held up to the newest record's date.
            g.series[k].drawable(tx, ty, log.lastDate);
            fresh.series[k].drawable(fx, fy, log.lastDate);
            std::string why;
            // Unthinned, the window must hold exactly the fresh load's records and draw the same.
            if (interval == 0) {
                EXPECT_EQ(ids(g.series[k]), ids(fresh.series[k]));
                EXPECT_TRUE(sameDrawing(tx, ty, fx, fy, why)) << why;
                continue;
            }
            // On grids of the loaded interval with 1, 3 and 8 values per column, thinned and full
            // drawings must reduce to the same points.
            for (int64_t perColumn : {1, 3, 8}) {
                DecimateIntervals(tx, ty, interval, perColumn, otx, oty);
                DecimateIntervals(fx, fy, interval, perColumn, ofx, ofy);
                EXPECT_TRUE(sameDrawing(otx, oty, ofx, ofy, why)) << why << ", " << perColumn << " per column";
            }
            // The neighbours are the records on either side of the window.
            const auto firstInside = std::find_if(fresh.series[k].points.begin(), fresh.series[k].points.end(),
                                                  [&](const GraphPoint &p) { return p.x >= min; });
            // The fresh load's last point before min is the left neighbour; the thinned window
            // must hold it too.
            if (firstInside != fresh.series[k].points.begin()) {
                EXPECT_TRUE(g.series[k].holds(std::prev(firstInside)->id));
            }
            EXPECT_EQ(g.series[k].points.back().id, fresh.series[k].points.back().id);
        }
        // The last zoom, 25000 to 25300 s over 200 columns, gives 1.5 s a column, under 2, so it
        // must be unthinned.
        const double perColumnSec = (max - min) / kColumns / kSec;
        if (perColumnSec < 2) {
            EXPECT_EQ(interval, 0);
        } else if (perColumnSec > 60) {
            EXPECT_LT(held * 3, every) << "thinned to " << interval / kSec << " s";
        }
    }
}

// A long window that follows the log: the records of each pass are thinned together with what the
// window holds, so after hours of passes it holds what one read of the whole window keeps, no more.
TEST(GraphLoad, FollowingThinnedWindowHoldsWhatAFullReadHolds)
{
    Log log;
    QRandomGenerator rng(7);
    double sec = 0;
    int level = 100;
    auto grow = [&](int n) {
        for (int i = 0; i < n; ++i) {
            // Records lie 1 to 4 s apart, 2.5 s on average.
            sec += 1 + rng.bounded(4);
            // One record in 300 is an event and two in 300 are no-answers.
            const int r = int(rng.bounded(300));
            level += int(rng.bounded(9)) - 4;
            if (r == 0)
                log.event(sec);
            else if (r < 3)
                log.add(sec, r % 2 ? 0 : 7, kNA);
            else
                log.add(sec, r % 3 ? 0 : 7, level);
        }
    };
    grow(3000);
    GraphReader reader(log.db->sql());
    constexpr int kColumns = 100;
    GraphLoader g = loader(0, {7});
    double min = kT0, max = kT0 + 8 * 3600 * kSec; // 288 s a column: thinned to 256 s
    // Now is the newest record's second and following is on.
    auto in = log.input(sec, true);
    in.columns = kColumns;
    g.pass(min, max, in, reader);
    // Guards that the first pass really thinned, or the comparison below proves nothing.
    ASSERT_GT(g.LoadedInterval, 0);
    // Passes of one to a few records, as a window following a second at a time sees them.
    for (int pass = 0; pass < 1500; ++pass) {
        // Each pass adds one to three records and must be an append.
        grow(1 + int(rng.bounded(3)));
        in = log.input(sec, true);
        in.columns = kColumns;
        ASSERT_TRUE(g.pass(min, max, in, reader).appendMode);
    }
    // About 3000 + 3000 records at 2.5 s take about 15000 s, well under 80 % of the 28800 s
    // window, so the window never had to move.
    ASSERT_EQ(min, kT0); // now stayed inside the window
    GraphLoader fresh = loader(0, {7});
    double fmin = min, fmax = max;
    fresh.pass(fmin, fmax, in, reader);
    // The thinning interval chosen for a full read equals the one kept through the appends.
    ASSERT_EQ(fresh.LoadedInterval, g.LoadedInterval);
    for (size_t k = 0; k < g.series.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(ids(g.series[k]), ids(fresh.series[k]));
        EXPECT_EQ(picture(g.series[k]), picture(fresh.series[k]));
    }
    // The main line holds under a quarter as many points as the log has records.
    EXPECT_LT(g.series[0].points.size() * 4, size_t(log.lastId)); // thinned, not every record
}

TEST(GraphLoad, AppendPassReadsOnlyNewRecordsAndExtrasStayJoined)
{
    Log log;
    log.add(10, 5, 2);
    // The two register 9 readings lie inside the window with nothing before them.
    log.add(20, 9, 4);
    log.add(30, 9, 6);
    GraphReader reader(log.db->sql());
    GraphLoader g = loader(5, {9});
    double min = kT0, max = kT0 + 100 * kSec;
    g.pass(min, max, log.input(50, true), reader);
    // The first register 9 reading is a gap for lack of a left neighbour.
    EXPECT_EQ(picture(g.series[1]), "g2 v3");
    // The loader's mark after the first pass; the append must read only ids above it.
    const uint32_t mark = g.LoadMark;
    log.add(40, 9, 8);
    const auto r = g.pass(min, max, log.input(50, true), reader);
    EXPECT_TRUE(r.appendMode);
    ASSERT_EQ(r.spans.size(), 1u);
    EXPECT_EQ(r.spans[0].aboveId, mark);
    // The new reading joins the existing line as v4 rather than starting a gap.
    EXPECT_EQ(picture(g.series[1]), "g2 v3 v4");
    // Nothing new and the window unchanged: nothing is read.
    EXPECT_FALSE(g.pass(min, max, log.input(50, true), reader).read);
}

TEST(GraphLoad, FollowingKeepsNowAtEightyPercent)
{
    Log log;
    log.add(10, 5, 2);
    GraphReader reader(log.db->sql());
    GraphLoader g = loader(5);
    double min = kT0, max = kT0 + 100 * kSec;
    // With following on, a 100 s window is placed so now (150 s) sits at 80 % of it: 70 to 170 s.
    g.pass(min, max, log.input(150, true), reader);
    EXPECT_NEAR((min - kT0) / kSec, 150 - 80, 1e-3);
    EXPECT_NEAR((max - kT0) / kSec, 150 + 20, 1e-3);
    // Not following: the window stays.
    min = kT0;
    max = kT0 + 100 * kSec;
    GraphLoader h = loader(5);
    h.pass(min, max, log.input(150, false), reader);
    EXPECT_EQ(min, kT0);
    // An unset window becomes the last step ending a tenth of a step ahead.
    double zmin = 0, zmax = 0;
    GraphLoader z = loader(5);
    auto in = log.input(150, false);
    z.pass(zmin, zmax, in, reader);
    EXPECT_NEAR(zmax - zmin, 1.1 / 24, 1e-9);
    EXPECT_NEAR(zmax, in.now + 0.1 / 24, 1e-9);
}

TEST(GraphLoad, ValueAxisFollow)
{
    struct Case {
        ValueAxis axis;
        double last;
        double min, max;
    };
    // Each axis is 0 to 10 with both autos off; the span of 10 is kept and the value ends 0.1
    // inside.
    const std::vector<Case> cases = {
        {{0, 10, false, false}, 20, 10.1, 20.1}, // above: shifted so the value is just inside
        {{0, 10, false, false}, -5, -5.1, 4.9},  // below
        {{0, 10, false, false}, 5, 0, 10},       // inside: unchanged
    };
    for (const Case &c : cases) {
        ValueAxis a = c.axis;
        FollowValueAxis(a, 0, 0, c.last, true, 0, 0);
        EXPECT_NEAR(a.min, c.min, 1e-9);
        EXPECT_NEAR(a.max, c.max, 1e-9);
    }
    // A default ValueAxis is automatic, per its comment; over a constant 4 it opens to 2 to 6 and
    // stops being automatic at the minimum.
    ValueAxis flat; // automatic over a constant line
    FollowValueAxis(flat, 4, 4, 4, true, 4, 4);
    EXPECT_NEAR(flat.min, 2, 1e-9);
    EXPECT_NEAR(flat.max, 6, 1e-9);
    EXPECT_FALSE(flat.autoMin);
    ValueAxis zero;
    // All-zero data must still give a non-empty range.
    FollowValueAxis(zero, 0, 0, 0, true, 0, 0);
    EXPECT_LT(zero.min, zero.max);
}

TEST(GraphLoad, DecimationKeepsExtremesAndBreaks)
{
    std::vector<double> x, y;
    for (int i = 0; i < 1000; ++i) {
        x.push_back(i);
        // A NaN at x 500 and spikes of 99 at 123 and -99 at 777 stand out from the sine.
        y.push_back(i == 500 ? std::nan("") : (i == 123 ? 99.0 : i == 777 ? -99.0 : std::sin(i)));
    }
    std::vector<double> ox, oy;
    DecimateMinMax(x, y, 0, 100, ox, oy);
    // At most 43 points come out; both spikes survive, the NaN keeps its x of 500, and x stays
    // sorted.
    EXPECT_LE(ox.size(), 10u * 4 + 3);
    EXPECT_NE(std::find(oy.begin(), oy.end(), 99.0), oy.end());
    EXPECT_NE(std::find(oy.begin(), oy.end(), -99.0), oy.end());
    const auto nan = std::find_if(oy.begin(), oy.end(), [](double v) { return std::isnan(v); });
    ASSERT_NE(nan, oy.end());
    EXPECT_EQ(ox[size_t(nan - oy.begin())], 500);
    EXPECT_TRUE(std::is_sorted(ox.begin(), ox.end()));
}

TEST(GraphNav, StepTableAndHalfSecondMatch)
{
    const QStringList items = GraphNav::stepItems();
    // Items 4, 15 and 16 are checked by text; matchStep indexes the same table.
    ASSERT_EQ(items.size(), 17);
    EXPECT_EQ(items[4], "1ч");
    EXPECT_EQ(items[15], "6мес");
    EXPECT_EQ(items[16], "1г");
    struct Case {
        double span;
        int index;
    };
    const double s = kSec;
    // A span within 0.49 s of a step matches it, 0.51 s off does not; 60 s gives -1, and
    // stepDays(-1) is exactly one minute.
    const std::vector<Case> cases = {
        {5 * 60 * s, 0},
        {1.0 / 24 + 0.49 * s, 4},
        {1.0 / 24 - 0.49 * s, 4},
        {1.0 / 24 + 0.51 * s, -1},
        {90, 15},
        {120, 16},
        {182, -1},
        {365, -1},
        {7, 11},
        {15, 12},
        {60 * s, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(GraphNav::matchStep(c.span), c.index) << c.span;
    EXPECT_DOUBLE_EQ(GraphNav::stepDays(-1), 1.0 / 1440);
    EXPECT_DOUBLE_EQ(GraphNav::stepDays(16), 120);
    // The step box: a window ending at MaxXEdt, or the start of the log.
    EXPECT_EQ(GraphNav::stepChange(100, 8, 50), (GraphNav::Window{99, 100}));
    EXPECT_EQ(GraphNav::stepChange(100, 16, 50), (GraphNav::Window{50, 170}));
    EXPECT_EQ(GraphNav::stepChange(100, -1, 50), (GraphNav::Window{100 - 1.0 / 1440, 100}));
}

TEST(GraphNav, TimeButtonsClamp)
{
    using W = GraphNav::Window;
    struct Case {
        const char *name;
        W got, expected;
    };
    // Moves shift by 20 % of the span, e.g. {100, 110} left gives {98, 108}; a first record or now
    // can stop a move early.
    const std::vector<Case> cases = {
        {"left", GraphNav::moveLeft({100, 110}, 0), {98, 108}},
        {"left stops at the first record", GraphNav::moveLeft({100, 110}, 99), {99, 109}},
        {"right", GraphNav::moveRight({100, 110}, 200), {102, 112}},
        {"right stops with the window starting at now", GraphNav::moveRight({100, 110}, 101), {101, 111}},
        {"plus keeps 60 %", GraphNav::scaleUp({100, 110}), {102, 108}},
        {"minus widens to 140 %", GraphNav::scaleDown({100, 110}, 0, 200), {98, 112}},
        {"minus limited by now", GraphNav::scaleDown({100, 110}, 0, 101), {99, 111}},
        {"minus limited by the first record", GraphNav::scaleDown({100, 110}, 99.5, 200), {99.5, 110.5}},
        // A window that starts before the log: a limit never reverses a move nor crosses the bounds.
        {"minus before the first record", GraphNav::scaleDown({100, 110}, 108, 200), {100, 110}},
        {"left before the first record", GraphNav::moveLeft({100, 110}, 105), {100, 110}},
        {"right after now", GraphNav::moveRight({100, 110}, 95), {100, 110}},
        {"a short step while following ends a tenth of it ahead of now",
         GraphNav::followStep(200.1, 200, 0, 0),
         {200 - 0.9 * GraphNav::stepDays(0), 200 + 0.1 * GraphNav::stepDays(0)}},
        {"a step while following, pickers ending before that",
         GraphNav::followStep(199, 200, 0, 0),
         {199 - GraphNav::stepDays(0), 199}},
        {"a step while following starts at the log",
         GraphNav::followStep(200.1, 200, 0, 199.9999),
         {199.9999, 199.9999 + GraphNav::stepDays(0)}},
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(c.got.min, c.expected.min, 1e-9) << c.name;
        EXPECT_NEAR(c.got.max, c.expected.max, 1e-9) << c.name;
    }
    // 0.6 × 1.4 = 0.84, so a span of 10 becomes 8.4.
    const W z = GraphNav::scaleDown(GraphNav::scaleUp({0, 10}), -100, 100);
    EXPECT_NEAR(z.max - z.min, 8.4, 1e-9); // + then - is 0.84 of the span
    // Scrolling is allowed only for a value between the bounds 1 and 9.
    EXPECT_TRUE(GraphNav::allowScroll(5, 1, 9));
    EXPECT_FALSE(GraphNav::allowScroll(0.5, 1, 9));
    EXPECT_FALSE(GraphNav::allowScroll(9.5, 1, 9));
    // Equal pickers give no window; a start of 0 becomes the bound 1; both pickers outside the
    // bounds give the fallback {2, 3}.
    EXPECT_FALSE(GraphNav::updateInterval(5, 5, 1, 9, {2, 3}));
    EXPECT_EQ(*GraphNav::updateInterval(8, 0, 1, 9, {2, 3}), (W{1, 8}));
    EXPECT_EQ(*GraphNav::updateInterval(20, 30, 1, 9, {2, 3}), (W{2, 3}));
}

TEST(GraphNav, ValueAxisMoves)
{
    ValueAxis a; // automatic over data 0..10
    // Shifting by 0.2 moves the range by 20 % of its span (0 to 10 becomes 2 to 12) and clears
    // both autos.
    GraphNav::shiftValue(a, 0, 10, 0.2);
    EXPECT_EQ(a.min, 2);
    EXPECT_EQ(a.max, 12);
    EXPECT_FALSE(a.autoMin || a.autoMax);
    GraphNav::shiftValue(a, 2, 12, -0.2);
    EXPECT_EQ(a.min, 0);
    GraphNav::scaleValue(a, 0, 10, 0.2); // "+": 60 % of the span, same centre
    EXPECT_EQ(a.min, 2);
    EXPECT_EQ(a.max, 8);
    // 140 % of the span 6 is 8.4 around the centre 5: 0.8 to 9.2.
    GraphNav::scaleValue(a, 2, 8, -0.2); // "-": 140 %
    EXPECT_NEAR(a.min, 0.8, 1e-12);
    EXPECT_NEAR(a.max, 9.2, 1e-12);
    a.step = 3;
    // autoValue turns both autos back on and resets the step to 0.
    GraphNav::autoValue(a);
    EXPECT_TRUE(a.autoMin && a.autoMax);
    EXPECT_EQ(a.step, 0);
}

TEST(GraphNav, ValueEditAcceptance)
{
    using GraphNav::YEdit;
    using GraphNav::YField;
    struct Case {
        YField field;
        QString text;
        YEdit outcome;
    };
    // The axis is 6 to 10 with step 0.5: a comma decimal is accepted, a maximum below 6 or a
    // minimum not below 10 is cleared, a step of 4 is cleared, a negative step is refused.
    const std::vector<Case> cases = {
        {YField::Max, "15,5", YEdit::Accepted}, {YField::Max, "5", YEdit::Cleared},
        {YField::Max, "abc", YEdit::Cleared},   {YField::Max, "", YEdit::Cleared},
        {YField::Min, "9", YEdit::Accepted},    {YField::Min, "10", YEdit::Cleared},
        {YField::Min, "12", YEdit::Cleared},    {YField::Step, "1.5", YEdit::Accepted},
        {YField::Step, "4", YEdit::Cleared},    {YField::Step, "-1", YEdit::Refused},
        {YField::Step, "x", YEdit::Cleared},
    };
    for (const Case &c : cases) {
        ValueAxis a{6, 10, false, false, 0.5};
        EXPECT_EQ(GraphNav::applyYEdit(a, c.field, c.text, 6, 10), c.outcome) << c.text.toStdString();
        if (c.outcome == YEdit::Refused) {
            EXPECT_EQ(a.step, 0.5);
        }
        if (c.outcome == YEdit::Cleared && c.field == YField::Max) {
            EXPECT_TRUE(a.autoMax);
        }
        if (c.outcome == YEdit::Accepted && c.field == YField::Max) {
            EXPECT_EQ(a.max, 15.5);
        }
    }
    ValueAxis a;
    // The result is -1 when all three texts apply; the cases show Max for a non-number maximum and
    // Step for a negative step.
    EXPECT_EQ(GraphNav::applyYFields(a, "1", "x", ""), int(YField::Max));
    EXPECT_EQ(GraphNav::applyYFields(a, " ", "3", "-2"), int(YField::Step));
    EXPECT_EQ(GraphNav::applyYFields(a, "1", "3", "0,5"), -1);
    EXPECT_FALSE(a.autoMin);
    EXPECT_EQ(a.step, 0.5);
}

TEST(GraphNav, SettingsRoundTrip)
{
    QTemporaryDir dir;
    IniFile ini(dir.filePath("k.INI"));
    GraphNav::Settings s;
    s.Tracking = GraphNav::TrackingOff;
    s.stepx = 8;
    s.maxx = 44097.5868865741;
    s.minx = 44096.5;
    s.stepy = "2";
    s.minyTxt = "-1,5";
    s.maxyTxt = "";
    // Comma operators: four assignments in one statement.
    s.top = 1, s.left = 2, s.width = 300, s.height = 200;
    // Without GlobalSettings a window reads and writes its own section.
    EXPECT_EQ(GraphNav::settingsSection(ini, "GV5"), "GV5");
    // With the last argument true, Active reads back true below.
    ASSERT_TRUE(GraphNav::writeSettings(ini, "GV5", s, true));
    EXPECT_EQ(ini.readString("GV5", "maxx"), "44097,5868865741"); // the system's decimal separator
    const auto back = GraphNav::readSettings(ini, "GV5", {});
    EXPECT_EQ(back.Tracking, s.Tracking);
    EXPECT_EQ(back.stepx, 8);
    EXPECT_DOUBLE_EQ(back.maxx, s.maxx);
    EXPECT_DOUBLE_EQ(back.minx, s.minx);
    EXPECT_EQ(back.minyTxt, "-1,5");
    EXPECT_EQ(back.width, 300);
    EXPECT_TRUE(ini.readBool("GV5", "Active", false));
    // Defaults: a missing maxx is the default, minx an hour before it; junk is the default.
    ini.writeString("GV6", "stepx", "junk");
    GraphNav::Settings d;
    d.maxx = 100;
    d.stepx = 3;
    // The junk stepx falls back to the default 3, and the missing minx becomes one hour (1/24 day)
    // before the default maxx of 100.
    const auto def = GraphNav::readSettings(ini, "GV6", d);
    EXPECT_EQ(def.stepx, 3);
    EXPECT_DOUBLE_EQ(def.minx, 100 - 1.0 / 24);
    // GlobalSettings in the window's own section sends everything to "Graph".
    ini.writeBool("GV6", "GlobalSettings", true);
    EXPECT_EQ(GraphNav::settingsSection(ini, "GV6"), "Graph");
    EXPECT_EQ(GraphNav::settingsSection(ini, "GV5"), "GV5");
}
