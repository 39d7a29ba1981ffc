// The poll table and the per-row state machine, driven without ports or windows.
#include "base/Clock.h"
#include "base/DateTime.h"
#include "poll/PollEngine.h"
#include "serial/ModbusFrame.h"
#include "store/LogRecords.h"
#include "support/Print.h"

#include <QDateTime>
#include <ctime>
#include <gtest/gtest.h>
#include <map>

namespace {

PollAnswer answer04(int address, uint16_t value)
{
    const char bytes[] = {char(address), 4, 2, char(value >> 8), char(value & 0xff)};
    return PollAnswer::of(Modbus::EncodeFrame(QByteArrayView(bytes, 5)));
}

// Devices behind one port, answering from a script; each exchange costs `costMs` on the tick.
struct ScriptedPorts : PollExchanger {
    std::map<int, std::function<PollAnswer(const QByteArray &)>> device; // by address
    bool open = true;
    int exchanges = 0;
    int reopens = 0;
    uint32_t *tick = nullptr;
    uint32_t costMs = 5;
    QList<QByteArray> requests;

    bool isOpen(int) override { return open; }
    PollAnswer exchange(int, const QByteArray &request, int) override
    {
        ++exchanges;
        requests << request;
        if (tick)
            *tick += costMs;
        const int address = Modbus::HexByte(request.constData() + 1);
        auto it = device.find(address);
        return it == device.end() ? PollAnswer::of({}) : it->second(request);
    }
    void startReopen(int) override { ++reopens; }
};

struct RecordingSink : PollSink {
    std::map<int, EditColor> color;
    std::map<int, QString> text;
    std::vector<MessageRecord> records;
    QList<EditColor> colorTrail; // row 0
    bool valid = true;

    void setColor(int row, EditColor c) override
    {
        color[row] = c;
        if (row == 0)
            colorTrail << c;
    }
    void setText(int row, const QString &t) override { text[row] = t; }
    void append(const MessageRecord &r) override { records.push_back(r); }
    bool stillValid() override { return valid; }
    QStringList kinds() const
    {
        QStringList out;
        for (const auto &r : records)
            out << QStringLiteral("%1:%2").arg(r.status).arg(r.value);
        return out;
    }
};

ChannelRow row(int id, int address, int reg, int period = 1, int mbType = 0)
{
    ChannelRow c;
    c.id = id;
    c.deviceId = address;
    c.channelNum = 1;
    c.channelName = QStringLiteral("Канал%1").arg(id);
    c.channelMainValue = true;
    c.reg = reg;
    c.mbType = mbType;
    c.status = true;
    c.period = period;
    c.multiplier = 0.1;
    c.portName = QStringLiteral("COM1");
    c.address = address;
    return c;
}

struct Rig {
    PollEngine engine;
    ScriptedPorts ports;
    RecordingSink sink;
    PollEngine::Times times;
    double day = 44097.5;
    uint32_t tick = 1000;

    explicit Rig(const QList<ChannelRow> &rows)
    {
        ports.tick = &tick;
        engine.Scheduler(rows, [](const QString &name) { return name == "COM1" ? 0 : -1; });
    }
    // One timer tick.
    void pass()
    {
        engine.RunSlot(
            ports, sink, times, [this] { return day; }, [this] { return tick; });
        day += 1.0 / 86400;
        tick += 1000;
    }
};

} // namespace

TEST(PollTable, SlotsPeriodsAndNoDataThreshold)
{
    QList<ChannelRow> rows;
    for (int i = 0; i < 63; ++i)
        rows << row(i, 1, i);
    {
        Rig rig(rows.mid(0, 62));
        EXPECT_EQ(rig.engine.MaxSlot, 0);
        rig.pass();
        EXPECT_EQ(rig.ports.exchanges, 62);
        rig.pass();
        EXPECT_EQ(rig.ports.exchanges, 124);
        EXPECT_DOUBLE_EQ(rig.engine.NoDataThresholdSec, 2);
    }
    {
        Rig rig(rows);
        EXPECT_EQ(rig.engine.MaxSlot, 1);
        EXPECT_EQ(rig.engine.row(61).Slot, 0);
        EXPECT_EQ(rig.engine.row(62).Slot, 1);
        rig.pass();
        EXPECT_EQ(rig.ports.exchanges, 62);
        rig.pass();
        EXPECT_EQ(rig.ports.exchanges, 63);
        rig.pass();
        EXPECT_EQ(rig.ports.exchanges, 125);
    }
    {
        Rig rig({row(0, 1, 0, 3), row(1, 1, 1, 10), row(2, 1, 2, 0)});
        EXPECT_DOUBLE_EQ(rig.engine.NoDataThresholdSec, 20);
        QList<int> polledPeriod3;
        for (int cycle = 1; cycle <= 7; ++cycle) {
            rig.ports.requests.clear();
            rig.pass();
            if (rig.ports.requests.contains(rig.engine.row(0).RequestFrame))
                polledPeriod3 << cycle;
        }
        EXPECT_EQ(polledPeriod3, QList<int>({3, 6}));
        EXPECT_EQ(rig.engine.row(0).RequestFrame, ":010400000001FA\r\n");
    }
    {
        // A table that shrank under the current slot polls nothing once, then starts over.
        Rig rig(rows);
        rig.pass();
        rig.engine.Scheduler({row(0, 1, 0)}, [](const QString &) { return 0; });
        EXPECT_EQ(rig.engine.CurrentSlot, 1);
        const int before = rig.ports.exchanges;
        rig.pass();
        EXPECT_EQ(rig.ports.exchanges, before);
        EXPECT_EQ(rig.engine.CurrentSlot, 0);
        rig.pass();
        EXPECT_EQ(rig.ports.exchanges, before + 1);
    }
}

TEST(PollRow, ReadingsAreScaledAndLoggedOnChangeWithClosingReadings)
{
    Rig rig({row(7, 1, 0x10)});
    QList<uint16_t> values = {250, 250, 250, 251, 40000, 40000, 32766};
    int i = 0;
    rig.ports.device[1] = [&](const QByteArray &) { return answer04(1, values[i]); };
    for (i = 0; i < values.size(); ++i)
        rig.pass();
    // 250 logged once; its last sighting closes it before 251; 40000 is capped and logged as 32766;
    // 32766 again is no change.
    EXPECT_EQ(rig.sink.kinds(), QStringList({"0:250", "0:250", "0:251", "0:32766"}));
    const auto &closing = rig.sink.records[1];
    EXPECT_DOUBLE_EQ(closing.date, 44097.5 + 2.0 / 86400); // the third poll, the last that saw 250
    EXPECT_EQ(uint32_t(closing.time), rig.sink.records[2].time - 1000u);
    EXPECT_EQ(rig.sink.text[0], "3276,6");
    EXPECT_EQ(rig.sink.color[0], EditColor::Normal);
    EXPECT_EQ(rig.sink.records[0].multiplier, 0.1);
    EXPECT_EQ(rig.sink.records[0].name, "Канал7");
    EXPECT_EQ(rig.sink.records[0].reg, 0x10);
    EXPECT_DOUBLE_EQ(rig.times.LastAnswerTime, 44097.5 + 6.0 / 86400);
}

TEST(PollRow, FirstReadingOf32766IsNeitherShownNorLogged)
{
    Rig rig({row(0, 1, 0)});
    uint16_t v = 32766;
    rig.ports.device[1] = [&](const QByteArray &) { return answer04(1, v); };
    rig.pass();
    rig.pass();
    EXPECT_TRUE(rig.sink.records.empty());
    EXPECT_EQ(rig.sink.text.count(0), 0u);
    v = 5;
    rig.pass();
    EXPECT_EQ(rig.sink.kinds(), QStringList({"0:32766", "0:5"}));
    EXPECT_EQ(rig.sink.text[0], "0,5");
}

TEST(PollRow, SilentDeviceGoesOfflineIsReopenedOnceAndRecovers)
{
    Rig rig({row(0, 1, 0)});
    bool silent = false;
    rig.ports.device[1] = [&](const QByteArray &) { return silent ? PollAnswer::of({}) : answer04(1, 100); };
    rig.pass();
    silent = true;
    rig.ports.costMs = 100; // a silent poll waits out its 50 ms twice
    int exchangesWhileSilent = 0;
    for (int cycle = 0; cycle < 10; ++cycle) {
        const int before = rig.ports.exchanges;
        rig.pass();
        exchangesWhileSilent += rig.ports.exchanges - before;
    }
    // Three failed polls, five cycles off-line without requests, one cycle that only re-opens,
    // then a request again.
    EXPECT_EQ(exchangesWhileSilent, 3 + 1);
    EXPECT_EQ(rig.ports.reopens, 1);
    EXPECT_EQ(rig.sink.kinds(), QStringList({"0:100", "1:-32767", "2:-32768"}));
    EXPECT_EQ(rig.sink.records[1].response, "Non-answer");
    EXPECT_EQ(rig.sink.records[2].response, "OFFLine");
    // Yellow while the series is young, red once off-line.
    EXPECT_EQ(rig.sink.colorTrail.mid(0, 3), QList<EditColor>({EditColor::Normal, EditColor::Yellow, EditColor::Red}));
    silent = false;
    rig.pass();
    rig.pass();
    EXPECT_EQ(rig.sink.color[0], EditColor::Normal);
    EXPECT_EQ(rig.sink.kinds().last(), "0:100");
    EXPECT_EQ(rig.engine.row(0).FailCount, 0);
}

// An off-line row whose device stays silent is asked once more at its period, then 2, 4, 8 and 10 s
// apart; the ladder's other steps (records, re-open) keep its period, its neighbour is asked every
// cycle, and its first answer puts it back to its own period at once.
TEST(PollRow, SilentOffLineRowBacksOffAndItsFirstAnswerBringsItBack)
{
    Rig rig({row(0, 1, 0), row(1, 2, 0)});
    rig.ports.costMs = 0;
    bool silent = true;
    rig.ports.device[1] = [&](const QByteArray &) { return silent ? PollAnswer::of({}) : answer04(1, 7); };
    rig.ports.device[2] = [](const QByteArray &) { return answer04(2, 9); };
    QList<int> asked;
    for (int cycle = 1; cycle <= 40; ++cycle) {
        silent = cycle <= 30;
        const qsizetype before = rig.ports.requests.count(Modbus::MakeReadRequest(0, 1, 0));
        rig.pass();
        if (rig.ports.requests.count(Modbus::MakeReadRequest(0, 1, 0)) > before)
            asked << cycle;
        if (cycle == 30) {
            EXPECT_EQ(rig.engine.row(0).Stats->backoffMs, 10000);
            EXPECT_EQ(rig.engine.row(0).Stats->backedOff, 10u); // cycles 12, 21-27, 29, 30
        }
    }
    // Three requests, off-line, re-open in cycle 9; 10 at its period, 11, 13 (2 s), re-open in 19;
    // 20 (4 s... then 8 s), 28 (8 s); the answer in 38 (10 s), then every cycle.
    EXPECT_EQ(asked, QList<int>({1, 2, 3, 10, 11, 13, 20, 28, 38, 39, 40}));
    EXPECT_EQ(rig.ports.reopens, 2);
    EXPECT_EQ(rig.sink.kinds(),
              QStringList({"1:-32767", "0:9", "2:-32768", "1:-32767", "2:-32768", "1:-32767", "0:7"}));
    EXPECT_EQ(rig.engine.row(0).Stats->backoffMs, 0);
    EXPECT_EQ(rig.engine.row(1).Stats->answers, 40u);
    EXPECT_FALSE(rig.engine.row(0).Offline);
}

TEST(PollRow, ShortGarbledAndOverlongAnswersAreLoggedForceAReopenAndNeverLogAZero)
{
    const PollAnswer nine = PollAnswer::of(QByteArray(":0104020\r\n").left(9));
    // The exchanger's verdict on an overlong answer, whose first characters could pass as a short frame.
    const PollAnswer overlong{PollAnswer::Kind::Garbled, ":01040200FAFF" + QByteArray(243, '0')};
    for (const PollAnswer &bad : {nine, overlong}) {
        Rig rig({row(0, 1, 0)});
        rig.ports.costMs = 300; // slow failures stay red rather than yellow
        int calls = 0;
        rig.ports.device[1] = [&](const QByteArray &) { return ++calls == 1 ? bad : answer04(1, 42); };
        rig.pass();
        EXPECT_EQ(rig.sink.color[0], EditColor::Red) << bad.text.constData();
        EXPECT_EQ(rig.engine.row(0).FailCount, 1); // a failed poll on the ladder, logged as such
        rig.pass();                                // re-open, no request
        EXPECT_EQ(rig.ports.reopens, 1);
        EXPECT_EQ(calls, 1);
        rig.pass();
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(rig.sink.color[0], EditColor::Normal);
        // A slow failure is red at once and, on the ladder, logs no non-answer record.
        EXPECT_EQ(rig.sink.kinds(), QStringList({"0:42"})) << bad.text.constData();
        EXPECT_EQ(rig.engine.row(0).Stats->garbled, 1u);
    }
}

// A complete frame that is no reading for the request is a failed poll on the normal ladder: a
// non-answer record at once, off-line after three, a re-open after eight; never a zero, never an
// immediate re-open of the whole line.
TEST(PollRow, RejectedCompleteFramesFollowTheNormalLadder)
{
    auto frame = [](std::initializer_list<int> bytes) {
        QByteArray b;
        for (int x : bytes)
            b += char(x);
        return PollAnswer::of(Modbus::EncodeFrame(b));
    };
    struct Case {
        const char *what;
        PollAnswer answer;
        uint64_t RowStats::*counter;
        int exception;
    };
    const Case cases[] = {
        {"exception 02", frame({1, 0x84, 2}), &RowStats::exceptions, 2},
        {"bad checksum", PollAnswer::of(":01040200FA00\r\n"), &RowStats::rejected, 0},
        {"another address", answer04(2, 42), &RowStats::rejected, 0},
        {"another function", frame({1, 3, 2, 0, 42}), &RowStats::rejected, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig({row(0, 1, 0)});
        rig.ports.device[1] = [&](const QByteArray &) { return c.answer; };
        for (int cycle = 0; cycle < 10; ++cycle)
            rig.pass();
        // Three requests, five cycles off-line, one that re-opens, then a request again.
        EXPECT_EQ(rig.ports.exchanges, 4);
        EXPECT_EQ(rig.ports.reopens, 1);
        // The new series after the re-open logs its non-answer again: its failures were quick.
        EXPECT_EQ(rig.sink.kinds(), QStringList({"1:-32767", "2:-32768", "1:-32767"}));
        const RowStats &s = *rig.engine.row(0).Stats;
        EXPECT_EQ(s.requests, 4u);
        EXPECT_EQ(s.*c.counter, 4u);
        EXPECT_EQ(s.garbled, 0u);
        EXPECT_EQ(s.answers, 0u);
        EXPECT_EQ(s.lastException, c.exception);
    }
}

TEST(JudgeAnswer, FramesAreJudgedByContentAndOtherTextsByLength)
{
    using K = AnswerVerdict::Kind;
    using R = AnswerVerdict::Reason;
    const QByteArray req04 = Modbus::MakeReadRequest(0, 1, 0x10); // :010400100001EA
    const QByteArray req02 = Modbus::MakeReadRequest(2, 1, 0x10);
    struct Case {
        QByteArray request;
        QByteArray text;
        int min;
        K kind;
        R reason;
        int value;
    };
    const Case cases[] = {
        {req04, ":01040200FAFF\r\n", 11, K::Value, R::None, 250},
        {req04, QByteArray("\0\0:01040200FAFF\r\n", 17), 11, K::Value, R::None, 250}, // leading junk, as always taken
        {req04, ":01040200faff\r\n", 11, K::Value, R::None, 250},
        {req02, ":01020101FB\r\n", 4, K::Value, R::None, 1},
        {req04, ":01840279\r\n", 11, K::Exception, R::None, 2}, // 11 characters: a frame, not garbled
        {req04, ":01840476\r\n", 11, K::Rejected, R::BadChecksum, 0},
        {req04, ":02040200FAFE\r\n", 11, K::Rejected, R::WrongAddress, 0},
        {req04, ":01030200FA00\r\n", 11, K::Rejected, R::WrongFunction, 0},
        {req04, ":010400FB\r\n", 11, K::Rejected, R::Malformed, 0}, // no register in it
        {req04, ":0104020\n", 11, K::Garbled, R::None, 0},
        {req04, ":0104020", 11, K::Garbled, R::None, 0},
        {req04, ":0104\n", 11, K::NoAnswer, R::None, 0}, // six characters
        {req04, "", 11, K::NoAnswer, R::None, 0},
        {req04, "01040200FAFF\n\n", 11, K::Rejected, R::Malformed, 0}, // neither ":" nor CR
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const AnswerVerdict v = JudgeAnswer(c.request, PollAnswer::of(c.text), c.min);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.reason, c.reason);
        if (c.kind == K::Value) {
            EXPECT_EQ(v.value, c.value);
        }
        if (c.kind == K::Exception) {
            EXPECT_EQ(v.exceptionCode, c.value);
        }
    }
    EXPECT_EQ(JudgeAnswer(req04, {PollAnswer::Kind::Garbled, ":01040200FAFF\r\n"}, 11).kind, K::Garbled);
}

TEST(CommStats, CountersSurviveARebuildAndLateBytesGoToTheRowThatLeftTheLineDirty)
{
    Rig rig({row(5, 1, 0), row(6, 2, 1)});
    rig.ports.device[1] = [&](const QByteArray &) {
        PollAnswer a = PollAnswer::of({});
        a.leftDirty = true; // the device answered too late
        return a;
    };
    rig.ports.device[2] = [&](const QByteArray &) {
        PollAnswer a = answer04(2, 9);
        a.lateBytes = 15; // row 5's late answer, discarded before this request
        a.answerMs = 12.5;
        return a;
    };
    rig.pass();
    rig.ports.device[2] = [&](const QByteArray &) {
        PollAnswer a = answer04(2, 9);
        a.answerMs = 7.5;
        return a;
    };
    rig.pass();
    const RowStats *a = rig.engine.Stats.find(5), *b = rig.engine.Stats.find(6);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->lateBytes, 15u);
    EXPECT_EQ(b->lateBytes, 0u);
    EXPECT_EQ(a->noAnswer, 2u);
    EXPECT_EQ(b->answers, 2u);
    EXPECT_DOUBLE_EQ(b->lastAnswerMs, 7.5);
    EXPECT_DOUBLE_EQ(b->meanAnswerMs(), 10);
    EXPECT_DOUBLE_EQ(b->maxAnswerMs, 12.5);

    // A rebuild keeps the counters of rows that stay and drops those of rows that went.
    rig.engine.Scheduler({row(6, 2, 1), row(7, 1, 2)}, [](const QString &) { return 0; });
    EXPECT_EQ(rig.engine.Stats.find(5), nullptr);
    EXPECT_EQ(rig.engine.Stats.find(6), b);
    EXPECT_EQ(b->requests, 2u);
    EXPECT_EQ(rig.engine.row(0).Stats, b);
    const auto totals = rig.engine.Stats.portTotals();
    ASSERT_EQ(totals.size(), 1);
    EXPECT_EQ(totals[0].portName, "COM1");
    EXPECT_EQ(totals[0].rows, 2);
    EXPECT_EQ(totals[0].answers, 2u);

    rig.engine.Stats.reset(QDateTime(QDate(2026, 12, 12), QTime(10, 0)));
    EXPECT_EQ(b->requests, 0u);
    EXPECT_EQ(b->meanAnswerMs(), -1);
    EXPECT_EQ(CommStatsTable::text(*b, CommStatsTable::MeanMs), "—");
    EXPECT_TRUE(rig.engine.Stats.since().isValid());
}

TEST(CommStats, TableTextAndToolTipNameTheExceptionInRussian)
{
    RowStats s;
    s.portName = "COM3";
    s.address = 7;
    s.reg = 0x1a;
    s.exceptions = 3;
    s.lastException = 2;
    s.recordAnswerTime(20.25);
    EXPECT_EQ(CommStatsTable::text(s, CommStatsTable::Register), "0x001A");
    EXPECT_EQ(CommStatsTable::text(s, CommStatsTable::LastException), "02 (недопустимый адрес данных)");
    EXPECT_EQ(CommStatsTable::text(s, CommStatsTable::LastMs), "20,3");
    EXPECT_EQ(CommStatsTable::sortKey(s, CommStatsTable::Exceptions).toULongLong(), 3u);
    EXPECT_TRUE(StatsToolTip(s).contains("Исключений: 3"));
    EXPECT_TRUE(StatsToolTip(s).contains("Последнее исключение: 02 (недопустимый адрес данных)"));
    EXPECT_EQ(ExceptionMeaning(4), "отказ прибора");
    EXPECT_EQ(ExceptionMeaning(0x55), "неизвестный код");
}

TEST(PollTimes, NoDataIsMeasuredOnTheTickAcrossItsWrap)
{
    PollEngine::Times t;
    EXPECT_TRUE(t.NoData(5000, 2)); // nothing answered yet
    t.LastAnswerTick = 0xFFFFFF00u; // just before the wrap
    t.AnswerFresh = true;
    EXPECT_FALSE(t.NoData(0xFFFFFF00u + 1500, 2));
    EXPECT_FALSE(t.NoData(0x00000600u, 2)); // 1792 ms later, across the wrap
    EXPECT_TRUE(t.NoData(0x00000900u, 2));
    EXPECT_TRUE(t.NoData(0xFFFFFF00u + 100, 2)); // stays old until the next answer, whatever the tick
}

// A port that cannot be opened is a silent line: its rows go down the ladder (and are logged) while
// it is tried again; a row of an unknown kind has nothing to send and only shows red.
TEST(PollRow, ClosedPortFollowsTheLadderAndUnknownKindShowsRed)
{
    Rig rig({row(0, 1, 0), row(1, 1, 1, 1, 9)});
    rig.ports.device[1] = [&](const QByteArray &) { return answer04(1, 1); };
    EXPECT_TRUE(rig.engine.row(1).RequestFrame.isEmpty());
    rig.ports.open = false;
    for (int i = 0; i < 4; ++i)
        rig.pass();
    EXPECT_EQ(rig.ports.exchanges, 0);
    EXPECT_EQ(rig.sink.color[0], EditColor::Red);
    EXPECT_EQ(rig.engine.row(0).FailCount, 4);
    EXPECT_EQ(rig.sink.kinds(), QStringList({"1:-32767", "2:-32768"}));
    rig.ports.open = true;
    for (int i = 0; i < 6; ++i) // off-line cycles, the re-open, then a request again
        rig.pass();
    EXPECT_EQ(rig.ports.exchanges, 1); // the row of kind 9 is never sent
    EXPECT_EQ(rig.sink.color[1], EditColor::Red);
    EXPECT_EQ(rig.sink.kinds(), QStringList({"1:-32767", "2:-32768", "0:1"}));
}

TEST(PollRow, PassEndsWhenTheWorldChangedDuringAWait)
{
    Rig rig({row(0, 1, 0), row(1, 1, 1)});
    rig.ports.device[1] = [&](const QByteArray &) {
        rig.sink.valid = false; // the window closed while the pass waited
        return answer04(1, 7);
    };
    rig.pass();
    EXPECT_EQ(rig.ports.exchanges, 1);
    EXPECT_TRUE(rig.sink.records.empty());
}

TEST(PollRow, RebuildDuringAWaitEndsThePassWithoutTouchingTheNewTable)
{
    Rig rig({row(0, 1, 0), row(1, 1, 1)});
    rig.pass(); // both rows read 7 once
    const auto recordsBefore = rig.sink.records.size();
    rig.sink.color.clear();
    rig.sink.text.clear();
    rig.ports.device[1] = [&](const QByteArray &) {
        // The configuration editor rebuilds the table while the first row's answer is awaited.
        rig.engine.Scheduler({row(10, 1, 0x20), row(11, 1, 0x21)}, [](const QString &) { return 0; });
        return answer04(1, 8);
    };
    const int exchanges = rig.ports.exchanges;
    const bool finished = rig.engine.RunSlot(
        rig.ports, rig.sink, rig.times, [&] { return rig.day; }, [&] { return rig.tick; });
    EXPECT_FALSE(finished);
    EXPECT_EQ(rig.ports.exchanges, exchanges + 1);     // the second row, old or new, is not polled
    EXPECT_EQ(rig.sink.records.size(), recordsBefore); // the old row's 8 is not logged
    EXPECT_TRUE(rig.sink.color.empty());
    EXPECT_TRUE(rig.sink.text.empty());
    EXPECT_EQ(rig.engine.row(0).LastValue, 32766);
    EXPECT_EQ(rig.engine.row(0).FailCount, 0);
    EXPECT_EQ(rig.engine.row(0).UnchangedSince, 0);

    // The next tick polls the new table from its first row.
    rig.ports.device[1] = [&](const QByteArray &) { return answer04(1, 9); };
    rig.ports.requests.clear();
    rig.pass();
    EXPECT_EQ(rig.ports.requests, QList<QByteArray>({rig.engine.row(0).RequestFrame, rig.engine.row(1).RequestFrame}));
    ASSERT_EQ(rig.sink.records.size(), recordsBefore + 2);
    EXPECT_EQ(rig.sink.records[recordsBefore].reg, 0x20);
    EXPECT_EQ(rig.sink.records[recordsBefore + 1].reg, 0x21);
}

TEST(PollRow, AbandonedExchangeEndsThePassWithoutJudgingTheRow)
{
    Rig rig({row(0, 1, 0), row(1, 1, 1)});
    rig.ports.device[1] = [&](const QByteArray &) { return PollAnswer{PollAnswer::Kind::Abandoned, {}}; };
    EXPECT_FALSE(rig.engine.RunSlot(
        rig.ports, rig.sink, rig.times, [&] { return rig.day; }, [&] { return rig.tick; }));
    EXPECT_EQ(rig.ports.exchanges, 1);
    EXPECT_TRUE(rig.sink.records.empty());
    EXPECT_TRUE(rig.sink.color.empty());
    EXPECT_EQ(rig.engine.row(0).FailCount, 0);
}

TEST(PollRow, PauseClosesHeldValuesAndTheFirstReadingAfterItShowsWithoutBeingLogged)
{
    Rig rig({row(0, 1, 0), row(1, 1, 1), row(2, 1, 2)});
    std::map<int, uint16_t> value = {{0, 5}, {1, 7}, {2, 9}};
    rig.ports.device[1] = [&](const QByteArray &req) {
        return answer04(1, value[Modbus::HexByte(req.constData() + 7)]);
    };
    rig.pass();
    value[1] = 8; // row 1 changes on the second pass, rows 0 and 2 are seen again
    rig.pass();
    const double lastSeen = rig.day - 1.0 / 86400;
    ASSERT_EQ(rig.sink.kinds(), QStringList({"0:5", "0:7", "0:9", "0:8"}));

    rig.engine.ClearForPause(rig.sink, rig.times, rig.tick);
    // Rows 0 and 2 held their values up to the pause: closed at their last sighting. Row 1 was just logged.
    ASSERT_EQ(rig.sink.kinds(), QStringList({"0:5", "0:7", "0:9", "0:8", "0:5", "0:9"}));
    EXPECT_DOUBLE_EQ(rig.sink.records[4].date, lastSeen);
    EXPECT_EQ(rig.sink.records[4].reg, 0);
    EXPECT_EQ(rig.sink.records[5].reg, 2);
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(rig.sink.text[r], "") << r;
    rig.engine.ClearForPause(rig.sink, rig.times, rig.tick); // nothing pending any more
    EXPECT_EQ(rig.sink.records.size(), 6u);

    rig.engine.ShowNextReadings(); // resume
    rig.pass();
    EXPECT_EQ(rig.sink.text[0], "0,5");
    EXPECT_EQ(rig.sink.text[1], "0,8");
    EXPECT_EQ(rig.sink.text[2], "0,9");
    EXPECT_EQ(rig.sink.records.size(), 6u); // shown, not logged
    rig.sink.text.clear();
    rig.pass();
    EXPECT_TRUE(rig.sink.text.empty()); // unchanged and already shown
}

// The poll rows' time stamps: the local time of the clock that looks the zone up once a second is
// the local time Qt gives, across both summer-time changes of a zone that has them.
TEST(SystemClock, LocalTimeMatchesQtAcrossZoneChanges)
{
    const QByteArray oldTz = qgetenv("TZ");
    const bool hadTz = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "Europe/Berlin");
    tzset();
    const qint64 spring = QDateTime(QDate(2026, 3, 29), QTime(1, 0), Qt::UTC).toMSecsSinceEpoch();
    const qint64 autumn = QDateTime(QDate(2026, 10, 25), QTime(1, 0), Qt::UTC).toMSecsSinceEpoch();
    for (const qint64 at : {spring, autumn})
        for (const qint64 d : {-86400000LL, -1000LL, -1LL, 0LL, 1LL, 999LL, 1000LL, 3600000LL})
            EXPECT_EQ(SystemClock::localDays(at + d), DayTime::fromDateTime(QDateTime::fromMSecsSinceEpoch(at + d)))
                << (at + d);
    const double before = SystemClock::localDays(spring - 1), after = SystemClock::localDays(spring);
    EXPECT_NEAR((after - before) * 24, 1.0, 1e-6); // 01:59:59.999 → 03:00:00.000
    if (hadTz)
        qputenv("TZ", oldTz);
    else
        qunsetenv("TZ");
    tzset();
}
