// Graph reads on a large log: the first load of a window of one channel with two extra registers, as a
// window 1000 pixels wide reads it (thinned to its columns), as every record (the way before thinning)
// and by the plain single-statement shape, each cold (the log file evicted from the page cache with
// posix_fadvise(DONTNEED), a fresh connection) and warm (median of the repeats); then the per-second
// follow pass after one new record.
// Usage: bench_graph [window] [records] [dir] [repeats] [noplain|plain] [event period]
//   window: 1h, 1d, 120d, 365d, or all (the default: each of them)
//   records: the log's size (default 10,000,000, one record a second); dir: where it is made once and
//   kept for reruns (default /tmp/kest-graph-bench-<records>); repeats: warm runs (default 5);
//   noplain: leave the plain shape out (on a year of log it reads for minutes);
//   event period: one event every that many records when the log is made (default 500, a stress case:
//   each event breaks every line, and a window of 120 days then has 20,000 breaks).
#include "graph/GraphModel.h"
#include "store/Database.h"
#include "store/GraphReader.h"
#include "store/LogRecords.h"
#include "store/MessageLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

constexpr double kStart = 44000.0;
constexpr int kColumns = 1000;

// One record a second: 40 devices in turn, each cycling over three registers (r, r + 20, r + 40);
// every eventPeriod-th record is an event, and about one in a thousand a no-answer. Made inside SQLite a
// million at a time, with the log's indexes and triggers in place as the program's appender has them.
bool generate(Database &db, qint64 n, qint64 eventPeriod)
{
    QSqlQuery last(db.sql());
    last.exec(QStringLiteral("SELECT ID FROM Messages ORDER BY ID DESC LIMIT 1"));
    const qint64 have = last.next() ? last.value(0).toLongLong() : 0;
    last.finish();
    if (have >= n)
        return true;
    std::printf("generating %lld records...\n", n - have);
    std::fflush(stdout);
    QSqlQuery(db.sql()).exec(QStringLiteral("PRAGMA synchronous=OFF"));
    QSqlQuery q(db.sql());
    q.prepare(QStringLiteral(
                  "INSERT INTO Messages "
                  "WITH RECURSIVE s(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM s WHERE i < ?), "
                  "r(i, ev, na) AS (SELECT i, i % %2 = 0, i % %2 <> 0 AND i % 997 = 1 FROM s) "
                  "SELECT i, (i * 1000) % 4294967296, %1 + i / 86400.0, "
                  "CASE WHEN ev THEN -32768 WHEN na THEN -32767 ELSE i % 4000 END, CASE WHEN ev THEN 1 ELSE 0.1 END, "
                  "'Температура', 0, ' ', ' ', i % 20, CASE WHEN ev THEN 0 ELSE i % 20 + 20 * ((i / 40) % 3) END, 0, "
                  "CASE WHEN ev THEN 255 WHEN na THEN 1 ELSE 0 END, CASE WHEN ev THEN 32767 ELSE i % 40 END, 1, 'COM3' "
                  "FROM r")
                  .arg(kStart, 0, 'f', 1)
                  .arg(eventPeriod));
    QElapsedTimer t;
    t.start();
    for (qint64 from = have + 1; from <= n; from += 1000000) {
        const qint64 to = std::min(n, from + 999999);
        q.bindValue(0, from);
        q.bindValue(1, to);
        if (!db.sql().transaction() || !q.exec() || !db.sql().commit()) {
            std::fprintf(stderr, "%s\n", qPrintable(q.lastError().text()));
            return false;
        }
        std::printf("  %lld (%.0f s)\n", to, t.elapsed() / 1000.0);
        std::fflush(stdout);
    }
    QSqlQuery(db.sql()).exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    return true;
}

void evict(const QString &dbPath)
{
    for (const QString &f : {dbPath, dbPath + QStringLiteral("-wal")}) {
        const int fd = ::open(QFile::encodeName(f).constData(), O_RDONLY);
        if (fd < 0)
            continue;
        ::fsync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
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

struct Window {
    const char *name;
    double days;
};

// One first load of the window [min, max]; the points it holds afterwards.
size_t firstLoad(QSqlDatabase db, double min, double max, int columns, uint32_t lastId, double lastDate)
{
    GraphReader reader(db);
    GraphLoader g = channel();
    GraphLoader::Input in;
    in.now = lastDate;
    in.lastId = lastId;
    in.lastRecordDate = lastDate;
    in.following = false;
    in.columns = columns;
    g.pass(min, max, in, reader);
    size_t n = 0;
    for (const auto &s : g.series)
        n += s.points.size();
    return n;
}

// The plain shape: the neighbours by the OR group with the Date test, and the records in one statement.
size_t plainLoad(QSqlDatabase db, double min, double max)
{
    for (bool before : {true, false}) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT ID FROM Messages WHERE ((DeviceID=? AND Register=?) OR Status=?) AND Date%1? "
                                 "ORDER BY ID %2 LIMIT 1")
                      .arg(before ? "<" : ">", before ? "DESC" : "ASC"));
        q.addBindValue(1);
        q.addBindValue(1);
        q.addBindValue(LogCode::StatusEvent);
        q.addBindValue(before ? min : max);
        q.exec();
        q.next();
    }
    return GraphReader(db).readPlain(1, {1, 21, 41}, min, max).size();
}

double cpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Wall time; the process's CPU time is added to *cpu. On a busy machine the wall time is mostly the
// wait for a core.
template <typename F> double timed(F &&f, double *cpu = nullptr)
{
    const double c0 = cpuMs();
    QElapsedTimer t;
    t.start();
    f();
    const double wall = t.nsecsElapsed() / 1e6;
    if (cpu)
        *cpu = cpuMs() - c0;
    return wall;
}

double loadAverage()
{
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString which = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("all");
    const qint64 n = argc > 2 ? QString::fromLocal8Bit(argv[2]).toLongLong() : 10000000;
    const QString dir = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("/tmp/kest-graph-bench-%1").arg(n);
    const int repeats = argc > 4 ? std::max(1, QString::fromLocal8Bit(argv[4]).toInt()) : 5;
    const bool plain = !(argc > 5 && qstrcmp(argv[5], "noplain") == 0);
    const qint64 eventPeriod = argc > 6 ? std::max(2LL, QString::fromLocal8Bit(argv[6]).toLongLong()) : 500;
    std::vector<Window> windows;
    for (const Window &w : {Window{"1h", 1.0 / 24}, Window{"1d", 1}, Window{"120d", 120}, Window{"365d", 365}})
        if (which == QLatin1String("all") || which == QLatin1String(w.name))
            windows.push_back(w);
    if (windows.empty()) {
        std::fprintf(stderr, "window: 1h, 1d, 120d, 365d or all\n");
        return 2;
    }
    QDir().mkpath(dir);
    auto db = Database::open(dir);
    if (!db || !generate(*db, n, eventPeriod)) {
        std::fprintf(stderr, "could not generate the log\n");
        return 1;
    }
    const QString path = QDir(dir).filePath(QStringLiteral("dirarev.mdb"));
    MessageLog log(db->sql());
    const auto bounds = log.bounds();
    const double last = bounds->lastDate;
    std::printf("records: %u (%.0f days), load average %.1f at the start\n", bounds->lastId, last - bounds->firstDate,
                loadAverage());
    std::printf("%-6s %-8s %9s %10s %10s %10s %10s\n", "window", "shape", "points", "cold ms", "cold cpu", "warm ms",
                "warm cpu");
    int serial = 0;
    for (const Window &w : windows) {
        // The window ends an hour before the newest record, so both neighbours are read.
        const double max = last - 1.0 / 24, min = max - w.days;
        struct Shape {
            const char *name;
            std::function<size_t(QSqlDatabase)> load;
        };
        std::vector<Shape> shapes = {
            {"thinned", [&](QSqlDatabase c) { return firstLoad(c, min, max, kColumns, bounds->lastId, last); }},
            {"every", [&](QSqlDatabase c) { return firstLoad(c, min, max, 0, bounds->lastId, last); }},
        };
        if (plain)
            shapes.push_back({"plain", [&](QSqlDatabase c) { return plainLoad(c, min, max); }});
        for (const Shape &s : shapes) {
            size_t points = 0;
            double cold = 0, coldCpu = 0;
            std::vector<double> warm, warmCpu;
            {
                QString why;
                QSqlDatabase c = Database::connectFromThread(path, QStringLiteral("bench-%1").arg(++serial), &why);
                evict(path);
                cold = timed([&] { points = s.load(c); }, &coldCpu);
                // The plain shape repeats no faster: once warm is enough to show it.
                for (int r = 0; r < (qstrcmp(s.name, "plain") == 0 ? 1 : repeats); ++r) {
                    double cpu = 0;
                    warm.push_back(timed([&] { s.load(c); }, &cpu));
                    warmCpu.push_back(cpu);
                }
            }
            QSqlDatabase::removeDatabase(QStringLiteral("bench-%1").arg(serial));
            std::printf("%-6s %-8s %9zu %10.1f %10.1f %10.1f %10.1f\n", w.name, s.name, points, cold, coldCpu,
                        median(warm), median(warmCpu));
            std::fflush(stdout);
        }
    }
    // Following a 1-day window: one new record, then the per-second pass.
    GraphReader reader(db->sql());
    GraphLoader g = channel();
    GraphLoader::Input in;
    in.now = last;
    in.lastId = bounds->lastId;
    in.lastRecordDate = last;
    in.following = true;
    in.columns = kColumns;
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
    GraphLoader::Result r;
    const double follow = timed([&] { r = g.pass(a, b, in, reader); });
    std::printf("follow pass (append mode %d): %.3f ms; load average %.1f at the end\n", int(r.appendMode), follow,
                loadAverage());
    // Leave the log as it was generated.
    QSqlQuery del(db->sql());
    del.prepare(QStringLiteral("DELETE FROM Messages WHERE ID=?"));
    del.addBindValue(rec.id);
    del.exec();
    return 0;
}
