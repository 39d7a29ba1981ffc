#include "store/LogSource.h"

LogSource LogSource::central(const QString &station, const QString &logId, bool clockSteps, qint64 fromId)
{
    LogSource s;
    s.dialect = SqlDialect::PostgreSQL;
    s.messages = QStringLiteral(R"(kest."Messages")");
    s.clockSteps = clockSteps ? QStringLiteral(R"(kest."ClockSteps")") : QString();
    s.scope = QStringLiteral(R"("Station" = ? AND "LogId" = CAST(? AS uuid))");
    s.scopeBinds = {station, logId};
    // Kept for the whole log: not for a part of it.
    if (clockSteps && fromId <= 0)
        s.counts = QStringLiteral(R"(kest."LogCounts")");
    if (fromId > 0) {
        s.scope += QStringLiteral(R"( AND "ID" >= ?)");
        s.scopeBinds << fromId;
    }
    return s;
}

QString LogSource::fromWhere(const QString &table, QVariantList &binds) const
{
    if (scope.isEmpty())
        return QStringLiteral("FROM %1 WHERE ").arg(table);
    binds += scopeBinds;
    return QStringLiteral("FROM %1 WHERE %2 AND ").arg(table, scope);
}

QString LogSource::from(const QString &table, QVariantList &binds) const
{
    if (scope.isEmpty())
        return QStringLiteral("FROM ") + table;
    binds += scopeBinds;
    return QStringLiteral("FROM %1 WHERE %2").arg(table, scope);
}
