// Start-up on a large log: main window creation through the start event.
// Usage: bench_startup [records] [dir]   (default 10,000,000 records; the dir keeps the log for reruns)
#include "base/QtDialogs.h"
#include "app/TForm1.h"
#include "store/Database.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdio>

namespace {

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
    q.prepare(QStringLiteral("INSERT INTO Messages VALUES (?,?,?,?,0.1,'Температура',0,' ',' ',?,?,0,0,?,1,'COM3')"));
    for (qint64 i = 1; i <= n; ++i) {
        q.bindValue(0, i);
        q.bindValue(1, int(i * 1000));
        q.bindValue(2, 44000.0 + i / 86400.0);
        q.bindValue(3, int(i % 4000));
        q.bindValue(4, int(i % 20));
        q.bindValue(5, int(i % 40));
        q.bindValue(6, int(i % 20));
        if (!q.exec())
            return false;
        if (i % 1000000 == 0) {
            db->sql().commit();
            db->sql().transaction();
        }
    }
    return db->sql().commit();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const qint64 n = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLongLong() : 10000000;
    QTemporaryDir tmp;
    const QString dir = argc > 2 ? QString::fromLocal8Bit(argv[2]) : tmp.path();
    QDir().mkpath(dir);
    if (!generate(dir, n)) {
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
                form.station().NextMessageID);
    form.close();
    return 0;
}
