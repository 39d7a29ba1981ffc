// A station's forwarder on its own: ships a program directory's log to the central archive.
// kestforward DIR CONNECTION STATION [--batch N] [--retry-ms N] [--until-sent]
// Prints one line a second: sent ID, newest local ID, records sent, state. --until-sent ends when
// every record is in the archive and prints the rate.
#include "historian/Forwarder.h"
#include "store/Database.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <csignal>
#include <cstdio>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() < 3) {
        std::fprintf(stderr, "kestforward DIR CONNECTION STATION [--batch N] [--retry-ms N] [--until-sent]\n");
        return 2;
    }
    Forwarder::Options o;
    o.dbPath = QDir(args[0]).filePath(QString::fromLatin1(Database::FileName));
    o.connection = args[1];
    o.station = args[2];
    bool untilSent = false;
    for (int i = 3; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--batch") && i + 1 < args.size())
            o.batchRows = args[++i].toInt();
        else if (args[i] == QLatin1String("--retry-ms") && i + 1 < args.size())
            o.retryMs = o.retryMaxMs = args[++i].toInt();
        else if (args[i] == QLatin1String("--until-sent"))
            untilSent = true;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    Forwarder f(o);
    QElapsedTimer clock;
    clock.start();
    f.start();
    qint64 lastPrint = -1000;
    while (!stopRequested) {
        const Forwarder::Status s = f.status();
        if (clock.elapsed() - lastPrint >= 1000) {
            lastPrint = clock.elapsed();
            std::printf("sent=%lld local=%lld forwarded=%lld state=%d %s\n", qlonglong(s.sentId),
                        qlonglong(s.localLastId), qlonglong(s.forwarded), int(s.state), s.error.toUtf8().constData());
            std::fflush(stdout);
        }
        if (untilSent && s.state == Forwarder::State::UpToDate && s.sentId >= s.localLastId) {
            const double sec = clock.elapsed() / 1000.0;
            std::printf("done: %lld records in %.2f s, %.0f records/s\n", qlonglong(s.forwarded), sec,
                        s.forwarded / std::max(sec, 0.001));
            break;
        }
        QThread::msleep(50);
    }
    f.stop();
    return 0;
}
