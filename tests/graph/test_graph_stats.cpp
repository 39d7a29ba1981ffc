// Statistics, values at an instant and the comparison's shift, on logs written by the program's appender.
#include "graph/GraphStats.h"
#include "base/DateTime.h"
#include "store/Database.h"
#include "store/GraphStatsReader.h"
#include "store/LogRecords.h"
#include "store/MessageLog.h"

#include <QRandomGenerator>
#include <QSqlQuery>
#include <QDateTime>
#include <QTemporaryDir>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace {

constexpr double kMin = 1.0 / 1440;
constexpr double kT0 = 44097.5; // 23.09.2020 12:00
constexpr int kDev = 3, kMain = 5, kSp = 6;
constexpr int kNA = LogCode::ValueNoAnswer, kOff = LogCode::ValueOffline;

// A log written record by record through MessageLog; dates in minutes from kT0, ticks in real minutes.
struct Log {
    QTemporaryDir dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<MessageLog> log;
    uint32_t lastId = 0;

    Log()
    {
        db = Database::open(dir.path());
        QSqlQuery(db->sql()).exec("PRAGMA synchronous=OFF");
        log = std::make_unique<MessageLog>(db->sql());
    }
    // A reading, or kNA / kOff, of a register at `min` minutes (date), `real` minutes of tick (default: the same).
    uint32_t add(double min, int reg, int value, std::optional<double> real = std::nullopt)
    {
        ChannelRow row;
        row.deviceId = kDev;
        row.reg = reg;
        row.channelNum = 1;
        row.multiplier = 0.5;
        const uint32_t tick = uint32_t(std::llround(real.value_or(min) * 60000)) + 1000000;
        const double at = kT0 + min * kMin;
        MessageRecord r = value == kNA    ? LogRecords::nonAnswer(row, tick, at)
                          : value == kOff ? LogRecords::offline(row, tick, at)
                                          : LogRecords::reading(row, value * 2, tick, at);
        return put(r);
    }
    uint32_t event(double min, const QString &what, int direction)
    {
        return put(LogRecords::event(what, direction, uint32_t(std::llround(min * 60000)) + 1000000, kT0 + min * kMin));
    }
    uint32_t put(MessageRecord r)
    {
        r.id = ++lastId;
        EXPECT_TRUE(log->append(r));
        return r.id;
    }
    GraphStatsReader reader() { return GraphStatsReader(db->sql()); }
};

// A run: start, readings of the main value and its set-point, a no-answer, an off-line, a stop and a
// start again (values as shown, Multiplier 0.5 of twice the value).
void fillRun(Log &l)
{
    l.event(0, LogEvent::Start, LogCode::DirectionStart);
    l.add(10, kMain, 20);
    l.add(20, kSp, 25);
    l.add(30, kMain, 30);
    l.add(40, kMain, kNA);
    l.add(50, kMain, 10);
    l.add(60, kMain, kOff);
    l.add(70, kMain, 40);
    l.event(80, LogEvent::Stop, LogCode::DirectionStop);
    l.event(90, LogEvent::Start, LogCode::DirectionStart);
    l.add(100, kMain, 50);
}

std::optional<double> at(Log &l, int reg, double min)
{
    return valueLeftBy(l.reader().inForce(kDev, reg, kT0 + min * kMin));
}

} // namespace

TEST(GraphStats, ValueAtAnInstant)
{
    Log l;
    fillRun(l);
    struct Case {
        const char *name;
        int reg;
        double min;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"before the log", kMain, -5, std::nullopt},
        {"after the start, before the first reading", kMain, 5, std::nullopt},
        {"exactly at a record", kMain, 10, 20},
        {"between two readings", kMain, 25, 20},
        {"exactly at the next reading", kMain, 30, 30},
        {"in a no-answer gap", kMain, 45, std::nullopt},
        {"exactly at the no-answer", kMain, 40, std::nullopt},
        {"in an off-line gap", kMain, 65, std::nullopt},
        {"after the stop", kMain, 85, std::nullopt},
        {"after the start, not read yet", kMain, 95, std::nullopt},
        {"after the start, read", kMain, 110, 50},
        {"the set-point before the stop", kSp, 75, 25},
        {"the set-point after the stop", kSp, 85, std::nullopt},
        {"the set-point after the new start (never read again)", kSp, 110, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(at(l, c.reg, c.min), c.value) << c.name;
}

// Hand-computed: readings hold until the next record; no-answer, off-line, stop and start are gaps.
TEST(GraphStats, TimeWeightedMeanGapsAndSetPointOnHandComputedLog)
{
    Log l;
    fillRun(l);
    struct Case {
        const char *name;
        double from, to, until;
        int readings;
        double min, minAt, max, maxAt;
        double covered, gaps, mean;
        double above, below;
    };
    const Case cases[] = {
        // 20x20 + 30x10 + 10x10 + 40x10 + 50x20 = 2200 over 70 minutes; gaps 10 + 10 + 10 + 20 (stop to reading).
        // Set-point 25 from 20 to the stop: 20 below it (20-30, 50-60), 20 above (30-40, 70-80).
        {"whole run", 0, 120, 1e9, 5, 10, 50, 50, 100, 70, 50, 2200.0 / 70, 20, 20},
        // The window ends at now: nothing is counted after it.
        {"up to now", 0, 200, 120, 5, 10, 50, 50, 100, 70, 50, 2200.0 / 70, 20, 20},
        // The reading of 30 is in force at the range's start (35): min/max count it from there.
        {"from inside a reading", 35, 75, 1e9, 2, 10, 50, 40, 70, 20, 20, (30 * 5 + 10 * 10 + 40 * 5) / 20.0, 10, 10},
        {"inside a gap only", 82, 98, 1e9, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RangeStats rs = l.reader().stats(kDev, {kMain, kSp}, kT0 + c.from * kMin, kT0 + c.to * kMin,
                                               kT0 + c.until * kMin);
        ASSERT_EQ(rs.series.size(), 2u);
        const SeriesStats &m = rs.series[0];
        EXPECT_EQ(m.readings, c.readings);
        if (c.readings > 0 || c.covered > 0) {
            ASSERT_TRUE(m.min && m.max);
            EXPECT_DOUBLE_EQ(*m.min, c.min);
            EXPECT_NEAR(m.minAt, kT0 + c.minAt * kMin, 1e-9);
            EXPECT_DOUBLE_EQ(*m.max, c.max);
            EXPECT_NEAR(m.maxAt, kT0 + c.maxAt * kMin, 1e-9);
            ASSERT_TRUE(m.mean());
            EXPECT_NEAR(*m.mean(), c.mean, 1e-6);
        } else {
            EXPECT_FALSE(m.min);
            EXPECT_FALSE(m.mean());
        }
        EXPECT_NEAR(m.covered / kMin, c.covered, 1e-6);
        EXPECT_NEAR(m.gaps / kMin, c.gaps, 1e-6);
        ASSERT_EQ(m.setPoints.size(), 1u);
        EXPECT_NEAR(m.setPoints[0].above / kMin, c.above, 1e-6);
        EXPECT_NEAR(m.setPoints[0].below / kMin, c.below, 1e-6);
    }
}

// The set-point changes while the value stands still: each instant compares with the set-point then.
TEST(GraphStats, ChangingSetPointIsComparedAtEachInstant)
{
    Log l;
    l.add(0, kMain, 50);
    l.add(0, kSp, 40);   // 0-10: above
    l.add(10, kSp, 60);  // 10-25: below
    l.add(25, kSp, 50);  // 25-30: equal
    l.add(30, kSp, kNA); // 30-40: set-point unknown, not compared
    l.add(40, kSp, 45);  // 40-60: above
    const RangeStats rs = l.reader().stats(kDev, {kMain, kSp}, kT0, kT0 + 60 * kMin, kT0 + 60 * kMin);
    const SetPointTime &sp = rs.series[0].setPoints.at(0);
    EXPECT_NEAR(sp.above / kMin, 30, 1e-6);
    EXPECT_NEAR(sp.below / kMin, 15, 1e-6);
    EXPECT_NEAR(sp.equal / kMin, 5, 1e-6);
    EXPECT_NEAR(rs.series[1].gaps / kMin, 10, 1e-6);
}

// The clock set back by an hour: the reading before the step holds for the real time that passed
// (by the ticks), and an instant that occurred twice takes its later occurrence.
TEST(GraphStats, ClockSetBackCountsRealTime)
{
    Log l;
    l.event(0, LogEvent::Start, LogCode::DirectionStart); // real 0
    l.add(10, kMain, 10);                                 // real 10
    l.add(-20, kMain, 20, 40.0);                          // real 40: the clock went back 60 minutes
    l.add(10, kMain, 30, 70.0);                           // real 70
    // [-30, 20] by the dates: 40 minutes without data (before the log, start to first reading); 10 of
    // the value 10 (10 to 20 before the step; its other 20 minutes are dated after the range), 30 of 20
    // and 10 of 30.
    const RangeStats rs = l.reader().stats(kDev, {kMain}, kT0 - 30 * kMin, kT0 + 20 * kMin, kT0 + 20 * kMin);
    const SeriesStats &m = rs.series.at(0);
    EXPECT_NEAR(m.covered / kMin, 50, 1e-6);
    EXPECT_NEAR(m.gaps / kMin, 40, 1e-6);
    ASSERT_TRUE(m.mean());
    EXPECT_NEAR(*m.mean(), (10 * 10 + 20 * 30 + 30 * 10) / 50.0, 1e-6);
    EXPECT_EQ(m.readings, 3);
    // The naive walk by dates alone would give the step 0 or a negative time; check the instants too.
    EXPECT_EQ(at(l, kMain, 5), 20.0); // the second 12:05 (after the step) sees 20
    EXPECT_EQ(at(l, kMain, 15), 30.0);
    EXPECT_EQ(at(l, kMain, -20), 20.0);
    EXPECT_EQ(at(l, kMain, -25), std::nullopt); // no record dated that early
}

// On a long log the statistics' maximum and minimum are those of the raw records, not of thinned points.
TEST(GraphStats, LongRangeExtremesEqualTheRawRecords)
{
    Log l;
    QSqlQuery(l.db->sql()).exec("BEGIN");
    QRandomGenerator rng(7);
    const int n = 40000; // about 120 days, one record in ~4.3 minutes, with spikes and gaps
    for (int i = 0; i < n; ++i) {
        const double min = i * 4.32;
        const int r = int(rng.bounded(1000));
        if (r == 0)
            l.event(min, LogEvent::PauseOn, LogCode::DirectionStop);
        else if (r < 5)
            l.add(min, kMain, kNA);
        else
            l.add(min, i % 3 ? kMain : kSp, int(rng.bounded(2000)) + (r == 999 ? 10000 : 0));
    }
    QSqlQuery(l.db->sql()).exec("COMMIT");
    const double from = kT0 + 1000 * kMin, to = kT0 + 170000 * kMin;
    const RangeStats rs = l.reader().stats(kDev, {kMain, kSp}, from, to, to);
    for (int k = 0; k < 2; ++k) {
        QSqlQuery q(l.db->sql());
        q.prepare("SELECT MIN(Value*Multiplier), MAX(Value*Multiplier), COUNT(*) FROM Messages WHERE DeviceID=? "
                  "AND Register=? AND Status=0 AND Date>=? AND Date<=?");
        q.addBindValue(kDev);
        q.addBindValue(k == 0 ? kMain : kSp);
        q.addBindValue(from);
        q.addBindValue(to);
        ASSERT_TRUE(q.exec() && q.next());
        const SeriesStats &s = rs.series[size_t(k)];
        // The value in force at the range's start takes part too: it is the one of the record before it.
        const auto first = l.reader().inForce(kDev, k == 0 ? kMain : kSp, from);
        double lo = q.value(0).toDouble(), hi = q.value(1).toDouble();
        if (const auto v = valueLeftBy(first)) {
            lo = std::min(lo, *v);
            hi = std::max(hi, *v);
        }
        EXPECT_DOUBLE_EQ(*s.min, lo) << k;
        EXPECT_DOUBLE_EQ(*s.max, hi) << k;
        EXPECT_GE(*s.max, 5000) << "a spike is in the log";
        EXPECT_EQ(s.readings, q.value(2).toInt()) << k;
        EXPECT_NEAR(s.covered + s.gaps, to - from, 1e-6);
    }
}

TEST(GraphStats, CompareShiftIsRealTimeAcrossSummerTime)
{
    // A zone with summer time (the process's own clock rules are what the window uses).
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    tzset();
    const auto local = [](int y, int mo, int d, int h, int mi) {
        return DayTime::fromDateTime(QDateTime(QDate(y, mo, d), QTime(h, mi)));
    };
    struct Case {
        const char *name;
        double at;
        qint64 seconds;
        double expected;
    };
    const Case cases[] = {
        {"an ordinary day", local(2021, 6, 10, 12, 0), -86400, local(2021, 6, 9, 12, 0)},
        {"back over the spring change (an hour less that night)", local(2021, 3, 28, 12, 0), -86400,
         local(2021, 3, 27, 11, 0)},
        {"back over the autumn change (an hour more)", local(2021, 10, 31, 12, 0), -86400, local(2021, 10, 30, 13, 0)},
        {"a week back over the spring change", local(2021, 4, 1, 12, 0), -7 * 86400, local(2021, 3, 25, 11, 0)},
        {"and forward again", local(2021, 3, 27, 11, 0), 86400, local(2021, 3, 28, 12, 0)},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(CompareShift::shifted(c.at, c.seconds), c.expected, 1e-9) << c.name;
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();
}

TEST(GraphStats, TypedCompareIntervals)
{
    struct Case {
        const char *text;
        std::optional<qint64> seconds;
    };
    const Case cases[] = {
        {"36 ч", 36 * 3600},      {"2 сут", 2 * 86400},   {"90 мин", 5400},       {"1 нед", 7 * 86400},
        {"1,5 ч", 5400},          {"3 Сут.", 3 * 86400},  {"", std::nullopt},     {"36", std::nullopt},
        {"ч", std::nullopt},      {"-2 ч", std::nullopt}, {"10 с", std::nullopt}, {"0 ч", std::nullopt},
        {"20 лет", std::nullopt},
    };
    for (const Case &c : cases) {
        QString why;
        EXPECT_EQ(CompareShift::parse(QString::fromUtf8(c.text), &why), c.seconds) << c.text;
        EXPECT_EQ(why.isEmpty(), c.seconds.has_value()) << c.text;
    }
}
