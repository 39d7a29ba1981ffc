#pragma once
// A log as an earlier version of the program left it: the plain (DeviceID, Register) index, no clock
// step table, no kept record count. Its records: readings of 30 channels a second apart, an event
// every 100th, and the clock set back an hour at the middle record.
#include "store/Database.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

namespace OldLog {

constexpr double FirstDate = 45000.0;

// "" when made; else what failed.
inline QString make(const QString &dir, qint64 n)
{
    auto db = Database::open(dir);
    if (!db)
        return QStringLiteral("no database");
    QSqlQuery q(db->sql());
    const auto exec = [&](const QString &sql) { return q.exec(sql) ? QString() : sql + ": " + q.lastError().text(); };
    for (const char *sql :
         {R"(DROP TRIGGER "MessagesClockSteps")", R"(DROP TABLE "ClockSteps")", R"(DROP TRIGGER "MessagesCountInsert")",
          R"(DROP TRIGGER "MessagesCountDelete")", R"(DROP TRIGGER "MessagesCountReplace")",
          R"(DROP TRIGGER "MessagesCountRenumber")", R"(DROP TABLE "MessagesCount")",
          R"(DROP INDEX "MessagesChannelValues")", R"(DROP INDEX "MessagesStatus")", R"(DROP INDEX "MessagesDate")",
          R"(DROP INDEX "MessagesDeviceChannel")", "BEGIN"})
        if (const QString e = exec(QString::fromLatin1(sql)); !e.isEmpty())
            return e;
    const QString insert =
        QStringLiteral(
            R"(INSERT INTO "Messages" WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < %1),)"
            R"( r(i, c, ev) AS (SELECT i, i % 30, i % 100 = 0 FROM s))"
            R"( SELECT i, i * 1000, %2 + i / 86400.0 - CASE WHEN i > %1 / 2 THEN 1 / 24.0 ELSE 0 END,)"
            R"( CASE WHEN ev THEN -32768 ELSE i % 4000 END, CASE WHEN ev THEN 1 ELSE 0.1 END,)"
            R"( CASE WHEN ev THEN 'КЕСТМонитор' ELSE 'Канал ' || c END, CASE WHEN ev THEN 4 ELSE 0 END, ' ',)"
            R"( CASE WHEN ev THEN 'ZAZUDurazurStart' ELSE ' ' END, CASE WHEN ev THEN 0 ELSE c / 10 + 1 END,)"
            R"( CASE WHEN ev THEN 0 ELSE 16 + c % 10 END, 0, CASE WHEN ev THEN 255 ELSE 0 END,)"
            R"( CASE WHEN ev THEN 32767 ELSE c / 10 END, CASE WHEN ev THEN 32767 ELSE c % 10 + 1 END,)"
            R"( CASE WHEN ev THEN 'COM99' ELSE 'COM3' END FROM r)")
            .arg(n)
            .arg(FirstDate, 0, 'f', 1);
    for (const QString &sql :
         {insert, QStringLiteral(R"(CREATE INDEX "MessagesDeviceRegister" ON "Messages" ("DeviceID", "Register"))"),
          QStringLiteral(R"(CREATE INDEX "MessagesDeviceChannel" ON "Messages" ("DeviceID", "ChannelNum"))"),
          QStringLiteral(R"(CREATE INDEX "MessagesStatus" ON "Messages" ("Status"))"),
          QStringLiteral(R"(CREATE INDEX "MessagesDate" ON "Messages" ("Date"))"), QStringLiteral("COMMIT")})
        if (const QString e = exec(sql); !e.isEmpty())
            return e;
    return {};
}

} // namespace OldLog
