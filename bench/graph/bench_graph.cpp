// Graph reads on a large log: the first load of a 1-hour, 1-day and 120-day window of one channel with
// two extra registers, and the per-second follow pass after one new record, with the branch shapes
// and, in the same run, with the plain single-statement shape.
// Then the 120-day first load again, alternating the connection's memory map off and on (as the store opens
// it), with wall and CPU time and their medians.
// Usage: bench_graph [records] [dir] [mmap MB] [repeats]   (default 10,000,000 records in /tmp/kest-graph-bench,
// kept for reruns; a memory-map size overrides the store's own for the first part; repeats default 5)
#include "graph/GraphModel.h"
#include "store/Database.h"
#include "store/GraphReader.h"
#include "store/LogRecords.h"
#include "store/MessageLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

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

double ms(QElapsedTimer &t) { return t.nsecsElapsed() / 1e6; }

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

qint64 pragma(QSqlDatabase db, const QString &text)
{
    QSqlQuery q(db);
    q.exec(text);
    return q.next() ? q.value(0).toLongLong() : -1;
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

// The plain shape's neighbour: the OR group with the Date test in one statement.
void plainNeighbour(QSqlDatabase db, double date, bool before)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT ID FROM Messages WHERE ((DeviceID=? AND Register=?) OR Status=?) AND Date%1? "
                             "ORDER BY ID %2 LIMIT 1")
                  .arg(before ? "<" : ">", before ? "DESC" : "ASC"));
    q.addBindValue(1);
    q.addBindValue(1);
    q.addBindValue(LogCode::StatusEvent);
    q.addBindValue(date);
    q.exec();
    q.next();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 n = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLongLong() : 10000000;
    const QString dir = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/tmp/kest-graph-bench");
    QDir().mkpath(dir);
    if (!generate(dir, n)) {
        std::fprintf(stderr, "could not generate the log\n");
        return 1;
    }
    auto db = Database::open(dir);
    const qint64 storeMmap = pragma(db->sql(), QStringLiteral("PRAGMA mmap_size"));
    std::printf("store's mmap_size %lld MB\n", storeMmap / (1024 * 1024));
    if (argc > 3) {
        const qint64 mb = QString::fromLocal8Bit(argv[3]).toLongLong();
        QSqlQuery(db->sql()).exec(QStringLiteral("PRAGMA mmap_size=%1").arg(mb * 1024 * 1024));
        std::printf("mmap_size %lld MB\n", mb);
    }
    MessageLog log(db->sql());
    const auto bounds = log.bounds();
    GraphReader reader(db->sql());
    const double last = bounds->lastDate;
    std::printf("records: %u, last %.6f\n", bounds->lastId, last);
    for (int run = 1; run <= 2; ++run) {
        std::printf("run %d%s\n%-8s %10s %12s %12s %8s\n", run, run == 1 ? " (first reads of the process)" : "",
                    "window", "rows", "branches ms", "plain ms", "ratio");
        for (auto [name, days] : {std::pair{"1 hour", 1.0 / 24}, {"1 day", 1.0}, {"120 days", 120.0}}) {
            // The window ends an hour before the newest record, so both neighbours are read.
            const double max = last - 1.0 / 24, min = max - days;
            GraphLoader g = channel();
            GraphLoader::Input in;
            in.now = last;
            in.lastId = bounds->lastId;
            in.lastRecordDate = last;
            in.following = false;
            double a = min, b = max;
            QElapsedTimer t;
            t.start();
            g.pass(a, b, in, reader);
            const double branches = ms(t);
            size_t rows = 0;
            for (const auto &s : g.series)
                rows += s.points.size();
            t.restart();
            plainNeighbour(db->sql(), min, true);
            plainNeighbour(db->sql(), max, false);
            const auto plain = reader.readPlain(1, {1, 21, 41}, min, max);
            const double plainMs = ms(t);
            std::printf("%-8s %10zu %12.2f %12.2f %8.1f\n", name, rows, branches, plainMs, plainMs / branches);
            std::fflush(stdout);
        }
    }
    // The 120-day first load, A/B in one run: the memory map off, then as the store set it.
    const int repeats = argc > 4 ? QString::fromLocal8Bit(argv[4]).toInt() : 5;
    const qint64 mapOn = argc > 3 ? QString::fromLocal8Bit(argv[3]).toLongLong() * 1024 * 1024 : storeMmap;
    std::vector<double> wall[2], cpu[2];
    for (int rep = 0; rep < repeats; ++rep) {
        for (int on = 0; on < 2; ++on) {
            pragma(db->sql(), QStringLiteral("PRAGMA mmap_size=%1").arg(on ? mapOn : 0));
            const double max = last - 1.0 / 24, min = max - 120;
            GraphLoader g = channel();
            GraphLoader::Input in;
            in.now = last;
            in.lastId = bounds->lastId;
            in.lastRecordDate = last;
            in.following = false;
            double a = min, b = max;
            const double c0 = cpuMs();
            QElapsedTimer t;
            t.start();
            g.pass(a, b, in, reader);
            wall[on].push_back(ms(t));
            cpu[on].push_back(cpuMs() - c0);
        }
    }
    std::printf("120 days, %d repeats: mmap off wall %.0f ms cpu %.0f ms | mmap %lld MB wall %.0f ms cpu %.0f ms "
                "(medians)\n",
                repeats, median(wall[0]), median(cpu[0]), mapOn / (1024 * 1024), median(wall[1]), median(cpu[1]));
    for (int on = 0; on < 2; ++on) {
        std::printf("  %-8s wall", on ? "mmap" : "no mmap");
        for (double v : wall[on])
            std::printf(" %.0f", v);
        std::printf(" | cpu");
        for (double v : cpu[on])
            std::printf(" %.0f", v);
        std::printf("\n");
    }
    pragma(db->sql(), QStringLiteral("PRAGMA mmap_size=%1").arg(argc > 3 ? mapOn : storeMmap));
    std::fflush(stdout);
    // Following a 1-day window: one new record, then the per-second pass.
    GraphLoader g = channel();
    GraphLoader::Input in;
    in.now = last;
    in.lastId = bounds->lastId;
    in.lastRecordDate = last;
    in.following = true;
    double a = last - 0.9, b = last + 0.1;
    g.pass(a, b, in, reader);
    ChannelRow row;
    row.deviceId = 1;
    row.reg = 1;
    MessageRecord rec = LogRecords::reading(row, 123, 0, last + 1.0 / 86400);
    rec.id = bounds->lastId + 1;
    log.append(rec);
    in.lastId = rec.id;
    in.lastRecordDate = rec.date;
    in.now = rec.date;
    QElapsedTimer t;
    t.start();
    const auto r = g.pass(a, b, in, reader);
    const double follow = ms(t);
    t.restart();
    const auto plain = reader.readPlain(1, {1, 21, 41}, a, b);
    const double plainMs = ms(t);
    std::printf("follow pass (append mode %d): %.3f ms; plain re-read of the window: %.2f ms (ratio %.0f)\n",
                int(r.appendMode), follow, plainMs, plainMs / follow);
    // Leave the log as it was generated.
    QSqlQuery del(db->sql());
    del.prepare(QStringLiteral("DELETE FROM Messages WHERE ID=?"));
    del.addBindValue(rec.id);
    del.exec();
    return 0;
}
