#pragma once
// The benchmarks' large log: n records in one file, made once and kept in a directory for reruns.
// A realistic mix: 20 devices of 15 channels each (300 channels, one main-value register each),
// readings one second apart, about 1 % events (start and stop of the monitor) and 0.5 % non-answers.
#include "store/Database.h"
#include "store/LogRecords.h"
#include "store/LogUpgrade.h"

#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>
#include <cstdio>

namespace LogGenerator {

constexpr int Devices = 20;
constexpr int ChannelsPerDevice = 15;
constexpr double FirstDate = 44000.0;

inline int channelOf(qint64 i) { return int((i * 2654435761u) % (Devices * ChannelsPerDevice)); }

// True when the log holds at least n records (made now or before).
inline bool generate(Database &db, qint64 n)
{
    QSqlQuery last(db.sql());
    last.exec(QStringLiteral("SELECT ID FROM Messages ORDER BY ID DESC LIMIT 1"));
    const qint64 have = last.next() ? last.value(0).toLongLong() : 0;
    last.finish();
    if (have >= n) {
        // A log made by an earlier version gets what this one keeps.
        QString why;
        if (LogUpgrade::needed(db.sql()) && !LogUpgrade::runNow(db.path(), &why)) {
            std::fprintf(stderr, "%s\n", qPrintable(why));
            return false;
        }
        return true;
    }
    std::printf("generating %lld records...\n", n - have);
    std::fflush(stdout);
    QSqlQuery(db.sql()).exec(QStringLiteral("PRAGMA synchronous=OFF"));
    // A new log is filled bare (no journal, no index, no trigger) and its indexes and kept tables are
    // built once at the end, each in one sorted pass: some 20 times faster than keeping them per row.
    const bool bare = have == 0;
    const auto exec = [&db](const char *sql) {
        QSqlQuery q(db.sql());
        if (!q.exec(QString::fromLatin1(sql))) {
            std::fprintf(stderr, "%s: %s\n", sql, qPrintable(q.lastError().text()));
            return false;
        }
        return true;
    };
    if (bare) {
        for (const char *sql :
             {"PRAGMA journal_mode=DELETE", "PRAGMA journal_mode=OFF", R"(DROP TRIGGER "MessagesClockSteps")",
              R"(DROP TABLE "ClockSteps")", R"(DROP TRIGGER "MessagesCountInsert")",
              R"(DROP TRIGGER "MessagesCountDelete")", R"(DROP TRIGGER "MessagesCountReplace")",
              R"(DROP TRIGGER "MessagesCountRenumber")", R"(DROP TABLE "MessagesCount")",
              R"(DROP TRIGGER "MessagesTallyInsert")", R"(DROP TRIGGER "MessagesTallyDelete")",
              R"(DROP TRIGGER "MessagesTallyUpdate")", R"(DROP TABLE "MessagesTally")",
              R"(DROP INDEX "MessagesChannelValues")", R"(DROP INDEX "MessagesStatus")", R"(DROP INDEX "MessagesDate")",
              R"(DROP INDEX "MessagesDeviceChannel")"})
            if (!exec(sql))
                return false;
    }
    // Made inside SQLite a million at a time: binding ten million rows one by one takes an hour here.
    // The columns follow channelOf() and the shares above.
    QSqlQuery q(db.sql());
    q.prepare(
        QStringLiteral(
            "INSERT INTO Messages "
            "WITH RECURSIVE s(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM s WHERE i < ?), "
            "r(i, c, ev, na) AS (SELECT i, (i * 2654435761) % %1, i % 100 = 0, i % 100 <> 0 AND i % 200 = 7 FROM s) "
            "SELECT i, (i * 1000) % 4294967296, %2 + i / 86400.0, "
            "CASE WHEN ev THEN -32768 WHEN na THEN -32767 ELSE i % 4000 END, "
            "CASE WHEN ev THEN 1 ELSE 0.1 END, "
            "CASE WHEN ev THEN 'КЕСТМонитор' ELSE 'Канал ' || c END, "
            "CASE WHEN ev THEN (CASE WHEN i % 200 = 0 THEN 2 ELSE 4 END) ELSE 0 END, ' ', "
            "CASE WHEN ev THEN (CASE WHEN i % 200 = 0 THEN 'ZAZUDurazurStop' ELSE 'ZAZUDurazurStart' END) ELSE ' ' "
            "END, "
            "CASE WHEN ev THEN 0 ELSE c / %3 + 1 END, CASE WHEN ev THEN 0 ELSE 16 + c % %3 + 1 END, 0, "
            "CASE WHEN ev THEN 255 WHEN na THEN 1 ELSE 0 END, "
            "CASE WHEN ev THEN 32767 ELSE c / %3 END, CASE WHEN ev THEN 32767 ELSE c % %3 + 1 END, "
            "CASE WHEN ev THEN 'COM99' ELSE 'COM3' END FROM r")
            .arg(Devices * ChannelsPerDevice)
            .arg(FirstDate, 0, 'f', 1)
            .arg(ChannelsPerDevice));
    for (qint64 from = have + 1; from <= n; from += 1000000) {
        const qint64 to = std::min(n, from + 999999);
        q.bindValue(0, from);
        q.bindValue(1, to);
        if (!db.sql().transaction() || !q.exec() || !db.sql().commit()) {
            std::fprintf(stderr, "%s\n", qPrintable(q.lastError().text()));
            return false;
        }
        std::printf("  %lld\n", to);
        std::fflush(stdout);
    }
    if (bare) {
        std::printf("indexes...\n");
        std::fflush(stdout);
        for (const char *sql : {R"(CREATE INDEX "MessagesDeviceChannel" ON "Messages" ("DeviceID", "ChannelNum"))",
                                R"(CREATE INDEX "MessagesStatus" ON "Messages" ("Status"))",
                                R"(CREATE INDEX "MessagesDate" ON "Messages" ("Date"))", "PRAGMA journal_mode=WAL",
                                "PRAGMA synchronous=FULL"})
            if (!exec(sql))
                return false;
        QString why;
        if (!LogUpgrade::runNow(db.path(), &why)) {
            std::fprintf(stderr, "%s\n", qPrintable(why));
            return false;
        }
    }
    return true;
}

} // namespace LogGenerator
