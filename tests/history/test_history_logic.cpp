// The history browser's plain logic: filter texts, time bounds, settings lists, paging, navigation,
// cell texts and export bytes.
#include "base/DateTime.h"
#include "base/IniFile.h"
#include "history/GridExport.h"
#include "history/HistoryFilter.h"
#include "history/LogPaging.h"
#include "store/LogRecords.h"
#include "store/RecordFilter.h"
#include "support/Fakes.h"
#include "support/Print.h"

#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

using namespace HistoryFilter;
using LogPaging::Variant;

namespace {

// Fills only the ID, name, device, channel, register number and main-value flag; every other field
// of the row keeps its default.
RegisterRow reg(int id, const QString &name, int device, int channel, int r, bool main)
{
    RegisterRow row;
    row.id = id;
    row.name = name;
    row.deviceId = device;
    row.channelNum = channel;
    row.reg = r;
    row.channelMainValue = main;
    return row;
}

// Device 3 channel 1 (registers 12, 13 and its main value 10), device 5 channel 2 (main value 20).
QList<RegisterRow> registers()
{
    // IDs run 0 to 4 in list order, and the string lists in Lists name registers by these IDs: "0"
    // and "3" are the two channels' main values, while "1", "2" and "4" are the other registers.
    return {reg(0, "Температура", 3, 1, 10, true), reg(1, "Уставка верх", 3, 1, 12, false),
            reg(2, "Уставка низ", 3, 1, 13, false), reg(3, "Давление", 5, 2, 20, true),
            reg(4, "Давление макс", 5, 2, 21, false)};
}

// Reads a whole file so that exported bytes can be compared with expected bytes as they are.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

} // namespace

// Each case pairs the selected channel and register IDs, the events flag and both bounds with the
// exact text build returns; a bound of 0 adds no date clause.
TEST(HistoryFilterText, CasesCharacterForCharacter)
{
    // Noon is half a day past the whole day number, so this bound prints as 44097.5.
    const double bound = DayTime::fromDateTime(QDateTime(QDate(2020, 9, 23), QTime(12, 0)));
    ASSERT_EQ(bound, 44097.5);
    // 14:05:07 is 50707 of 86400 seconds, a fraction of 0.58688657407…; cut to 15 digits it reads
    // 44097.586886574 rounded down (its trailing zero dropped) and 44097.5868865741 rounded up.
    const double bound2 = DayTime::fromDateTime(QDateTime(QDate(2020, 9, 23), QTime(14, 5, 7)));
    struct Case {
        const char *what;
        QStringList channels, regs;
        bool events;
        double from, to;
        QString expected;
    };
    // In the first case, channel "0" has its registers "1" and "2" chosen, so it contributes one
    // clause per register (12 and 13) instead of a channel clause. Channel "3" has none chosen and
    // contributes its whole channel. Each channel clause is followed by the events clause, and the
    // date bound is ANDed onto the bracketed whole.
    const Case cases[] = {
        {"the documented example",
         {"0", "3"},
         {"1", "2"},
         true,
         bound,
         0,
         "(([DeviceID]='3' AND [Register]='12') OR ([DeviceID]='3' AND [Register]='13') OR [Status]='255' OR "
         "([DeviceID]='5' AND [ChannelNum]='2') OR [Status]='255') AND ([Date]>='44097.5')"},
        {"nothing chosen, events shown", {}, {}, true, 0, 0, ""},
        {"nothing chosen, events hidden", {}, {}, false, 0, 0, "[Status]<>'255'"},
        {"one channel, events hidden", {"3"}, {}, false, 0, 0, "([DeviceID]='5' AND [ChannelNum]='2')"},
        {"two channels, events shown",
         {"3", "0"},
         {},
         true,
         0,
         0,
         "([DeviceID]='5' AND [ChannelNum]='2') OR [Status]='255' OR ([DeviceID]='3' AND [ChannelNum]='1') OR "
         "[Status]='255'"},
        // A lower bound rounds down, an upper one up: the record at 14:05:07 passes either.
        {"a bound alone", {}, {}, true, bound2, 0, "([Date]>='44097.586886574')"},
        {"upper bound alone", {}, {}, true, 0, bound, "([Date]<='44097.5')"},
        {"both bounds, events hidden",
         {},
         {},
         false,
         bound,
         bound2,
         "([Status]<>'255') AND ([Date]>='44097.5') AND ([Date]<='44097.5868865741')"},
        {"register of another channel does not count",
         {"3"},
         {"1"},
         false,
         0,
         0,
         "([DeviceID]='5' AND [ChannelNum]='2')"},
        {"junk and vanished entries contribute nothing",
         {"abc", "7'; DROP", "", "99", "0"},
         {"x", "1'", "2"},
         false,
         0,
         0,
         "([DeviceID]='3' AND [Register]='13')"},
        {"only junk, events hidden", {"abc"}, {"'"}, false, 0, 0, "[Status]<>'255'"},
    };
    // A fresh Lists for each case keeps one case's selection out of the next; only the two
    // selected lists are set.
    for (const Case &c : cases) {
        Lists lists;
        lists.SelectedChannels = c.channels;
        lists.SelectedRegisters = c.regs;
        EXPECT_EQ(build(lists, registers(), c.events, c.from, c.to), c.expected) << c.what;
    }
}

// A time typed alone lands on the day of "now"; a blank and "0" mean no bound, while junk,
// impossible dates and impossible times are Invalid.
TEST(HistoryFilterText, TypedBounds)
{
    // 15:00 on day 44097, so "12:30" parses to 44097 + 12.5/24.
    const double now = DayTime::fromDateTime(QDateTime(QDate(2020, 9, 23), QTime(15, 0)));
    const double today = 44097;
    struct Case {
        QString text;
        Bound::Kind kind;
        double value;
    };
    // "01.01.2021" is 100 days after 23.09.2020, giving 44197, and the ",500" after the seconds
    // adds 500 ms, i.e. 0.5/86400 of a day.
    const Case cases[] = {
        {"12:30", Bound::Value, today + 12.5 / 24},
        {"  ", Bound::None, 0},
        {"abc", Bound::Invalid, 0}, // junk is refused, never taken for "no bound"
        {"0", Bound::None, 0},
        {"25", Bound::Invalid, 0},
        {"2020", Bound::Invalid, 0},
        {"-3", Bound::Invalid, 0},
        {"23.09.2020", Bound::Value, 44097},
        {" 23.09.2020 12:00:00 ", Bound::Value, 44097.5},
        {"01.01.2021 00:00:00,500", Bound::Value, 44197 + 0.5 / 86400},
        {"00:00", Bound::Value, today},
        {"31.02.2020", Bound::Invalid, 0},
        {"25:00", Bound::Invalid, 0},
    };
    for (const Case &c : cases) {
        const Bound b = parseBound(c.text, now);
        EXPECT_EQ(b.kind, c.kind) << c.text.toStdString();
        // A tolerance of 1e-9 day is under a tenth of a millisecond.
        EXPECT_NEAR(b.value, c.value, 1e-9) << c.text.toStdString();
    }
}

TEST(HistoryFilterLists, ChannelAndRegisterListsAndChecking)
{
    // Channel "3" chosen beforehand, so its item below comes back checked.
    Lists lists;
    lists.SelectedChannels = {"3"};
    // Search ignores letter case and blanks around it; only main values are channels.
    EXPECT_EQ(channelItems(registers(), "  тем ", lists), (QList<Item>{{"Температура", 0, false}}));
    // channelItems also stores the IDs it listed, in list order, and the check calls below address
    // items by their row in that list.
    EXPECT_EQ(lists.ShownChannelIds, QStringList{"0"});
    // The third field of each item mirrors SelectedChannels: "3" is checked, "0" is not.
    EXPECT_EQ(channelItems(registers(), "", lists), (QList<Item>{{"Температура", 0, false}, {"Давление", 3, true}}));
    // Row 0 of the last list is ID "0"; it is appended after "3", and the repeated call adds
    // nothing.
    channelChecked(registers(), lists, 0, true);
    channelChecked(registers(), lists, 0, true); // once only
    EXPECT_EQ(lists.SelectedChannels, (QStringList{"3", "0"}));

    // The register list holds the registers of the chosen channels, main values included.
    EXPECT_EQ(registerItems(registers(), "", lists).size(), 5);
    // The IDs follow the order of SelectedChannels, "3" before "0", and within a channel the order
    // of the register list.
    EXPECT_EQ(lists.ShownRegisterIds, (QStringList{"3", "4", "0", "1", "2"}));
    // Uppercase search text still finds the mixed-case names.
    const QList<Item> some = registerItems(registers(), "УСТАВКА", lists);
    EXPECT_EQ(some, (QList<Item>{{"Уставка верх", 1, false}, {"Уставка низ", 2, false}}));
    // Rows here index the last registerItems list, the search result, so row 0 is "1" and row 1 is
    // "2"; unchecking and rechecking "2" leaves it once, after "1".
    registerChecked(lists, 0, true);
    registerChecked(lists, 1, true);
    registerChecked(lists, 1, false);
    registerChecked(lists, 1, true);
    EXPECT_EQ(lists.SelectedRegisters, (QStringList{"1", "2"}));
    // A register of the other channel, added by hand to show that it survives the uncheck below.
    lists.SelectedRegisters << "4";

    // Unchecking a channel unselects its registers, also those the search hides now.
    channelItems(registers(), "", lists);
    // The channelItems call just made resets the shown IDs, so row 0 is channel "0"; its "1" and
    // "2" go, while "4" of channel "3" stays.
    channelChecked(registers(), lists, 0, false);
    EXPECT_EQ(lists.SelectedChannels, QStringList{"3"});
    EXPECT_EQ(lists.SelectedRegisters, QStringList{"4"});
    Lists none;
    // With no channel chosen, the register list is empty.
    EXPECT_TRUE(registerItems(registers(), "", none).isEmpty());
}

TEST(HistoryFilterLists, SettingsSectionRoundTripKeepsOtherKeys)
{
    QTemporaryDir dir;
    IniFile ini(dir.filePath("k.INI"));
    Lists lists;
    // Loading a file that does not exist leaves the selections empty and sets the default field
    // list.
    load(ini, lists);
    EXPECT_TRUE(lists.SelectedChannels.isEmpty());
    EXPECT_EQ(lists.HistoryFields, (QStringList{"Date", "DeviceID", "Name", "Value"}));

    // A key of the section that these lists do not hold, which save must leave in place.
    ASSERT_TRUE(ini.writeString("Filters", "TableRegisters", "5,6"));
    // Comma-separated values, with double quotes around a value and an inner quote doubled: the
    // second entry reads back as q"x.
    ASSERT_TRUE(ini.writeString("Filters", "FieldsF", "\"a b\",\"q\"\"x\",c"));
    ASSERT_TRUE(ini.writeString("Filters", "Fields", "Date,Value"));
    load(ini, lists);
    EXPECT_EQ(lists.FieldsF, (QStringList{"a b", "q\"x", "c"}));
    EXPECT_EQ(lists.HistoryFields, (QStringList{"Date", "Value"}));
    lists.SelectedChannels = {"3", "0"};
    // An entry holding a comma must come back quoted from save.
    lists.Events = {"x,y"};
    ASSERT_TRUE(save(ini, lists));
    EXPECT_EQ(ini.readString("Filters", "Channels"), "3,0");
    EXPECT_EQ(ini.readString("Filters", "Events"), "\"x,y\"");
    EXPECT_EQ(ini.readString("Filters", "FieldsF"), "\"a b\",\"q\"\"x\",c");
    // SelectedRegisters is empty, yet its key is written, as an empty value.
    EXPECT_EQ(ini.readString("Filters", "Registers"), "");
    EXPECT_EQ(ini.readString("Filters", "TableRegisters"), "5,6");
    Lists again;
    load(ini, again);
    EXPECT_EQ(again.SelectedChannels, lists.SelectedChannels);
    EXPECT_EQ(again.Events, lists.Events);
    EXPECT_EQ(again.FieldsF, lists.FieldsF);
}

// Each case gives the record count, the grid's rows R, the bar before the call, the cursor row P
// and the direction, then the page start, bar position, bar maximum and cursor row expected after
// place.
TEST(LogPaging, PlacementOfThePage)
{
    struct Case {
        const char *what;
        qint64 rc;
        int R;
        LogPaging::ScrollBar bar;
        int P, direction;
        Variant v;
        qint64 start, pos, max;
        int cursor;
    };
    // With 100 records and R = 11, History shows pages of R−1 rows and starts at 100−10 = 90,
    // while Table pages all R rows and starts at 89. Pulled back from position 95, only 5 records
    // remain, so the page ends at the end (start 90); on row 1 going up it starts 2 earlier, at
    // 88. With 11 records, 11−10−2 would be −1, and the start stops at 0.
    const Case cases[] = {
        {"5 records, R = 20", 5, 20, {0, 1, 1}, 1, 0, Variant::History, 0, 5, 5, 1},
        {"100 records, pages of 10: the newest", 100, 11, {0, 1, 1}, 1, 0, Variant::History, 90, 100, 100, 1},
        {"the table pages R records", 100, 11, {0, 1, 1}, 1, 0, Variant::Table, 89, 100, 100, 1},
        {"a middle page starts at the position", 100, 11, {0, 100, 40}, 3, 0, Variant::History, 40, 40, 100, 3},
        {"pull-back near the end", 100, 11, {0, 100, 95}, 4, 1, Variant::History, 90, 90, 100, 5},
        {"pull-back, cursor on row 1 scrolling up", 100, 11, {0, 100, 95}, 1, -1, Variant::History, 88, 88, 100, 1},
        {"pull-back at the low end cannot wrap below 0", 11, 11, {0, 11, 2}, 1, -1, Variant::History, 0, 0, 11, 1},
        {"table pull-back from a low row", 100, 11, {0, 100, 95}, 4, 1, Variant::Table, 90, 90, 100, 5},
        {"table pull-back from a low row near the bottom", 100, 11, {0, 100, 95}, 9, 1, Variant::Table, 90, 90, 100, 999},
        {"empty log", 0, 11, {0, 1, 1}, 1, 0, Variant::History, 0, 0, 0, 1},
        {"log shrank below the position", 3, 11, {0, 50, 20}, 1, 0, Variant::History, 0, 3, 3, 1},
        {"as many records as rows: the newest still shows", 11, 11, {0, 1, 1}, 1, 0, Variant::History, 1, 11, 11, 1},
    };
    for (const Case &c : cases) {
        // place changes the bar it gets, so each case works on its own copy.
        LogPaging::ScrollBar bar = c.bar;
        const LogPaging::Placement p = LogPaging::place(bar, c.rc, c.R, c.P, c.direction, c.v);
        EXPECT_EQ(p.start, c.start) << c.what;
        EXPECT_EQ(bar.pos, c.pos) << c.what;
        EXPECT_EQ(bar.max, c.max) << c.what;
        EXPECT_EQ(p.cursorRow, c.cursor) << c.what;
    }
    // Checked as a date against bounds 9 and 10: History keeps both bounds inclusive and drops 8,
    // below the lower one.
    EXPECT_TRUE(LogPaging::shown(10.0, 9.0, 10.0, Variant::History));
    EXPECT_FALSE(LogPaging::shown(10.0, 9.0, 10.0, Variant::Table)); // the table's upper bound is strict
    EXPECT_TRUE(LogPaging::shown(1.0, 9.0, 10.0, Variant::Table));   // and it has no lower one
    EXPECT_FALSE(LogPaging::shown(8.0, 9.0, 10.0, Variant::History));
    // The end is reached when the start plus the rows shown covers the count: 90+10 = 100 does,
    // 40+10 = 50 of 100 does not.
    EXPECT_TRUE(LogPaging::reachedEnd(0, 5, 5));
    EXPECT_TRUE(LogPaging::reachedEnd(90, 10, 100));
    EXPECT_FALSE(LogPaging::reachedEnd(40, 10, 100));
}

TEST(LogPaging, CursorAfterRefresh)
{
    // keep, P, rows, direction -> row
    EXPECT_EQ(LogPaging::cursorRow(false, 3, 11, 0, Variant::History), 10);
    // A kept row stays unless it is past the page: 30 on 6 rows gives 5, and 4 on 2 rows gives 1;
    // without keeping, the cursor goes to the last row.
    EXPECT_EQ(LogPaging::cursorRow(true, 3, 11, 0, Variant::History), 3);
    EXPECT_EQ(LogPaging::cursorRow(true, 30, 6, 0, Variant::History), 5);
    // Going up with the row at 0 leaves the cursor on row 1.
    EXPECT_EQ(LogPaging::cursorRow(true, 0, 11, -1, Variant::History), 1);
    EXPECT_EQ(LogPaging::cursorRow(true, 999, 11, 1, Variant::Table), 10);
    EXPECT_EQ(LogPaging::cursorRow(true, 4, 2, 0, Variant::History), 1);
}

// scrollChanged compares the bar's new position with the last one and the cursor row: a step moves
// the cursor inside the page, while on row 1 going up or on the last two rows going down the page
// reloads and the direction is set.
TEST(LogPaging, ScrollBarKeysAndWheel)
{
    const LogPaging::ScrollBar mid{0, 100, 50}, top{0, 100, 0}, end{0, 100, 100};
    struct Scroll {
        const char *what;
        qint64 p, last;
        LogPaging::ScrollBar bar;
        int row, rows;
        int move;
        bool reload;
        int direction;
    };
    const Scroll scrolls[] = {
        {"down in the middle of the page moves the cursor", 51, 50, mid, 4, 11, 1, false, 0},
        {"down on the last two rows reloads", 51, 50, mid, 9, 11, 0, true, 1},
        {"up below row 1 moves the cursor", 49, 50, mid, 4, 11, -1, false, 0},
        {"up on row 1 reloads", 49, 50, mid, 1, 11, 0, true, -1},
        {"same position at the end moves down", 100, 100, end, 4, 11, 1, false, 0},
        {"same position at the end on the last row stops", 100, 100, end, 10, 11, 0, false, 0},
        {"same position at the top moves up", 0, 0, top, 4, 11, -1, false, 0},
    };
    for (const Scroll &s : scrolls) {
        const auto step = LogPaging::scrollChanged(s.p, s.last, s.bar, s.row, s.rows);
        EXPECT_EQ(step.cursorMove, s.move) << s.what;
        EXPECT_EQ(step.reload, s.reload) << s.what;
        // The direction is only meaningful when setDirection is set, so it is checked only then.
        if (step.setDirection) {
            EXPECT_EQ(step.direction, s.direction) << s.what;
        }
    }

    using LogPaging::Input;
    struct Key {
        const char *what;
        Input input;
        int row, rows;
        LogPaging::ScrollBar bar;
        Variant v;
        int barMove, cursorMove;
    };
    // History scrolls the bar only from the page's edges (row 1 for up, the last row for down) and
    // leaves inner rows to the grid. In Table, the wheel scrolls from any row, and at the bar's
    // end or top it moves the cursor instead.
    const Key keys[] = {
        {"up on row 1 scrolls", Input::KeyUp, 1, 11, mid, Variant::History, -1, 0},
        {"up on row 1 at the top does nothing", Input::KeyUp, 1, 11, top, Variant::History, 0, 0},
        {"up lower down is the grid's own", Input::KeyUp, 3, 11, mid, Variant::History, 0, 0},
        {"down on the last row scrolls", Input::KeyDown, 10, 11, mid, Variant::History, 1, 0},
        {"down at the end does nothing", Input::KeyDown, 10, 11, end, Variant::History, 0, 0},
        {"wheel up on row 1", Input::WheelUp, 1, 11, mid, Variant::History, -1, 0},
        {"wheel up on a one-row page", Input::WheelUp, 1, 2, mid, Variant::History, 0, 0},
        {"wheel down below row 1 scrolls", Input::WheelDown, 5, 11, mid, Variant::History, 1, 0},
        {"wheel down on row 1 moves the cursor", Input::WheelDown, 1, 11, mid, Variant::History, 0, 1},
        {"table wheel down scrolls from any row", Input::WheelDown, 1, 11, mid, Variant::Table, 1, 0},
        {"table wheel down at the end moves the cursor", Input::WheelDown, 4, 11, end, Variant::Table, 0, 1},
        {"table wheel up at the top moves the cursor", Input::WheelUp, 4, 11, top, Variant::Table, 0, -1},
    };
    for (const Key &k : keys) {
        const auto n = LogPaging::navigate(k.input, k.row, k.rows, 11, k.bar, k.v);
        EXPECT_EQ(n.barMove, k.barMove) << k.what;
        EXPECT_EQ(n.cursorMove, k.cursorMove) << k.what;
    }
}

TEST(LogCells, KindsNumbersDevicesAndHeaders)
{
    const QLocale ru(QLocale::Russian, QLocale::Russia);
    ChannelRow ch;
    ch.multiplier = 0.1;
    ch.deviceId = 1;
    // A raw 250 times the multiplier 0.1 gives 25, printed without a fraction.
    MessageRecord r = LogRecords::reading(ch, 250, 1, 44097.5);
    EXPECT_EQ(LogCells::valueText(r, LogCells::Kinds::History, ru), "25");
    r.value = 1234;
    r.multiplier = 0.01;
    // 1234 × 0.01 = 12.34, written with the Russian decimal comma.
    EXPECT_EQ(LogCells::valueText(r, LogCells::Kinds::History, ru), "12,34");
    r.value = 123456;
    r.multiplier = 1;
    EXPECT_EQ(LogCells::valueText(r, LogCells::Kinds::History, ru), "123456"); // no digit grouping
    // No-answer and offline records show fixed texts instead of a number.
    EXPECT_EQ(LogCells::valueText(LogRecords::nonAnswer(ch, 1, 1), LogCells::Kinds::History, ru), "Нет ответа");
    EXPECT_EQ(LogCells::valueText(LogRecords::offline(ch, 1, 1), LogCells::Kinds::History, ru), "Нет связи");
    const MessageRecord start = LogRecords::event(LogEvent::Start, LogCode::DirectionStart, 1, 1);
    const MessageRecord stop = LogRecords::event(LogEvent::Stop, LogCode::DirectionStop, 1, 1);
    MessageRecord odd = stop;
    odd.direction = 6; // start bit set, not exactly 4
    for (auto k : {LogCells::Kinds::History, LogCells::Kinds::Table}) {
        EXPECT_EQ(LogCells::valueText(start, k, ru), "Монитор пуск");
        EXPECT_EQ(LogCells::valueText(stop, k, ru), "Монитор стоп");
    }
    // The same odd direction reads differently in the two kinds, as the expectations here pin.
    EXPECT_EQ(LogCells::valueText(odd, LogCells::Kinds::History, ru), "Нет связи");
    EXPECT_EQ(LogCells::valueText(odd, LogCells::Kinds::Table, ru), "Монитор пуск");
    MessageRecord offlineStart = LogRecords::offline(ch, 1, 1);
    offlineStart.direction = 4;
    // An offline record whose direction is the start value still shows as offline in the table.
    EXPECT_EQ(LogCells::valueText(offlineStart, LogCells::Kinds::Table, ru), "Нет связи");

    // Device names are indexed by device ID, and index 0 is left empty.
    const QStringList devices{"", "Котёл"};
    EXPECT_EQ(LogCells::deviceText(1, devices), "Котёл");
    // An ID past the list or below 0, and 32767, which events carry, all give an empty name.
    EXPECT_EQ(LogCells::deviceText(32767, devices), "");
    EXPECT_EQ(LogCells::deviceText(2, devices), "");
    EXPECT_EQ(LogCells::deviceText(-1, devices), "");

    MessageRecord rec = LogRecords::reading(ch, 250, 1,
                                            DayTime::fromDateTime(QDateTime(QDate(2020, 9, 23), QTime(14, 5, 7))));
    rec.name = "Температура";
    // Dates print as day, month, two-digit year and time to the second.
    EXPECT_EQ(LogCells::fieldText(rec, "Date", devices, ru), "23.09.20 14:05:07");
    EXPECT_EQ(LogCells::fieldText(rec, "DeviceID", devices, ru), "Котёл");
    // Field names in any letter case, as the settings file's keys: never a raw day number.
    EXPECT_EQ(LogCells::fieldText(rec, "date", devices, ru), "23.09.20 14:05:07");
    EXPECT_EQ(LogCells::fieldText(rec, "DATE", devices, ru), "23.09.20 14:05:07");
    EXPECT_EQ(LogCells::fieldText(rec, "deviceid", devices, ru), "Котёл");
    EXPECT_EQ(LogCells::fieldText(rec, "value", devices, ru), "25");
    EXPECT_EQ(LogCells::fieldText(rec, "NAME", devices, ru), "Температура");
    // Only the case-independence of Register is pinned, not its text.
    EXPECT_EQ(LogCells::fieldText(rec, "register", devices, ru), LogCells::fieldText(rec, "Register", devices, ru));
    EXPECT_EQ(LogCells::fieldText(rec, "Name", devices, ru), "Температура");
    // An unknown field gives an empty cell.
    EXPECT_EQ(LogCells::fieldText(rec, "Foo", devices, ru), "");

    EXPECT_EQ(LogCells::headers(HistoryFilter::Lists::defaultFields()),
              (QStringList{"Время", "Прибор", "Канал", "Значение"}));
    // An unknown field keeps its column with an empty header.
    EXPECT_EQ(LogCells::headers({"Date", "Foo", "Value"}), (QStringList{"Время", "", "Значение"}));
    // Register keeps its own name as its header.
    EXPECT_EQ(LogCells::headers({"date", "Register", "Foo"}), (QStringList{"Время", "Register"}));
    EXPECT_EQ(LogCells::headers({"DATE", "deviceid", "name", "VALUE"}),
              (QStringList{"Время", "Прибор", "Канал", "Значение"}));
    EXPECT_EQ(LogCells::headers({"Foo"}), QStringList{""});
}

TEST(GridExport, BytesOfAPage)
{
    const QStringList header{"Время", "Прибор", "Канал", "Значение"};
    // The documented example row.
    EXPECT_EQ(GridExport::line({"23.09.20 14:05:07", "Котёл", "Температура", "12,5"}, 4),
              GridExport::toCp1251("\"23.09.20 14:05:07\";Котёл;Температура;12,5") + "\r\n");
    // Fixed bytes pin toCp1251 itself, which the other expectations use to build their bytes.
    EXPECT_EQ(GridExport::toCp1251("Котёл"), QByteArray("\xCA\xEE\xF2\xB8\xEB"));
    // The last character is missing from the code page and becomes a question mark.
    EXPECT_EQ(GridExport::toCp1251("№ «x» €\u4e00"), QByteArray("\xB9 \xABx\xBB \x88?"));
    // The empty page: the header line and a line of separators.
    EXPECT_EQ(GridExport::bytes({header, {}}, 4), GridExport::toCp1251("Время;Прибор;Канал;Значение") + "\r\n;;;\r\n");
    struct Case {
        QString cell;
        QByteArray out;
    };
    const Case cases[] = {
        {"Нет ответа", GridExport::toCp1251("\"Нет ответа\"")},
        {"12,5", "12,5"},
        {"a;b", "\"a;b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"tab\there", "\"tab\there\""},
        {"x\ny", "\"x\ny\""},
        {"", ""},
    };
    // Each cell goes first of two, so its separator and line end follow it; with two columns an
    // empty cell stays bare, since the ';' marks it.
    for (const Case &c : cases)
        EXPECT_EQ(GridExport::line({c.cell, "z"}, 2), c.out + ";z\r\n") << c.cell.toStdString();
    // A one-column grid writes an empty cell as a pair of quotes.
    EXPECT_EQ(GridExport::bytes({{"Время"}, {""}, {"a"}}, 1), GridExport::toCp1251("Время") + "\r\n\"\"\r\na\r\n");
}

TEST(GridExport, ReplacesAWholeFileAndScalesAtLeastOne)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("История.csv");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(5000, 'x'));
    }
    // The 5000 bytes written before are gone entirely, not overwritten at the front.
    ASSERT_TRUE(GridExport::write(path, "a;b\r\n"));
    EXPECT_EQ(readFile(path), "a;b\r\n");
    QString error;
    // A failed write returns false and puts a readable reason into the error text.
    EXPECT_FALSE(GridExport::write(dir.filePath("missing/dir/x.csv"), "a", &error));
    EXPECT_EQ(error, "Не удалось создать файл " + dir.filePath("missing/dir/x.csv") + ": нет такого каталога");
    // 100/15 truncates to 6; 10/15 would give 0, and a divisor of 0 has no quotient, so both give
    // 1.
    EXPECT_EQ(GridExport::scale(100, 15), 6);
    EXPECT_EQ(GridExport::scale(10, 15), 1);
    EXPECT_EQ(GridExport::scale(10, 0), 1);
}

TEST(HistoryFilterText, RecordAtATypedBoundIsNeverExcluded)
{
    // Every minute of two days typed as both bounds: the record logged at that minute passes.
    const QLocale ru(QLocale::Russian, QLocale::Russia);
    // Noon of the second day walked, so bare times and both days are in reach.
    const double now = 44098.5;
    Lists lists;
    int lost = 0;
    for (int m = 0; m < 2 * 1440; ++m) {
        // m/1440 picks the day, m%1440/60 the hour and m%60 the minute.
        const QDateTime at(QDate(2020, 9, 23).addDays(m / 1440), QTime(m % 1440 / 60, m % 60));
        const Bound b = parseBound(at.toString("dd.MM.yyyy hh:mm"), now, ru);
        ASSERT_EQ(b.kind, Bound::Value) << m;
        // A record dated exactly at the parsed value of the bound.
        MessageRecord r = LogRecords::event(LogEvent::Start, LogCode::DirectionStart, 1, b.value);
        // Bounds as the lower, the upper and both at once must each admit the record, because a
        // lower bound prints rounded down and an upper one rounded up.
        const auto tree = RecordFilter::parse(build(lists, registers(), true, b.value, b.value)).tree;
        const auto lower = RecordFilter::parse(build(lists, registers(), true, b.value, 0)).tree;
        const auto upper = RecordFilter::parse(build(lists, registers(), true, 0, b.value)).tree;
        // Misses are counted rather than failed one by one, so a fault shows as one total instead
        // of thousands of lines.
        if (!RecordFilter::matches(tree, r) || !RecordFilter::matches(lower, r) || !RecordFilter::matches(upper, r))
            ++lost;
    }
    EXPECT_EQ(lost, 0);
    // Rounded down below and up above, to at most 15 digits.
    EXPECT_EQ(DayTime::boundNumber(44097 + 38 / 1440.0, true), "44097.0263888888");
    EXPECT_EQ(DayTime::boundNumber(44097 + 38 / 1440.0, false), "44097.0263888889");
    // A value that prints exactly is the same in both directions.
    EXPECT_EQ(DayTime::boundNumber(44097.5, true), "44097.5");
    EXPECT_EQ(DayTime::boundNumber(44097.5, false), "44097.5");
}

TEST(GridExport, CellsOutsideTheCodePageAreNamedAndUtf8Offered)
{
    const QList<QStringList> rows{{"Время", "Канал", "Значение"},
                                  {"23.09.20", "Расход, м³", "12"},
                                  {"x", "a€b", "√2 ✓ √"}};
    // Rows and columns count from 0, with the header as row 0; characters holds only the offending
    // characters, not the whole cell.
    const auto bad = GridExport::firstUnencodable(rows);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->row, 1);
    EXPECT_EQ(bad->column, 1);
    EXPECT_EQ(bad->cell, "Расход, м³");
    EXPECT_EQ(bad->characters, "³");
    // Each offending character is listed once, in order: "√2 ✓ √" gives √✓.
    EXPECT_EQ(GridExport::firstUnencodable({rows[2]})->characters, "√✓");
    EXPECT_FALSE(GridExport::firstUnencodable({rows[0], {"Котёл", "№ «x» €"}}));
    // A character beyond the basic plane is reported whole.
    EXPECT_EQ(GridExport::firstUnencodable({{"ok", "😀"}})->characters, "😀");

    ScriptedDialogs dialogs;
    // Scripted answers are taken in order: Yes for the first box, No for the second.
    dialogs.answers = {Dialogs::Yes, Dialogs::No};
    EXPECT_TRUE(GridExport::askForUtf8(dialogs, "Экспорт", "Канал", *bad));
    // With no field name, the box names the field by its 1-based column: column 1 is the 2nd
    // field.
    EXPECT_FALSE(GridExport::askForUtf8(dialogs, "Экспорт", "", *bad));
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[0].caption, "Экспорт");
    EXPECT_EQ(dialogs.shown[0].buttons, Dialogs::Yes | Dialogs::No);
    EXPECT_TRUE(
        dialogs.shown[0].text.startsWith("Поле «Канал» содержит знаки, которых нет в кодировке Windows-1251: «³» "
                                         "(значение «Расход, м³»)"))
        << dialogs.shown[0].text.toStdString();
    EXPECT_TRUE(dialogs.shown[0].text.contains("UTF-8")) << dialogs.shown[0].text.toStdString();
    EXPECT_TRUE(dialogs.shown[1].text.startsWith("2-е поле")) << dialogs.shown[1].text.toStdString();

    // UTF-8 with its mark keeps every character; Windows-1251 stays the default form.
    const QString text = GridExport::text(rows, 3);
    EXPECT_EQ(GridExport::byteOrderMark(GridExport::Encoding::Utf8Bom) +
                  GridExport::encode(text, GridExport::Encoding::Utf8Bom),
              "\xEF\xBB\xBF" + text.toUtf8());
    // Only UTF-8 gets a byte-order mark.
    EXPECT_TRUE(GridExport::byteOrderMark(GridExport::Encoding::Cp1251).isEmpty());
    EXPECT_EQ(GridExport::encode("Котёл;1\r\n", GridExport::Encoding::Cp1251), GridExport::toCp1251("Котёл;1\r\n"));
}

TEST(GridExport, DefaultNameFromAChannelNameStaysAFileName)
{
    // Slashes, backslashes and tabs become underscores, while letters and spaces stay.
    EXPECT_EQ(GridExport::fileNameFrom("Т/Д котла"), "Т_Д котла");
    EXPECT_EQ(GridExport::fileNameFrom("a\\b/c\td"), "a_b_c_d");
    // Dots stay, but with the slash gone the result is a single name.
    EXPECT_EQ(GridExport::fileNameFrom("../x"), ".._x");
    EXPECT_EQ(GridExport::fileNameFrom("Котёл 1"), "Котёл 1");
}
