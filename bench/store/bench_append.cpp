// Durable single-record appends per second: the program's log appender against raw SQLite with the
// same pragmas and schema, in one run. Usage: bench_append [records]
#include "store/Database.h"
#include "store/MessageLog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <sqlite3.h>

// Both runs append the same n records, each as its own durable commit, so the printed ratio
// compares the two paths directly.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Record count from the first argument, 5000 when none is given.
    const int n = argc > 1 ? std::atoi(argv[1]) : 5000;

    double oursRate = 0, rawRate = 0;
    {
        // Each run has its own temporary directory, removed at the end of its block, so the two
        // measurements never share a file.
        QTemporaryDir dir;
        auto db = Database::open(dir.path());
        MessageLog log(db->sql());
        ChannelRow row;
        row.channelName = QStringLiteral("Температура1");
        row.portName = QStringLiteral("COM3");
        QElapsedTimer t;
        t.start();
        for (int i = 1; i <= n; ++i) {
            // The date advances one second per record in day units: i = 86400 gives 44001.0.
            MessageRecord r = LogRecords::reading(row, i % 1000, uint32_t(i), 44000 + i / 86400.0);
            // The ID is set to i, the same value the raw run binds to the first column.
            r.id = uint32_t(i);
            if (!log.append(r)) {
                std::fprintf(stderr, "append failed\n");
                return 1;
            }
        }
        oursRate = n / (t.nsecsElapsed() / 1e9);
    }
    {
        QTemporaryDir dir;
        {
            // Database::open only lays down the file here, and its handle is closed before sqlite3
            // opens the same file directly.
            auto db = Database::open(dir.path());
        } // same schema and indexes
        sqlite3 *db = nullptr;
        sqlite3_open(QDir(dir.path()).filePath("dirarev.mdb").toUtf8().constData(), &db);
        // The same journal and sync settings as the appender, so every step pays the same durable
        // commit.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
        sqlite3_stmt *st = nullptr;
        // Literals fill every column the loop does not bind, leaving five placeholders.
        sqlite3_prepare_v2(db, "INSERT INTO Messages VALUES (?,?,?,?,?,'Температура1',0,' ',' ',1,16,0,0,3,1,'COM3')",
                           -1, &st, nullptr);
        QElapsedTimer t;
        t.start();
        for (int i = 1; i <= n; ++i) {
            sqlite3_bind_int(st, 1, i);
            sqlite3_bind_int(st, 2, i);
            sqlite3_bind_double(st, 3, 44000 + i / 86400.0);
            sqlite3_bind_int(st, 4, i % 1000);
            sqlite3_bind_double(st, 5, 0.1);
            if (sqlite3_step(st) != SQLITE_DONE) {
                std::fprintf(stderr, "raw append failed: %s\n", sqlite3_errmsg(db));
                return 1;
            }
            // Reset lets the prepared statement run again; all five values are bound afresh on
            // each pass.
            sqlite3_reset(st);
        }
        rawRate = n / (t.nsecsElapsed() / 1e9);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    // A ratio above 1 means the appender committed faster than raw SQLite.
    std::printf("records: %d\nlog appender: %.0f commits/s\nraw sqlite:   %.0f commits/s\nratio:        %.2f\n", n,
                oursRate, rawRate, oursRate / rawRate);
    return 0;
}
