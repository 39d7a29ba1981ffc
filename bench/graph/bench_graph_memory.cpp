// Resident memory of the program with a configuration of 400 channel rows polled and 10 graph windows
// open on 1-day windows of the log that bench_graph generates (run bench_graph first).
// Then how long the window thread is held up while a window changes to a 120-day step and back.
// Usage: bench_graph_memory [dir]
#include "base/Clock.h"
#include "base/QtDialogs.h"
#include "graph/TGraphView.h"
#include "station/Station.h"
#include "store/ConfigStore.h"
#include "store/MessageLog.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <ctime>

namespace {

struct FixedClock final : Clock {
    double day = 0;
    double now() const override { return day; }
    uint32_t tick() const override { return 0; }
};

long residentKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/kest-graph-bench-10000000");
    FixedClock clock;
    QtDialogs dialogs;
    Station st(dir + QStringLiteral("/kestmonitor.INI"), clock, dialogs);
    st.ProgramDir = dir;
    QString why;
    if (!st.openStore(&why)) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    const auto bounds = st.logBounds();
    if (!bounds) {
        std::fprintf(stderr, "empty log: run bench_graph first\n");
        return 1;
    }
    clock.day = bounds->lastDate;
    st.NextMessageID = bounds->lastId + 1;
    st.FirstLogDate = bounds->firstDate;
    st.LastRecordDate = bounds->lastDate;
    // 400 rows: ten channels with two extra registers each, as the generator writes them, and the rest
    // one register each on further devices.
    if (st.config()->channels().isEmpty()) {
        int id = 0;
        for (int d = 1; d <= 10; ++d)
            for (int k = 0; k < 3; ++k) {
                ChannelRow r;
                r.id = ++id;
                r.deviceId = d;
                r.channelNum = 1;
                r.channelName = QStringLiteral("Канал %1").arg(d);
                r.channelMainValue = k == 0;
                r.reg = d + 20 * k;
                r.graph = true;
                r.portName = QStringLiteral("COM3");
                st.config()->insertChannel(r);
            }
        for (int n = 0; id < 400; ++n) {
            ChannelRow r;
            r.id = ++id;
            r.deviceId = 11 + n / 20;
            r.channelNum = n % 20 + 1;
            r.channelName = QStringLiteral("Канал %1").arg(id);
            r.channelMainValue = true;
            r.reg = n % 20;
            r.portName = QStringLiteral("COM3");
            st.config()->insertChannel(r);
        }
    }
    st.Poll.Scheduler(st.config()->channels(), [](const QString &) { return 0; });
    std::printf("configuration: %lld channel rows, %d poll rows\n", qlonglong(st.config()->channels().size()),
                st.Poll.RowCount());
    const long before = residentKb();
    std::vector<std::unique_ptr<TGraphView>> views;
    QElapsedTimer t;
    t.start();
    for (int d = 1; d <= 10; ++d) {
        auto gv = std::make_unique<TGraphView>(&st, nullptr, true);
        gv->setObjectName(QStringLiteral("GV%1").arg(d * 3 - 2));
        gv->DeviceID = d;
        gv->Register = d;
        gv->ChannelNum = 1;
        gv->setWindowTitle(QStringLiteral("Канал %1").arg(d));
        gv->show();
        gv->Timer1->stop();
        gv->StpXEdt->setCurrentIndex(8); // "1д"
        gv->StpXEdtChange();
        views.push_back(std::move(gv));
    }
    const double loadMs = t.nsecsElapsed() / 1e6;
    app.processEvents();
    size_t points = 0;
    for (const auto &v : views)
        for (const auto &s : v->loader().series)
            points += s.points.size();
    std::printf("10 graph windows on 1-day windows: %zu points, opened and loaded in %.0f ms\n", points, loadMs);
    std::printf("resident memory: %.1f MB before the windows, %.1f MB with them\n", before / 1024.0,
                residentKb() / 1024.0);
    // The window thread while one window changes to "1г" (120 days) and back to "1д": the longest the
    // message loop went without turning (a 5 ms timer's late ticks) until the window had its data.
    TGraphView *gv = views.front().get();
    for (int step : {16, 8, 16}) {
        QElapsedTimer since, whole;
        double longest = 0, longestCpu = 0, cpuSince = threadCpuMs();
        QTimer tick;
        tick.setInterval(5);
        const auto turned = [&] {
            const double wall = since.nsecsElapsed() / 1e6, cpu = threadCpuMs() - cpuSince;
            if (wall > longest) {
                longest = wall;
                longestCpu = cpu;
            }
            since.restart();
            cpuSince = threadCpuMs();
        };
        QObject::connect(&tick, &QTimer::timeout, turned);
        tick.start();
        since.start();
        whole.start();
        gv->StpXEdt->setCurrentIndex(step);
        gv->StpXEdtChange();
        turned(); // the handler itself
        while (gv->Loading && whole.elapsed() < 60000)
            app.processEvents(QEventLoop::WaitForMoreEvents, 50);
        const double total = whole.nsecsElapsed() / 1e6;
        std::printf("step %s: data after %.0f ms; the window thread held up at most %.0f ms (%.0f ms of its CPU)\n",
                    qPrintable(gv->StpXEdt->itemText(step)), total, longest, longestCpu);
    }
    return 0;
}
