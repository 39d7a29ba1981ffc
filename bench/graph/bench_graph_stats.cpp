// Graph statistics on a large log: one channel with two extra registers (its set-points) over 1 day and
// 120 days, from the log's records (the channel index and the events), against the plain aggregate
// query (MIN/MAX/COUNT/AVG by register over the Date range) in the same run; then the comparison
// overlay's extra load (the window a week back) beside the window's own first load.
// Usage: bench_graph_stats [records] [dir] [repeats]   (default 10,000,000 records in /tmp/kest-graph-bench,
// the log bench_graph makes, kept for reruns; repeats default 5, medians printed)
#include "graph/GraphModel.h"
#include "graph/GraphStats.h"
#include "store/Database.h"
#include "store/GraphReader.h"
#include "store/GraphStatsReader.h"
#include "store/LogRecords.h"
#include "store/MessageLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <tuple>

namespace {

// The same log as bench_graph's.
constexpr double kStart = 44000.0;

// One record a second: 40 devices in turn, each cycling over three registers (r, r + 20, r + 40);
// every 500th record is an event.
bool generate(const QString &dir, qint64 n)
{
    auto db = Database::open(dir);
    if (!db)
        return false;
    QSqlQuery count(db->sql());
    count.exec(QStringLiteral("SELECT ID FROM Messages ORDER BY ID DESC LIMIT 1"));
    if (count.next() && count.value(0).toLongLong() >= n)
        return true;
    std::printf("generating %lld records...\n", n);
    std::fflush(stdout);
    QSqlQuery(db->sql()).exec(QStringLiteral("PRAGMA synchronous=OFF"));
    db->sql().transaction();
    QSqlQuery q(db->sql());
    q.prepare(QStringLiteral("INSERT INTO Messages VALUES (?,?,?,?,?,'Температура',0,' ',' ',?,?,0,?,?,1,'COM3')"));
    for (qint64 i = 1; i <= n; ++i) {
        const bool event = i % 500 == 0;
        q.bindValue(0, i);
        q.bindValue(1, int(i * 1000));
        q.bindValue(2, kStart + i / 86400.0);
        q.bindValue(3, event ? LogCode::ValueOffline : int(i % 4000));
        q.bindValue(4, event ? QVariant(1) : QVariant(0.1));
        q.bindValue(5, int(i % 20));
        q.bindValue(6, event ? 0 : int(i % 20 + 20 * ((i / 40) % 3)));
        q.bindValue(7, event ? LogCode::StatusEvent : 0);
        q.bindValue(8, event ? LogCode::EventDevice : int(i % 40));
        if (!q.exec())
            return false;
        if (i % 1000000 == 0) {
            db->sql().commit();
            db->sql().transaction();
            std::printf("  %lld\n", i);
            std::fflush(stdout);
        }
    }
    return db->sql().commit();
}

double cpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

GraphLoader channel()
{
    GraphLoader g;
    g.DeviceID = 1;
    g.Register = 1;
    g.resetSeries();
    for (int r : {21, 41}) {
        GraphSeries s;
        s.reg = r;
        g.series.push_back(s);
    }
    return g;
}

double plainAggregate(QSqlDatabase db, double from, double to, double &maxOut)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT Register, MIN(Value*Multiplier), MAX(Value*Multiplier), COUNT(*), "
                             "AVG(Value*Multiplier) FROM Messages WHERE DeviceID=? AND Register IN (1,21,41) "
                             "AND Status=0 AND Date BETWEEN ? AND ? GROUP BY Register"));
    q.addBindValue(1);
    q.addBindValue(from);
    q.addBindValue(to);
    q.exec();
    double rows = 0;
    while (q.next()) {
        rows += q.value(3).toDouble();
        if (q.value(0).toInt() == 1)
            maxOut = q.value(2).toDouble();
    }
    return rows;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 n = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLongLong() : 10000000;
    const QString dir = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/tmp/kest-graph-bench");
    const int repeats = argc > 3 ? std::max(1, QString::fromLocal8Bit(argv[3]).toInt()) : 5;
    QDir().mkpath(dir);
    if (!generate(dir, n)) {
        std::fprintf(stderr, "could not generate the log\n");
        return 1;
    }
    auto db = Database::open(dir);
    MessageLog log(db->sql());
    const auto bounds = log.bounds();
    const double last = bounds->lastDate;
    std::printf("records: %u\n", bounds->lastId);
    std::printf("%-9s %10s %10s %10s %10s %11s %10s %10s %10s\n", "range", "readings", "stats ms", "read ms",
                "count ms", "stats cpu", "plain ms", "max equal", "target ms");
    for (auto [name, days, target] : {std::tuple{"1 day", 1.0, 50.0}, {"120 days", 120.0, 300.0}}) {
        const double to = last - 1.0 / 24, from = to - days;
        std::vector<double> stats, reads, counts, cpu, plain;
        RangeStats rs;
        double plainMax = 0, plainRows = 0;
        for (int i = 0; i < repeats; ++i) {
            QElapsedTimer t;
            t.start();
            const double c0 = cpuMs();
            const StatInput input = GraphStatsReader(db->sql()).read(1, {1, 21, 41}, from, to, last);
            reads.push_back(t.nsecsElapsed() / 1e6);
            rs = ComputeRangeStats(input);
            stats.push_back(t.nsecsElapsed() / 1e6);
            cpu.push_back(cpuMs() - c0);
            counts.push_back(stats.back() - reads.back());
            t.restart();
            plainRows = plainAggregate(db->sql(), from, to, plainMax);
            plain.push_back(t.nsecsElapsed() / 1e6);
        }
        int readings = 0;
        for (const SeriesStats &s : rs.series)
            readings += s.readings;
        std::printf("%-9s %10d %10.1f %10.1f %10.1f %11.1f %10.1f %10s %10.0f\n", name, readings, median(stats),
                    median(reads), median(counts), median(cpu), median(plain),
                    rs.series[0].max && *rs.series[0].max == plainMax && readings == int(plainRows) ? "yes" : "NO",
                    target);
    }
    // The comparison overlay: the same 1-day window a week back, loaded fresh beside the window's own first load.
    std::printf("\n%-26s %12s %12s\n", "1-day window", "first ms", "overlay ms");
    std::vector<double> own, overlay, follow;
    for (int i = 0; i < repeats; ++i) {
        const double max = last - 1.0 / 24, min = max - 1.0;
        GraphReader reader(db->sql());
        GraphLoader::Input in;
        in.now = last;
        in.lastId = bounds->lastId;
        in.lastRecordDate = last;
        in.following = false;
        GraphLoader g = channel(), o = channel();
        double a = min, b = max;
        QElapsedTimer t;
        t.start();
        g.pass(a, b, in, reader);
        own.push_back(t.nsecsElapsed() / 1e6);
        double oa = CompareShift::shifted(min, -7 * 86400), ob = CompareShift::shifted(max, -7 * 86400);
        t.restart();
        o.pass(oa, ob, in, reader);
        overlay.push_back(t.nsecsElapsed() / 1e6);
        // Each later tick with nothing new: the overlay's pass reads nothing.
        t.restart();
        o.pass(oa, ob, in, reader);
        follow.push_back(t.nsecsElapsed() / 1e6);
    }
    std::printf("%-26s %12.1f %12.1f\n", "medians", median(own), median(overlay));
    std::printf("overlay pass on a tick with nothing new: %.3f ms\n", median(follow));
    return 0;
}
