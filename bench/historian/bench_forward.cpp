// Forwarding a large backlog to a central PostgreSQL server while the station polls beside it.
//   bench_forward (CONNECTION | --own-server) N [--batch B] [--lanes L] [--dir DIR] [--baseline S] [--after S]
// CONNECTION: libpq connection string of a role that may insert (kest_forwarder); --own-server starts
// a throw-away server in /tmp with PostgreSQL's default settings (fsync on) and the shipped schema.
// --lanes: connections a backlog goes over (default: the forwarder's).
// The log of N records is made once in DIR (default /tmp/kest-bench-historian-N) and kept for
// reruns; every run forwards it under a new station name.
// The station is the real main window (offscreen) polling 62 registers a second that wander (so
// that about 60 records a second are logged) from devices simulated by a kestsim process. It polls
// S seconds without forwarding (default 20), then the forwarder drains the backlog, then S seconds
// more (--after, default 20). Printed: rows per second, the station's CPU (every thread but the
// forwarder's) before and during the drain, the forwarder's and the server's CPU, the poll requests
// per second, and how long the records logged meanwhile waited to be in the archive.
#include "../../tests/support/PgCluster.h"
#include "ChildProcess.h"
#include "app/TForm1.h"
#include "historian/Forwarder.h"
#include "poll/CommStats.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "store/LogGenerator.h"
#include "support/Fakes.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <unistd.h>

namespace {

constexpr int kRows = 62;

QByteArray loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("?");
}

// Run time of this process's threads in seconds (schedstat): those named `name`, or all others.
double threadSeconds(const QByteArray &name, bool named)
{
    double total = 0;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        const bool is = comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed().startsWith(name);
        if (is != named)
            continue;
        QFile f(QStringLiteral("/proc/self/task/%1/schedstat").arg(task));
        if (f.open(QIODevice::ReadOnly))
            total += f.readAll().split(' ').value(0).toDouble() / 1e9;
    }
    return total;
}

// CPU seconds of the server's processes (the postmaster and its children, ended ones included).
double serverSeconds(pid_t postmaster)
{
    if (postmaster <= 0)
        return 0;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (f.size() > 14 && (entry.toLongLong() == postmaster || f[1].toLongLong() == postmaster))
            total += (f[11].toDouble() + f[12].toDouble()) / tick;
        // Backends that have ended count in the postmaster's children's time.
        if (f.size() > 14 && entry.toLongLong() == postmaster)
            total += (f[13].toDouble() + f[14].toDouble()) / tick;
    }
    return total;
}

void configure(Database &db, const QString &dir, const QString &link)
{
    IniFile(QDir(dir).filePath("kestmonitor.INI")).writeString("SerialPorts", "COM1", link);
    QSqlQuery q(db.sql());
    if (q.exec(QStringLiteral(R"(SELECT count(*) FROM "Ports")")) && q.next() && q.value(0).toInt() > 0)
        return;
    q.finish();
    ConfigStore store(db.sql());
    PortRow p;
    p.name = p.userName = "COM1";
    p.params = PortDefaults::params();
    p.speed = 115200;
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

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2) {
        std::fprintf(stderr, "bench_forward (CONNECTION | --own-server) N [--batch B] [--lanes L] [--dir DIR] "
                             "[--baseline S] [--after S]\n");
        return 2;
    }
    const qint64 n = args[1].toLongLong();
    int batch = Forwarder::Options().batchRows, lanes = Forwarder::Options().lanes, baselineS = 20, afterS = 20;
    QString dir = QStringLiteral("/tmp/kest-bench-historian-%1").arg(n);
    for (int i = 2; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--batch"))
            batch = args[++i].toInt();
        else if (args[i] == QLatin1String("--lanes"))
            lanes = args[++i].toInt();
        else if (args[i] == QLatin1String("--dir"))
            dir = args[++i];
        else if (args[i] == QLatin1String("--baseline"))
            baselineS = args[++i].toInt();
        else if (args[i] == QLatin1String("--after"))
            afterS = args[++i].toInt();
    }
    std::printf("load average at start: %s\n", loadAverage().constData());

    std::unique_ptr<PgCluster> cluster;
    QString connection = args[0];
    pid_t postmaster = 0;
    if (connection == QLatin1String("--own-server")) {
        cluster = std::make_unique<PgCluster>(QString()); // the server's defaults: durable
        const QString archive = cluster->ok() ? cluster->newArchive() : QString();
        if (archive.isEmpty()) {
            std::fprintf(stderr, "server: %s\n", qPrintable(cluster->error()));
            return 1;
        }
        connection = cluster->tcp(archive, QStringLiteral("kest_forwarder"));
        QFile pid(cluster->path(QStringLiteral("data/postmaster.pid")));
        if (pid.open(QIODevice::ReadOnly))
            postmaster = pid_t(pid.readLine().trimmed().toLongLong());
    }

    QDir().mkpath(dir);
    QTemporaryDir work;
    const QString link = work.filePath(QStringLiteral("com1"));
    QString dbPath;
    {
        auto db = Database::open(dir);
        if (!db || !LogGenerator::generate(*db, n))
            return 1;
        configure(*db, dir, link);
        dbPath = db->path();
    }

    // The devices, in a program of their own so that their CPU is not counted.
    QStringList simArgs = {QStringLiteral("--line"),   link,
                           QStringLiteral("--baud"),   QStringLiteral("115200"),
                           QStringLiteral("--device"), QStringLiteral("1")};
    for (int r = 0; r < kRows; ++r)
        simArgs << QStringLiteral("--walk") << QStringLiteral("ir:%1=100..10000").arg(r);
    ChildProcess sim;
    if (!sim.start(QStringLiteral(KESTSIM_PATH), simArgs) || !sim.readUntil("READY", 10000).contains("READY")) {
        std::fprintf(stderr, "kestsim did not start: %s\n", sim.readError().constData());
        return 1;
    }

    ScriptedDialogs dialogs;
    AppEnvironment env;
    env.iniPath = QDir(dir).filePath("kestmonitor.INI");
    env.dialogs = &dialogs;
    TForm1 form(env);
    if (!form.FormCreate())
        return 1;
    form.CreateWindows();
    form.show();

    // The newest local ID, through a connection of the benchmark's own.
    QSqlDatabase reader = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-reader"));
    reader.setDatabaseName(dbPath);
    reader.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
    reader.open();
    const auto localLast = [&] {
        QSqlQuery q(reader);
        return q.exec(QStringLiteral(R"(SELECT max("ID") FROM "Messages")")) && q.next() ? q.value(0).toLongLong()
                                                                                         : qint64(-1);
    };
    const auto requests = [&] {
        uint64_t total = 0;
        for (const PortTotals &t : form.station().Poll.Stats.portTotals())
            total += t.requests;
        return double(total);
    };

    struct Window {
        double wall = 0, station = 0, forwarder = 0, server = 0, requests = 0;
        qint64 logged = 0;
    };
    const auto sample = [&](qint64 last) {
        Window w;
        w.wall = QDateTime::currentMSecsSinceEpoch() / 1000.0;
        w.station = threadSeconds("kest-f", false);
        w.forwarder = threadSeconds("kest-f", true);
        w.server = serverSeconds(postmaster);
        w.requests = requests();
        w.logged = last;
        return w;
    };
    const auto report = [&](const char *what, const Window &a, const Window &b) {
        const double s = b.wall - a.wall;
        std::printf("%s (%.1f s): station CPU %.1f %% of one core, forwarder %.1f %%, server %.1f %%; "
                    "poll requests %.1f/s; records logged %.1f/s\n",
                    what, s, 100 * (b.station - a.station) / s, 100 * (b.forwarder - a.forwarder) / s,
                    100 * (b.server - a.server) / s, (b.requests - a.requests) / s, double(b.logged - a.logged) / s);
    };

    std::unique_ptr<Forwarder> forwarder;
    Window start, drainStart, drainEnd;
    qint64 backlogLast = 0, sentAtStart = -1, afterFrom = 0;
    QElapsedTimer clock;
    // Live records: ID, when first seen locally, whether logged during the drain; the wait of each
    // when it is in the archive.
    struct Live {
        qint64 id, seenMs;
        bool duringDrain;
    };
    std::deque<Live> pending;
    qint64 seenUpTo = 0;
    std::vector<double> drainWaits, afterWaits;
    enum class Phase { Warmup, Baseline, Drain, After } phase = Phase::Warmup;
    int rc = 0;

    QTimer tick;
    tick.setInterval(100);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        switch (phase) {
        case Phase::Warmup:
            if (now < 3000)
                return;
            start = sample(localLast());
            phase = Phase::Baseline;
            std::printf("polling %d s without forwarding...\n", baselineS);
            std::fflush(stdout);
            return;
        case Phase::Baseline: {
            if (now < 3000 + baselineS * 1000)
                return;
            backlogLast = localLast();
            drainStart = sample(backlogLast);
            report("before", start, drainStart);
            seenUpTo = backlogLast;
            Forwarder::Options o;
            o.dbPath = dbPath;
            o.connection = connection;
            o.station = QStringLiteral("bench-%1").arg(QDateTime::currentMSecsSinceEpoch());
            o.batchRows = batch;
            o.lanes = lanes;
            o.idleMs = 100;
            forwarder = std::make_unique<Forwarder>(o);
            forwarder->start();
            phase = Phase::Drain;
            std::printf("draining a backlog of %lld records in batches of %d over %d connection(s)...\n",
                        qlonglong(backlogLast), batch, lanes);
            std::fflush(stdout);
            return;
        }
        case Phase::Drain:
        case Phase::After: {
            const Forwarder::Status s = forwarder->status();
            if (s.state == Forwarder::State::Failing) {
                std::fprintf(stderr, "%s\n", qPrintable(s.error));
                rc = 1;
                QCoreApplication::quit();
                return;
            }
            if (sentAtStart < 0 && s.sentId >= 0)
                sentAtStart = s.sentId;
            const qint64 last = localLast();
            for (qint64 id = seenUpTo + 1; id <= last; ++id)
                pending.push_back({id, now, phase == Phase::Drain});
            seenUpTo = std::max(seenUpTo, last);
            while (!pending.empty() && pending.front().id <= s.sentId) {
                const Live &l = pending.front();
                (l.duringDrain ? drainWaits : afterWaits).push_back(double(now - l.seenMs) / 1000.0);
                pending.pop_front();
            }
            static qint64 lastPrint = 0;
            if (now - lastPrint >= 10000) {
                lastPrint = now;
                std::printf("  sent %lld of %lld\n", qlonglong(s.sentId), qlonglong(backlogLast));
                std::fflush(stdout);
            }
            if (phase == Phase::Drain && s.sentId >= backlogLast) {
                drainEnd = sample(last);
                const double sec = drainEnd.wall - drainStart.wall;
                std::printf("backlog forwarded: %lld records in %.1f s: %.0f rows/s (batch %d)\n",
                            qlonglong(backlogLast - std::max<qint64>(0, sentAtStart)), sec,
                            double(backlogLast - std::max<qint64>(0, sentAtStart)) / sec, batch);
                report("during the drain", drainStart, drainEnd);
                // What the rate costs, apart from what else the machine runs: CPU per row, and the rate
                // a server backend with a whole core would allow.
                const double rows = double(backlogLast - std::max<qint64>(0, sentAtStart));
                const double serverUs = 1e6 * (drainEnd.server - drainStart.server) / rows;
                std::printf("CPU per row: server %.1f us, forwarder %.1f us (a server with a core of its own: "
                            "%.0f rows/s)\n",
                            serverUs, 1e6 * (drainEnd.forwarder - drainStart.forwarder) / rows,
                            serverUs > 0 ? 1e6 / serverUs : 0.0);
                phase = Phase::After;
                afterFrom = now;
                return;
            }
            if (phase == Phase::After && now - afterFrom > afterS * 1000) {
                const Window end = sample(last);
                report("after the drain", drainEnd, end);
                std::printf("records logged during the drain: %zu, their wait for the archive: median %.1f s, "
                            "max %.1f s\n",
                            drainWaits.size(), percentile(drainWaits, 0.5), percentile(drainWaits, 1.0));
                std::printf("records logged after the drain: %zu, their wait: median %.2f s, p99 %.2f s, "
                            "max %.2f s\n",
                            afterWaits.size(), percentile(afterWaits, 0.5), percentile(afterWaits, 0.99),
                            percentile(afterWaits, 1.0));
                std::printf("load average at the end: %s\n", loadAverage().constData());
                QCoreApplication::quit();
            }
            return;
        }
        }
    });
    clock.start();
    tick.start();
    QApplication::exec();
    tick.stop();
    if (forwarder)
        forwarder->stop();
    form.close();
    return rc;
}
