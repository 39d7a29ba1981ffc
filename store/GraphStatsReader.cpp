/*
 * Feeds the statistics and the graph export from one log by bounding every statement with the ID
 * window that LogDates derives from a date range, reading channel rows and events with separate
 * statements and returning them in ID order. read() first fills each register's value in force
 * before the range through newestBelow(), then collects the range's rows. inForce() reuses
 * newestBelow() one ID past a date's ceiling. The StatInput that read() returns carries a callback
 * into elapsed(), which compares two records' millisecond ticks.
 */
#include "store/GraphStatsReader.h"
#include "store/Database.h"
#include "store/LogDates.h"
#include "store/LogRecords.h"
#include "store/RowStream.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>
#include <algorithm>
#include <sqlite3.h>

namespace {

// n question marks joined by commas, so 3 gives "?,?,?"; both callers return on an empty register
// list first, so the IN list is never empty.
QString placeholders(qsizetype n)
{
    QStringList p;
    for (qsizetype i = 0; i < n; ++i)
        p << QStringLiteral("?");
    return p.join(QLatin1Char(','));
}

void bindAll(QSqlQuery &q, const QVariantList &binds)
{
    for (const QVariant &v : binds)
        q.addBindValue(v);
}

// ID, Date, Value, Multiplier, Register of a register's record.
StatRecord channelRecord(const QSqlQuery &q)
{
    StatRecord r;
    r.id = q.value(0).toLongLong();
    r.date = q.value(1).toDouble();
    const QVariant v = q.value(2);
    // A value counts only when it is present and above ValueNoAnswer; y is the raw value times its
    // multiplier, so 1234 with 0.01 gives 12.34.
    r.hasValue = !v.isNull() && v.toLongLong() > LogCode::ValueNoAnswer;
    if (r.hasValue)
        r.y = double(v.toLongLong()) * q.value(3).toDouble();
    r.reg = q.value(4).toInt();
    return r;
}

StatRecord eventRecord(const QSqlQuery &q)
{
    StatRecord r;
    r.id = q.value(0).toLongLong();
    r.date = q.value(1).toDouble();
    r.event = true;
    return r;
}

const char *const kChannelFields = R"("ID","Date","Value","Multiplier","Register")";

} // namespace

// The newest of the register's records and events with an ID below `bound`.
std::optional<StatRecord> GraphStatsReader::newestBelow(int deviceId, int reg, qint64 bound)
{
    QVariantList binds;
    QSqlQuery q(db_);
    q.prepare(QStringLiteral(R"(SELECT %1 %2"DeviceID"=? AND "Register"=? AND "ID"<? ORDER BY "ID" DESC LIMIT 1)")
                  .arg(QLatin1String(kChannelFields), src_.fromWhere(binds)));
    bindAll(q, binds + QVariantList{deviceId, reg, bound});
    execOrThrow(q, "чтение журнала");
    std::optional<StatRecord> best;
    if (q.next())
        best = channelRecord(q);
    QVariantList eventBinds;
    QSqlQuery e(db_);
    e.prepare(QStringLiteral(R"(SELECT "ID","Date" %1"Status"=? AND "ID"<? ORDER BY "ID" DESC LIMIT 1)")
                  .arg(src_.fromWhere(eventBinds)));
    bindAll(e, eventBinds + QVariantList{LogCode::StatusEvent, bound});
    execOrThrow(e, "чтение журнала");
    if (e.next()) {
        const StatRecord ev = eventRecord(e);
        if (!best || ev.id > best->id)
            best = ev;
    }
    return best;
}

StatInput GraphStatsReader::read(int deviceId, const QList<int> &regs, double from, double to, double until)
{
    StatInput in = StatInput::over(regs, from, to, until);
    // The callback captures this, so it may be called only while this reader lives.
    in.elapsed = [this](int64_t a, int64_t b) { return elapsed(a, b); };
    // The negated test also turns away a NaN bound, for which from <= to is false.
    if (regs.isEmpty() || !(from <= to))
        return in;
    const LogDates dates(db_, src_);
    if (dates.empty())
        return in;
    const auto lo = dates.lowestIdFrom(from);
    const auto hi = dates.highestIdTo(to);
    // Every record below `low` is dated before the range.
    const qint64 low = lo ? *lo : dates.lastId() + 1;
    for (qsizetype k = 0; k < regs.size(); ++k)
        in.before[size_t(k)] = newestBelow(deviceId, regs[k], low);
    // hi below lo happens when the range falls between two neighbouring records' dates, so nothing
    // lies inside it, though the values before it are already filled.
    if (!lo || !hi || *hi < *lo)
        return in;

    QVariantList binds;
    // Only the ID window limits these rows; unlike records(), no Date test is added.
    const QString channel = QStringLiteral(R"(SELECT %1 %2"DeviceID"=? AND "Register" IN (%3) AND "ID">=? AND "ID"<=?)")
                                .arg(QLatin1String(kChannelFields), src_.fromWhere(binds), placeholders(regs.size()));
    binds << deviceId;
    for (int r : regs)
        binds << r;
    binds << *lo << *hi;
    for (RowStream q(db_, channel, binds); q.next();) {
        StatRecord r;
        r.id = q.int64(0);
        r.date = q.real(1);
        const qint64 v = q.int64(2);
        r.hasValue = !q.null(2) && v > LogCode::ValueNoAnswer;
        if (r.hasValue)
            r.y = double(v) * q.real(3);
        r.reg = int(q.int64(4));
        in.records.push_back(r);
    }
    QVariantList eventBinds;
    const QString events = QStringLiteral(R"(SELECT "ID","Date" %1"Status"=? AND "ID">=? AND "ID"<=?)")
                               .arg(src_.fromWhere(eventBinds));
    eventBinds << LogCode::StatusEvent << *lo << *hi;
    for (RowStream q(db_, events, eventBinds); q.next();) {
        StatRecord r;
        r.id = q.int64(0);
        r.date = q.real(1);
        r.event = true;
        in.records.push_back(r);
    }
    // Runs in ID order (the server may give them in any), one per register and one of events:
    // sorted here, run by run.
    const auto byId = [](const StatRecord &x, const StatRecord &y) { return x.id < y.id; };
    // Each pass merges the sorted prefix with the next ascending run: IDs 3,7,9,2,8,5 give
    // 2,3,7,8,9 after the first merge and then take in 5.
    auto sorted = std::is_sorted_until(in.records.begin(), in.records.end(), byId);
    while (sorted != in.records.end()) {
        const auto next = std::is_sorted_until(sorted, in.records.end(), byId);
        std::inplace_merge(in.records.begin(), sorted, next, byId);
        sorted = next;
    }
    return in;
}

std::optional<StatRecord> GraphStatsReader::inForce(int deviceId, int reg, double at)
{
    // Every record after the highest one dated at or before `at` is dated after it, so the instant
    // (its later occurrence, when the clock was set back over it) lies after that record.
    const auto hi = LogDates(db_, src_).highestIdTo(at);
    if (!hi)
        return std::nullopt;
    // Adding one makes newestBelow include the record at hi itself.
    return newestBelow(deviceId, reg, *hi + 1);
}

std::optional<double> GraphStatsReader::elapsed(int64_t earlierId, int64_t laterId)
{
    QVariantList binds;
    QSqlQuery q(db_);
    q.prepare(QStringLiteral(R"(SELECT "ID","Time" %1"ID" IN (?,?))").arg(src_.fromWhere(binds)));
    bindAll(q, binds + QVariantList{qint64(earlierId), qint64(laterId)});
    execOrThrow(q, "чтение журнала");
    std::optional<uint32_t> a, b;
    while (q.next()) {
        const auto t = uint32_t(q.value(1).toLongLong());
        (q.value(0).toLongLong() == qint64(earlierId) ? a : b) = t;
    }
    if (!a || !b)
        return std::nullopt;
    // The tick wraps after 2^32 ms; a restart of the computer starts it again (a start record then
    // lies between, so no value is held across it anyway).
    const uint32_t ms = *b - *a;
    // 40 days is 3456000000 ms, which still fits in uint32; a longer gap is refused, and 43200000
    // ms would give 0.5 days.
    if (ms > 40u * 86400000u)
        return std::nullopt;
    return ms / 86400000.0;
}

QList<MessageRecord> GraphStatsReader::records(int deviceId, const QList<int> &regs, double from, double to)
{
    QList<MessageRecord> out;
    if (regs.isEmpty() || !(from <= to))
        return out;
    const LogDates dates(db_, src_);
    const auto lo = dates.lowestIdFrom(from);
    const auto hi = dates.highestIdTo(to);
    if (!lo || !hi || *hi < *lo)
        return out;
    const QString cols = QLatin1String(LogRecords::Columns);
    QVariantList binds;
    // Leaving out rows with the event Status means an event that names one of the registers comes
    // only from the events part, so it is not listed twice; the unary plus keeps SQLite off the
    // Status and Date indexes.
    const QString channel = QStringLiteral(R"(SELECT %1 %2"DeviceID"=? AND "Register" IN (%3) AND +"Status"<>?)"
                                           R"( AND "ID">=? AND "ID"<=? AND +"Date">=? AND +"Date"<=?)")
                                .arg(cols, src_.fromWhere(binds), placeholders(regs.size()));
    binds << deviceId;
    for (int r : regs)
        binds << r;
    binds << LogCode::StatusEvent << *lo << *hi << from << to;
    // fromWhere runs again only after the channel's values were appended, so its values follow
    // them in binds, matching the placeholders of the union's second part.
    const QString events = QStringLiteral(
                               R"(SELECT %1 %2"Status"=? AND "ID">=? AND "ID"<=? AND +"Date">=? AND +"Date"<=?)")
                               .arg(cols, src_.fromWhere(binds));
    binds << LogCode::StatusEvent << *lo << *hi << from << to;
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    q.prepare(channel + QStringLiteral(" UNION ALL ") + events);
    bindAll(q, binds);
    execOrThrow(q, "чтение журнала");
    while (q.next())
        out << Database::recordFromRow(q);
    // UNION ALL returns its two parts one after the other, so the rows are sorted by ID here.
    std::sort(out.begin(), out.end(), [](const MessageRecord &a, const MessageRecord &b) { return a.id < b.id; });
    return out;
}
