// Lines carried over TCP by a device server (kestsim --tcp-listen, a real process on a loopback
// socket), polled through the real exchanger beside a serial line on a pseudo-terminal: what each
// behaviour of the server leaves in the log and the counters, and that the serial line is read in
// every cycle whatever the TCP line does.
#include "base/IniFile.h"
#include "poll/PollEngine.h"
#include "poll/PortExchanger.h"
#include "serial/ChildProcess.h"
#include "serial/ComPorts.h"
#include "serial/PortParams.h"
#include "sim/SimLine.h"
#include "store/Rows.h"
#include "support/Fakes.h"
#include "support/Plant.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// kestsim as a device server: device 1 with input register 0x10 = 111. Or, dialling in to the
// station on port `wanted` (a gateway behind NAT), with the same device.
struct DeviceServer {
    ChildProcess process;
    int port = 0;
    bool start(int wanted, const QStringList &deviceOptions = {}, bool dialIn = false)
    {
        QStringList args = {"--line", "--unit", "1", "--set", "ir:0x10=111"};
        args << deviceOptions << (dialIn ? "--tcp-connect" : "--tcp-listen")
             << QStringLiteral("127.0.0.1:%1").arg(wanted);
        if (!process.start(KESTSIM_PATH, args))
            return false;
        const QByteArray out = process.readUntil("READY", 10000);
        const auto m = QRegularExpression(QStringLiteral("TCP 1 127\\.0\\.0\\.1:(\\d+)"))
                           .match(QString::fromLatin1(out));
        port = m.hasMatch() ? m.captured(1).toInt() : 0;
        return out.contains("READY") && port > 0;
    }
};

// A loopback port nobody listens on (bound for a moment, then closed), or one that listens and never
// accepts nor answers (the kernel completes the connection all the same).
struct RawSocket {
    int fd = -1;
    int port = 0;
    explicit RawSocket(bool listening)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        if (listening)
            ::listen(fd, 4);
        else {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// A loopback port free at the moment (for the station to listen on).
int freePort() { return RawSocket(false).port; }

// COM5 (in the settings file: a TCP address, and the timing given) with device 1's register 0x10,
// and a serial line beside it (device 5, register 0x30 = 555) polled after it in the same cycle.
struct TcpRig {
    QTemporaryDir dir;
    QString iniPath = dir.filePath("kestmonitor.INI");
    SimLine serial;
    ComPorts ports;
    PortExchanger exchanger{ports};
    PollEngine engine;
    LogSink sink;
    PollEngine::Times times;
    ManualClock clock;
    int passes = 0;

    TcpRig(const QString &address, const QList<std::pair<QString, QString>> &settings = {},
           const QList<int> &tcpAddresses = {1})
    {
        IniFile ini(iniPath);
        ini.writeString("SerialPorts", "COM5", address);
        for (const auto &[key, value] : settings)
            ini.writeString("SerialPorts", key, value);
        SimDevice five;
        five.address = 5;
        five.inputRegisters = {{0x30, 555}};
        serial.addDevice(five);
        PortRow line;
        line.name = serial.portPath();
        line.speed = 9600;
        line.params = PortDefaults::params();
        QList<ChannelRow> rows;
        int id = 0;
        auto add = [&](const QString &port, int address, int reg) {
            ChannelRow c;
            c.id = ++id;
            c.deviceId = address;
            c.channelName = QStringLiteral("Канал%1").arg(id);
            c.reg = reg;
            c.address = address;
            c.portName = port;
            rows << c;
        };
        for (int a : tcpAddresses)
            add("COM5", a, 0x10);
        add(line.name, 5, 0x30);
        for (const ChannelRow &c : rows)
            ports.openForChannel(c.portName, {line}, ini);
        engine.Scheduler(rows, [&](const QString &name) { return ports.indexOfLine(name, ini); });
    }
    ComPort *tcp() { return ports.find("COM5"); }
    const RowStats &stats(int id) { return *engine.Stats.find(id); }
    const RowStats &serialStats() { return stats(engine.RowCount()); }
    // One cycle; the tick moves a second between cycles. `pauseMs` of real time between cycles
    // stands for the rest of the station's second where a test needs real time to pass (retries).
    void pass(int pauseMs = 0)
    {
        engine.RunSlot(
            exchanger, sink, times, [this] { return clock.now(); }, [this] { return clock.tick(); });
        clock.advanceMs(1000);
        ++passes;
        if (pauseMs > 0)
            QThread::msleep(pauseMs);
    }
    bool passUntil(const std::function<bool()> &done, int maxPasses, int pauseMs)
    {
        for (int i = 0; i < maxPasses; ++i) {
            pass(pauseMs);
            if (done())
                return true;
        }
        return false;
    }
};

} // namespace

TEST(PollOverTcp, DeviceServerBehavioursInTheLogAndTheCounters)
{
    struct Case {
        const char *what;
        QStringList deviceOptions; // for kestsim; "refused" and "mute" take no server
        QList<std::pair<QString, QString>> settings;
        int cycles;
        QStringList records;
        uint64_t requests, answers, noAnswer;
        double minMs, maxMs; // the answer times seen
    };
    const QString serial = "0:555@48";
    const Case cases[] = {
        {"answered in time", {}, {}, 3, {"0:111@16", serial}, 3, 3, 0, 0, 1000},
        // Inside the 1000 ms window of a TCP line, far outside the 50 ms of a serial one.
        {"answered after 300 ms", {"--delay", "300"}, {}, 3, {"0:111@16", serial}, 3, 3, 0, 290, 1000},
        // The same device with the line's window set to 100 ms in the settings file: no answer (and
        // with a settle time of 500 ms, its late answer is never taken for the next request).
        {"answered after 300 ms, window 100 ms",
         {"--delay", "300"},
         {{"COM5.AnswerMs", "100"}, {"COM5.SettleMs", "500"}},
         3,
         {"1:-32767@16", serial},
         3,
         0,
         3,
         -1,
         -1},
        // The ladder as for a port that does not open: non-answer, off-line after three.
        {"connection refused", {"refused"}, {}, 5, {"1:-32767@16", serial, "2:-32768@16"}, 0, 0, 0, -1, -1},
        // A server that takes the connection and never says a word: each request waits out the window.
        {"accepts and never answers", {"mute"}, {}, 5, {"1:-32767@16", serial, "2:-32768@16"}, 3, 0, 3, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeviceServer server;
        RawSocket refused(false), mute(true);
        QString address;
        if (c.deviceOptions == QStringList{"refused"})
            address = QStringLiteral("tcp://127.0.0.1:%1").arg(refused.port);
        else if (c.deviceOptions == QStringList{"mute"})
            address = QStringLiteral("tcp://127.0.0.1:%1").arg(mute.port);
        else {
            ASSERT_TRUE(server.start(0, c.deviceOptions)) << server.process.readError().constData();
            address = QStringLiteral("tcp://127.0.0.1:%1").arg(server.port);
        }
        TcpRig rig(address, c.settings);
        ASSERT_TRUE(rig.tcp());
        for (int cycle = 0; cycle < c.cycles; ++cycle)
            rig.pass();
        EXPECT_EQ(rig.sink.kinds(), c.records);
        const RowStats &s = rig.stats(1);
        EXPECT_EQ(s.requests, c.requests);
        EXPECT_EQ(s.answers, c.answers);
        EXPECT_EQ(s.noAnswer, c.noAnswer);
        if (c.settings.size() > 1) {
            EXPECT_GT(s.lateBytes, 0u);
        }
        if (c.minMs >= 0) {
            EXPECT_GE(s.lastAnswerMs, c.minMs);
            EXPECT_LT(s.maxAnswerMs, c.maxMs);
        }
        EXPECT_TRUE(rig.tcp()->isNetwork());
        EXPECT_EQ(rig.tcp()->devicePath(), address);
        EXPECT_EQ(rig.tcp()->timing().answerMs, c.settings.isEmpty() ? 1000 : 100);
        if (c.deviceOptions == QStringList{"refused"}) {
            EXPECT_FALSE(rig.tcp()->isOpen());
            EXPECT_EQ(rig.exchanger.whyClosed(0), address + ": соединение отвергнуто");
        }
        // The serial line beside it was read in every cycle.
        EXPECT_EQ(rig.serialStats().answers, uint64_t(c.cycles));
    }
}

// The device server goes away (killed: its connection drops) and comes back on the same port: the
// ladder's records, then values again, with no restart of anything on the station's side.
TEST(PollOverTcp, ServerKilledAndRestartedComesBackByItself)
{
    DeviceServer first;
    ASSERT_TRUE(first.start(0));
    const int port = first.port;
    TcpRig rig(QStringLiteral("tcp://127.0.0.1:%1").arg(port));
    rig.pass();
    rig.pass();
    ASSERT_EQ(rig.sink.kinds(), QStringList({"0:111@16", "0:555@48"}));
    ::kill(first.process.pid(), SIGKILL);
    ASSERT_TRUE(first.process.waitFinished(5000));
    auto offline = [&] { return rig.sink.kinds().contains("2:-32768@16"); };
    ASSERT_TRUE(rig.passUntil(offline, 30, 50));
    // The value held up to the failure closes, then the ladder's records.
    EXPECT_EQ(rig.sink.kinds().mid(2), QStringList({"0:111@16", "1:-32767@16", "2:-32768@16"}));

    DeviceServer again;
    ASSERT_TRUE(again.start(port)) << again.process.readError().constData();
    // Back within the retry of a closed port and the off-line row's back-off (at most 10 s of ticks).
    auto value = [&] { return rig.sink.kinds().last() == "0:111@16"; };
    ASSERT_TRUE(rig.passUntil(value, 300, 100)) << rig.sink.kinds().join(' ').toStdString();
    EXPECT_TRUE(rig.tcp()->isOpen());
    EXPECT_EQ(rig.engine.row(0).BackoffMs, 0u);
    EXPECT_EQ(rig.serialStats().answers, uint64_t(rig.passes));
}

// Two dead devices and a live one on a TCP line: the dead ones are asked ever more rarely (up to
// 10 s apart), and the live one keeps its period.
TEST(PollOverTcp, DeadDevicesBackOffAndTheLiveOneKeepsItsPeriod)
{
    DeviceServer server;
    ASSERT_TRUE(server.start(0));
    TcpRig rig(QStringLiteral("tcp://127.0.0.1:%1").arg(server.port), {{"COM5.AnswerMs", "200"}}, {1, 2, 3});
    const int cycles = 60;
    for (int i = 0; i < cycles; ++i)
        rig.pass();
    // The serial line beside it in every cycle; the live device too, but for a cycle in which its line
    // was being re-opened for the dead ones (twice in 60 cycles) and the connection took longer
    // than the pass waits for it on a loaded machine.
    EXPECT_EQ(rig.serialStats().answers, uint64_t(cycles));
    EXPECT_GE(rig.stats(1).answers, uint64_t(cycles - 2));
    for (int id : {2, 3}) {
        SCOPED_TRACE(id);
        const RowStats &dead = rig.stats(id);
        // Without the back-off: three requests in every nine cycles (21 in 60). With it: three before
        // going off-line, a re-open in cycle 9; requests in 10 (its period), 11, 13 (2 s apart), a
        // re-open in 19; 20 (4 s), 28 (8 s), 38 (10 s), a re-open in 44; 48, 58 (10 s).
        EXPECT_EQ(dead.requests, 11u);
        EXPECT_EQ(dead.noAnswer, 11u);
        EXPECT_EQ(dead.backoffMs, 10000);
        EXPECT_EQ(CommStatsTable::text(dead, CommStatsTable::Backoff), "10");
        EXPECT_EQ(dead.backedOff, 31u);
    }
    EXPECT_EQ(rig.stats(1).backoffMs, 0);
}

// The station itself: a TCP line beside the serial one is connected behind the window's back (no box,
// no wait at start), polled by the passes, and a pass that waits out a mute server's window never
// holds the window's event loop.
TEST(PollOverTcp, StationPollsATcpLineAndTheWindowStaysResponsive)
{
    DeviceServer server;
    ASSERT_TRUE(server.start(0, {"--unit", "7", "--set", "ir:0x70=123"}));
    RawSocket mute(true);
    for (const bool muted : {false, true}) {
        SCOPED_TRACE(muted ? "mute server" : "device server");
        Plant plant;
        plant.answerWindowMs = 0; // the TCP line's own window
        plant.configure({{1, {{0x10, 1, 0.1}}}});
        plant.configure({{7, {{0x70, 1, 1.0}}}}, "COM5");
        plant.mapPort("COM5", QStringLiteral("tcp://127.0.0.1:%1").arg(muted ? mute.port : server.port));
        plant.line->setInputRegister(1, 0x10, 250);
        TForm1 &f = plant.start();
        EXPECT_TRUE(plant.dialogs.shown.empty());
        ComPort *tcp = f.station().comPorts()->find("COM5");
        ASSERT_TRUE(tcp);
        // It connects with no pass asking. Waited for here, so that the timed pass below is the
        // exchange alone: a connection that a loaded machine brings up late is a slow failure of the
        // first pass (red, no record), which the ladder's own tests cover.
        ASSERT_TRUE(waitFor([tcp] { return tcp->isOpen(); }, 10000));
        int ticks = 0;
        QTimer beat;
        QObject::connect(&beat, &QTimer::timeout, [&] { ++ticks; });
        beat.start(20);
        QElapsedTimer took;
        took.start();
        plant.pass();
        const qint64 ms = took.elapsed();
        plant.pass();
        EXPECT_EQ(plant.edit("MonitorValue0")->text(), "25");
        EXPECT_TRUE(tcp->isOpen());
        if (!muted) {
            EXPECT_EQ(plant.edit("MonitorValue1")->text(), "123");
            EXPECT_TRUE(plant.records().contains("0:123@112")) << plant.records().join(' ').toStdString();
        } else {
            // The pass waited out the 1000 ms window (and its settle), and the window ran all along.
            EXPECT_GE(ms, 1000);
            EXPECT_GE(ticks, 10) << ms;
            EXPECT_TRUE(plant.records().contains("1:-32767@112")) << plant.records().join(' ').toStdString();
        }
    }
}

// A gateway that dials in (kestsim --tcp-connect) to a line the station listens on: the line waits
// for it (the ladder's records meanwhile), takes its connection, loses it when the gateway goes, and
// takes the next gateway's connection with no restart of the station; a second gateway dialling in
// while the line is up is refused and counted, and the first one's line goes on.
TEST(PollOverTcp, DialInGatewayConnectsDropsAndReconnects)
{
    const int port = freePort();
    ASSERT_GT(port, 0);
    TcpRig rig(QStringLiteral("tcp-listen://127.0.0.1:%1").arg(port));
    ASSERT_TRUE(rig.tcp());
    EXPECT_TRUE(rig.tcp()->isNetwork());
    EXPECT_TRUE(rig.tcp()->isListening());
    EXPECT_FALSE(rig.tcp()->isOpen());
    EXPECT_EQ(rig.exchanger.whyClosed(0),
              QStringLiteral("tcp-listen://127.0.0.1:%1: ожидание входящего соединения").arg(port));
    rig.pass();
    EXPECT_EQ(rig.sink.kinds(), QStringList({"1:-32767@16", "0:555@48"})); // nobody has dialled in yet

    auto value = [&] { return rig.sink.kinds().last() == "0:111@16"; };
    auto offline = [&] { return rig.sink.kinds().last() == "2:-32768@16"; };
    DeviceServer gateway;
    ASSERT_TRUE(gateway.start(port, {}, true)) << gateway.process.readError().constData();
    ASSERT_TRUE(rig.passUntil(value, 100, 100)) << rig.sink.kinds().join(' ').toStdString();
    EXPECT_TRUE(rig.tcp()->isOpen());
    EXPECT_TRUE(rig.tcp()->peer().startsWith("127.0.0.1:")) << rig.tcp()->peer().toStdString();

    // The gateway goes: its connection closes, the line waits again and the ladder says so.
    ::kill(gateway.process.pid(), SIGKILL);
    ASSERT_TRUE(gateway.process.waitFinished(5000));
    ASSERT_TRUE(rig.passUntil(offline, 30, 50)) << rig.sink.kinds().join(' ').toStdString();
    const qsizetype dropped = rig.sink.records.size();

    DeviceServer again;
    ASSERT_TRUE(again.start(port, {}, true)) << again.process.readError().constData();
    ASSERT_TRUE(rig.passUntil(value, 300, 100)) << rig.sink.kinds().join(' ').toStdString();
    EXPECT_EQ(rig.sink.kinds().mid(dropped), QStringList({"0:111@16"}));

    // A second gateway while the line is up: turned away (it dials again every second) and counted.
    DeviceServer stray;
    ASSERT_TRUE(stray.start(port, {"--unit", "9"}, true));
    ASSERT_TRUE(waitFor([&] { return rig.tcp()->refusedConnections() >= 2; }, 15000));
    EXPECT_TRUE(rig.tcp()->lastRefusedPeer().startsWith("127.0.0.1:"));
    const uint64_t answers = rig.stats(1).answers;
    for (int i = 0; i < 3; ++i)
        rig.pass();
    EXPECT_EQ(rig.stats(1).answers, answers + 3); // still the first gateway's line
    EXPECT_EQ(rig.sink.records.size(), dropped + 1);
    EXPECT_EQ(rig.serialStats().answers, uint64_t(rig.passes));
}

// A connection under way when the port is closed (the configuration changed, the program ends) is
// dropped when it completes: the port stays closed. The device server's queue is full (backlog 0 and
// a connection waiting), so the connect hangs until room is made right after the close.
TEST(PollOverTcp, CloseDuringAConnectStaysClosed)
{
    RawSocket server(true);
    ASSERT_EQ(::listen(server.fd, 0), 0);
    RawSocket filler(false);
    filler.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(server.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(filler.fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

    const QString address = QStringLiteral("tcp://127.0.0.1:%1").arg(server.port);
    ComPort port([address](const QString &) { return address; });
    EXPECT_FALSE(port.Configure("COM5", "9600", false, true)); // connecting on its own thread
    ASSERT_TRUE(port.isReopening());
    port.Close();
    const int taken = ::accept(server.fd, nullptr, nullptr); // room for the hanging connect
    ASSERT_GE(taken, 0);
    ASSERT_TRUE(waitFor([&] { return !port.isReopening(); }, 10000));
    EXPECT_FALSE(port.isOpen());
    ::close(taken);
}

// The station: two COMn names mapped to one address (spelt differently) are one port, listening for
// a gateway that serves both names' devices; the statistics show the port once with its address and
// the gateway's, and count a second gateway turned away.
TEST(PollOverTcp, StationListensForAGatewayAndShowsTheLineInItsStatistics)
{
    const int port = freePort();
    ASSERT_GT(port, 0);
    Plant plant;
    plant.configure({{1, {{0x10, 1, 0.1}}}});
    plant.configure({{7, {{0x70, 1, 1.0}}}}, "COM5");
    plant.configure({{8, {{0x80, 1, 1.0}}}}, "COM6");
    const QString address = QStringLiteral("tcp-listen://127.0.0.1:%1").arg(port);
    plant.mapPort("COM5", address);
    plant.mapPort("COM6", QStringLiteral("TCP-LISTEN://127.0.0.1:0%1").arg(port));
    plant.line->setInputRegister(1, 0x10, 250);
    TForm1 &f = plant.start();
    EXPECT_TRUE(plant.dialogs.shown.empty());
    Station &st = f.station();
    EXPECT_EQ(st.comPorts()->count(), 2);

    DeviceServer gateway;
    ASSERT_TRUE(
        gateway.start(port, {"--unit", "7", "--set", "ir:0x70=123", "--unit", "8", "--set", "ir:0x80=45"}, true));
    auto both = [&] {
        plant.pass();
        return plant.edit("MonitorValue1")->text() == "123" && plant.edit("MonitorValue2")->text() == "45";
    };
    ASSERT_TRUE(waitFor(both, 30000)) << plant.records().join(' ').toStdString();
    EXPECT_EQ(plant.edit("MonitorValue0")->text(), "25");

    DeviceServer stray;
    ASSERT_TRUE(stray.start(port, {}, true));
    auto totals = [&] {
        for (const PortTotals &t : st.Poll.Stats.portTotals())
            if (t.portName == "COM5")
                return t;
        return PortTotals{};
    };
    ASSERT_TRUE(waitFor(
        [&] {
            plant.pass();
            return totals().refused >= 1;
        },
        30000));
    const PortTotals t = totals();
    EXPECT_EQ(t.rows, 2);
    EXPECT_EQ(t.address, address);
    EXPECT_TRUE(t.peer.startsWith("127.0.0.1:")) << t.peer.toStdString();
    EXPECT_EQ(CommStatsTable::totalsText(t, CommStatsTable::TAddress), address + " (" + t.peer + ")");
    EXPECT_TRUE(CommStatsTable::totalsText(t, CommStatsTable::TRefused).contains("последнее: 127.0.0.1:"));
    EXPECT_EQ(CommStatsTable::totalsText(t, CommStatsTable::TState), "открыт");
    EXPECT_EQ(st.Poll.Stats.portTotals().size(), 2); // COM1 and the gateway's line
    EXPECT_EQ(plant.edit("MonitorValue1")->text(), "123");
}

// One line's slowness costs no other line a cycle: a device server that never answers (a 1000 ms
// window for each of its two devices) and a serial line with two dead devices, beside a live serial
// line, all polled by the window's own timer for ten seconds. The live line answers in every pass;
// the mute one lets passes by (that is what it used to cost every line).
TEST(PollOverTcp, LinesDoNotHoldEachOtherUp)
{
    RawSocket mute(true);
    Plant plant;
    plant.answerWindowMs = 0; // each line's own window
    SimLine deadLine(plant.dir.filePath("com2"));
    plant.configure({{1, {{0x10, 1, 0.1}}}});
    plant.configure({{7, {{0x70, 1, 1.0}}}, {8, {{0x80, 1, 1.0}}}}, "COM5");
    plant.configure({{3, {{0x30, 1, 1.0}}}, {4, {{0x40, 1, 1.0}}}}, "COM2");
    plant.mapPort("COM5", QStringLiteral("tcp://127.0.0.1:%1").arg(mute.port));
    plant.mapPort("COM2", deadLine.portPath());
    // The live line's window is generous: its answers may come late on a busy machine; what is
    // counted here is whether it was asked at all.
    plant.mapPort("COM1.AnswerMs", "500");
    TForm1 &f = plant.start(true);
    Station &st = f.station();
    Acquisition &a = st.acquisition();
    ASSERT_TRUE(waitFor([&] { return a.ticksServed() >= 2; }, 10000));
    st.Poll.Stats.reset(QDateTime::currentDateTime());
    const uint64_t from = a.ticksServed();
    ASSERT_TRUE(waitFor([&] { return a.ticksServed() >= from + 10; }, 60000));
    f.MainTimer->stop();
    ASSERT_TRUE(a.waitIdle(30000));
    const uint64_t ticks = a.ticksServed() - from;
    std::map<QString, PortTotals> byPort;
    for (const PortTotals &t : st.Poll.Stats.portTotals())
        byPort[t.portName] = t;
    // A pass already dispatched when the counters were reset may add one answer.
    EXPECT_GE(byPort["COM1"].requests, ticks);
    EXPECT_LE(byPort["COM1"].requests, ticks + 1);
    EXPECT_EQ(byPort["COM1"].answers, byPort["COM1"].requests);
    EXPECT_EQ(byPort["COM1"].missedCycles, 0u);
    EXPECT_EQ(byPort["COM2"].missedCycles, 0u);
    EXPECT_GT(byPort["COM5"].missedCycles, 0u);
    EXPECT_GT(byPort["COM5"].noAnswer, 0u);
    EXPECT_GT(byPort["COM2"].noAnswer, 0u);
    // Every request of the live line answered: no non-answer record for it.
    EXPECT_FALSE(plant.records("Status<>255 AND Register=16").join(' ').contains("1:-32767"));
}
