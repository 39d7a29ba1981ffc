#pragma once
// The benchmarks' large log: n records in one file, made once and kept in a directory for reruns.
// A realistic mix: 20 devices of 15 channels each (300 channels, one main-value register each),
// readings one second apart, about 1 % events (start and stop of the monitor) and 0.5 % non-answers.
#include "store/Database.h"
#include "store/LogRecords.h"

#include <QSqlQuery>
#include <cstdio>

namespace LogGenerator {

constexpr int Devices = 20;
constexpr int ChannelsPerDevice = 15;
constexpr double FirstDate = 44000.0;

inline int channelOf(qint64 i)
{
    return int((i * 2654435761u) % (Devices * ChannelsPerDevice));
}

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
    db.sql().transaction();
    QSqlQuery q(db.sql());
    q.prepare(QStringLiteral("INSERT INTO Messages VALUES (?,?,?,?,?,?,?,' ',?,?,?,0,?,?,?,?)"));
    for (qint64 i = have + 1; i <= n; ++i) {
        const double date = FirstDate + i / 86400.0;
        const int c = channelOf(i);
        const int device = c / ChannelsPerDevice, channel = c % ChannelsPerDevice + 1;
        const bool event = i % 100 == 0;
        const bool noAnswer = !event && i % 200 == 7;
        q.bindValue(0, i);
        q.bindValue(1, int(i * 1000));
        q.bindValue(2, date);
        q.bindValue(3, event ? LogCode::ValueOffline : noAnswer ? LogCode::ValueNoAnswer : int(i % 4000));
        q.bindValue(4, event ? QVariant(1) : QVariant(0.1));
        q.bindValue(5, event ? LogEvent::MonitorName : QStringLiteral("Канал %1").arg(c));
        q.bindValue(6, event ? (i % 200 == 0 ? LogCode::DirectionStop : LogCode::DirectionStart) : 0);
        q.bindValue(7, event ? (i % 200 == 0 ? LogEvent::Stop : LogEvent::Start) : QStringLiteral(" "));
        q.bindValue(8, event ? 0 : device + 1);
        q.bindValue(9, event ? 0 : 16 + channel);
        q.bindValue(10, event ? LogCode::StatusEvent : noAnswer ? LogCode::StatusNoAnswer : LogCode::StatusReading);
        q.bindValue(11, event ? LogCode::EventDevice : device);
        q.bindValue(12, event ? LogCode::EventDevice : channel);
        q.bindValue(13, event ? LogEvent::EventPort : QStringLiteral("COM3"));
        if (!q.exec())
            return false;
        if (i % 1000000 == 0) {
            db.sql().commit();
            db.sql().transaction();
            std::printf("  %lld\n", i);
            std::fflush(stdout);
        }
    }
    return db.sql().commit();
}

} // namespace LogGenerator
