// ComPort with its reader and writer threads over real pseudo-terminals.
#include "serial/ComPort.h"
#include "serial/ModbusFrame.h"
#include "serial/PortWait.h"
#include "serial/TermiosLine.h"
#include "sim/SimLine.h"
#include "support/Fakes.h"
#include "SerialTestUtil.h"

#include <QElapsedTimer>
#include <atomic>
#include <thread>
#include <gtest/gtest.h>
#include <termios.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

namespace {

SimDevice deviceOne()
{
    SimDevice d;
    d.address = 1;
    d.inputRegisters[0x10] = 250;
    d.holdingRegisters[0x10] = 1234;
    d.discreteInputs[0x10] = 1;
    d.coils[0x10] = 0x81;
    return d;
}

struct PortOnSim : ::testing::Test {
    SimLine line;
    CountingResolver resolver;
    std::unique_ptr<ComPort> port;
    void SetUp() override
    {
        ASSERT_TRUE(line.ok());
        line.addDevice(deviceOne());
        resolver.path = line.slavePath();
        port = std::make_unique<ComPort>(resolver.fn());
    }
    bool openPort(const QString &speed = "9600") { return port->Configure("COM1", speed, false, true); }
};

} // namespace

TEST_F(PortOnSim, NewPortIsClosedAndEmpty)
{
    EXPECT_FALSE(port->isOpen());
    EXPECT_TRUE(port->name().isEmpty());
    EXPECT_TRUE(port->speed().isEmpty());
    EXPECT_EQ(port->RxCount(), 0);
    EXPECT_EQ(port->TxPending(), 0);
    EXPECT_EQ(port->currentBaud(), -1);
}

TEST_F(PortOnSim, OpenWithEmptyNameTouchesNoDevice)
{
    EXPECT_FALSE(port->Open());
    EXPECT_EQ(*resolver.calls, 0);
}

TEST_F(PortOnSim, EmptySpeedBecomes9600AndNonNumericSpeedConfigures9600)
{
    ASSERT_TRUE(port->Configure("COM1", "", false, false));
    ASSERT_TRUE(port->Open());
    EXPECT_EQ(port->speed(), "9600");
    EXPECT_EQ(port->currentBaud(), 9600);
    port->Close();

    ASSERT_TRUE(port->Configure("COM1", "быстро", false, true));
    EXPECT_EQ(port->speed(), "быстро");
    EXPECT_EQ(port->currentBaud(), 9600);
}

TEST_F(PortOnSim, SpeedsOutsideThePosixTableAreSetExactly)
{
    ASSERT_TRUE(openPort("14400"));
    EXPECT_EQ(port->currentBaud(), 14400);
    ASSERT_TRUE(port->SetSpeed("28800", false));
    EXPECT_EQ(port->currentBaud(), 28800);
    ASSERT_TRUE(port->SetSpeed("115200", false));
    EXPECT_EQ(port->currentBaud(), 115200);
}

TEST_F(PortOnSim, SendOnAClosedPortQueuesNothing)
{
    EXPECT_FALSE(port->Send(Modbus::MakeReadRequest(1, 1, 0x10)));
    EXPECT_FALSE(port->writerRunning());
    ASSERT_TRUE(openPort());
    EXPECT_EQ(port->TxPending(), 0);
    // Had the refused request been kept, the writer would put it on the line ahead of this one.
    const QByteArray request = Modbus::MakeReadRequest(0, 1, 0x10);
    EXPECT_EQ(exchange(*port, request), QByteArray(":01040200FAFF\r\n"));
    EXPECT_EQ(line.requests(), QList<QByteArray>{request});
}

TEST_F(PortOnSim, FirstSendAfterOpenStartsTheWriter)
{
    ASSERT_TRUE(openPort());
    EXPECT_TRUE(port->isOpen());
    EXPECT_FALSE(port->writerRunning());
    ASSERT_TRUE(port->Send(Modbus::MakeReadRequest(0, 1, 0x10)));
    EXPECT_TRUE(port->writerRunning());
    port->Close();
    EXPECT_FALSE(port->writerRunning());
    EXPECT_FALSE(port->isOpen());
}

TEST_F(PortOnSim, ExchangesTheFourKindsWithTheSimulator)
{
    ASSERT_TRUE(openPort());
    struct Case {
        int kind;
        int function;
        uint16_t value;
    } cases[] = {{0, 4, 250}, {1, 3, 1234}, {2, 2, 1}, {3, 1, 0x81}};
    for (const Case &c : cases) {
        const QByteArray answer = exchange(*port, Modbus::MakeReadRequest(c.kind, 1, 0x10));
        ASSERT_TRUE(answer.startsWith(':')) << answer.toStdString();
        Modbus::Answer a;
        EXPECT_EQ(Modbus::DecodeAnswer(QByteArrayView(answer).sliced(1), 1, a), c.function);
        ASSERT_EQ(a.values.size(), 1u);
        EXPECT_EQ(a.values[0], c.value);
    }
    EXPECT_EQ(line.requestCount(), 4);
    EXPECT_EQ(line.requests().first(), Modbus::MakeReadRequest(0, 1, 0x10));
}

TEST_F(PortOnSim, SignalsWakeTheWaiterWhenBytesArriveAndTheTransmitterEmpties)
{
    ASSERT_TRUE(openPort());
    int arrived = 0, emptied = 0;
    QObject::connect(port.get(), &ComPort::bytesArrived, [&] { ++arrived; });
    QObject::connect(port.get(), &ComPort::transmitEmptied, [&] { ++emptied; });
    ASSERT_TRUE(port->Send(Modbus::MakeReadRequest(0, 1, 0x10)));
    ASSERT_TRUE(WaitOnPort(*port, 2000, [&] { return port->TxPending() == 0 && emptied > 0; }));
    ASSERT_TRUE(WaitOnPort(*port, 2000, [&] { return port->RxCount() >= 15 && arrived > 0; }));
    char buf[15];
    ASSERT_TRUE(port->Receive(buf, 15));
    EXPECT_EQ(QByteArray(buf, 15), QByteArray(":01040200FAFF\r\n"));
    EXPECT_FALSE(port->Receive(buf, 1));
}

TEST_F(PortOnSim, WaitEndsAtTheDeadlineWhenNothingComes)
{
    ASSERT_TRUE(openPort());
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(WaitOnPort(*port, 100, [&] { return port->RxCount() > 0; }));
    EXPECT_GE(t.elapsed(), 99);
    EXPECT_LT(t.elapsed(), 1000);
}

TEST_F(PortOnSim, ReceiveNeedsEnoughBytesAndAnOpenPort)
{
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(line.inject("abc"));
    ASSERT_TRUE(WaitOnPort(*port, 2000, [&] { return port->RxCount() == 3; }));
    char buf[4] = {};
    EXPECT_FALSE(port->Receive(buf, 4));
    EXPECT_TRUE(port->Receive(buf, 2));
    EXPECT_EQ(QByteArray(buf, 2), QByteArray("ab"));
    port->Close();
    EXPECT_FALSE(port->Receive(buf, 1));
    EXPECT_EQ(port->RxCount(), 0);
}

TEST_F(PortOnSim, ClearBuffersEmptiesTheReceiveRing)
{
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(line.inject("garbage before the answer"));
    ASSERT_TRUE(WaitOnPort(*port, 2000, [&] { return port->RxCount() == 25; }));
    port->ClearBuffers();
    EXPECT_EQ(port->RxCount(), 0);
    EXPECT_EQ(port->TxPending(), 0);
    // The line still works afterwards.
    EXPECT_EQ(exchange(*port, Modbus::MakeReadRequest(0, 1, 0x10)), QByteArray(":01040200FAFF\r\n"));
}

TEST_F(PortOnSim, ReceiveOverflowKeepsTheNewest4096Bytes)
{
    ASSERT_TRUE(openPort());
    QByteArray flood(5000, '\0');
    for (int i = 0; i < flood.size(); ++i)
        flood[i] = char('A' + i % 26);
    ASSERT_TRUE(line.inject(flood));
    // The port is fresh: every byte it has received belongs to the flood.
    ASSERT_TRUE(WaitOnPort(*port, 5000, [&] { return port->receivedTotal() == quint64(flood.size()); }));
    EXPECT_EQ(port->RxCount(), 4096);
    QByteArray got(4096, '\0');
    ASSERT_TRUE(port->Receive(got.data(), 4096));
    EXPECT_EQ(got.right(100), flood.right(100));
    EXPECT_EQ(got, flood.right(4096));
}

TEST_F(PortOnSim, ConfigureWithTheSameSettingsChangesNothing)
{
    ASSERT_TRUE(openPort());
    const int opens = *resolver.calls;
    port->setDataBits(7);
    port->setParityCode(1);
    port->setStopBitsCode(2);
    EXPECT_TRUE(port->Configure("COM1", "9600", false, true));
    EXPECT_EQ(*resolver.calls, opens); // not reopened: the new bits wait for the next open
    EXPECT_TRUE(port->isOpen());
}

TEST_F(PortOnSim, ConfigureWithOnlyANewSpeedKeepsThePortOpen)
{
    ASSERT_TRUE(openPort());
    const int opens = *resolver.calls;
    EXPECT_TRUE(port->Configure("COM1", "19200", false, true));
    EXPECT_EQ(*resolver.calls, opens);
    EXPECT_EQ(port->currentBaud(), 19200);
    EXPECT_EQ(port->speed(), "19200");
    EXPECT_EQ(exchange(*port, Modbus::MakeReadRequest(0, 1, 0x10)), QByteArray(":01040200FAFF\r\n"));
}

TEST_F(PortOnSim, ConfigureWithANewHandshakeReopensWhenAskedTo)
{
    ASSERT_TRUE(openPort());
    const int opens = *resolver.calls;
    EXPECT_TRUE(port->Configure("COM1", "9600", true, true));
    EXPECT_EQ(*resolver.calls, opens + 1);
    EXPECT_TRUE(port->hardwareFlow());
    EXPECT_TRUE(port->isOpen());
    // Without open-now the new handshake is only stored (and the speed set on the open line).
    EXPECT_TRUE(port->Configure("COM1", "9600", false, false));
    EXPECT_EQ(*resolver.calls, opens + 1);
    EXPECT_FALSE(port->hardwareFlow());
}

TEST_F(PortOnSim, ConfigureAClosedPortWithoutOpenNowOnlyStores)
{
    EXPECT_TRUE(port->Configure("COM2", "4800", false, false));
    EXPECT_FALSE(port->isOpen());
    EXPECT_EQ(port->name(), "COM2");
    EXPECT_EQ(port->speed(), "4800");
    EXPECT_EQ(*resolver.calls, 0);
    EXPECT_TRUE(port->SetSpeed("2400", false));
    EXPECT_FALSE(port->isOpen());
    EXPECT_TRUE(port->SetSpeed("2400", true));
    EXPECT_TRUE(port->isOpen());
    EXPECT_EQ(port->currentBaud(), 2400);
}

TEST_F(PortOnSim, MissingDeviceFailsToOpen)
{
    ComPort missing([](const QString &) { return QStringLiteral("/nonexistent/ttyKEST"); });
    EXPECT_FALSE(missing.Configure("COM9", "9600", false, true));
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(missing.devicePath(), "/nonexistent/ttyKEST");
    ComPort unresolvable([](const QString &) { return QString(); });
    EXPECT_FALSE(unresolvable.Configure("LPT1", "9600", false, true));
}

TEST_F(PortOnSim, SevenBitsOrParityCannotBeCarriedByAPty)
{
    // A pty keeps only 8 bits without parity: the settings are rejected and the port stays closed
    // (the same as a driver refusing them). Their mapping is tested on the settings record below.
    port->setDataBits(7);
    EXPECT_FALSE(openPort());
    port->setDataBits(8);
    port->setParityCode(1);
    EXPECT_FALSE(port->Open());
    port->setParityCode(0);
    port->setStopBitsCode(1); // "1,5" → two stop bits; a pty keeps CSTOPB
    EXPECT_TRUE(port->Open());
}

TEST(TermiosLine, LineSettingsOfEachParamsEntry)
{
    auto compose = [](const QString &params, bool &anyBaud, int baud = 9600) {
        termios t{};
        const LineParams p = PortParamsOrDefaults(params);
        EXPECT_TRUE(TermiosLine::compose(t, baud, p, p.hardwareFlow(), p.softwareFlow(), anyBaud));
        return t;
    };
    bool any = false;
    termios t = compose(QStringLiteral("8,Нет.1;Нет"), any);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    EXPECT_FALSE(any);

    t = compose(QStringLiteral("7,Чет.1,5;Аппаратное"), any);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS7));
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), tcflag_t(PARENB | PARODD)); // "Чет" → odd, as the devices expect
    EXPECT_TRUE(t.c_cflag & CSTOPB);                                     // 1.5 → 2 on POSIX
    EXPECT_TRUE(t.c_cflag & CRTSCTS);

    t = compose(QStringLiteral("8,Нечет.2;XON/XOFF"), any);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), tcflag_t(PARENB)); // "Нечет" → even
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));

    compose(QStringLiteral("8,Нет.1;Нет"), any, 14400);
    EXPECT_TRUE(any);

    termios bad{};
    LineParams nine;
    nine.dataBits = 9;
    EXPECT_FALSE(TermiosLine::compose(bad, 9600, nine, false, false, any));
    EXPECT_EQ(TermiosLine::baudOf("abc"), 9600);
    EXPECT_EQ(TermiosLine::baudOf("0"), 9600);
    EXPECT_EQ(TermiosLine::baudOf("-5"), 9600);
    EXPECT_EQ(TermiosLine::baudOf("19200"), 19200);
}

TEST_F(PortOnSim, HangUpIsAFailedDeviceNotABusyLoop)
{
    ASSERT_TRUE(openPort());
    int failed = 0;
    QObject::connect(port.get(), &ComPort::deviceFailed, [&] { ++failed; });
    ASSERT_TRUE(port->Send(Modbus::MakeReadRequest(0, 1, 0x10)));
    line.unplug();
    ASSERT_TRUE(WaitOnPort(*port, 3000, [&] { return failed == 1; }));
    EXPECT_TRUE(port->lineFailed());
    EXPECT_TRUE(port->isOpen()); // still open: the poll pass's failures lead to the re-open

    // The parked reader costs nothing: measure the process's CPU while the event loop idles.
    const double before = processCpuMs();
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(WaitOnPort(*port, 300, [] { return false; }));
    const double used = processCpuMs() - before;
    EXPECT_LT(used, 0.5 * double(t.elapsed())) << "CPU ms " << used << " over " << t.elapsed() << " ms";
    // Sending into a dead line is harmless.
    port->Send(QByteArray("x"));
    QElapsedTimer c;
    c.start();
    port->Close();
    EXPECT_LT(c.elapsed(), 1000); // the threads stop at once, not after their 1–2 s waits
    EXPECT_FALSE(port->isOpen());
    EXPECT_EQ(failed, 1);
}

TEST_F(PortOnSim, CloseOfAHealthyPortJoinsBothThreadsWithinThreeSeconds)
{
    ASSERT_TRUE(openPort());
    // After an exchange the writer is back in its wait for work and the reader in its poll.
    ASSERT_EQ(exchange(*port, Modbus::MakeReadRequest(0, 1, 0x10)), QByteArray(":01040200FAFF\r\n"));
    ASSERT_TRUE(port->writerRunning());
    QElapsedTimer t;
    t.start();
    port->Close();
    EXPECT_LT(t.elapsed(), 3000);
    EXPECT_FALSE(port->writerRunning());
    EXPECT_FALSE(port->isOpen());
}

TEST_F(PortOnSim, DestroyingAnOpenPortJoinsItsThreads)
{
    ASSERT_TRUE(openPort());
    ASSERT_TRUE(port->Send(Modbus::MakeReadRequest(0, 1, 0x10)));
    port.reset();
    SUCCEED();
}

TEST_F(PortOnSim, LineParamsReachTheObject)
{
    LineParams p;
    p.dataBits = 8;
    p.parityCode = 2;
    p.stopBitsCode = 1;
    p.flowCode = int(FlowCode::XonXoff);
    port->setLineParams(p);
    EXPECT_EQ(port->lineParams(), p);
    EXPECT_TRUE(port->softwareFlow());
    EXPECT_FALSE(port->hardwareFlow());
    EXPECT_EQ(port->parityCode(), 2);
}

// The transmitter counts a request as sent only once it has left the line: at 1200 baud a request of
// 17 characters keeps TxPending above 0 for its 141.7 ms of wire time, though write() returns at once.
TEST_F(PortOnSim, TxPendingLastsTheWireTimeAtTheLinesSpeed)
{
    for (const char *speed : {"1200", "9600"}) {
        SCOPED_TRACE(speed);
        ASSERT_TRUE(openPort(speed));
        const QByteArray request = Modbus::MakeReadRequest(0, 1, 0x10);
        QElapsedTimer t;
        t.start();
        ASSERT_TRUE(port->Send(request));
        EXPECT_GT(port->TxPending(), 0);
        ASSERT_TRUE(WaitOnPort(*port, 2000, [&] { return port->TxPending() == 0; }));
        const double ms = t.nsecsElapsed() / 1e6;
        const double wire = 17 * 10 * 1000.0 / QByteArray(speed).toInt();
        EXPECT_GE(ms, wire - 0.5);
        EXPECT_LT(ms, wire + 100);
        port->Close();
    }
}

// Closing a port whose far end never reads, with output still queued and a chunk not yet gone out:
// the close returns at once.
TEST(PortClose, UnsentOutputIsDiscardedAndTheCloseReturnsPromptly)
{
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    const QString path = QString::fromLocal8Bit(name);
    ComPort port([path](const QString &) { return path; });
    ASSERT_TRUE(port.Configure("COM1", "1200", false, true));
    // 4000 characters take 33 s at 1200 baud: the writer has handed its first chunk to the driver and
    // waits for it to go out; the rest waits in the ring.
    ASSERT_TRUE(port.Send(QByteArray(4000, 'x')));
    pollfd readable{master, POLLIN, 0};
    ASSERT_TRUE(waitFor([&] { return ::poll(&readable, 1, 0) == 1; }, 2000));
    EXPECT_GT(port.TxPending(), 0);
    QElapsedTimer t;
    t.start();
    port.Close();
    EXPECT_LT(t.elapsed(), 500);
    EXPECT_FALSE(port.isOpen());
    ::close(slave);
    ::close(master);
}

// The window reads a port's fields while another thread holds the port for a whole operation (a
// re-open): the fields have a lock of their own.
TEST_F(PortOnSim, FieldsAreReadWhileAnotherThreadHoldsThePort)
{
    ASSERT_TRUE(openPort("19200"));
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        ComPort::UseLock use = port->tryLockForUse();
        held = use.owns_lock();
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(waitFor([&] { return held.load(); }, 2000));
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(port->name(), "COM1");
    EXPECT_EQ(port->speed(), "19200");
    EXPECT_EQ(port->lineParams().dataBits, 8);
    EXPECT_LT(t.elapsed(), 100);
    release = true;
    holder.join();
}

namespace {

// A port over a raw pseudo-terminal whose far end the test drives byte by byte.
struct PortOnPty : ::testing::Test {
    int master = -1, slave = -1;
    std::unique_ptr<ComPort> port;
    void SetUp() override
    {
        char name[256] = {};
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        const QString path = QString::fromLocal8Bit(name);
        port = std::make_unique<ComPort>([path](const QString &) { return path; });
    }
    void TearDown() override
    {
        port.reset();
        ::close(slave);
        ::close(master);
    }
    void far(const QByteArray &bytes)
    {
        ASSERT_EQ(::write(master, bytes.constData(), size_t(bytes.size())), bytes.size());
    }
    QByteArray drain(int n, int timeoutMs)
    {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        char buf[4096];
        while (got.size() < n && t.elapsed() < timeoutMs) {
            const ssize_t r = ::read(master, buf, sizeof buf);
            if (r > 0)
                got.append(buf, int(r));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return got;
    }
};

} // namespace

// A thread waiting for a frame is woken by the bytes that can end one (an LF, or as many as it
// asked for), not by every read. Each wake-up is one more look at done().
TEST_F(PortOnPty, FrameWakeWakesTheWaiterOnlyWhereAFrameCanEnd)
{
    ASSERT_TRUE(port->Configure("COM1", "115200", false, true));
    struct Case {
        int frameWake;
        QByteArray first;
        bool wakes;
    };
    for (const Case &c : {Case{0, "abc", true}, Case{64, "abc", false}, Case{3, "abc", true}, Case{64, "a\nb", true}}) {
        SCOPED_TRACE(c.first.toStdString() + " frame wake " + std::to_string(c.frameWake));
        port->ClearBuffers();
        port->setFrameWake(c.frameWake);
        std::atomic<int> looks{0};
        std::atomic<bool> finish{false};
        const quint64 before = port->receivedTotal();
        std::thread waiter([&] {
            port->waitBlocking(20000, [&] {
                ++looks;
                return finish.load();
            });
        });
        ASSERT_TRUE(waitFor([&] { return looks.load() == 1; }, 5000));
        far(c.first);
        ASSERT_TRUE(waitFor([&] { return port->receivedTotal() == before + quint64(c.first.size()); }, 5000));
        if (c.wakes) {
            EXPECT_TRUE(waitFor([&] { return looks.load() >= 2; }, 5000));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(looks.load(), 1);
            far("\r\n"); // the frame's end wakes it
            EXPECT_TRUE(waitFor([&] { return looks.load() >= 2; }, 5000));
        }
        finish = true;
        port->wakeWaiters();
        waiter.join();
    }
    port->setFrameWake(0);
}

// On an idle line Send writes the request itself; it still counts as pending for its wire time, and
// waitSent ends when that has passed.
TEST_F(PortOnPty, ARequestWrittenBySendIsPendingForItsWireTime)
{
    ASSERT_TRUE(port->Configure("COM1", "1200", false, true));
    const QByteArray request = Modbus::MakeReadRequest(0, 1, 0x10);
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(port->Send(request));
    EXPECT_EQ(drain(int(request.size()), 2000), request); // on the line at once, not after a thread woke
    EXPECT_GT(port->TxPending(), 0);
    EXPECT_EQ(port->waitSent(5000), ComPort::WaitEnd::Done);
    const double ms = t.nsecsElapsed() / 1e6;
    const double wire = 17 * 10 * 1000.0 / 1200;
    EXPECT_GE(ms, wire - 0.5);
    EXPECT_LT(ms, wire + 100);
    EXPECT_EQ(port->TxPending(), 0);
    // A purge forgets it at once.
    ASSERT_TRUE(port->Send(request));
    EXPECT_GT(port->TxPending(), 0);
    port->ClearBuffers();
    EXPECT_EQ(port->TxPending(), 0);
}

// What the device does not take at once goes through the writer, behind what was written: bytes
// sent in many pieces to a far end that reads only later arrive complete and in order.
TEST_F(PortOnPty, SendsBeyondWhatTheDriverTakesArriveInOrder)
{
    ASSERT_TRUE(port->Configure("COM1", "115200", false, true));
    QByteArray all;
    for (int i = 0; i < 200; ++i) {
        QByteArray piece = QByteArray::number(i).rightJustified(4, '0') + QByteArray(96, char('a' + i % 26));
        ASSERT_TRUE(port->Send(piece));
        all += piece;
    }
    EXPECT_EQ(drain(int(all.size()), 20000), all);
    EXPECT_EQ(port->waitSent(10000), ComPort::WaitEnd::Done);
}

// A port without a reader thread: the threads that wait read the line, one of them at a time. Two
// waiters both end as their bytes come (the one left takes the line over), and a hang-up that no
// reader sees is found by the waiter, which then sleeps instead of polling a dead line.
TEST_F(PortOnPty, ALineReadByItsWaitersServesEveryWaiterAndSeesTheHangUp)
{
    port->setReadByWaiter(true);
    ASSERT_TRUE(port->Configure("COM1", "115200", false, true));
    ASSERT_TRUE(port->readByWaiter());
    far("ab");
    EXPECT_TRUE(waitFor([&] { return port->RxCount() == 2; }, 5000)) << "bytes wait in the driver for a look";

    std::atomic<int> looks{0}, ended{0};
    auto waiter = [&](int count) {
        return std::thread([&, count] {
            const auto end = port->waitBlocking(60000, [&] {
                ++looks;
                return port->RxCount() >= count;
            });
            if (end == ComPort::WaitEnd::Done)
                ++ended;
        });
    };
    std::thread first = waiter(4), second = waiter(6);
    ASSERT_TRUE(waitFor([&] { return looks.load() >= 2; }, 5000));
    far("cd");
    first.join();
    ASSERT_EQ(ended.load(), 1);
    far("ef");
    EXPECT_TRUE(waitFor([&] { return ended.load() == 2; }, 10000)) << "the second waiter polls nobody's line";
    second.join();
    QByteArray got(6, '\0');
    ASSERT_TRUE(port->Receive(got.data(), 6));
    EXPECT_EQ(got, "abcdef");

    std::thread hungUp([&] {
        port->waitBlocking(60000, [&] { return port->lineFailed(); });
        ++ended;
    });
    ::close(master);
    master = -1;
    EXPECT_TRUE(waitFor([&] { return ended.load() == 3; }, 10000));
    hungUp.join();
    EXPECT_TRUE(port->lineFailed());
    const double before = processCpuMs();
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(port->waitBlocking(300, [] { return false; }), ComPort::WaitEnd::TimedOut);
    const double used = processCpuMs() - before;
    EXPECT_LT(used, 0.5 * double(t.elapsed())) << "CPU ms " << used << " over " << t.elapsed() << " ms";
}

// Somebody who listens for bytes or failures hears them with nobody waiting: the port gets its reader.
TEST_F(PortOnPty, ListeningForBytesGivesALineReadByItsWaitersItsReader)
{
    port->setReadByWaiter(true);
    ASSERT_TRUE(port->Configure("COM1", "115200", false, true));
    ASSERT_TRUE(port->readByWaiter());
    int arrived = 0;
    QObject::connect(port.get(), &ComPort::bytesArrived, [&] { ++arrived; });
    EXPECT_FALSE(port->readByWaiter());
    far("xyz");
    EXPECT_TRUE(waitFor([&] { return port->receivedTotal() == 3; }, 5000)) << "read with nobody looking";
    EXPECT_TRUE(WaitOnPort(*port, 5000, [&] { return arrived > 0; }));
}
