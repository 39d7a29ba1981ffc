/*
 * Builds the SQL fragments that differ between the station's own file and one log in the archive.
 * central() names the archive's tables and a scope of station and log identity, with a lower ID
 * bound when asked. fromWhere() and from() put that scope and its binds ahead of whatever the
 * caller adds, and orderedIds() unites the branch ID selects under one ORDER BY, LIMIT and OFFSET.
 * Binds are appended in the order their placeholders appear in the text, so a caller appends its
 * own after these calls.
 */
#include "store/LogSource.h"

LogSource LogSource::central(const QString &station, const QString &logId, bool clockSteps, qint64 fromId)
{
    LogSource s;
    s.dialect = SqlDialect::PostgreSQL;
    s.messages = QStringLiteral(R"(kest."Messages")");
    s.clockSteps = clockSteps ? QStringLiteral(R"(kest."ClockSteps")") : QString();
    // The log identity is bound as text and cast, so the same bound term works for every
    // statement.
    s.scope = QStringLiteral(R"("Station" = ? AND "LogId" = CAST(? AS uuid))");
    s.scopeBinds = {station, logId};
    // Kept for the whole log: not for a part of it.
    if (clockSteps && fromId <= 0)
        s.counts = QStringLiteral(R"(kest."LogCounts")");
    // Its blocks hold the records below fromId too.
    if (fromId <= 0)
        s.tally = QStringLiteral(R"(kest."MessagesTally")");
    // The ID bound comes after station and log, so its bind is the third, as the placeholders are.
    if (fromId > 0) {
        s.scope += QStringLiteral(R"( AND "ID" >= ?)");
        s.scopeBinds << fromId;
    }
    return s;
}

QString LogSource::fromWhere(const QString &table, QVariantList &binds) const
{
    // With no scope only WHERE is written; the caller's condition must still follow it.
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

QString LogSource::orderedIds(const QList<IdSelect> &branches, bool descending, std::optional<qint64> limit,
                              std::optional<qint64> offset, QVariantList &binds) const
{
    const QString order = descending ? QStringLiteral(" ORDER BY 1 DESC") : QStringLiteral(" ORDER BY 1");
    QString tail = order;
    QVariantList tailBinds;
    if (limit) {
        tail += QStringLiteral(" LIMIT ?");
        tailBinds << *limit;
    }
    if (offset) {
        tail += QStringLiteral(" OFFSET ?");
        tailBinds << *offset;
    }
    QStringList parts;
    // One plain UNION when on SQLite, with a single branch or with no limit: nothing would be
    // saved by cutting each branch.
    if (sqlite() || branches.size() < 2 || !limit) {
        for (const IdSelect &b : branches) {
            parts << b.sql;
            binds += b.binds;
        }
        binds += tailBinds;
        return parts.join(QStringLiteral(" UNION ")) + tail;
    }
    const QString cut = QStringLiteral(R"(ORDER BY "ID"%1 LIMIT ?)")
                            .arg(descending ? QStringLiteral(" DESC") : QString());
    for (const IdSelect &b : branches) {
        parts << QStringLiteral("(%1 %2)").arg(b.sql, cut);
        binds += b.binds;
        // Each branch keeps limit + offset IDs: for limit 50 and offset 200, its first 250, since
        // no ID past a branch's 250th can be among the union's first 250.
        binds << *limit + offset.value_or(0);
    }
    binds += tailBinds;
    // UNION ALL keeps duplicates, so GROUP BY "ID" leaves each ID once; the tail then orders and
    // cuts the grouped IDs, its binds after every branch's.
    return QStringLiteral(R"(SELECT "ID" FROM (%1) AS b GROUP BY "ID")").arg(parts.join(QStringLiteral(" UNION ALL "))) +
           tail;
}
