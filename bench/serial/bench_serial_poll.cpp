// Serial link benchmark, run by hand:
//
//   bench_serial_poll [SECONDS]        (default 10)
//
// 1. Latency: poll-pass style exchanges (ClearBuffers, Send, wait until TxPending() is 0, collect
//    until LF or 50 ms of silence, all waits in a nested QEventLoop woken by the port) against an
//    in-process simulated line; the time from the simulator handing the answer's LF to the pty until
//    the UI thread holds the whole answer. Figure: under 2 ms.
// 2. CPU: 62 rows polled once a second by a 1000 ms timer for SECONDS seconds against `kestsim` in a
//    separate process, so the process's CPU time is the monitor side alone. Figure: under 3 % of one
//    core (a spinning wait would be 100 %).
#include "ChildProcess.h"
#include "serial/ComPort.h"
#include "serial/ModbusFrame.h"
#include "serial/PortWait.h"
#include "sim/SimLine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr int kRows = 62;
constexpr int kDevices = 4;

double cpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// One poll of one row, as the poll pass does it. Returns the answer text (empty when none).
QByteArray pollRow(ComPort &port, const QByteArray &request)
{
    port.ClearBuffers();
    if (!port.Send(request))
        return {};
    if (!WaitOnPort(port, 50, [&] { return port.TxPending() == 0; }))
        return {};
    QByteArray answer;
    for (;;) {
        char c;
        while (port.Receive(&c, 1)) {
            answer += c;
            if (c == '\n')
                return answer;
        }
        if (!WaitOnPort(port, 50, [&] { return port.RxCount() > 0; }))
            return answer.size() > 11 ? answer : QByteArray();
    }
}

std::vector<QByteArray> requests()
{
    std::vector<QByteArray> r;
    for (int i = 0; i < kRows; ++i)
        r.push_back(Modbus::MakeReadRequest(i % 2, 1 + i % kDevices, 0x10 + i / kDevices));
    return r;
}

int latency(int rounds)
{
    SimLine line;
    for (int d = 1; d <= kDevices; ++d) {
        SimDevice dev;
        dev.address = d;
        for (int i = 0; i < kRows; ++i) {
            dev.inputRegisters[0x10 + i] = uint16_t(100 + i);
            dev.holdingRegisters[0x10 + i] = uint16_t(200 + i);
        }
        line.addDevice(dev);
    }
    ComPort port;
    if (!port.Configure(line.slavePath(), "9600", false, true)) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(line.slavePath()));
        return 1;
    }
    const auto reqs = requests();
    std::vector<double> us;
    int failed = 0;
    for (int i = 0; i < rounds; ++i) {
        const QByteArray a = pollRow(port, reqs[size_t(i) % reqs.size()]);
        const auto taken = std::chrono::steady_clock::now();
        if (!a.endsWith('\n')) {
            ++failed;
            continue;
        }
        us.push_back(std::chrono::duration<double, std::micro>(taken - line.lastAnswerAt()).count());
    }
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, size_t(p * double(us.size())))]; };
    std::printf("latency LF handed to the pty -> answer taken on the UI thread, %zu exchanges (%d failed):\n"
                "  median %.0f us, p99 %.0f us, max %.0f us   (figure: < 2000 us)\n",
                us.size(), failed, pct(0.5), pct(0.99), us.empty() ? 0.0 : us.back());
    return failed == 0 && pct(0.99) < 2000 ? 0 : 1;
}

int cpu(int seconds)
{
    QTemporaryDir dir;
    const QString link = dir.filePath("ttyCOM1");
    QStringList args = {"--line", link};
    for (int d = 1; d <= kDevices; ++d) {
        args << "--device" << QString::number(d);
        for (int i = 0; i < kRows; ++i)
            args << "--input" << QStringLiteral("%1=%2").arg(0x10 + i).arg(100 + i) << "--holding"
                 << QStringLiteral("%1=%2").arg(0x10 + i).arg(200 + i);
    }
    args << "--vary";
    ChildProcess sim;
    if (!sim.start(KESTSIM_PATH, args) || !sim.readUntil("READY", 10000).contains("READY")) {
        std::fprintf(stderr, "kestsim did not start: %s\n", sim.readError().constData());
        return 1;
    }
    ComPort port;
    if (!port.Configure(link, "9600", false, true)) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(link));
        return 1;
    }
    const auto reqs = requests();
    int answered = 0, polled = 0;
    bool busy = false;
    QTimer mainTimer; // MainTimer: one pass per second
    mainTimer.setInterval(1000);
    QObject::connect(&mainTimer, &QTimer::timeout, [&] {
        if (busy)
            return;
        busy = true;
        for (const QByteArray &r : reqs) {
            ++polled;
            answered += pollRow(port, r).endsWith('\n');
        }
        busy = false;
    });
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000 + 500, &loop, &QEventLoop::quit);
    const double c0 = cpuMs();
    QElapsedTimer wall;
    wall.start();
    mainTimer.start();
    loop.exec();
    const double usedMs = cpuMs() - c0;
    const double pct = 100.0 * usedMs / double(wall.elapsed());
    std::printf("cpu: %d rows/s for %.1f s, %d polls, %d answered: %.2f %% of one core (%.0f ms CPU)"
                "   (figure: < 3 %%)\n",
                kRows, wall.elapsed() / 1000.0, polled, answered, pct, usedMs);
    port.Close();
    sim.terminate();
    sim.waitFinished(5000);
    return answered == polled && pct < 3.0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const int rc1 = latency(20 * kRows);
    const int rc2 = cpu(seconds);
    return rc1 | rc2;
}
