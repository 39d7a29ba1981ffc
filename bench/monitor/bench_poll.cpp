// The poll pass against simulated devices on a line that takes the wire time of its speed.
//   bench_poll cpu [seconds] [baud] [instant|tcp]   CPU of the monitor polling 62 rows a second (devices
//                                     in a kestsim process; default 115200 baud, where 62 exchanges fit in a
//                                     second; "instant": the devices answer without the line's wire time;
//                                     "tcp": the line is carried over TCP by kestsim as a device server)
//   bench_poll latency [n] [baud]     time from an answer's LF on the line to its value being decoded,
//                                     on the pty line and then on the same line carried over TCP
//                                     (default 9600 baud)
#include "ChildProcess.h"
#include "app/TForm1.h"
#include "monitor/MonitorPanels.h"
#include "poll/PortExchanger.h"
#include <QLineEdit>
#include "serial/ComPorts.h"
#include "sim/SimLine.h"
#include "sim/TcpRelay.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "support/Fakes.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <map>

namespace {

constexpr int kRows = 62;

// Per thread of the process: its run time in seconds (schedstat, finer than the tick-sampled rusage
// figures) and its context switches (each is the thread going to sleep or being put aside: the
// wake-ups a poll exchange costs). Threads that ended meanwhile are not counted; the port threads
// live throughout.
struct ThreadUse {
    QString name;
    double cpu = 0, switches = 0;
};
std::map<QString, ThreadUse> threadUse()
{
    std::map<QString, ThreadUse> out;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        ThreadUse &u = out[task];
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly))
            u.name = QString::fromUtf8(comm.readAll().trimmed());
        QFile f(QStringLiteral("/proc/self/task/%1/schedstat").arg(task));
        if (f.open(QIODevice::ReadOnly))
            u.cpu = f.readAll().split(' ').value(0).toDouble() / 1e9;
        QFile st(QStringLiteral("/proc/self/task/%1/status").arg(task));
        if (st.open(QIODevice::ReadOnly))
            for (const QByteArray &line : st.readAll().split('\n'))
                if (line.contains("ctxt_switches:"))
                    u.switches += line.mid(line.indexOf(':') + 1).trimmed().toDouble();
    }
    return out;
}

SimDevice device(int address)
{
    SimDevice d;
    d.address = address;
    for (int r = 0; r < kRows; ++r)
        d.inputRegisters[r] = uint16_t(100 + r);
    return d;
}

void configure(const QString &dir, const QString &link, int baud)
{
    IniFile(QDir(dir).filePath("kestmonitor.INI")).writeString("SerialPorts", "COM1", link);
    auto db = Database::open(dir);
    ConfigStore store(db->sql());
    PortRow p;
    p.name = p.userName = "COM1";
    p.params = PortDefaults::params();
    p.speed = baud;
    store.insertPort(p);
    DeviceRow d;
    d.name = "Прибор";
    d.address = 1;
    d.portName = "COM1";
    d.channels = kRows;
    store.insertDevice(d);
    for (int r = 0; r < kRows; ++r) {
        RegisterRow reg;
        reg.name = QStringLiteral("Канал%1").arg(r);
        reg.channelNum = r + 1;
        reg.channelMainValue = true;
        reg.reg = r;
        reg.status = true;
        const int id = store.insertRegister(reg);
        ChannelRow c;
        c.id = id;
        c.channelNum = r + 1;
        c.channelName = reg.name;
        c.channelMainValue = true;
        c.reg = r;
        c.status = true;
        c.portName = "COM1";
        c.address = 1;
        store.insertChannel(c);
    }
}

int cpu(int seconds, int baud, bool instant, bool tcp)
{
    QTemporaryDir dir;
    QString link = dir.filePath("com1");
    // The devices, in a program of their own so that their CPU is not counted.
    QStringList args = {QStringLiteral("--line"), link};
    if (!instant)
        args << QStringLiteral("--baud") << QString::number(baud);
    args << QStringLiteral("--device") << QStringLiteral("1");
    for (const auto &[reg, value] : device(1).inputRegisters)
        args << QStringLiteral("--input") << QStringLiteral("%1=%2").arg(reg).arg(value);
    if (tcp) // the same line, carried by kestsim as a device server
        args << QStringLiteral("--tcp-listen") << QStringLiteral("0");
    ChildProcess sim;
    const QByteArray out = sim.start(QStringLiteral(KESTSIM_PATH), args) ? sim.readUntil("READY", 10000) : QByteArray();
    if (!out.contains("READY")) {
        std::fprintf(stderr, "kestsim did not start: %s\n", sim.readError().constData());
        return 1;
    }
    if (tcp) {
        const int at = out.indexOf("TCP 1 ");
        link = QStringLiteral("tcp://") + QString::fromLatin1(out.mid(at + 6, out.indexOf('\n', at) - at - 6));
    }
    configure(dir.path(), link, baud);
    ScriptedDialogs dialogs;
    AppEnvironment env;
    env.iniPath = QDir(dir.path()).filePath("kestmonitor.INI");
    env.dialogs = &dialogs;
    int rc = 0;
    {
        TForm1 form(env);
        if (!form.FormCreate())
            rc = 1;
        form.CreateWindows();
        form.show();
        std::map<QString, ThreadUse> before;
        QElapsedTimer wall;
        QTimer::singleShot(2000, [&] { // warm-up, then measure
            before = threadUse();
            form.station().Poll.Stats.reset(QDateTime::currentDateTime());
            wall.start();
            QTimer::singleShot(seconds * 1000, [&] {
                const std::map<QString, ThreadUse> after = threadUse();
                const double wallSec = wall.elapsed() / 1000.0;
                uint64_t requests = 0, answers = 0;
                for (const PortTotals &t : form.station().Poll.Stats.portTotals()) {
                    requests += t.requests;
                    answers += t.answers;
                }
                // By thread name (the window's thread is the program's name).
                std::map<QString, ThreadUse> byName;
                double used = 0, switches = 0;
                for (const auto &[task, u] : after) {
                    const auto was = before.find(task);
                    const double cpu = u.cpu - (was != before.end() ? was->second.cpu : 0);
                    const double sw = u.switches - (was != before.end() ? was->second.switches : 0);
                    ThreadUse &n = byName[u.name];
                    n.cpu += cpu;
                    n.switches += sw;
                    used += cpu;
                    switches += sw;
                }
                const double perRequest = requests > 0 ? 1.0 / double(requests) : 0.0;
                std::printf(
                    "%s line\nrows: %d (polled %d), period 1 s, %d s at %d baud\n"
                    "requests: %.1f/s, answers %.1f/s\nCPU: %.2f %% of one core, %.1f us and %.2f context switches a "
                    "request\n",
                    tcp ? "TCP" : "pty", kRows, form.station().Poll.RowCount(), seconds, baud, requests / wallSec,
                    answers / wallSec, 100.0 * used / wallSec, 1e6 * used * perRequest, switches * perRequest);
                for (const auto &[name, n] : byName)
                    if (n.cpu > 0 || n.switches > 0)
                        std::printf("  %-16s %6.1f us, %5.2f switches a request\n", qPrintable(name),
                                    1e6 * n.cpu * perRequest, n.switches * perRequest);
                std::printf("first value shown: %s, last answer %.1f s ago\n",
                            qPrintable(form.Monitor->ValueEdit(0) ? form.Monitor->ValueEdit(0)->text() : QString("-")),
                            (form.clock().now() - form.station().LastAnswerTime) * 86400);
                QCoreApplication::quit();
            });
        });
        if (rc == 0)
            QApplication::exec();
    }
    return rc;
}

int latency(int n, int baud, bool tcp)
{
    SimLine line;
    line.addDevice(device(1));
    line.setBaud(baud);
    TcpRelay relay; // for a TCP line: the simulated line carried over loopback as a device server does
    if (tcp && !relay.listen(line.slavePath(), QStringLiteral("127.0.0.1"), 0)) {
        std::fprintf(stderr, "%s\n", qPrintable(relay.error()));
        return 1;
    }
    ComPorts ports;
    QTemporaryDir dir;
    IniFile ini(dir.filePath("kestmonitor.INI")); // no mapping: the path is used as is
    ScriptedDialogs dialogs;
    PortRow row;
    row.name = tcp ? QStringLiteral("tcp://127.0.0.1:%1").arg(relay.port()) : line.portPath();
    row.params = PortDefaults::params();
    row.speed = baud;
    ports.openForChannel(row.name, {row}, ini, dialogs);
    if (ports.at(0) && tcp) // connected on the port's own thread
        ports.at(0)->waitBlocking(5000, [&] { return ports.at(0)->isOpen(); });
    if (!ports.at(0) || !ports.at(0)->isOpen()) {
        std::fprintf(stderr, "port did not open\n");
        return 1;
    }
    PortExchanger exchanger(ports);
    std::vector<double> us, answerMs;
    int missed = 0;
    const QByteArray request = ":010400050001F5\r\n";
    for (int i = 0; i < n; ++i) {
        const PollAnswer answer = exchanger.exchange(0, request, 11);
        const auto decoded = DecodePollAnswer(answer.text);
        const auto now = SimLine::Clock::now();
        if (!decoded) { // on a loaded machine an answer can miss its window: counted, not measured
            ++missed;
            continue;
        }
        us.push_back(std::chrono::duration<double, std::micro>(now - line.lastAnswerAt()).count());
        answerMs.push_back(answer.answerMs);
    }
    if (us.empty()) {
        std::fprintf(stderr, "no answer at all\n");
        return 1;
    }
    std::sort(us.begin(), us.end());
    std::sort(answerMs.begin(), answerMs.end());
    std::printf("%s line\nexchanges: %d at %d baud, %d without a value\nLF to decoded value: median %.0f us, p99 %.0f "
                "us, max %.0f us\n"
                "answer time (request left to LF): median %.2f ms, max %.2f ms\n",
                tcp ? "TCP" : "pty", n, baud, missed, us[us.size() / 2], us[us.size() * 99 / 100], us.back(),
                answerMs[answerMs.size() / 2], answerMs.back());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const QByteArray mode = argc > 1 ? argv[1] : "cpu";
    const int arg = argc > 2 ? std::atoi(argv[2]) : 0;
    const int baud = argc > 3 ? std::atoi(argv[3]) : 0;
    if (mode == "cpu") {
        QApplication app(argc, argv);
        // "instant" as a fourth argument: the simulated line answers at once, as the devices of older
        // runs of this benchmark did (no wire time on the far end).
        // "tcp" there: the line is carried over TCP by kestsim as a device server.
        const QByteArray fourth = argc > 4 ? argv[4] : "";
        return cpu(arg > 0 ? arg : 20, baud > 0 ? baud : 115200, fourth == "instant", fourth == "tcp");
    }
    QCoreApplication app(argc, argv);
    // The pty line, then the same simulated line over TCP.
    const int n = arg > 0 ? arg : 1000, rate = baud > 0 ? baud : 9600;
    const int rc = latency(n, rate, false);
    return rc != 0 ? rc : latency(n, rate, true);
}
