// The central viewer's reads against the same reads on the station's own file, in one run.
//   bench_central N STATIONS [--dir DIR] [--schema FILE] [--cold] [--explain] [--interleave] [--sort-memory GB]
// Starts a throw-away PostgreSQL cluster and fills its central table with STATIONS stations of N
// records each, as a DBA would load a big archive: station 0 is the benchmarks' generated log
// (LogGenerator, one record a second) sent by the real forwarder, so its rows are the file's rows;
// the others are made by the server itself (a few devices of eight registers each, a reading a
// second, events now and then, non-answers, the clock set back half an hour every few days). The
// secondary indexes and the triggers are off during the load, everything is written into a table
// made in the same transaction (no WAL), the key and the indexes are built after it by sorting, the
// log counts are made by one statement, and the tally and the clock steps by the schema file's own
// back-fill of an archive that has none.
// Then, for station 0, on the archive and on the file: the newest and a middle page of the history
// (all records, and a channel with its events), a 1-day and a 120-day graph window, and the follow
// pass (count again, graph above the last ID). Warm figures are medians of five runs; --cold also
// times each shape's first run after the server restarts and the files leave the page cache.
// --explain prints the server's plan of every statement the readers run (auto_explain, with buffers).
// --interleave stores the rows in time order, the stations' records side by side on every page, as a
// live archive gets them; without it each station's rows lie together, as after a backlog or a bulk load.
// --schema loads that SQL file with psql, as a DBA would; the built-in schema otherwise.
// --sort-memory GB: the server's memory for an index build (default 1). An index whose entries fit
// is sorted in memory and writes no temporary files: at 100M records the disk's headroom needs it.
// The load runs at the lowest CPU and disk priority (the machine is shared); the reads at the normal one.
#include "PgCluster.h"
#include "central/CentralArchive.h"
#include "historian/CentralSchema.h"
#include "historian/Forwarder.h"
#include "store/GraphReader.h"
#include "store/LogGenerator.h"
#include "store/LogPageReader.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr const char *Psql = "/usr/lib/postgresql/15/bin/psql";
constexpr double MinFreeGb = 12; // at the end of the load
constexpr double FloorGb = 10;   // never below, even for a moment (the disk is shared)

double median(const std::function<void()> &f, int runs = 5)
{
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer e;
        e.start();
        f();
        t.push_back(e.nsecsElapsed() / 1e6);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

double once(const std::function<void()> &f)
{
    QElapsedTimer e;
    e.start();
    f();
    return e.nsecsElapsed() / 1e6;
}

QString load()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2) : QString();
}

double freeGb(const QString &path)
{
    struct statvfs s {};
    return ::statvfs(QFile::encodeName(path).constData(), &s) == 0 ? double(s.f_bavail) * s.f_frsize / 1e9 : -1;
}

void say(const char *format, auto... args)
{
    std::printf(format, args...);
    std::fflush(stdout);
}

QString stationName(int s) { return QStringLiteral("Станция %1").arg(s, 2, 10, QLatin1Char('0')); }
QString logIdOf(int s) { return QStringLiteral("00000000-0000-4000-8000-%1").arg(s + 1, 12, 10, QLatin1Char('0')); }

// One generated station: 3 to 6 devices of 8 registers polled in turn, a reading a second, an event
// (the monitor stopped or started) every 97 to 103 records, a non-answer every 211th, and the clock
// set back by half an hour every 250,000 records (about three days). "At" keeps the true instant.
QString generateSql(const QString &table, int s, qint64 n)
{
    const int registers = 8, channels = (3 + s % 4) * registers, every = 97 + s % 7;
    return QStringLiteral(
               R"(INSERT INTO %1 ("Station","LogId","ID","Time","Date","Value","Multiplier","Name","Direction",)"
               R"("Message","Response","Address","Register","Type","Status","DeviceID","ChannelNum","PortName","At"))"
               R"( SELECT '%2', '%3'::uuid, i, (i * 1000) %% 4294967296,)"
               R"( %4::float8 + (i - 1800 * (i / 250000))::float8 / 86400.0::float8,)"
               R"( CASE WHEN ev THEN -32768 WHEN na THEN -32767 ELSE (2000 + 1500 * sin(i / 5400.0 + c))::int END,)"
               R"( CASE WHEN ev THEN 1 ELSE 0.1 END,)"
               R"( CASE WHEN ev THEN 'КЕСТМонитор' ELSE 'Канал ' || (c + 1) END,)"
               R"( CASE WHEN ev THEN (CASE WHEN stop THEN 2 ELSE 4 END) ELSE 0 END, ' ',)"
               R"( CASE WHEN ev THEN (CASE WHEN stop THEN 'ZAZUDurazurStop' ELSE 'ZAZUDurazurStart' END) ELSE ' ' END,)"
               R"( CASE WHEN ev THEN 0 ELSE c / %5 + 1 END, CASE WHEN ev THEN 0 ELSE 16 + c %% %5 + 1 END, 0,)"
               R"( CASE WHEN ev THEN 255 WHEN na THEN 1 ELSE 0 END,)"
               R"( CASE WHEN ev THEN 32767 ELSE c / %5 END, CASE WHEN ev THEN 32767 ELSE c %% %5 + 1 END,)"
               R"( CASE WHEN ev THEN 'COM99' ELSE 'COM' || (3 + (c / %5) %% 2) END,)"
               R"( to_timestamp((%4::float8 - 25569 + i::float8 / 86400.0::float8) * 86400))"
               R"( FROM (SELECT i, i %% %6 AS c, i %% %7 = 0 AS ev, (i / %7) %% 2 = 0 AS stop,)"
               R"( i %% %7 <> 0 AND i %% 211 = 5 AS na FROM generate_series(1::bigint, %8) AS i) AS r)")
        .arg(table, stationName(s), logIdOf(s))
        .arg(LogGenerator::FirstDate, 0, 'f', 1)
        .arg(registers)
        .arg(channels)
        .arg(every)
        .arg(n)
        .replace(QLatin1String("%%"), QLatin1String("%"));
}

// Drops the files under path from the page cache (written back first), so the next read is cold.
void evict(const QString &path)
{
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const int fd = ::open(QFile::encodeName(it.next()).constData(), O_RDONLY);
        if (fd < 0)
            continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// CPU and disk priority of a process (0: this one): the lowest for the load, the normal one for the
// reads. Raising it again needs root; without it the reads stay low and we say so.
bool setPriority(pid_t pid, bool low)
{
    constexpr int whoProcess = 1, classBestEffort = 2, classIdle = 3, classShift = 13;
    const int io = low ? classIdle << classShift : (classBestEffort << classShift) | 4;
    // A server process that has just ended needs nothing.
    const bool a = ::setpriority(PRIO_PROCESS, id_t(pid), low ? 19 : 0) == 0 || errno == ESRCH;
    const bool b = ::syscall(SYS_ioprio_set, whoProcess, pid, io) == 0 || errno == ESRCH;
    if (!(a && b))
        std::fprintf(stderr, "priority of %d: %s\n", int(pid), std::strerror(errno));
    return a && b;
}

struct Reads {
    std::function<void()> newest, middle, channelNewest, channelMiddle, day, days120, follow;
};

const QString channelFilter = QStringLiteral("([DeviceID]='3' AND [ChannelNum]='5') OR [Status]='255'");

// The readers of one side (the file or the archive) and the shapes they are timed on.
struct Side {
    std::unique_ptr<LogPageReader> all, channel;
    std::unique_ptr<GraphReader> graph;
    Reads reads;

    Side(const QSqlDatabase &db, const LogSource &source, double lastDate, qint64 lastId)
        : all(std::make_unique<LogPageReader>(db, source)), channel(std::make_unique<LogPageReader>(db, source)),
          graph(std::make_unique<GraphReader>(db, source))
    {
        all->setFilter(QString());
        channel->setFilter(channelFilter);
        const int rows = 40;
        LogPageReader &a = *all, &c = *channel;
        GraphReader &g = *graph;
        reads.newest = [&a, rows] {
            a.invalidate();
            a.page(a.count() - rows, rows);
        };
        reads.middle = [&a, rows] { a.page(a.count() / 2, rows); };
        reads.channelNewest = [&c, rows] {
            c.invalidate();
            c.page(c.count() - rows, rows);
        };
        reads.channelMiddle = [&c, rows] { c.page(c.count() / 2, rows); };
        reads.day = [&g, lastDate] { g.read(3, {21}, GraphSpan{lastDate - 1, lastDate, true, true, 0}); };
        reads.days120 = [&g, lastDate] { g.read(3, {21}, GraphSpan{lastDate - 120, lastDate, true, true, 0}); };
        reads.follow = [&a, &g, lastDate, lastId] {
            a.count();
            g.read(3, {21}, GraphSpan{lastDate - 1, lastDate, true, true, uint32_t(lastId - 100)});
        };
    }
};

const struct Shape {
    const char *name;
    std::function<void()> Reads::*what;
} shapes[] = {
    {"newest page, all records (count + page)", &Reads::newest},
    {"middle page, all records", &Reads::middle},
    {"newest page, a channel and events (count + page)", &Reads::channelNewest},
    {"middle page, a channel and events", &Reads::channelMiddle},
    {"graph, 1 day", &Reads::day},
    {"graph, 120 days", &Reads::days120},
    {"follow pass (count again, graph above the last ID)", &Reads::follow},
};

class Bench {
public:
    Bench(qint64 n, int stations, QString dir, QString schemaFile, int sortGb)
        : n_(n), stations_(stations), dir_(std::move(dir)), schemaFile_(std::move(schemaFile)),
          // A cluster that need not survive a crash, sized as a modest archive server.
          pg_(QStringLiteral("-c fsync=off -c full_page_writes=off -c wal_level=minimal -c max_wal_senders=0 "
                             "-c synchronous_commit=off -c shared_buffers=512MB -c work_mem=64MB "
                             "-c maintenance_work_mem=%1GB -c max_parallel_maintenance_workers=0 "
                             "-c max_wal_size=4GB -c checkpoint_timeout=30min")
                  .arg(sortGb))
    {}

    int run(bool cold, bool explain);
    bool interleave = false;

private:
    bool fail(const QString &what)
    {
        std::fprintf(stderr, "%s\n", qPrintable(what));
        return false;
    }
    bool schema();
    bool exec(QSqlQuery &q, const QString &sql)
    {
        return q.exec(sql) || fail(sql.left(300) + QStringLiteral(": ") + q.lastError().text());
    }
    bool forwardStation0();
    bool fill();
    void sizes();
    bool openArchive();
    void closeArchive()
    {
        remote_.reset();
        central_.reset();
    }
    bool openFile();
    void normalPriority();
    // Pages at both ends and the middle (both filters) and the whole graph read the same on both sides.
    bool sameOnBoth();

    qint64 n_;
    int stations_;
    QString dir_, schemaFile_;
    PgCluster pg_;
    QString archive_;
    std::unique_ptr<Database> db_;
    std::unique_ptr<CentralArchive> central_;
    std::unique_ptr<Side> local_, remote_;
    double lastDate_ = 0;
    QElapsedTimer t_;
};

// The schema as the forwarder makes it, or from a file as a DBA runs it.
bool Bench::schema()
{
    if (schemaFile_.isEmpty())
        return pg_.exec(archive_, CentralSchema::statements(true)) || fail(pg_.error());
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QLatin1String(Psql),
            {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
             QStringLiteral("-d"), pg_.local(archive_), QStringLiteral("-f"), schemaFile_});
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return fail(QStringLiteral("psql -f %1: %2").arg(schemaFile_, QString::fromLocal8Bit(p.readAll())));
    return true;
}

bool Bench::forwardStation0()
{
    Forwarder::Options o;
    o.dbPath = db_->path();
    o.connection = pg_.local(archive_);
    o.station = stationName(0);
    o.mayCreateSchema = false;
    o.batchRows = 20000;
    o.idleMs = 100;
    Forwarder f(o);
    QElapsedTimer t;
    t.start();
    f.start();
    qint64 printed = 0;
    for (;;) {
        const Forwarder::Status s = f.status();
        if (s.state == Forwarder::State::Failing)
            return fail(s.error);
        if (s.sentId >= n_)
            break;
        if (t.elapsed() - printed >= 30000) {
            printed = t.elapsed();
            say("  forwarded %lld of %lld\n", qlonglong(s.sentId), qlonglong(n_));
        }
        QThread::msleep(50);
    }
    f.stop();
    say("station 0 forwarded: %lld records in %.0f s (%.0f rows/s)\n", qlonglong(n_), t.elapsed() / 1000.0,
        n_ / (t.elapsed() / 1000.0));
    return true;
}

bool Bench::fill()
{
    const auto step = [this](const char *what) { say("  %-58s %6.0f s\n", what, t_.elapsed() / 1000.0); };
    {
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench-load"));
        c.setConnectOptions(pg_.local(archive_));
        if (!c.open())
            return fail(c.lastError().text());
        QSqlQuery q(c);

        // The key's definition, kept to build it again after the load.
        if (!exec(q, QStringLiteral(R"(SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint)"
                                    R"( WHERE conrelid = 'kest."Messages"'::regclass AND contype = 'p')")) ||
            !q.next())
            return fail(QStringLiteral("the central table has no primary key"));
        const QString keyName = q.value(0).toString(), keyDef = q.value(1).toString();
        // Station 0 by the forwarder into the bare table (the key only: it resumes by it).
        QStringList bare;
        if (!exec(q, QStringLiteral(R"(SELECT indexrelid::regclass::text FROM pg_index)"
                                    R"( WHERE indrelid = 'kest."Messages"'::regclass AND NOT indisprimary)")))
            return false;
        while (q.next())
            bare << QStringLiteral("DROP INDEX %1").arg(q.value(0).toString());
        bare << QStringLiteral(R"(ALTER TABLE kest."Messages" DISABLE TRIGGER USER)");
        for (const QString &s : bare)
            if (!exec(q, s))
                return false;
        if (!forwardStation0())
            return false;
        step("station 0 forwarded");

        // The rest into a table made in this transaction: the server writes no WAL for it.
        if (!exec(q, QStringLiteral("BEGIN")) ||
            !exec(q, QStringLiteral(R"(CREATE TABLE kest."MessagesLoad" (LIKE kest."Messages"))")) ||
            !exec(q, QStringLiteral(R"(INSERT INTO kest."MessagesLoad" SELECT * FROM kest."Messages")")))
            return false;
        for (int s = 1; s < stations_; ++s) {
            if (freeGb(QDir::tempPath()) < MinFreeGb) {
                q.exec(QStringLiteral("ROLLBACK"));
                return fail(QStringLiteral("less than %1 GB free on the disk: load given up at station %2")
                                .arg(MinFreeGb)
                                .arg(s));
            }
            if (!exec(q, generateSql(QStringLiteral(R"(kest."MessagesLoad")"), s, n_)))
                return false;
            say("  station %2d generated %41s %6.0f s, %.1f GB free\n", s, "", t_.elapsed() / 1000.0,
                freeGb(QDir::tempPath()));
        }
        // A live archive gets a record of each station in turn: the stations' rows share every page.
        if (interleave &&
            (!exec(q, QStringLiteral(R"(CREATE TABLE kest."MessagesMixed" (LIKE kest."Messages"))")) ||
             !exec(q, QStringLiteral(R"(INSERT INTO kest."MessagesMixed" SELECT * FROM kest."MessagesLoad")"
                                     R"( ORDER BY "At", "Station")")) ||
             !exec(q, QStringLiteral(R"(DROP TABLE kest."MessagesLoad")")) ||
             !exec(q, QStringLiteral(R"(ALTER TABLE kest."MessagesMixed" RENAME TO "MessagesLoad")"))))
            return false;
        if (interleave)
            step("rows of the stations interleaved in time order");
        if (!exec(q, QStringLiteral(R"(DROP TABLE kest."Messages" CASCADE)")) ||
            !exec(q, QStringLiteral(R"(ALTER TABLE kest."MessagesLoad" RENAME TO "Messages")")) ||
            !exec(q, QStringLiteral(R"(TRUNCATE kest."LogCounts", kest."ClockSteps", kest."MessagesTally")")) ||
            !exec(q, QStringLiteral("COMMIT")))
            return false;
        step("all stations loaded");

        if (!exec(q, QStringLiteral(R"(ALTER TABLE kest."Messages" ADD CONSTRAINT "%1" %2)").arg(keyName, keyDef)))
            return false;
        step("primary key built");
        if (!exec(q, QStringLiteral(R"(INSERT INTO kest."LogCounts" ("Station", "LogId", "Records"))"
                                    R"( SELECT "Station", "LogId", count(*) FROM kest."Messages" GROUP BY 1, 2)")))
            return false;
        step("log counts");
        q = QSqlQuery();
        c.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-load"));
    // The file again: its indexes (sorted builds), triggers and rights on the new table.
    if (!schema())
        return false;
    // The tally and the clock steps come from the file's own one-pass back-fill of an older archive.
    step("secondary indexes, tally, clock steps, triggers and rights (schema run again)");
    if (!pg_.exec(archive_,
                  {QStringLiteral(R"(VACUUM ANALYZE kest."Messages")"), QStringLiteral(R"(ANALYZE kest."LogCounts")"),
                   QStringLiteral(R"(ANALYZE kest."ClockSteps")"), QStringLiteral(R"(ANALYZE kest."MessagesTally")")}))
        return fail(pg_.error());
    step("vacuum analyze");
    return true;
}

void Bench::sizes()
{
    const QString rows = pg_.value(archive_, QStringLiteral(R"(SELECT sum("Records") FROM kest."LogCounts")"));
    const double r = rows.toDouble();
    const QString heap = pg_.value(archive_, QStringLiteral(R"(SELECT pg_table_size('kest."Messages"'))"));
    say("%s rows; clock steps %s; tally rows %s; %s:\n", qPrintable(rows),
        qPrintable(pg_.value(archive_, QStringLiteral(R"(SELECT count(*) FROM kest."ClockSteps")"))),
        qPrintable(pg_.value(archive_, QStringLiteral(R"(SELECT count(*) FROM kest."MessagesTally")"))),
        "bytes (bytes per row)");
    say("  %-28s %14s %8.1f\n", "heap", qPrintable(heap), heap.toDouble() / r);
    {
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench-sizes"));
        c.setConnectOptions(pg_.local(archive_));
        if (c.open()) {
            QSqlQuery q(c);
            // The B-trees' levels from their meta pages (pageinspect; BRIN has none).
            const bool levels = q.exec(QStringLiteral("CREATE EXTENSION IF NOT EXISTS pageinspect"));
            q.exec(QStringLiteral(R"(SELECT i.indexrelid::regclass::text, pg_relation_size(i.indexrelid), %1)"
                                  R"( FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_am a)"
                                  R"( ON a.oid = c.relam WHERE i.indrelid = 'kest."Messages"'::regclass ORDER BY 1)")
                       .arg(levels ? QStringLiteral(
                                         R"(CASE WHEN a.amname = 'btree' THEN)"
                                         R"( (SELECT level + 1 FROM bt_metap(i.indexrelid::regclass::text)) END)")
                                   : QStringLiteral("NULL")));
            while (q.next())
                say("  %-28s %14lld %8.1f%s\n", qPrintable(q.value(0).toString()), q.value(1).toLongLong(),
                    q.value(1).toDouble() / r,
                    q.value(2).isNull() ? "" : qPrintable(QStringLiteral(", %1 levels").arg(q.value(2).toInt())));
            q = QSqlQuery();
            c.close();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-sizes"));
    const QString total = pg_.value(archive_, QStringLiteral(R"(SELECT pg_total_relation_size('kest."Messages"'))"));
    say("  %-28s %14s %8.1f\n  %-28s %14s\n", "total", qPrintable(total), total.toDouble() / r, "whole database",
        qPrintable(pg_.value(archive_, QStringLiteral("SELECT pg_database_size(current_database())"))));
    say("  %s logs of %s records each (least and most)\n",
        qPrintable(pg_.value(archive_, QStringLiteral(R"(SELECT count(*) FROM kest."LogCounts")"))),
        qPrintable(pg_.value(archive_, QStringLiteral(R"(SELECT min("Records") || ' .. ' || max("Records"))"
                                                      R"( FROM kest."LogCounts")"))));
    say("  station 0 lies on %s of the table's %s pages\n",
        qPrintable(pg_.value(archive_, QStringLiteral(R"(SELECT count(DISTINCT (ctid::text::point)[0]) FROM)"
                                                      R"( kest."Messages" WHERE "Station" = '%1')")
                                           .arg(stationName(0)))),
        qPrintable(pg_.value(archive_, QStringLiteral(R"(SELECT pg_relation_size('kest."Messages"') / 8192)"))));
    say("  100M rows would take %.1f GB; %.1f GB free now\n", total.toDouble() / r * 1e8 / 1e9,
        freeGb(QDir::tempPath()));
}

bool Bench::openArchive()
{
    central_ = std::make_unique<CentralArchive>(pg_.local(archive_));
    if (!central_->ok())
        return fail(central_->error());
    const QList<CentralArchive::Log> logs = central_->logs(stationName(0));
    if (logs.size() != 1)
        return fail(QStringLiteral("station 0 has %1 logs in the archive").arg(logs.size()));
    if (logs[0].lastId != n_)
        return fail(QStringLiteral("station 0 ends at ID %1 in the archive").arg(logs[0].lastId));
    lastDate_ = logs[0].lastDate;
    remote_ = std::make_unique<Side>(central_->database(), logs[0].source, lastDate_, n_);
    return true;
}

bool Bench::openFile()
{
    local_.reset();
    db_.reset();
    db_ = Database::open(dir_);
    if (!db_)
        return fail(QStringLiteral("cannot open the log in %1").arg(dir_));
    local_ = std::make_unique<Side>(db_->sql(), LogSource::local(), lastDate_, n_);
    return true;
}

bool Bench::sameOnBoth()
{
    const auto sameRecords = [](const QList<MessageRecord> &a, const QList<MessageRecord> &b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto &x, const auto &y) {
                   return x.id == y.id && x.time == y.time && x.date == y.date && x.value == y.value &&
                          x.multiplier == y.multiplier && x.name == y.name && x.direction == y.direction &&
                          x.message == y.message && x.response == y.response && x.address == y.address &&
                          x.reg == y.reg && x.type == y.type && x.status == y.status && x.deviceId == y.deviceId &&
                          x.channelNum == y.channelNum && x.portName == y.portName;
               });
    };
    for (auto reader : {&Side::all, &Side::channel}) {
        LogPageReader &l = *(local_.get()->*reader), &r = *(remote_.get()->*reader);
        const qint64 n = l.count();
        if (n != r.count())
            return false;
        for (const qint64 at : {qint64(0), n / 2, n - 40})
            if (!sameRecords(l.page(at, 40), r.page(at, 40)))
                return false;
    }
    const GraphSpan all{lastDate_ - 120, lastDate_, true, true, 0};
    const std::vector<GraphRecord> l = local_->graph->read(3, {21}, all), r = remote_->graph->read(3, {21}, all);
    return !l.empty() && std::equal(l.begin(), l.end(), r.begin(), r.end(), [](const auto &x, const auto &y) {
        return x.id == y.id && x.date == y.date && x.hasValue == y.hasValue && x.y == y.y && x.reg == y.reg &&
               x.event == y.event;
    });
}

void Bench::normalPriority()
{
    bool ok = setPriority(0, false);
    for (pid_t pid : pg_.serverPids())
        ok = setPriority(pid, false) && ok;
    say(ok ? "reads at the normal priority\n" : "reads at the LOW priority (raising it needs root)\n");
}

int Bench::run(bool cold, bool explain)
{
    t_.start();
    QDir().mkpath(dir_);
    db_ = Database::open(dir_);
    if (!db_ || !LogGenerator::generate(*db_, n_))
        return 1;
    say("station log: %lld records in %s, %.0f s\n", qlonglong(n_), qPrintable(db_->path()), t_.elapsed() / 1000.0);
    if (!pg_.ok())
        return fail(pg_.error()), 1;
    archive_ = QStringLiteral("archive");
    if (!pg_.exec(QStringLiteral("postgres"), {QStringLiteral("CREATE DATABASE archive")}))
        return fail(pg_.error()), 1;
    if (!schema())
        return 1;
    say("loading %d stations of %lld records (%s schema)\n", stations_, qlonglong(n_),
        schemaFile_.isEmpty() ? "built-in" : qPrintable(schemaFile_));
    // Sorting for an index spills to disk: if the disk runs low meanwhile, the load is cut off.
    std::atomic<bool> loading{true};
    std::thread guard([&] {
        while (loading) {
            if (freeGb(QDir::tempPath()) < FloorGb) {
                std::fprintf(stderr, "less than %g GB free on the disk: the load is cut off\n", FloorGb);
                const QByteArray cut = QStringLiteral("%1 -X -q -d '%2' -c \"SELECT pg_terminate_backend(pid) FROM "
                                                      "pg_stat_activity WHERE datname = 'archive' AND pid <> "
                                                      "pg_backend_pid()\"")
                                           .arg(QLatin1String(Psql), pg_.local(archive_))
                                           .toLocal8Bit();
                if (std::system(cut.constData()) != 0)
                    std::fprintf(stderr, "could not cut the load off\n");
                return;
            }
            for (int i = 0; i < 20 && loading; ++i)
                QThread::msleep(100);
        }
    });
    const bool filled = fill();
    loading = false;
    guard.join();
    if (!filled)
        return 1;
    say("%lld rows loaded, indexed and analysed in %.0f s\n", qlonglong(n_) * stations_, t_.elapsed() / 1000.0);
    sizes();

    normalPriority();
    if (!openArchive() || !openFile())
        return 1;
    // Station 0 is the file's log record for record: the forwarder sent it, and both ends read the same.
    if (!sameOnBoth())
        return fail(QStringLiteral("station 0 differs between the archive and the file")), 1;

    say("load average %s\n%-52s %12s %12s\n", qPrintable(load()), "warm (median of 5)", "archive ms", "station ms");
    for (const Shape &s : shapes) {
        const double c = median(remote_->reads.*(s.what));
        const double l = median(local_->reads.*(s.what));
        say("%-52s %12.1f %12.1f\n", s.name, c, l);
    }
    say("load average %s\n", qPrintable(load()));

    if (cold) {
        say("%-52s %12s %12s\n", "cold (first run: server restarted, files out of the cache)", "archive ms",
            "station ms");
        for (const Shape &s : shapes) {
            closeArchive();
            local_.reset();
            db_.reset();
            if (!pg_.stop())
                return fail(pg_.error()), 1;
            evict(pg_.path(QStringLiteral("data")));
            evict(dir_);
            if (!pg_.start() || !openArchive() || !openFile())
                return fail(pg_.error()), 1;
            normalPriority();
            const double c = once(remote_->reads.*(s.what));
            const double l = once(local_->reads.*(s.what));
            say("%-52s %12.1f %12.1f\n", s.name, c, l);
        }
        say("load average %s\n", qPrintable(load()));
    }

    if (explain) {
        // Every statement of every shape once more, its plan with the rows and buffers it met, on stderr.
        QSqlQuery q(central_->database());
        for (const char *s : {"LOAD 'auto_explain'", "SET auto_explain.log_min_duration = 0",
                              "SET auto_explain.log_level = notice", "SET auto_explain.log_analyze = on",
                              "SET auto_explain.log_buffers = on", "SET auto_explain.log_timing = on"})
            q.exec(QLatin1String(s));
        for (const Shape &s : shapes) {
            std::fprintf(stderr, "\n===== %s\n", s.name);
            std::fflush(stderr);
            (remote_->reads.*(s.what))();
        }
    }
    closeArchive();
    local_.reset();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The load runs at the lowest priority (the server started below inherits it); the reads raise it.
    setPriority(0, true);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2 || args[0].toLongLong() < 1000 || args[1].toInt() < 1) {
        std::fprintf(stderr, "bench_central N STATIONS [--dir DIR] [--schema FILE] [--cold] [--explain]\n"
                             "             [--interleave] [--sort-memory GB]\n");
        return 2;
    }
    const qint64 n = args[0].toLongLong();
    const auto option = [&args](const char *name, const QString &otherwise) {
        const qsizetype at = args.indexOf(QLatin1String(name));
        return at >= 0 && at + 1 < args.size() ? args[at + 1] : otherwise;
    };
    Bench bench(n, args[1].toInt(), option("--dir", QStringLiteral("/tmp/kest-bench-central-%1").arg(n)),
                option("--schema", QString()), std::max(1, option("--sort-memory", QStringLiteral("1")).toInt()));
    bench.interleave = args.contains(QStringLiteral("--interleave"));
    return bench.run(args.contains(QStringLiteral("--cold")), args.contains(QStringLiteral("--explain")));
}
