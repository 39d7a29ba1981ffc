// Forwarding a backlog to a central PostgreSQL server: rows per second, and how long the records the
// station logs meanwhile wait (they go in ID order, after the backlog).
//   bench_forward CONNECTION N [--batch B] [--dir DIR]
// CONNECTION: libpq connection string of a role that may insert (kest_forwarder). The log of N
// records is made once in DIR (default /tmp/kest-bench-historian-N) and kept for reruns; every run
// forwards it under a new station name.
#include "historian/Forwarder.h"
#include "store/LogGenerator.h"
#include "store/MessageLog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <thread>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2) {
        std::fprintf(stderr, "bench_forward CONNECTION N [--batch B] [--dir DIR]\n");
        return 2;
    }
    const qint64 n = args[1].toLongLong();
    int batch = 1000;
    QString dir = QStringLiteral("/tmp/kest-bench-historian-%1").arg(n);
    for (int i = 2; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--batch"))
            batch = args[++i].toInt();
        else if (args[i] == QLatin1String("--dir"))
            dir = args[++i];
    }
    QDir().mkpath(dir);
    auto db = Database::open(dir);
    if (!db || !LogGenerator::generate(*db, n))
        return 1;
    MessageLog log(db->sql());
    QSqlQuery last(db->sql());
    last.exec(QStringLiteral("SELECT ID FROM Messages ORDER BY ID DESC LIMIT 1"));
    last.next();
    const qint64 backlog = last.value(0).toLongLong();
    last.finish();

    Forwarder::Options o;
    o.dbPath = db->path();
    o.connection = args[0];
    o.station = QStringLiteral("bench-%1").arg(QDateTime::currentMSecsSinceEpoch());
    o.batchRows = batch;
    o.idleMs = 100;
    Forwarder f(o);
    QElapsedTimer t;
    t.start();
    f.start();
    // The station logs 50 records a second meanwhile, as a large installation would.
    qint64 nextId = backlog + 1, live = 0;
    qint64 lastPrint = 0;
    while (true) {
        const Forwarder::Status s = f.status();
        if (s.state == Forwarder::State::Failing) {
            std::fprintf(stderr, "%s\n", qPrintable(s.error));
            return 1;
        }
        if (s.sentId >= nextId - 1 && s.sentId >= backlog)
            break;
        if (t.elapsed() - lastPrint >= 5000) {
            lastPrint = t.elapsed();
            std::printf("%6.1f s: %lld sent, %.0f rows/s\n", t.elapsed() / 1000.0, qlonglong(s.forwarded),
                        s.forwarded / (t.elapsed() / 1000.0));
            std::fflush(stdout);
        }
        const qint64 due = t.elapsed() / 20;
        while (live < due) {
            MessageRecord r = LogRecords::event(LogEvent::Start, LogCode::DirectionStart, 0, LogGenerator::FirstDate);
            r.id = uint32_t(nextId++);
            log.append(r);
            ++live;
        }
        QThread::msleep(5);
    }
    const double sec = t.elapsed() / 1000.0;
    const Forwarder::Status s = f.status();
    f.stop();
    std::printf("forwarded %lld records (%lld backlog + %lld logged meanwhile) in %.2f s: %.0f rows/s, batch %d\n",
                qlonglong(s.forwarded), qlonglong(backlog), qlonglong(live), sec, s.forwarded / sec, batch);
    std::printf("a record logged at the start of the drain waited %.1f s (ID order: after the backlog)\n", sec);
    return 0;
}
