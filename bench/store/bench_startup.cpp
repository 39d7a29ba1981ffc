// Start-up on a large log: main window creation through the start event.
// Usage: bench_startup [records] [dir]   (default 10,000,000 records; the dir keeps the log for reruns)
#include "base/QtDialogs.h"
#include "app/TForm1.h"
#include "store/Database.h"
#include "LogGenerator.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const qint64 n = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLongLong() : 10000000;
    QTemporaryDir tmp;
    const QString dir = argc > 2 ? QString::fromLocal8Bit(argv[2]) : tmp.path();
    QDir().mkpath(dir);
    bool made = false;
    if (auto db = Database::open(dir))
        made = LogGenerator::generate(*db, n);
    if (!made) {
        std::fprintf(stderr, "could not generate the log\n");
        return 1;
    }
    QtDialogs dialogs;
    AppEnvironment env;
    env.iniPath = QDir(dir).filePath(QStringLiteral("kestmonitor.INI"));
    env.dialogs = &dialogs;
    QElapsedTimer t;
    t.start();
    TForm1 form(env);
    if (!form.FormCreate())
        return 1;
    const double ms = t.nsecsElapsed() / 1e6;
    std::printf("records: %lld\nstart-up through the start event: %.1f ms (next ID %u)\n", n, ms,
                form.station().NextMessageID.load());
    form.close();
    return 0;
}
