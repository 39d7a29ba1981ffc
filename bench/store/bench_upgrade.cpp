// An older log's conversions (clock steps, channel index, record count) on an n-record log, as the
// program runs them after its window is shown, while records are appended at 62 a second:
//   1. the open (what stands before the window) cold and warm;
//   2. the conversion interrupted after `cancelAfter` seconds: how long the interrupt takes;
//   3. the conversion to its end: each step's time and the estimate's course; every appended record landed;
//   4. the real program on the old log ended by SIGTERM in the middle of the index build (when the
//      program's binary is given): time from the signal to its end.
// Usage: bench_upgrade [records] [dir] [cancelAfter s] [kestmonitor binary]
// The log is made once in dir (default /tmp/kest-upgrade-bench) and made old again before each run.
#include "store/Database.h"
#include "store/LogRecords.h"
#include "store/LogUpgrade.h"
#include "store/LogWriter.h"
#include "LogGenerator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

void evict(const QString &dbPath)
{
    for (const char *suffix : {"", "-wal"}) {
        const int fd = ::open(QFile::encodeName(dbPath + QLatin1String(suffix)).constData(), O_RDONLY);
        if (fd < 0)
            continue;
        ::fsync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

double load()
{
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

bool makeOld(const QString &dir)
{
    auto db = Database::open(dir);
    if (!db)
        return false;
    QSqlQuery q(db->sql());
    for (const char *sql :
         {R"(DROP TRIGGER IF EXISTS "MessagesClockSteps")", R"(DROP TABLE IF EXISTS "ClockSteps")",
          R"(DROP TRIGGER IF EXISTS "MessagesCountInsert")", R"(DROP TRIGGER IF EXISTS "MessagesCountDelete")",
          R"(DROP TRIGGER IF EXISTS "MessagesCountReplace")", R"(DROP TRIGGER IF EXISTS "MessagesCountRenumber")",
          R"(DROP TABLE IF EXISTS "MessagesCount")", R"(DROP INDEX IF EXISTS "MessagesChannelValues")",
          R"(CREATE INDEX IF NOT EXISTS "MessagesDeviceRegister" ON "Messages" ("DeviceID", "Register"))",
          "PRAGMA wal_checkpoint(TRUNCATE)"})
        if (!q.exec(QString::fromLatin1(sql))) {
            std::fprintf(stderr, "%s: %s\n", sql, qPrintable(q.lastError().text()));
            return false;
        }
    return true;
}

qint64 scalar(QSqlDatabase db, const char *sql)
{
    QSqlQuery q(db);
    return q.exec(QString::fromLatin1(sql)) && q.next() ? q.value(0).toLongLong() : -1;
}

struct Run {
    LogUpgrade::Outcome outcome;
    double ms;
    double cancelMs = 0;
    qint64 appended = 0;
};

// One conversion with a LogWriter appending 62 records a second beside it; cancelled after cancelAfterMs
// when that is positive.
Run convert(const QString &path, uint32_t &nextId, int cancelAfterMs)
{
    LogWriter writer(path);
    QString why;
    if (!writer.start(&why)) {
        std::fprintf(stderr, "writer: %s\n", qPrintable(why));
        std::exit(1);
    }
    LogUpgrade job(path);
    job.onHoldWriter = [&] { writer.hold(); };
    job.onReleaseWriter = [&] { writer.release(); };
    QElapsedTimer t;
    t.start();
    int shownTenth = -1;
    LogUpgrade::Step shownStep = LogUpgrade::Step::ClockSteps;
    job.onProgress = [&](LogUpgrade::Step step, int percent) {
        if (step != shownStep || percent < 0 || percent / 10 != shownTenth) {
            std::printf("    %7.0f ms  %s\n", t.nsecsElapsed() / 1e6, qPrintable(LogUpgrade::text(step, percent)));
            std::fflush(stdout);
            shownTenth = percent / 10;
            shownStep = step;
        }
    };
    job.start();
    ChannelRow ch;
    ch.deviceId = 3;
    ch.channelNum = 2;
    ch.reg = 18;
    ch.channelName = QStringLiteral("Канал 47");
    Run r{};
    while (job.running()) {
        MessageRecord rec = LogRecords::reading(ch, 1, nextId, LogGenerator::FirstDate + nextId / 86400.0);
        rec.id = nextId++;
        writer.append(rec);
        ++r.appended;
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        if (cancelAfterMs > 0 && t.elapsed() >= cancelAfterMs) {
            QElapsedTimer c;
            c.start();
            job.cancel();
            job.wait(std::numeric_limits<int>::max());
            r.cancelMs = c.nsecsElapsed() / 1e6;
            break;
        }
    }
    job.wait(std::numeric_limits<int>::max());
    r.ms = t.nsecsElapsed() / 1e6;
    r.outcome = job.outcome();
    QElapsedTimer w;
    w.start();
    writer.waitWritten(600000);
    std::printf("    the %lld appended records stored %.0f ms after the conversion ended\n", r.appended,
                w.nsecsElapsed() / 1e6);
    writer.finish(5000);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 n = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLongLong() : 10000000;
    const QString dir = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("/tmp/kest-upgrade-bench");
    const int cancelAfter = argc > 3 ? QString::fromLocal8Bit(argv[3]).toInt() : 3;
    const QString bin = argc > 4 ? QString::fromLocal8Bit(argv[4]) : QString();
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(QString::fromLatin1(Database::FileName));
    {
        auto db = Database::open(dir);
        if (!db || !LogGenerator::generate(*db, n)) {
            std::fprintf(stderr, "could not generate the log\n");
            return 1;
        }
    }
    std::printf("making the log old (the plain index, no clock steps, no count)... load %.1f\n", load());
    std::fflush(stdout);
    if (!makeOld(dir))
        return 1;
    uint32_t nextId = 0;
    for (const bool cold : {true, false}) {
        if (cold)
            evict(path);
        QElapsedTimer t;
        t.start();
        auto db = Database::open(dir);
        const bool needed = db && LogUpgrade::needed(db->sql());
        std::printf("open %s: %.1f ms (conversions needed: %s), load %.1f\n", cold ? "cold" : "warm",
                    t.nsecsElapsed() / 1e6, needed ? "yes" : "no", load());
        nextId = uint32_t(scalar(db->sql(), "SELECT max(ID) FROM Messages") + 1);
    }
    const qint64 before = scalar(Database::open(dir)->sql(), "SELECT count(*) FROM Messages");
    if (cancelAfter > 0) {
        evict(path);
        std::printf("conversion cancelled after %d s (cold start), load %.1f:\n", cancelAfter, load());
        const Run r = convert(path, nextId, cancelAfter * 1000);
        std::printf("  cancel to end: %.1f ms; outcome %d\n", r.cancelMs, int(r.outcome));
        std::fflush(stdout);
    }
    evict(path);
    std::printf("conversion to its end (cold start), load %.1f:\n", load());
    const Run r = convert(path, nextId, 0);
    std::printf("  total %.0f ms, outcome %d, load %.1f\n", r.ms, int(r.outcome), load());
    {
        auto db = Database::open(dir);
        const qint64 after = scalar(db->sql(), "SELECT count(*) FROM Messages");
        std::printf("  records %lld before, %lld after (%lld appended meanwhile); kept count %lld; needed again: %s\n",
                    before, after, after - before, scalar(db->sql(), R"(SELECT "Records" FROM "MessagesCount")"),
                    LogUpgrade::needed(db->sql()) ? "yes" : "no");
    }
    if (!bin.isEmpty()) {
        // The real program in the log's directory, ended by a signal while it builds the index.
        if (!makeOld(dir))
            return 1;
        const QString exe = QDir(dir).filePath(QStringLiteral("kestmonitor"));
        QFile::remove(exe);
        QFile::copy(bin, exe);
        QFile::setPermissions(exe, QFile::permissions(exe) | QFile::ExeOwner);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir);
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        QElapsedTimer t;
        t.start();
        p.start(exe, {});
        if (!p.waitForStarted(10000) || p.processId() <= 0) {
            std::fprintf(stderr, "the program did not start: %s\n", qPrintable(p.errorString()));
            return 1;
        }
        // Into the build: well past the clock step pass of a large log.
        std::this_thread::sleep_for(std::chrono::seconds(std::max(cancelAfter, 1) * 3));
        if (p.state() != QProcess::Running) {
            std::fprintf(stderr, "the program ended by itself (exit code %d)\n", p.exitCode());
            return 1;
        }
        QElapsedTimer s;
        s.start();
        ::kill(pid_t(p.processId()), SIGTERM);
        p.waitForFinished(600000);
        auto db = Database::open(dir);
        std::printf("program ended %.0f ms after SIGTERM (%.0f ms after its start); index built: %s; load %.1f\n",
                    s.nsecsElapsed() / 1e6, t.nsecsElapsed() / 1e6 - s.nsecsElapsed() / 1e6,
                    Database::converted(db->sql(), Database::Conversion::ChannelIndex) ? "yes" : "no", load());
        QFile::remove(exe);
        db.reset();
        QString why;
        LogUpgrade::runNow(path, &why); // leaves the log converted for the other benchmarks
    }
    return 0;
}
