// Ports from the configuration, the one-time report of ports that do not open, and the background
// re-open serialised against the poll pass and against itself.
#include "base/IniFile.h"
#include "serial/ComPorts.h"
#include "serial/ModbusFrame.h"
#include "serial/PortWait.h"
#include "sim/SimLine.h"
#include "store/Rows.h"
#include "support/Fakes.h"
#include "SerialTestUtil.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <thread>

namespace {

const QByteArray kRequest = Modbus::MakeReadRequest(0, 1, 0x10);
const QByteArray kAnswer = ":01040200FAFF\r\n";

SimDevice deviceOne()
{
    SimDevice d;
    d.inputRegisters[0x10] = 250;
    return d;
}

ChannelRow channel(int id, const QString &port)
{
    ChannelRow r;
    r.id = id;
    r.portName = port;
    r.address = 1;
    r.reg = 0x10;
    return r;
}

PortRow portRow(const QString &name, int speed, const QString &params)
{
    PortRow r;
    r.name = name;
    r.userName = name;
    r.speed = speed;
    r.params = params;
    return r;
}

struct Installation : ::testing::Test {
    QTemporaryDir dir;
    std::unique_ptr<SimLine> line;
    std::unique_ptr<IniFile> ini;
    ScriptedDialogs dialogs;
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        line = std::make_unique<SimLine>(dir.filePath("ttyCOM3"));
        ASSERT_TRUE(line->ok());
        line->addDevice(deviceOne());
        ini = std::make_unique<IniFile>(dir.filePath("kestmonitor.INI"));
        ASSERT_TRUE(ini->writeString("SerialPorts", "COM3", line->linkPath()));
        ASSERT_TRUE(ini->writeString("SerialPorts", "COM4", dir.filePath("absent")));
    }
};

} // namespace

TEST(FailedPorts, EachPortIsReportedOncePerRun)
{
    ScriptedDialogs dialogs;
    FailedPorts failed;
    EXPECT_TRUE(failed.Report("COM3", dialogs));
    EXPECT_FALSE(failed.Report("COM3", dialogs));
    EXPECT_TRUE(failed.Report("COM7", dialogs));
    EXPECT_EQ(failed.text(), "<COM3><COM7>");
    ASSERT_EQ(dialogs.shown.size(), 2u);
    EXPECT_EQ(dialogs.shown[0].caption, QStringLiteral("Ошибка COM"));
    EXPECT_EQ(dialogs.shown[0].text, QStringLiteral("Ошибка открытия порта COM3"));
    EXPECT_EQ(dialogs.shown[0].icon, Dialogs::Icon::Stop);
    EXPECT_EQ(dialogs.shown[0].buttons, int(Dialogs::Ok));
    // "<COM1>" is not contained in "<COM11>"-style texts by accident.
    EXPECT_TRUE(failed.Report("COM1", dialogs));
}

TEST_F(Installation, PortsFromTheConfigurationOpenMappedPortsAndReportMissingOnesOnce)
{
    ComPorts ports;
    const QList<PortRow> rows = {portRow("COM3", 19200, QStringLiteral("8,Нет.1;Нет")),
                                 portRow("COM4", 9600, QStringLiteral("8,Нет.1;Нет"))};
    const QList<ChannelRow> channels = {channel(0, "COM3"), channel(1, "COM4"), channel(2, "COM3"), channel(3, "COM4")};
    ports.openFromConfiguration(channels, rows, *ini, dialogs);

    ASSERT_EQ(ports.count(), 2);
    EXPECT_EQ(ports.indexOf("COM3"), 0);
    EXPECT_EQ(ports.indexOf("COM4"), 1);
    EXPECT_EQ(ports.indexOf("com3"), -1); // names compare exactly
    ComPort *com3 = ports.at(0);
    ASSERT_TRUE(com3->isOpen());
    EXPECT_EQ(com3->devicePath(), line->linkPath());
    EXPECT_EQ(com3->currentBaud(), 19200);
    EXPECT_FALSE(ports.at(1)->isOpen());
    EXPECT_EQ(dialogs.count(QStringLiteral("Ошибка открытия порта COM4")), 1);
    EXPECT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(exchange(*com3, kRequest), kAnswer);

    // The configuration applied again in the same run: no second message, the open port untouched.
    ports.openFromConfiguration(channels, rows, *ini, dialogs);
    EXPECT_EQ(ports.count(), 2);
    EXPECT_EQ(ports.at(0), com3);
    EXPECT_TRUE(com3->isOpen());
    EXPECT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(ports.failedPorts().text(), "<COM4>");
}

TEST_F(Installation, APortWithoutAPortsRowGetsTheDefaults)
{
    ComPorts ports;
    // The only row belongs to another port and would give 115200 and hardware flow.
    const QList<PortRow> rows = {portRow("COM9", 115200, QStringLiteral("8,Нет.1;Аппаратное"))};
    ComPort *p = ports.openForChannel("COM3", rows, *ini, dialogs);
    ASSERT_TRUE(p->isOpen());
    EXPECT_EQ(p->currentBaud(), 9600);
    EXPECT_EQ(p->lineParams(), LineParams{});
    EXPECT_FALSE(p->hardwareFlow());
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(Installation, ParamsOfThePortsRowReachThePort)
{
    ComPorts ports;
    const QList<PortRow> rows = {portRow("COM3", 38400, QStringLiteral("8,Нет.2;XON/XOFF"))};
    ComPort *p = ports.openForChannel("COM3", rows, *ini, dialogs);
    ASSERT_TRUE(p->isOpen());
    EXPECT_EQ(p->currentBaud(), 38400);
    EXPECT_EQ(p->stopBitsCode(), 2);
    EXPECT_TRUE(p->softwareFlow());
    EXPECT_EQ(exchange(*p, kRequest), kAnswer);
}

TEST_F(Installation, AKnownClosedPortIsConfiguredAgainFromItsRow)
{
    ComPorts ports;
    QList<PortRow> rows = {portRow("COM3", 9600, QStringLiteral("8,Нет.1;Нет"))};
    line->unplug();
    ComPort *p = ports.openForChannel("COM3", rows, *ini, dialogs);
    EXPECT_FALSE(p->isOpen());
    EXPECT_EQ(dialogs.shown.size(), 1u);

    ASSERT_TRUE(line->replug());
    rows[0] = portRow("COM3", 4800, QStringLiteral("8,Нет.2;Аппаратное"));
    EXPECT_EQ(ports.openForChannel("COM3", rows, *ini, dialogs), p);
    ASSERT_TRUE(p->isOpen());
    EXPECT_EQ(p->currentBaud(), 4800);
    EXPECT_TRUE(p->hardwareFlow()); // the row's handshake, not "off" as the Windows retry forced
    EXPECT_EQ(p->stopBitsCode(), 2);
    EXPECT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(exchange(*p, kRequest), kAnswer);
}

TEST_F(Installation, ThePortListHasNoFixedCapacity)
{
    ComPorts ports;
    for (int i = 0; i < 120; ++i)
        ports.create(*ini)->Configure(QStringLiteral("COM%1").arg(i + 100), "9600", false, false);
    EXPECT_EQ(ports.count(), 120);
    EXPECT_EQ(ports.indexOf("COM219"), 119);
    EXPECT_EQ(ports.at(120), nullptr);
}

TEST_F(Installation, ReopenClosesAndOpensAnOpenPort)
{
    ComPorts ports;
    ComPort *p = ports.openForChannel("COM3", {}, *ini, dialogs);
    ASSERT_TRUE(p->isOpen());
    int finished = 0;
    bool result = false;
    QObject::connect(p, &ComPort::reopenFinished, [&](bool open) {
        ++finished;
        result = open;
    });
    ASSERT_TRUE(p->startReopen());
    ASSERT_TRUE(waitFor([&] { return finished == 1; }));
    EXPECT_TRUE(result);
    EXPECT_FALSE(p->isReopening());
    EXPECT_TRUE(p->isOpen());
    EXPECT_EQ(exchange(*p, kRequest), kAnswer);
}

TEST_F(Installation, ReopenOfAClosedPortLeavesItAlone)
{
    ComPort p([](const QString &) { return QStringLiteral("/nonexistent"); });
    bool result = true;
    int finished = 0;
    QObject::connect(&p, &ComPort::reopenFinished, [&](bool open) {
        ++finished;
        result = open;
    });
    ASSERT_TRUE(p.startReopen());
    ASSERT_TRUE(waitFor([&] { return finished == 1; }));
    EXPECT_FALSE(result);
    EXPECT_FALSE(p.isOpen());
    EXPECT_EQ(p.devicePath(), QString()); // never resolved: nothing was opened
}

TEST_F(Installation, AnUnpluggedAdapterIsRecoveredByTheReopenOnceItIsBack)
{
    ComPorts ports;
    ComPort *p = ports.openForChannel("COM3", {}, *ini, dialogs);
    ASSERT_TRUE(p->isOpen());
    int finished = 0;
    bool result = false;
    QObject::connect(p, &ComPort::reopenFinished, [&](bool open) {
        ++finished;
        result = open;
    });

    line->unplug();
    ASSERT_TRUE(WaitOnPort(*p, 3000, [&] { return p->lineFailed(); }));
    EXPECT_EQ(exchange(*p, kRequest, 100), QByteArray());

    // Re-opened while the adapter is still out: the port becomes closed, without a message.
    ASSERT_TRUE(p->startReopen());
    ASSERT_TRUE(waitFor([&] { return finished == 1; }));
    EXPECT_FALSE(result);
    EXPECT_FALSE(p->isOpen());
    EXPECT_TRUE(dialogs.shown.empty());

    // Plugged in again (the link names a new pty); the configuration applied again opens it.
    ASSERT_TRUE(line->replug());
    ports.openForChannel("COM3", {}, *ini, dialogs);
    ASSERT_TRUE(p->isOpen());
    EXPECT_FALSE(p->lineFailed());
    EXPECT_EQ(exchange(*p, kRequest), kAnswer);

    // Pulled and re-inserted while open: the re-open alone brings the line back.
    line->unplug();
    ASSERT_TRUE(WaitOnPort(*p, 3000, [&] { return p->lineFailed(); }));
    ASSERT_TRUE(line->replug());
    ASSERT_TRUE(p->startReopen());
    ASSERT_TRUE(waitFor([&] { return finished == 2; }));
    EXPECT_TRUE(result);
    EXPECT_FALSE(p->lineFailed());
    EXPECT_EQ(exchange(*p, kRequest), kAnswer);
}

TEST_F(Installation, ReopenWaitsForThePollPassAndRunsOnceForManyRequests)
{
    ComPorts ports;
    ComPort *p = ports.openForChannel("COM3", {}, *ini, dialogs);
    ASSERT_TRUE(p->isOpen());
    std::vector<qint64> finishedAt;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(p, &ComPort::reopenFinished, [&](bool) { finishedAt.push_back(clock.nsecsElapsed()); });

    qint64 releasedAt = 0;
    {
        // The poll pass holds the port for an exchange...
        ComPort::UseLock use = p->tryLockForUse();
        ASSERT_TRUE(use.owns_lock());
        ASSERT_TRUE(p->Send(kRequest));
        // ...a row of the port reaches its re-open, and a second row of the same port too.
        EXPECT_TRUE(p->startReopen());
        EXPECT_TRUE(p->isReopening());
        EXPECT_FALSE(p->startReopen()); // coalesced: one re-open per port at a time
        // The exchange finishes undisturbed: the re-open waits for the lock.
        const QByteArray answer = collectLine(*p);
        EXPECT_EQ(answer, kAnswer);
        EXPECT_TRUE(p->isOpen());
        EXPECT_TRUE(finishedAt.empty());
        // A later pass skips the port while it is being re-opened.
        EXPECT_FALSE(p->tryLockForUse().owns_lock());
        releasedAt = clock.nsecsElapsed();
    }
    ASSERT_TRUE(waitFor([&] { return finishedAt.size() == 1; }));
    EXPECT_GT(finishedAt[0], releasedAt);
    EXPECT_FALSE(p->isReopening());
    ComPort::UseLock use = p->tryLockForUse();
    EXPECT_TRUE(use.owns_lock());
    EXPECT_EQ(exchange(*p, kRequest), kAnswer);
    use.unlock();
    EXPECT_TRUE(p->startReopen()); // a new request after the first finished runs again
    ASSERT_TRUE(waitFor([&] { return finishedAt.size() == 2; }));
}

TEST_F(Installation, ExchangesAndReopensInterleaveSafely)
{
    // Poll-pass style exchanges on the UI thread while re-opens run one after another: every
    // exchange either completes or sees a closed/re-opening port; nothing races (run under TSan).
    ComPorts ports;
    ComPort *p = ports.openForChannel("COM3", {}, *ini, dialogs);
    ASSERT_TRUE(p->isOpen());
    int finished = 0;
    QObject::connect(p, &ComPort::reopenFinished, [&](bool) { ++finished; });
    int answered = 0, skipped = 0, requested = 0;
    for (int round = 0; round < 40; ++round) {
        if (round % 4 == 0 && p->startReopen())
            ++requested;
        ComPort::UseLock use = p->tryLockForUse();
        if (!use.owns_lock()) {
            ++skipped;
            waitFor([&] { return !p->isReopening(); });
            continue;
        }
        if (exchange(*p, kRequest, 500) == kAnswer)
            ++answered;
    }
    ASSERT_TRUE(waitFor([&] { return finished == requested && !p->isReopening(); }));
    EXPECT_TRUE(p->isOpen());
    EXPECT_GT(answered, 20);
    EXPECT_EQ(answered + skipped, 40);
}

TEST_F(Installation, DestroyingPortsWaitsForARunningReopen)
{
    auto ports = std::make_unique<ComPorts>();
    ComPort *p = ports->openForChannel("COM3", {}, *ini, dialogs);
    ASSERT_TRUE(p->isOpen());
    ASSERT_TRUE(p->startReopen());
    ports.reset(); // joins the re-open thread, then the reader and writer
    SUCCEED();
}

TEST_F(Installation, ReopenFromAnotherThreadWhileTheUiThreadSends)
{
    ComPorts ports;
    ComPort *p = ports.openForChannel("COM3", {}, *ini, dialogs);
    ASSERT_TRUE(p->isOpen());
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (int i = 0; i < 20; ++i)
            p->reopenNow();
        done = true;
    });
    int sent = 0;
    while (!done) {
        if (p->Send(kRequest))
            ++sent;
        char c;
        while (p->Receive(&c, 1)) {
        }
        (void)p->RxCount();
        (void)p->TxPending();
        WaitOnPort(*p, 5, [] { return false; });
    }
    other.join();
    EXPECT_TRUE(p->isOpen());
    EXPECT_EQ(exchange(*p, kRequest), kAnswer);
}
