// The device simulator: its answers (pure), its pty lines driven through a ComPort, and kestsim.
#include "serial/ComPort.h"
#include "serial/ModbusFrame.h"
#include "sim/SimDevice.h"
#include "sim/SimLine.h"
#include "support/Fakes.h"
#include "ChildProcess.h"
#include "SerialTestUtil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Returns true only when the file opened and every byte was written.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// An unreadable file gives a marker text, so a comparison with the expected contents fails rather
// than matching by accident.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Lists every entry except . and .., hidden and system entries included, so anything left beside a
// link shows up.
QStringList entries(const QTemporaryDir &dir)
{
    return QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Each of the four tables holds one value at register 0x10, and any other register is unset, which
// the exception tests rely on.
SimDevice device(int address = 1)
{
    SimDevice d;
    d.address = address;
    d.inputRegisters[0x10] = 250;
    d.holdingRegisters[0x10] = 0x1234;
    d.discreteInputs[0x10] = 1;
    d.coils[0x10] = 0xA5;
    return d;
}

// Builds a read request for the kind, address and register, leaving the quantity to
// MakeReadRequest's default.
QByteArray req(int kind, int address = 1, int reg = 0x10) { return Modbus::MakeReadRequest(kind, address, reg); }

} // namespace

TEST(SimAnswer, AnswersTheFourKinds)
{
    const SimDevice d = device();
    // Each answer carries the stored value: 250 as 00FA, the holding register as 12 34, and the
    // coil byte A5 behind a byte count of 1.
    EXPECT_EQ(Sim::answer(d, req(0)), QByteArray(":01040200FAFF\r\n"));
    EXPECT_EQ(Sim::answer(d, req(2)), QByteArray(":01020101FB\r\n"));
    EXPECT_EQ(Sim::answer(d, req(1)), Modbus::EncodeFrame(QByteArray::fromHex("01030212 34")));
    EXPECT_EQ(Sim::answer(d, req(3)), Modbus::EncodeFrame(QByteArray::fromHex("010101A5")));
}

TEST(SimAnswer, PublishedTwoByteQuantityFormOfBitReadsIsUnderstoodToo)
{
    const SimDevice d = device();
    // A bit read whose quantity is written as two bytes (0001) gets the same answer as the
    // one-byte form that req(2) sends.
    EXPECT_EQ(Sim::answer(d, Modbus::EncodeFrame(QByteArray::fromHex("010200100001"))), QByteArray(":01020101FB\r\n"));
}

TEST(SimAnswer, StaysSilentForOtherAddressesBroadcastAndBrokenRequests)
{
    const SimDevice d = device();
    // Only the device's own address is answered, and address 0 gets no reply.
    EXPECT_TRUE(Sim::answer(d, req(0, 2)).isEmpty());
    EXPECT_TRUE(Sim::answer(d, req(0, 0)).isEmpty());
    // EB where EA is due fails the LRC; such frames get no reply at all, not even an exception.
    EXPECT_TRUE(Sim::answer(d, QByteArray(":010400100001EB\r\n")).isEmpty()); // bad LRC
    EXPECT_TRUE(Sim::answer(d, QByteArray("010400100001EA\r\n")).isEmpty());  // no colon
    EXPECT_TRUE(Sim::answer(d, QByteArray(":01040010000XEA\r\n")).isEmpty());
    // requestAddress reads the address field, or returns -1 when the text is not a frame.
    EXPECT_EQ(Sim::requestAddress(req(0, 7)), 7);
    EXPECT_EQ(Sim::requestAddress("junk"), -1);
}

TEST(SimAnswer, UnknownRegisterAndFunctionGiveExceptions)
{
    const SimDevice d = device();
    // An unset register gives exception code 02, sent with the function code's high bit set (04
    // becomes 84).
    EXPECT_EQ(Sim::answer(d, req(0, 1, 0x11)), Modbus::EncodeFrame(QByteArray::fromHex("018402")));
    // The unknown function 07 gives 87 with code 01.
    EXPECT_EQ(Sim::answer(d, Modbus::EncodeFrame(QByteArray::fromHex("010700"))),
              Modbus::EncodeFrame(QByteArray::fromHex("018701")));
    // Quantity 0 or above the limit: illegal data value.
    EXPECT_EQ(Sim::answer(d, Modbus::EncodeFrame(QByteArray::fromHex("010400100000"))),
              Modbus::EncodeFrame(QByteArray::fromHex("018403")));
    // 0x7E is 126 registers, above the accepted count, so the reply carries code 03.
    EXPECT_EQ(Sim::answer(d, Modbus::EncodeFrame(QByteArray::fromHex("01030010007E"))),
              Modbus::EncodeFrame(QByteArray::fromHex("018303")));
    // A bit read with quantity 0 gets 82 with code 03.
    EXPECT_EQ(Sim::answer(d, Modbus::MakeReadRequest(2, 1, 0x10, 0)),
              Modbus::EncodeFrame(QByteArray::fromHex("018203")));
}

TEST(SimAnswer, Faults)
{
    SimDevice d = device();
    Modbus::Answer a;
    // Silent answers nothing at all.
    d.fault = SimDevice::Fault::Silent;
    EXPECT_TRUE(Sim::answer(d, req(0)).isEmpty());
    d.fault = SimDevice::Fault::BadLrc;
    const QByteArray bad = Sim::answer(d, req(0));
    // BadLrc keeps the answer's 15 characters and spoils only its checksum.
    EXPECT_EQ(bad.size(), 15);
    EXPECT_FALSE(Modbus::AnswerLrcOk(QByteArrayView(bad).sliced(1)));
    d.fault = SimDevice::Fault::Exception;
    // Exception replies with code 04 until exceptionCode sets another code.
    EXPECT_EQ(Sim::answer(d, req(0)), Modbus::EncodeFrame(QByteArray::fromHex("018404")));
    d.exceptionCode = 2;
    EXPECT_EQ(Sim::answer(d, req(0)), Modbus::EncodeFrame(QByteArray::fromHex("018402")));
    d.fault = SimDevice::Fault::WrongAddress; // a correct frame, from the next address
    EXPECT_EQ(Sim::answer(d, req(0)), Modbus::EncodeFrame(QByteArray::fromHex("02040200FA")));
    d.fault = SimDevice::Fault::NoLf;
    // NoLf drops only the final LF and keeps the CR.
    EXPECT_EQ(Sim::answer(d, req(0)), QByteArray(":01040200FAFF\r"));
    d.fault = SimDevice::Fault::None;
    d.lowerCaseHex = true;
    // lowerCaseHex writes every hex digit in lower case, the checksum included.
    EXPECT_EQ(Sim::answer(d, req(0)), QByteArray(":01040200faff\r\n"));
    SimDevice::Fault f;
    // faultFromName takes short lower-case names such as nolf and wrongaddr, and returns false for
    // an unknown name.
    EXPECT_TRUE(Sim::faultFromName("nolf", f));
    EXPECT_EQ(f, SimDevice::Fault::NoLf);
    EXPECT_TRUE(Sim::faultFromName("wrongaddr", f));
    EXPECT_EQ(f, SimDevice::Fault::WrongAddress);
    EXPECT_FALSE(Sim::faultFromName("loud", f));
}

TEST(SimLine, DevicesOnOneLineAnswerThroughAComPort)
{
    // A SimLine opens a pty whose slave side the ComPort uses. Every added device shares the line
    // and answers only its own address.
    SimLine line;
    ASSERT_TRUE(line.ok());
    line.addDevice(device(1));
    line.addDevice(device(2));
    // setInputRegister changes device 2 alone, so address 1 still answers 250 and address 2
    // answers 777.
    line.setInputRegister(2, 0x10, 777);
    ComPort port;
    ASSERT_TRUE(port.Configure(line.slavePath(), "9600", false, true));
    EXPECT_EQ(exchange(port, req(0, 1)), QByteArray(":01040200FAFF\r\n"));
    Modbus::Answer a;
    const QByteArray second = exchange(port, req(0, 2));
    ASSERT_EQ(Modbus::DecodeAnswer(QByteArrayView(second).sliced(1), 1, a), 4);
    EXPECT_EQ(a.values.at(0), 777);
    // No device sits at address 3, so the exchange waits its 200 ms and returns nothing.
    EXPECT_EQ(exchange(port, req(0, 3), 200), QByteArray()); // nobody at address 3
    // requestCount counts every request seen on the line; answerCount counts only the two that
    // were answered.
    EXPECT_EQ(line.requestCount(), 3);
    EXPECT_EQ(line.answerCount(), 2);
}

TEST(SimLine, DelayedAnswerComesAfterItsDelay)
{
    SimLine line;
    SimDevice d = device();
    // answerDelayMs holds each answer back, and the check below allows 5 ms under the 120 ms set
    // here.
    d.answerDelayMs = 120;
    line.addDevice(d);
    ComPort port;
    ASSERT_TRUE(port.Configure(line.slavePath(), "9600", false, true));
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(exchange(port, req(0)), QByteArray(":01040200FAFF\r\n"));
    EXPECT_GE(t.elapsed(), 115);
}

// Slow line emulation: a request is received when its last character would have arrived, and the
// answer comes one character at a time: at 1200 baud a 17-character request and a 15-character answer
// take 267 ms, the answer's own characters 125 ms from first to last.
TEST(SimLine, SlowLineTakesTheWireTimeBothWays)
{
    SimLine line;
    line.addDevice(device());
    // setBaud paces both directions at 1200 baud, while the port is opened at 115200.
    line.setBaud(1200);
    ComPort port;
    ASSERT_TRUE(port.Configure(line.slavePath(), "115200", false, true)); // the port itself adds little
    // Clearing the buffers ensures the first received character belongs to this answer.
    port.ClearBuffers();
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(port.Send(req(0)));
    // Waits for the first character of the answer to arrive.
    ASSERT_TRUE(WaitOnPort(port, 2000, [&] { return port.RxCount() > 0; }));
    const qint64 first = t.elapsed();
    EXPECT_EQ(collectLine(port, 100, 2000), QByteArray(":01040200FAFF\r\n"));
    const qint64 last = t.elapsed();
    // 17 characters of 10 bits at 1200 baud take 170000/1200 = 141 ms in integer arithmetic.
    EXPECT_GE(first, 17 * 1000 * 10 / 1200 - 2); // the request's wire time, then the first character
    // The 14 gaps between the 15 answer characters take 140000/1200 = 116 ms, with 10 ms allowed.
    EXPECT_GE(last - first, 14 * 1000 * 10 / 1200 - 10);
    // All 32 characters take 320000/1200 = 266 ms.
    EXPECT_GE(last, (17 + 15) * 1000 * 10 / 1200 - 5);
}

TEST(SimLine, AnswerWithoutLfEndsOnSilence)
{
    SimLine line;
    SimDevice d = device();
    d.fault = SimDevice::Fault::NoLf;
    line.addDevice(d);
    ComPort port;
    ASSERT_TRUE(port.Configure(line.slavePath(), "9600", false, true));
    QElapsedTimer t;
    t.start();
    // The answer ends with a CR and no LF, yet exchange still returns it.
    EXPECT_EQ(exchange(port, req(0)), QByteArray(":01040200FAFF\r"));
    EXPECT_GE(t.elapsed(), 45); // ended by 50 ms without a character
}

TEST(SimLine, UnplugAndReplugThroughTheLink)
{
    QTemporaryDir dir;
    // Given a path, SimLine puts a symbolic link there pointing to its pty's slave device.
    SimLine line(dir.filePath("ttyCOM1"));
    line.addDevice(device());
    ASSERT_TRUE(QFileInfo(line.linkPath()).isSymLink());
    const QString first = line.slavePath();
    EXPECT_EQ(QFileInfo(line.linkPath()).symLinkTarget(), first);
    // unplug removes the link, so the name no longer exists.
    line.unplug();
    EXPECT_FALSE(line.plugged());
    EXPECT_FALSE(QFileInfo::exists(line.linkPath()));
    // replug must create the link again, and the port is then opened through the link rather than
    // the slave path.
    ASSERT_TRUE(line.replug());
    EXPECT_TRUE(QFileInfo(line.linkPath()).isSymLink());
    ComPort port;
    ASSERT_TRUE(port.Configure(line.linkPath(), "9600", false, true));
    EXPECT_EQ(exchange(port, req(0)), QByteArray(":01040200FAFF\r\n"));
}

TEST(SimLine, LinkReplacesAStaleSymlinkButNoOtherFile)
{
    QTemporaryDir dir;
    const QString stale = dir.filePath("com1");
    // A dangling symbolic link already stands at the path before the line starts.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/pts/gone-since-an-earlier-run"), stale));
    {
        // SimLine may replace a symbolic link at its path. Leaving the block destroys the line,
        // which removes its own link.
        SimLine line(stale);
        ASSERT_TRUE(line.ok()) << line.error().toStdString();
        EXPECT_EQ(QFileInfo(stale).symLinkTarget(), line.slavePath());
        EXPECT_EQ(entries(dir), QStringList{"com1"}); // nothing written beside the link
    }
    EXPECT_FALSE(QFileInfo(stale).isSymLink()); // its own link removed at the end

    const QString file = dir.filePath("notes");
    ASSERT_TRUE(writeFile(file, "keep me"));
    {
        // A regular file at the path is refused: the line does not open, the error names the file,
        // and the file keeps its contents.
        SimLine line(file);
        EXPECT_FALSE(line.ok());
        EXPECT_TRUE(line.error().contains(file)) << line.error().toStdString();
        EXPECT_TRUE(line.error().contains("not a symbolic link")) << line.error().toStdString();
    }
    EXPECT_FALSE(QFileInfo(file).isSymLink());
    EXPECT_EQ(readFile(file), QByteArray("keep me"));

    // A path in a missing directory fails as well, and nothing is created in the test directory.
    SimLine missing(dir.filePath("no-such-dir/com2"));
    EXPECT_FALSE(missing.ok());
    EXPECT_FALSE(missing.error().isEmpty());
    EXPECT_EQ(entries(dir), QStringList{"notes"});
}

TEST(KestSim, RefusesALinkPathThatIsAFileOrInAMissingDirectory)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("com1");
    ASSERT_TRUE(writeFile(file, "keep me"));
    for (const QString &path : {file, dir.filePath("no-such-dir/com1")}) {
        SCOPED_TRACE(path.toStdString());
        ChildProcess sim;
        // kestsim keeps the same rule: a file at the link path or a missing directory ends it with
        // exit code 1 before it prints LINE or READY. The path is named on its standard error.
        ASSERT_TRUE(sim.start(KESTSIM_PATH, {"--link", path, "--unit", "1"}));
        ASSERT_TRUE(sim.waitFinished(10000));
        EXPECT_EQ(sim.exitCode(), 1);
        const QByteArray out = sim.readUntil("READY", 2000); // to the end of the output
        EXPECT_FALSE(out.contains("LINE")) << out.toStdString();
        EXPECT_FALSE(out.contains("READY"));
        EXPECT_TRUE(sim.readError().contains(path.toLocal8Bit()));
    }
    EXPECT_EQ(readFile(file), QByteArray("keep me"));
    EXPECT_EQ(entries(dir), QStringList{"com1"});
}

TEST(KestSim, HelpDescribesTheOptions)
{
    ChildProcess p;
    ASSERT_TRUE(p.start(KESTSIM_PATH, {"--help"}));
    const QByteArray out = p.readUntil("\x04", 10000); // until the output ends
    ASSERT_TRUE(p.waitFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
    // The help must name every option, the wrongaddr fault and each of the four register kinds.
    EXPECT_TRUE(out.contains("Usage: kestsim"));
    for (const char *option : {"--link PATH", "--unit ADDR", "--set KIND:REG=VALUE", "--walk KIND:REG=LOW..HIGH",
                               "--line", "--device", "--fault", "--delay", "--exception CODE", "--baud N", "wrongaddr"})
        EXPECT_TRUE(out.contains(option)) << option;
    // The kinds of --set and --walk and what they read.
    for (const char *kind : {"ir (input", "hr (holding", "di (discrete", "co (status"})
        EXPECT_TRUE(out.contains(kind)) << kind;
    ChildProcess bad;
    ASSERT_TRUE(bad.start(KESTSIM_PATH, {"--bogus"}));
    ASSERT_TRUE(bad.waitFinished(10000));
    // An unknown option ends with exit code 2 and a message on standard error.
    EXPECT_EQ(bad.exitCode(), 2);
    EXPECT_TRUE(bad.readError().contains("unknown option"));
}

TEST(KestSim, ServesDevicesOnALinkUntilTerminated)
{
    QTemporaryDir dir;
    const QString link = dir.filePath("ttyCOM5");
    ChildProcess sim;
    // --line starts a line at the link path, and each --device starts a device on it. --input and
    // --holding set registers of the device before them, and device 6 gets the silent fault.
    ASSERT_TRUE(sim.start(KESTSIM_PATH, {"--line", link, "--device", "5", "--input", "0x10=321", "--holding", "7=9",
                                         "--device", "6", "--fault", "silent"}));
    const QByteArray out = sim.readUntil("READY", 10000);
    ASSERT_TRUE(out.contains("READY")) << out.toStdString() << sim.readError().toStdString();
    // The output starts with the line's pty slave path and also names the link path.
    EXPECT_TRUE(out.startsWith("LINE 1 /dev/pts/")) << out.toStdString();
    EXPECT_TRUE(out.contains(link.toLocal8Bit()));

    ComPort port;
    ASSERT_TRUE(port.Configure(link, "9600", false, true));
    Modbus::Answer a;
    const QByteArray answer = exchange(port, req(0, 5));
    ASSERT_EQ(Modbus::DecodeAnswer(QByteArrayView(answer).sliced(1), 1, a), 4) << answer.toStdString();
    EXPECT_EQ(a.values.at(0), 321);
    const QByteArray holding = exchange(port, req(1, 5, 7));
    ASSERT_EQ(Modbus::DecodeAnswer(QByteArrayView(holding).sliced(1), 1, a), 3);
    EXPECT_EQ(a.values.at(0), 9);
    // Device 6 is silent, so nothing comes back within 200 ms.
    EXPECT_EQ(exchange(port, req(0, 6), 200), QByteArray());
    port.Close();

    // On termination kestsim exits normally with code 0, not by the signal, and removes its link.
    sim.terminate();
    ASSERT_TRUE(sim.waitFinished(10000));
    EXPECT_FALSE(sim.signalled());
    EXPECT_EQ(sim.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(link));
}

TEST(KestSim, LinkUnitSetAndWalkForm)
{
    QTemporaryDir dir;
    const QString link = dir.filePath("com1");
    ChildProcess sim;
    // Each --unit starts a device, and the --set, --walk and --fault after it apply to that
    // device. So unit 3 gets three values and unit 4 the garbled fault.
    ASSERT_TRUE(sim.start(KESTSIM_PATH, {"--link", link, "--unit", "3", "--set", "hr:0x20=250", "--walk",
                                         "ir:0x10=200..260", "--set", "di:2=5", "--unit", "4", "--fault", "garbled"}));
    const QByteArray out = sim.readUntil("READY", 10000);
    ASSERT_TRUE(out.contains("READY")) << out.toStdString() << sim.readError().toStdString();

    ComPort port;
    ASSERT_TRUE(port.Configure(link, "9600", false, true));
    Modbus::Answer a;
    QByteArray answer = exchange(port, req(1, 3, 0x20));
    ASSERT_EQ(Modbus::DecodeAnswer(QByteArrayView(answer).sliced(1), 1, a), 3) << answer.toStdString();
    EXPECT_EQ(a.values.at(0), 250);
    answer = exchange(port, req(0, 3, 0x10));
    ASSERT_EQ(Modbus::DecodeAnswer(QByteArrayView(answer).sliced(1), 1, a), 4) << answer.toStdString();
    // A walked value stays within its LOW..HIGH range, so only the bounds are checked.
    EXPECT_GE(a.values.at(0), 200);
    EXPECT_LE(a.values.at(0), 260);
    answer = exchange(port, req(2, 3, 2));
    ASSERT_EQ(Modbus::DecodeAnswer(QByteArrayView(answer).sliced(1), 1, a), 2) << answer.toStdString();
    EXPECT_EQ(a.values.at(0), 5);
    // The garbled device: a short printable answer without LF.
    answer = exchange(port, req(0, 4, 0), 200);
    EXPECT_FALSE(answer.isEmpty());
    EXPECT_LT(answer.size(), 10);
    EXPECT_FALSE(answer.contains('\n'));
    port.Close();
    sim.terminate();
    ASSERT_TRUE(sim.waitFinished(10000));
    EXPECT_EQ(sim.exitCode(), 0);

    // Bad arguments are refused with a message.
    ChildProcess bad;
    // A walk whose LOW is above its HIGH (9..2) is refused with exit code 2.
    ASSERT_TRUE(bad.start(KESTSIM_PATH, {"--link", link, "--unit", "3", "--walk", "ir:1=9..2"}));
    ASSERT_TRUE(bad.waitFinished(10000));
    EXPECT_EQ(bad.exitCode(), 2);
}

namespace {
// Raw loopback sockets for the simulator's TCP modes.
int listenLoopback(int &port)
{
    // Binds the loopback address on port 0 so the system picks a free port, which getsockname
    // reads back into port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    port = ntohs(a.sin_port);
    return fd;
}

// Waits up to ms for a connection and accepts it, or returns -1 on timeout.
int acceptWithin(int listenFd, int ms)
{
    pollfd p{listenFd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 ? ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
}

// Returns a socket connected to the loopback port, or -1 if the connect fails.
int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? fd : -1;
}

// Sends a request and reads up to the answer's LF (or 5 s).
QByteArray ask(int fd, const QByteArray &request)
{
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. A short send
    // also counts as failure.
    if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        return {};
    QByteArray answer;
    QElapsedTimer t;
    t.start();
    // Polls in 100 ms slices until the answer ends in LF, 5 s pass, or recv reports the peer
    // closed or an error.
    while (!answer.endsWith('\n') && t.elapsed() < 5000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1)
            continue;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, n);
    }
    return answer;
}
} // namespace

// As a device server the newest connection carries the line; as a dialling gateway it dials again
// after its connection has been closed.
TEST(KestSim, ServesALineOverTcpBothWays)
{
    const QByteArray request = req(0, 1);
    // 111 is 0x6F, and the LRC is 0x100 - (0x01+0x04+0x02+0x00+0x6F) = 0x100 - 0x76 = 0x8A.
    const QByteArray expected = ":01040200" + QByteArray("6F") + "8A\r\n";
    {
        ChildProcess sim;
        // --tcp-listen 0 lets the system pick the port, which kestsim prints after "TCP 1" and the
        // loopback address.
        ASSERT_TRUE(sim.start(KESTSIM_PATH, {"--line", "--unit", "1", "--set", "ir:0x10=111", "--tcp-listen", "0"}));
        const QByteArray out = sim.readUntil("READY", 10000);
        const int at = out.indexOf("TCP 1 127.0.0.1:");
        ASSERT_GE(at, 0) << out.toStdString();
        // 16 is the length of the prefix searched for, so the port number runs from there to the
        // end of its output line.
        const int port = out.mid(at + 16, out.indexOf('\n', at) - at - 16).toInt();
        const int first = connectLoopback(port);
        ASSERT_GE(first, 0);
        EXPECT_EQ(ask(first, request), expected);
        // A second connection, opened while the first is still up, must be answered too.
        const int second = connectLoopback(port);
        ASSERT_GE(second, 0);
        EXPECT_EQ(ask(second, request), expected);
        ::close(first);
        ::close(second);
    }
    {
        int port = 0;
        // Here the test does the listening, and kestsim dials it with --tcp-connect.
        const int listener = listenLoopback(port);
        ASSERT_GE(listener, 0);
        ChildProcess sim;
        ASSERT_TRUE(sim.start(KESTSIM_PATH, {"--line", "--unit", "1", "--set", "ir:0x10=111", "--tcp-connect",
                                             QStringLiteral("127.0.0.1:%1").arg(port)}));
        // The READY output names the address dialled.
        ASSERT_TRUE(sim.readUntil("READY", 10000).contains(QByteArray("TCP 1 127.0.0.1:") + QByteArray::number(port)));
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            // Each round accepts a new connection from kestsim, and closing it after the answer
            // makes the simulator dial again for the next round.
            const int fd = acceptWithin(listener, 10000);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(ask(fd, request), expected);
            ::close(fd); // the gateway dials again
        }
        ::close(listener);
    }
}
