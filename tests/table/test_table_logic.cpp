/*
 * Tests the table window's logic without a window: the interval list and bound texts, the filter
 * texts built from a device's channel or registers and date bounds, the value cells, the paging
 * and cursor rules shared with the other log grids, and the table settings in the ini file. Filter
 * texts are checked both as strings and through RecordFilter's parser, catalogue compiler and
 * matcher, so the text stays one the log can use.
 */
#include "table/TableLogic.h"
#include "history/LogPaging.h"
#include "base/DateTime.h"
#include "base/IniFile.h"
#include "store/RecordFilter.h"
#include "store/Rows.h"
#include "support/Print.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <cmath>

using namespace TableLogic;

namespace {
// The Russian locale writes dates as day.month.year and uses a comma before the milliseconds and
// decimals, as the expected texts show.
const QLocale ru(QLocale::Russian, QLocale::Russia);
const double kNoon = 44097.5; // 23.09.2020 12:00
} // namespace

// Each item's text must read back through intervalLength to the same length in days; for example
// "5 мин" is 5/1440, about 0.00347 days. The lengths are pinned as the code has them, such as 90
// days for "6мес" and 120 for "1г".
TEST(TableRange, IntervalItemsInOrderWithTheirLengths)
{
    struct Case {
        const char *text;
        double days;
    };
    const Case cases[] = {
        {"5 мин", 5 / 1440.0},
        {"10 мин", 10 / 1440.0},
        {"15 мин", 15 / 1440.0},
        {"30 мин", 30 / 1440.0},
        {"1ч", 1 / 24.0},
        {"2ч", 2 / 24.0},
        {"6ч", 6 / 24.0},
        {"12ч", 0.5},
        {"1д", 1},
        {"2д", 2},
        {"3д", 3},
        {"1нед", 7},
        {"1/2 мес", 15},
        {"1мес", 30},
        {"2мес", 60},
        {"6мес", 90},
        {"1г", 120},
    };
    ASSERT_EQ(intervals().size(), int(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(intervals()[int(i)].text, QString::fromUtf8(cases[i].text));
        EXPECT_DOUBLE_EQ(intervals()[int(i)].days, cases[i].days) << cases[i].text;
        EXPECT_DOUBLE_EQ(*intervalLength(QString::fromUtf8(cases[i].text)), cases[i].days);
    }
    // Matching is exact: an added or missing blank, a capital letter or a trailing blank makes a
    // text unknown.
    for (const char *other : {"", "6 мес", "1 г", "5мин", "2д ", "1Г"})
        EXPECT_FALSE(intervalLength(QString::fromUtf8(other))) << other;
}

TEST(TableRange, IntervalStartTextReadsBackToTheSameMillisecond)
{
    const double t = DayTime::fromDateTime(QDateTime(QDate(2020, 9, 23), QTime(14, 5, 7, 123)));
    // The text has a two-digit year and milliseconds after a comma. The English locale shown
    // changes only the date separators.
    EXPECT_EQ(intervalStartText(t, ru), "23.09.20 14:05:07,123");
    EXPECT_EQ(intervalStartText(t, QLocale(QLocale::English, QLocale::UnitedKingdom)), "23/09/20 14:05:07,123");

    // "6мес" and "1г" from a moment with milliseconds, and moments near the ends of a day.
    const double starts[] = {t - 90,
                             t - 120,
                             t - 5 / 1440.0,
                             44097.0,
                             44097.0 + 86399999 / 86400000.0,
                             DayTime::fromDateTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0, 0, 1)))};
    // Each start must survive a round trip: its text, parsed back, lies within half a millisecond
    // of it, and writing that value again gives the same text. So millisecond 86399999 does not
    // roll into the next day.
    for (double start : starts) {
        const QString text = intervalStartText(start, ru);
        const auto back = parseBound(text, kNoon, ru);
        ASSERT_TRUE(back) << text.toStdString();
        EXPECT_NEAR(*back, start, 0.5 / 86400000.0) << text.toStdString();
        EXPECT_EQ(intervalStartText(*back, ru), text);
    }
    // 90 days before 23.09 is 25.06, and 120 days is 26.05, with the time of day unchanged.
    EXPECT_EQ(intervalStartText(t - 90, ru), "25.06.20 14:05:07,123");
    EXPECT_EQ(intervalStartText(t - 120, ru), "26.05.20 14:05:07,123");
}

// An empty or blank text gives 0, which stands for no bound. Bad texts, such as a lone number,
// 31.02 or minute 61, give no value. 12:00:00,500 adds half a second, 0.5/86400 of a day.
TEST(TableRange, BoundTexts)
{
    struct Case {
        const char *text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"", 0.0},
        {"   ", 0.0},
        {"23.09.2020", 44097.0},
        {"23.09.2020 18:00", 44097.75},
        {" 23.09.2020 12:00:00,500 ", 44097.5 + 0.5 / 86400},
        {"12:00", 44097.5}, // a time alone is that time today
        {"00:00", 44097.0}, // midnight today, not "no bound"
        {"18:00:00", 44097.75},
        {"abc", std::nullopt},
        {"25", std::nullopt},
        {"31.02.2020", std::nullopt},
        {"12:61", std::nullopt},
    };
    for (const Case &c : cases) {
        // now is kNoon + 0.3, which is 19:12, so a time alone must take only its day from now.
        // "18:00" becomes 44097 + 0.75.
        const auto v = parseBound(QString::fromUtf8(c.text), kNoon + 0.3, ru);
        ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
        if (v) {
            EXPECT_NEAR(*v, *c.value, 1e-9) << c.text;
        }
    }
}

// With no registers, registerClause gives the channel condition; otherwise it gives one OR term
// per register, with two blanks after AND. Bounds are ANDed as Date comparisons, and a zero from
// adds none. A quote in a register is doubled, as x'y shows. filterText with events ORs in Status
// 255 last.
TEST(TableFilter, ClauseTexts)
{
    const double n = 44097.5868865741;
    struct Case {
        QStringList regs;
        double from;
        std::optional<double> to;
        bool events;
        const char *text;
    };
    const Case cases[] = {
        {{}, 0, {}, true, "([DeviceID]='3' AND [ChannelNum]='1') OR [Status]='255'"},
        {{}, 0, {}, false, "([DeviceID]='3' AND [ChannelNum]='1')"},
        {{"12", "13"},
         n,
         {},
         false,
         "(([DeviceID]='3' AND  [Register]='12') OR ([DeviceID]='3' AND  [Register]='13')) AND "
         "([Date]>=44097.5868865741)"},
        {{"12", "13"},
         n,
         {},
         true,
         "(([DeviceID]='3' AND  [Register]='12') OR ([DeviceID]='3' AND  [Register]='13')) AND "
         "([Date]>=44097.5868865741) OR [Status]='255'"},
        {{"7"}, 0, 44097.5, false, "(([DeviceID]='3' AND  [Register]='7')) AND ([Date]<=44097.5)"},
        {{},
         44097,
         44098.25,
         true,
         "(([DeviceID]='3' AND [ChannelNum]='1')) AND ([Date]>=44097) AND ([Date]<=44098.25) OR [Status]='255'"},
        {{"x'y"}, 0, {}, false, "([DeviceID]='3' AND  [Register]='x''y')"},
    };
    for (const Case &c : cases) {
        const QString text = filterText(registerClause(3, 1, c.regs, c.from, c.to), c.events);
        EXPECT_EQ(text, QString::fromUtf8(c.text));
        // Every text is one the record filter grammar reads and the log's catalogue compiles.
        const auto p = RecordFilter::parse(text);
        ASSERT_TRUE(p.ok()) << c.text << ": " << p.error.toStdString();
        EXPECT_TRUE(RecordFilter::compile(p.tree, RecordFilter::messagesCatalogue()).ok()) << c.text;
    }
}

TEST(TableFilter, BoundsAreNeverRoundedPastTheRecordAtThem)
{
    // 00:38 is 44097.026388888888…: fifteen digits round it up to …889, above a record dated then.
    const double t038 = DayTime::fromDateTime(QDateTime(QDate(2020, 9, 23), QTime(0, 38)));
    // number keeps ten decimals and rounds to nearest, which here lands above 00:38.
    EXPECT_EQ(DayTime::number(t038), "44097.0263888889");
    const double t14 = DayTime::fromDateTime(QDateTime(QDate(2020, 9, 23), QTime(14, 5, 7)));
    struct Case {
        double from;
        std::optional<double> to;
        const char *text;
    };
    // Lower bounds are cut down and upper bounds rounded up at ten decimals. 00:38 gives …888
    // below and …889 above. 14:05:07 gives 44097.586886574 below, its trailing zero dropped, and
    // …5868865741 above. Exact values such as 44097.5 and 44098 stay as they are.
    const Case cases[] = {
        {t038, {}, "(([DeviceID]='3' AND [ChannelNum]='1')) AND ([Date]>=44097.0263888888)"},
        {0, t038, "(([DeviceID]='3' AND [ChannelNum]='1')) AND ([Date]<=44097.0263888889)"},
        {t14, t14,
         "(([DeviceID]='3' AND [ChannelNum]='1')) AND ([Date]>=44097.586886574) AND ([Date]<=44097.5868865741)"},
        {44097.5, 44098, "(([DeviceID]='3' AND [ChannelNum]='1')) AND ([Date]>=44097.5) AND ([Date]<=44098)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(registerClause(3, 1, {}, c.from, c.to), QString::fromUtf8(c.text));
    // Rounded down below and up above, the record at the bound passes both.
    for (int ms = 0; ms < 86400000; ms += 86400000 / 997) {
        const double t = 44097 + ms / 86400000.0;
        MessageRecord r;
        r.date = t;
        r.deviceId = 3;
        r.channelNum = 1;
        // A clause with from and to both at t must still match a record dated exactly t.
        const auto tree = RecordFilter::parse(registerClause(3, 1, {}, t, t)).tree;
        ASSERT_TRUE(RecordFilter::matches(tree, r)) << ms;
    }
}

TEST(TableFilter, EventsStandOutsideTheDateBounds)
{
    // Status 255 is ORed after the whole bounded clause, so without the window's own bounds an
    // event passes at any date.
    const QString text = filterText(registerClause(3, 1, {}, 44097.5, 44098.0), true);
    const auto tree = RecordFilter::parse(text).tree;
    auto rec = [](double date, int dev, int ch, int status) {
        MessageRecord r;
        r.date = date;
        r.deviceId = dev;
        r.channelNum = ch;
        r.status = status;
        return r;
    };
    struct Case {
        MessageRecord r;
        bool match;
        const char *what;
    };
    const Case cases[] = {
        {rec(44097.5, 3, 1, 0), true, "value at the lower bound"},
        {rec(44097.4, 3, 1, 0), false, "value before the lower bound"},
        {rec(44098.0, 3, 1, 0), true, "value at the upper bound passes the filter"},
        {rec(44098.1, 3, 1, 0), false, "value after the upper bound"},
        {rec(44097.5, 3, 2, 0), false, "another channel"},
        {rec(44097.5, 4, 1, 0), false, "another device"},
        {rec(44000.0, 32767, 32767, 255), true, "event long before the lower bound"},
        {rec(44099.0, 32767, 32767, 255), true, "event after the upper bound passes the filter"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RecordFilter::matches(tree, c.r), c.match) << c.what;
    // With the window's bounds given, the events keep to them too.
    const auto bounded = RecordFilter::parse(
        filterText(registerClause(3, 1, {}, 44097.5, 44098.0), true, 44097.5, 44098.0));
    ASSERT_TRUE(bounded.ok()) << bounded.error.toStdString();
    const Case withBounds[] = {
        {rec(44000.0, 32767, 32767, 255), false, "event long before the lower bound"},
        {rec(44097.7, 32767, 32767, 255), true, "event inside"},
        {rec(44099.0, 32767, 32767, 255), false, "event after the upper bound"},
        {rec(44097.7, 3, 1, 0), true, "value inside"},
        {rec(44097.4, 3, 1, 0), false, "value before the lower bound"},
    };
    for (const Case &c : withBounds)
        EXPECT_EQ(RecordFilter::matches(bounded.tree, c.r), c.match) << c.what;
    // With only a lower bound given, the event term gets only the lower Date condition.
    EXPECT_EQ(filterText(registerClause(3, 1, {"7"}, 44097.5, {}), true, 44097.5),
              "(([DeviceID]='3' AND  [Register]='7')) AND ([Date]>=44097.5) OR ([Status]='255' AND [Date]>=44097.5)");
    // ... and the strict upper bound of the rows hides what the filter lets through at the bound.
    using LogPaging::Variant;
    // shown(date, from, to, Table) leaves out a date equal to the upper bound but takes one just
    // below it. A date below the lower bound is still shown, which keeps the events the filter
    // passed visible.
    EXPECT_FALSE(LogPaging::shown(44098.0, 44097.5, 44098.0, Variant::Table));
    EXPECT_TRUE(LogPaging::shown(44098.0 - 1e-9, 44097.5, 44098.0, Variant::Table));
    EXPECT_TRUE(LogPaging::shown(44000.0, 44097.5, 44098.0, Variant::Table)); // events before the lower bound
}

TEST(TableRows, ValueCells)
{
    struct Case {
        int32_t value;
        double mult;
        int status, direction;
        const char *text;
    };
    // With status 0 the raw value is multiplied: 1234 × 0.01 gives 12,34 in the Russian locale,
    // and 250 × 0.1 gives 25 with no trailing zero. Statuses 1 and 2 give the no-answer and
    // no-connection texts. An event (255) reads as monitor start when its direction has bit 4 set
    // (4 and 6), and as stop otherwise (2 and 0).
    const Case cases[] = {
        {250, 0.1, 0, 0, "25"},
        {1234, 0.01, 0, 0, "12,34"},
        {-5, 1, 0, 0, "-5"},
        {-32767, 0.1, 1, 0, "Нет ответа"},
        {-32768, 0.1, 2, 0, "Нет связи"},
        {-32768, 1, 255, 4, "Монитор пуск"},
        {-32768, 1, 255, 6, "Монитор пуск"}, // any direction carrying bit 4
        {-32768, 1, 255, 2, "Монитор стоп"},
        {-32768, 1, 255, 0, "Монитор стоп"},
    };
    for (const Case &c : cases) {
        MessageRecord r;
        r.value = c.value;
        r.multiplier = c.mult;
        r.status = c.status;
        r.direction = c.direction;
        EXPECT_EQ(LogCells::valueText(r, LogCells::Kinds::Table, ru), QString::fromUtf8(c.text))
            << c.value << " " << c.direction;
    }
}

TEST(TablePaging, RefreshGate)
{
    // A refresh is skipped when the first flag is false or the second true. An upper bound (4)
    // before the lower one (5) skips it only while the cursor is kept and no paging is pending.
    EXPECT_FALSE(refreshSkipped(true, false, 10, 5, true, 0));
    EXPECT_TRUE(refreshSkipped(false, false, 10, 5, false, 0));
    EXPECT_TRUE(refreshSkipped(true, true, 10, 5, false, 0));
    EXPECT_TRUE(refreshSkipped(true, false, 4, 5, true, 0));   // "До" before "От", cursor kept
    EXPECT_FALSE(refreshSkipped(true, false, 4, 5, false, 0)); // following the newest record
    EXPECT_FALSE(refreshSkipped(true, false, 4, 5, true, 1));  // paging pending
}

// The log grids' shared paging rules in their table variant: R records a page, the newest page from
// RC - R, and the pull-back's own cursor rule.
TEST(TablePaging, PagePlans)
{
    using LogPaging::Variant;
    struct In {
        qint64 rc;
        int rows, position, maximum, cursorRow, dir;
    };
    struct Out {
        qint64 maximum, position, start;
        int cursorRow;
    };
    struct Case {
        const char *what;
        In in;
        Out out;
    };
    // In "newest R records at the end", 100 records with 11 rows start at 100 − 11 = 89 with the
    // bar at its maximum. A position of 50 on 30 records is clamped to 30 and starts at 20. A
    // 19-record log on a 20-row page is not pulled back.
    const Case cases[] = {
        {"empty log", {0, 20, 1, 1, 1, 0}, {0, 0, 0, 1}},
        {"fewer records than a page", {5, 20, 1, 1, 1, 0}, {5, 5, 0, 1}},
        {"newest R records at the end", {100, 11, 1, 1, 1, 0}, {100, 100, 89, 1}},
        {"still at the end after growth", {130, 11, 100, 100, 4, 0}, {130, 130, 119, 4}},
        {"middle page from the position", {100, 11, 40, 100, 3, 1}, {100, 40, 40, 3}},
        {"pull-back keeps the record under the cursor's row", {100, 20, 90, 100, 5, 1}, {100, 81, 81, 9}},
        {"pull-back with the cursor low", {100, 20, 90, 100, 18, 1}, {100, 81, 81, 999}},
        {"pull-back paging up from the top row", {100, 20, 95, 100, 1, -1}, {100, 79, 79, 1}},
        {"pull-back never below the first record", {20, 20, 19, 20, 1, -1}, {20, 0, 0, 1}},
        {"a log that fits a page is not pulled back", {19, 20, 18, 19, 1, -1}, {19, 18, 18, 1}},
        {"position beyond a smaller count", {30, 10, 50, 100, 2, 0}, {30, 30, 20, 2}},
    };
    for (const Case &c : cases) {
        LogPaging::ScrollBar bar{0, c.in.maximum, c.in.position};
        const auto p = LogPaging::place(bar, c.in.rc, c.in.rows, c.in.cursorRow, c.in.dir, Variant::Table);
        EXPECT_EQ(bar.max, c.out.maximum) << c.what;
        EXPECT_EQ(bar.pos, c.out.position) << c.what;
        EXPECT_EQ(p.start, c.out.start) << c.what;
        EXPECT_EQ(p.cursorRow, c.out.cursorRow) << c.what;
    }
}

TEST(TablePaging, CursorAfterTheFill)
{
    struct Case {
        bool keep;
        int p, rows, dir, row;
    };
    // Following the newest record puts the cursor on the last row, rows − 1: 11 of 12 and 1 of 2.
    // A kept cursor stays on its row unless that row is past the rows shown; then it is clamped,
    // so 999 becomes 11 and 7 on a five-row page becomes 4.
    const Case cases[] = {
        {false, 3, 12, 0, 11},                                                // following: the last row
        {false, 3, 2, 0, 1},    {true, 3, 12, 0, 3},  {true, 999, 12, 0, 11}, // clamped to the rows shown
        {true, 999, 12, 1, 11}, {true, 1, 12, -1, 1}, {true, 4, 12, -1, 4},   {true, 7, 5, 1, 4}, // a short last page
    };
    for (const Case &c : cases)
        EXPECT_EQ(LogPaging::cursorRow(c.keep, c.p, c.rows, c.dir, LogPaging::Variant::Table), c.row)
            << c.keep << " " << c.p << " " << c.rows << " " << c.dir;
}

TEST(TablePaging, ScrollBarKeysAndWheel)
{
    using LogPaging::Input;
    const LogPaging::ScrollBar mid{0, 100, 40}, top{0, 100, 0}, end{0, 100, 100};
    // Scroll bar: position, last, bar, cursor, row count.
    auto s = LogPaging::scrollChanged(41, 40, mid, 5, 12);
    EXPECT_FALSE(s.reload);
    EXPECT_EQ(s.cursorMove, 1);
    EXPECT_EQ(s.direction, 0);
    s = LogPaging::scrollChanged(41, 40, mid, 10, 12);
    EXPECT_TRUE(s.reload);
    EXPECT_EQ(s.direction, 1);
    s = LogPaging::scrollChanged(39, 40, mid, 2, 12);
    EXPECT_EQ(s.cursorMove, -1);
    s = LogPaging::scrollChanged(39, 40, mid, 1, 12);
    EXPECT_TRUE(s.reload);
    EXPECT_EQ(s.direction, -1);

    // Keys and wheel: input, cursor, row count, R, bar.
    struct Case {
        Input in;
        int row;
        LogPaging::ScrollBar bar;
        int barMove, cursorMove;
    };
    // KeyUp on row 1 moves the bar unless it is at the top, and on row 2 moves nothing. KeyDown on
    // row 11 moves the bar unless it is at the end. The wheel moves the bar while it can. At the
    // end or the top it moves the cursor one row instead, and it moves nothing once the cursor is
    // on the last or first row.
    const Case cases[] = {
        {Input::KeyUp, 1, mid, -1, 0},    {Input::KeyUp, 1, top, 0, 0},     {Input::KeyUp, 2, mid, 0, 0},
        {Input::KeyDown, 11, mid, 1, 0},  {Input::KeyDown, 11, end, 0, 0},  {Input::KeyDown, 10, mid, 0, 0},
        {Input::WheelDown, 3, mid, 1, 0}, {Input::WheelDown, 3, end, 0, 1}, {Input::WheelDown, 11, end, 0, 0},
        {Input::WheelUp, 3, mid, -1, 0},  {Input::WheelUp, 3, top, 0, -1},  {Input::WheelUp, 1, top, 0, 0},
    };
    for (const Case &c : cases) {
        const auto n = LogPaging::navigate(c.in, c.row, 12, 12, c.bar, LogPaging::Variant::Table);
        EXPECT_EQ(n.barMove, c.barMove) << int(c.in) << " " << c.row << " " << c.bar.pos;
        EXPECT_EQ(n.cursorMove, c.cursorMove) << int(c.in) << " " << c.row << " " << c.bar.pos;
    }
}

TEST(TableSettings, FourKeysSharedInFilters)
{
    QTemporaryDir dir;
    IniFile ini(dir.filePath("kestmonitor.INI"));
    // On an empty ini file: no registers or events, the fields Date, Name and Value, and events
    // shown.
    Settings s = Settings::load(ini);
    EXPECT_TRUE(s.registers.isEmpty());
    EXPECT_TRUE(s.events.isEmpty());
    EXPECT_EQ(s.fields, QStringList({"Date", "Name", "Value"}));
    EXPECT_TRUE(s.showEvents);

    ASSERT_TRUE(ini.writeString("Filters", "Channels", "4,5"));
    ASSERT_TRUE(ini.writeString("Filters", "TableEvents", "\"a b\",c"));
    s = Settings::load(ini);
    EXPECT_EQ(s.events, QStringList({"a b", "c"}));
    s.registers = {"12", "13"};
    s.showEvents = false;
    ASSERT_TRUE(s.save(ini));
    QFile f(ini.path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The file written back pins the key order and CRLF line ends. Channels, written outside
    // Settings, stays first, the events list keeps its quotes, and a false showEvents is written
    // as 0.
    EXPECT_EQ(QString::fromUtf8(f.readAll()),
              QString("[Filters]\r\nChannels=4,5\r\nTableEvents=\"a b\",c\r\n"
                      "TableRegisters=12,13\r\nTableFields=Date,Name,Value\r\nTableShowEvents=0\r\n"));
    const Settings back = Settings::load(ini);
    EXPECT_EQ(back.registers, QStringList({"12", "13"}));
    EXPECT_FALSE(back.showEvents);
}
