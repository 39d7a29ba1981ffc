#include "store/GraphReader.h"
#include "store/Database.h"
#include "store/LogDates.h"
#include "store/Rows.h"

#include <QSqlQuery>
#include <QStringList>
#include <algorithm>
#include <QVariant>

namespace {

const QString kFields = QStringLiteral(R"("ID","Date","Value","Multiplier","Register","Status")");

GraphRecord fromQuery(const QSqlQuery &q)
{
    GraphRecord r;
    r.id = q.value(0).toUInt();
    r.date = q.value(1).toDouble();
    const QVariant v = q.value(2);
    r.hasValue = !v.isNull() && v.toLongLong() > LogCode::ValueNoAnswer;
    if (r.hasValue)
        r.y = double(v.toLongLong()) * q.value(3).toDouble();
    r.reg = q.value(4).toInt();
    r.event = q.value(5).toInt() == LogCode::StatusEvent;
    if (r.event)
        r.hasValue = false;
    return r;
}

void bindAll(QSqlQuery &q, const QVariantList &binds)
{
    for (const QVariant &v : binds)
        q.addBindValue(v);
}

QString placeholders(qsizetype n)
{
    QStringList p;
    for (qsizetype i = 0; i < n; ++i)
        p << QStringLiteral("?");
    return p.join(QLatin1Char(','));
}

} // namespace

std::optional<qint64> GraphReader::idFloor(double date) { return LogDates(db_, src_).lowestIdFrom(date); }

std::optional<qint64> GraphReader::idCeiling(double date) { return LogDates(db_, src_).highestIdTo(date); }

std::vector<GraphRecord> GraphReader::read(int deviceId, const QList<int> &regs, const GraphSpan &span)
{
    std::vector<GraphRecord> out;
    if (regs.isEmpty() || span.from > span.to)
        return out;
    const LogDates dates(db_, src_);
    const auto lo = dates.lowestIdFrom(span.from);
    const auto hi = dates.highestIdTo(span.to);
    if (!lo || !hi)
        return out;
    const qint64 low = std::max<qint64>(*lo, qint64(span.aboveId) + 1);
    if (low > *hi)
        return out;
    // "+Date" keeps the planner off the Date index: each branch walks its own index by ID.
    const QString dateTest = QStringLiteral(R"( AND +"Date"%1? AND +"Date"%2?)")
                                 .arg(span.fromInclusive ? QStringLiteral(">=") : QStringLiteral(">"),
                                      span.toInclusive ? QStringLiteral("<=") : QStringLiteral("<"));
    const QString in = placeholders(regs.size());
    QVariantList scope1, scope2;
    const QString sql = QStringLiteral(R"(SELECT %1 %4"DeviceID"=? AND "Register" IN (%2) AND +"Status"<>?)"
                                       R"( AND "ID">=? AND "ID"<=?%3)"
                                       R"( UNION ALL SELECT %1 %5"Status"=?)"
                                       R"( AND "ID">=? AND "ID"<=?%3)")
                            .arg(kFields, in, dateTest, src_.fromWhere(scope1), src_.fromWhere(scope2));
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    q.prepare(sql);
    bindAll(q, scope1);
    q.addBindValue(deviceId);
    for (int r : regs)
        q.addBindValue(r);
    q.addBindValue(LogCode::StatusEvent);
    q.addBindValue(low);
    q.addBindValue(*hi);
    q.addBindValue(span.from);
    q.addBindValue(span.to);
    bindAll(q, scope2);
    q.addBindValue(LogCode::StatusEvent);
    q.addBindValue(low);
    q.addBindValue(*hi);
    q.addBindValue(span.from);
    q.addBindValue(span.to);
    execOrThrow(q, "чтение журнала");
    while (q.next())
        out.push_back(fromQuery(q));
    // The branches come as runs in ID order (one a register, then the events): sorting them here is
    // cheaper than SQLite's sorter over every row.
    if (!std::is_sorted(out.begin(), out.end(), [](const GraphRecord &a, const GraphRecord &b) { return a.id < b.id; }))
        std::sort(out.begin(), out.end(), [](const GraphRecord &a, const GraphRecord &b) { return a.id < b.id; });
    return out;
}

std::optional<GraphRecord> GraphReader::before(int deviceId, int reg, double date)
{
    const auto hi = idCeiling(date);
    if (!hi)
        return std::nullopt;
    return nearest(deviceId, reg, date, *hi, true);
}

std::optional<GraphRecord> GraphReader::after(int deviceId, int reg, double date)
{
    const auto lo = idFloor(date);
    if (!lo)
        return std::nullopt;
    return nearest(deviceId, reg, date, *lo, false);
}

std::optional<GraphRecord> GraphReader::nearest(int deviceId, int reg, double date, qint64 idBound, bool earlier)
{
    // One LIMIT 1 per branch, walking away from the ID bound; the nearer of the two wins.
    const QString tail = earlier ? QStringLiteral(R"( AND "ID"<=? AND +"Date"<? ORDER BY "ID" DESC LIMIT 1)")
                                 : QStringLiteral(R"( AND "ID">=? AND +"Date">? ORDER BY "ID" LIMIT 1)");
    QVariantList scope;
    const QString from = src_.fromWhere(scope);
    const QString channel =
        QStringLiteral(R"(SELECT %1 %2"DeviceID"=? AND "Register"=?)").arg(kFields, from) + tail;
    const QString events = QStringLiteral(R"(SELECT %1 %2"Status"=?)").arg(kFields, from) + tail;
    std::optional<GraphRecord> best;
    QSqlQuery q(db_);
    q.prepare(channel);
    bindAll(q, scope);
    q.addBindValue(deviceId);
    q.addBindValue(reg);
    q.addBindValue(idBound);
    q.addBindValue(date);
    execOrThrow(q, "чтение журнала");
    if (q.next())
        best = fromQuery(q);
    QSqlQuery e(db_);
    e.prepare(events);
    bindAll(e, scope);
    e.addBindValue(LogCode::StatusEvent);
    e.addBindValue(idBound);
    e.addBindValue(date);
    execOrThrow(e, "чтение журнала");
    if (e.next()) {
        const GraphRecord r = fromQuery(e);
        if (!best || (earlier ? r.id > best->id : r.id < best->id))
            best = r;
    }
    return best;
}

std::vector<GraphRecord> GraphReader::readPlain(int deviceId, const QList<int> &regs, double from, double to)
{
    QStringList group;
    for (qsizetype i = 0; i < regs.size(); ++i)
        group << QStringLiteral(R"((("DeviceID"=? AND "Register"=?) OR "Status"=?))");
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    QVariantList scope;
    q.prepare(QStringLiteral(R"(SELECT %1 %3(%2) AND "Date" BETWEEN ? AND ? ORDER BY "ID")")
                  .arg(kFields, group.join(QStringLiteral(" OR ")), src_.fromWhere(scope)));
    bindAll(q, scope);
    for (int r : regs) {
        q.addBindValue(deviceId);
        q.addBindValue(r);
        q.addBindValue(LogCode::StatusEvent);
    }
    q.addBindValue(from);
    q.addBindValue(to);
    execOrThrow(q, "чтение журнала");
    std::vector<GraphRecord> out;
    while (q.next()) {
        GraphRecord r = fromQuery(q);
        if (r.event || regs.contains(r.reg))
            out.push_back(r);
    }
    return out;
}
