#pragma once
// The benchmarks' large log: n records in one file, made once and kept in a directory for reruns.
// A realistic mix: 20 devices of 15 channels each (300 channels, one main-value register each),
// readings one second apart, about 1 % events (start and stop of the monitor) and 0.5 % non-answers.
#include "store/Database.h"
#include "store/LogRecords.h"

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
    if (have >= n)
        return true;
    std::printf("generating %lld records...\n", n - have);
    std::fflush(stdout);
    QSqlQuery(db.sql()).exec(QStringLiteral("PRAGMA synchronous=OFF"));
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
    return true;
}

} // namespace LogGenerator
