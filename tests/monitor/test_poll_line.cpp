// The poll pass through the real exchanger and port on a pseudo-terminal, against simulated devices
// on a line that takes the wire time of 9600 baud: what each device behaviour leaves in the log and
// in the communication counters.
#include "base/IniFile.h"
#include "poll/PollEngine.h"
#include "poll/PortExchanger.h"
#include "serial/ComPorts.h"
#include "serial/ModbusFrame.h"
#include "serial/PortNames.h"
#include "serial/PortParams.h"
#include "sim/SimLine.h"
#include "store/Rows.h"
#include "support/Fakes.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <pty.h>
#include <thread>
#include <unistd.h>

namespace {

struct LogSink : PollSink {
    std::vector<MessageRecord> records;
    void setColor(int, EditColor) override {}
    void setText(int, const QString &) override {}
    void append(const MessageRecord &r) override { records.push_back(r); }
    bool stillValid() override { return true; }
    QStringList kinds() const
    {
        QStringList out;
        for (const auto &r : records)
            out << QStringLiteral("%1:%2@%3").arg(r.status).arg(r.value).arg(r.reg);
        return out;
    }
};

// The line's answer window and settling time in these tests: the product's 50 and 100 ms leave a
// device thread on a busy machine too little time, and what is under test is the same at any times.
constexpr int kWindowMs = 250;
constexpr int kSettleMs = 500;

// Device 1 with registers 0x10 = 111 and 0x11 = 222, device 2 with 0x20 = 333, one line at 9600 baud;
// the rows are polled in that order.
struct LineRig {
    QTemporaryDir dir;
    SimLine line;
    ComPorts ports;
    ScriptedDialogs dialogs;
    PortExchanger exchanger{ports};
    PollEngine engine;
    LogSink sink;
    PollEngine::Times times;
    ManualClock clock;
    int reopens = 0;

    explicit LineRig(const std::function<void(SimDevice &one, SimDevice &two)> &behaviour)
    {
        SimDevice one, two;
        one.address = 1;
        one.inputRegisters = {{0x10, 111}, {0x11, 222}};
        two.address = 2;
        two.inputRegisters = {{0x20, 333}};
        behaviour(one, two);
        line.addDevice(one);
        line.addDevice(two);
        line.setBaud(9600);
        PortRow port;
        port.name = line.portPath(); // a path: used as is
        port.speed = 9600;
        port.params = PortDefaults::params();
        IniFile ini(dir.filePath("kestmonitor.INI"));
        ini.writeString(PortNames::kSection, port.name + ".AnswerMs", QString::number(kWindowMs));
        ini.writeString(PortNames::kSection, port.name + ".SettleMs", QString::number(kSettleMs));
        ports.openForChannel(port.name, {port}, ini, dialogs);
        QObject::connect(ports.at(0), &ComPort::reopenFinished, [this](bool) { ++reopens; });
        QList<ChannelRow> rows;
        for (const auto &[id, address, reg] : {std::tuple{1, 1, 0x10}, {2, 1, 0x11}, {3, 2, 0x20}}) {
            ChannelRow c;
            c.id = id;
            c.deviceId = address;
            c.channelName = QStringLiteral("Канал%1").arg(id);
            c.reg = reg;
            c.address = address;
            c.portName = port.name;
            rows << c;
        }
        engine.Scheduler(rows, [this](const QString &name) { return ports.indexOf(name); });
    }
    // One cycle; the clock moves a second between cycles, and not at all during one.
    void pass()
    {
        engine.RunSlot(
            exchanger, sink, times, [this] { return clock.now(); }, [this] { return clock.tick(); });
        clock.advanceMs(1000);
    }
    int requestsTo(int address) const
    {
        int n = 0;
        for (const QByteArray &r : line.requests())
            n += r.mid(1, 2).toInt(nullptr, 16) == address;
        return n;
    }
};

struct Expect {
    uint64_t requests, answers, noAnswer, rejected, exceptions;
    enum Late { No, Yes, Any } late = No;
};

void expectCounters(const RowStats *s, const Expect &e, const char *row)
{
    SCOPED_TRACE(row);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->requests, e.requests);
    EXPECT_EQ(s->answers, e.answers);
    EXPECT_EQ(s->noAnswer, e.noAnswer);
    EXPECT_EQ(s->rejected, e.rejected);
    EXPECT_EQ(s->exceptions, e.exceptions);
    EXPECT_EQ(s->garbled, 0u);
    if (e.late != Expect::Any) {
        EXPECT_EQ(s->lateBytes > 0, e.late == Expect::Yes) << s->lateBytes;
    }
}

} // namespace

TEST(PollOnALine, DeviceBehavioursInTheLogAndTheCounters)
{
    using Fault = SimDevice::Fault;
    struct Case {
        const char *what;
        std::function<void(SimDevice &, SimDevice &)> behaviour;
        int cycles;
        QStringList records;
        Expect a, b, c;
        int reopens;
    };
    const QStringList secondFails = {"0:111@16", "1:-32767@17", "0:333@32"};
    const QStringList firstFails = {"1:-32767@16", "1:-32767@17", "0:333@32"};
    const Case cases[] = {
        {"answered in time",
         [](SimDevice &, SimDevice &) {},
         3,
         {"0:111@16", "0:222@17", "0:333@32"},
         {3, 3, 0, 0, 0},
         {3, 3, 0, 0, 0},
         {3, 3, 0, 0, 0},
         0},
        // Half the settling time beyond the window: each late answer is discarded while the line
        // settles, never taken for the next row's (222 never appears under 0x10, nor 111 under 0x11).
        {"answered after the window",
         [](SimDevice &one, SimDevice &) { one.answerDelayMs = kWindowMs + kSettleMs / 2; },
         3,
         firstFails,
         {3, 0, 3, 0, 0, Expect::Yes},
         {3, 0, 3, 0, 0, Expect::Yes},
         {3, 3, 0, 0, 0},
         0},
        // Register 0x11 does not exist: exception 02 for 20 cycles. The row follows the normal ladder
        // (non-answer, off-line after 3, re-open after 8) twice over, and the other rows of the line
        // are read in every cycle, re-opens included.
        {"exception 02 for 20 cycles",
         [](SimDevice &one, SimDevice &) { one.inputRegisters.erase(0x11); },
         20,
         {"0:111@16", "1:-32767@17", "0:333@32", "2:-32768@17", "1:-32767@17", "2:-32768@17", "1:-32767@17"},
         {20, 20, 0, 0, 0},
         {8, 0, 0, 0, 8},
         {20, 20, 0, 0, 0},
         2},
        {"bad checksum",
         [](SimDevice &one, SimDevice &) { one.fault = Fault::BadLrc; },
         3,
         firstFails,
         {3, 0, 0, 3, 0},
         {3, 0, 0, 3, 0},
         {3, 3, 0, 0, 0},
         0},
        // Device 1 answers as device 2, with a correct frame: not this row's answer.
        {"wrong address",
         [](SimDevice &one, SimDevice &) { one.fault = Fault::WrongAddress; },
         3,
         firstFails,
         {3, 0, 0, 3, 0, Expect::Any},
         {3, 0, 0, 3, 0, Expect::Any},
         {3, 3, 0, 0, 0},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LineRig rig(c.behaviour);
        ASSERT_TRUE(rig.ports.at(0) && rig.ports.at(0)->isOpen());
        for (int cycle = 0; cycle < c.cycles; ++cycle)
            rig.pass();
        ASSERT_TRUE(waitFor([&] { return !rig.ports.at(0)->isReopening(); }));
        // The port's signals reach this thread's event loop.
        waitFor([&] { return rig.reopens >= c.reopens; });
        waitFor([] { return false; }, 200);
        EXPECT_EQ(rig.sink.kinds(), c.records);
        expectCounters(rig.engine.Stats.find(1), c.a, "0x10");
        expectCounters(rig.engine.Stats.find(2), c.b, "0x11");
        expectCounters(rig.engine.Stats.find(3), c.c, "0x20");
        EXPECT_EQ(rig.reopens, c.reopens);
        EXPECT_EQ(rig.requestsTo(2), c.cycles); // device 2 asked in every cycle
        if (c.b.exceptions > 0) {
            EXPECT_EQ(rig.engine.Stats.find(2)->lastException, 2);
            EXPECT_EQ(rig.engine.row(1).FailCount, 2); // in its third series, not thrown to a re-open
        }
        // Answer time runs from the request having left the line to the LF: about the 15 characters of
        // the answer at 9600 baud (15.6 ms), within the window. On a busy machine the poll thread may
        // see the request leave late, so some answer, not each, shows the wire time.
        const RowStats *two = rig.engine.Stats.find(3);
        EXPECT_GE(two->maxAnswerMs, 8.0);
        EXPECT_LT(two->maxAnswerMs, double(kWindowMs));
        EXPECT_GT(two->meanAnswerMs(), 0.0);
    }
}

// Every speed the serial dialog offers polls a device that answers at once: the request's wire time
// at 1200 baud (142 ms) is no longer cut off by the window (100 ms here, for a busy machine; still
// shorter than the request).
TEST(PollOnALine, EverySpeedOfTheDialogPolls)
{
    for (const QString &speed : PortParamsText::speedEntries()) {
        SCOPED_TRACE(speed.toStdString());
        QTemporaryDir dir;
        SimLine line;
        SimDevice d;
        d.inputRegisters[0x10] = 250;
        line.addDevice(d);
        line.setBaud(speed.toInt());
        ComPorts ports;
        ScriptedDialogs dialogs;
        PortRow port;
        port.name = line.portPath();
        port.speed = speed.toInt();
        port.params = PortDefaults::params();
        ports.openForChannel(port.name, {port}, IniFile(dir.filePath("kestmonitor.INI")), dialogs);
        ASSERT_TRUE(ports.at(0) && ports.at(0)->isOpen());
        PortExchanger exchanger(ports);
        exchanger.setAnswerWindowMs(100);
        const QByteArray request = Modbus::MakeReadRequest(0, 1, 0x10);
        const PollAnswer a = exchanger.exchange(0, request, 11);
        EXPECT_EQ(a.text, ":01040200FAFF\r\n");
        const AnswerVerdict v = JudgeAnswer(request, a, 11);
        EXPECT_EQ(v.kind, AnswerVerdict::Kind::Value);
        EXPECT_EQ(v.value, 250);
        EXPECT_FALSE(a.leftDirty);
        // From the request having left to the LF: about the answer's 15 characters on the wire (the
        // two ends see the moment the request left a few milliseconds apart on a busy machine).
        if (speed.toInt() <= 9600) {
            EXPECT_GE(a.answerMs, 0.5 * 15 * 10 * 1000.0 / speed.toInt());
        }
        EXPECT_GE(a.answerMs, 0);
    }
}

// The far end of a raw pseudo-terminal plays a device that sends its answer in pieces. The silence
// that ends an answer counts from the latest piece, not from the request: pieces closer than the
// window make one answer however long it takes in all (within the exchange's deadline), and a gap
// longer than the window ends the exchange there.
TEST(PollOnALine, AnAnswerInPiecesIsTakenWholeAndAGapLongerThanTheWindowEndsIt)
{
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    QTemporaryDir dir;
    ComPorts ports;
    ScriptedDialogs dialogs;
    PortRow row;
    row.name = QString::fromLocal8Bit(name);
    row.speed = 300; // the request takes 567 ms to leave; the exchange's deadline is the window + 500 ms
    row.params = PortDefaults::params();
    ports.openForChannel(row.name, {row}, IniFile(dir.filePath("kestmonitor.INI")), dialogs);
    ASSERT_TRUE(ports.at(0) && ports.at(0)->isOpen());
    PortExchanger exchanger(ports);
    exchanger.setAnswerWindowMs(400);
    const QByteArray request = Modbus::MakeReadRequest(0, 1, 0x10);
    struct Case {
        const char *what;
        int gapMs;
        QByteArray answer; // what the exchange takes (a cut-off answer this short stays, as garbled)
    };
    for (const Case &c :
         {Case{"pieces 200 ms apart", 200, ":01040200FAFF\r\n"}, Case{"a gap of 700 ms", 700, ":0104"}}) {
        SCOPED_TRACE(c.what);
        std::thread device([&] {
            QByteArray got;
            char buf[64];
            while (!got.endsWith('\n')) {
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n <= 0)
                    return;
                got.append(buf, int(n));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(600)); // the request has left by then
            for (const char *piece : {":0104", "0200FA", "FF\r\n"}) {
                (void)!::write(master, piece, std::strlen(piece));
                std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
            }
        });
        QElapsedTimer t;
        t.start();
        const PollAnswer a = exchanger.exchange(0, request, 11);
        const qint64 ms = t.elapsed();
        device.join();
        EXPECT_EQ(a.text, c.answer);
        if (c.gapMs > 400) { // on the silence after ":0104" (about 1 s), not at the deadline (1.47 s)
            EXPECT_LT(ms, 1400);
        }
    }
    ports.at(0)->Close();
    ::close(slave);
    ::close(master);
}
