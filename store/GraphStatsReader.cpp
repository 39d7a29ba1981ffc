#include "store/GraphStatsReader.h"
#include "store/Database.h"
#include "store/LogDates.h"
#include "store/LogRecords.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>
#include <algorithm>
#include <sqlite3.h>

namespace {

QString placeholders(qsizetype n)
{
    QStringList p;
    for (qsizetype i = 0; i < n; ++i)
        p << QStringLiteral("?");
    return p.join(QLatin1Char(','));
}

// ID, Date, Value, Multiplier, Register of a register's record.
StatRecord channelRecord(const QSqlQuery &q)
{
    StatRecord r;
    r.id = uint32_t(q.value(0).toLongLong());
    r.date = q.value(1).toDouble();
    const QVariant v = q.value(2);
    r.hasValue = !v.isNull() && v.toLongLong() > LogCode::ValueNoAnswer;
    if (r.hasValue)
        r.y = double(v.toLongLong()) * q.value(3).toDouble();
    r.reg = q.value(4).toInt();
    return r;
}

StatRecord eventRecord(const QSqlQuery &q)
{
    StatRecord r;
    r.id = uint32_t(q.value(0).toLongLong());
    r.date = q.value(1).toDouble();
    r.event = true;
    return r;
}

const char *const kChannelFields = R"("ID","Date","Value","Multiplier","Register")";

// The newest of the register's records and events with an ID below `bound`.
std::optional<StatRecord> newestBelow(QSqlDatabase &db, int deviceId, int reg, qint64 bound)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral(R"(SELECT %1 FROM "Messages" WHERE "DeviceID"=? AND "Register"=? AND "ID"<?)"
                             R"( ORDER BY "ID" DESC LIMIT 1)")
                  .arg(QLatin1String(kChannelFields)));
    q.addBindValue(deviceId);
    q.addBindValue(reg);
    q.addBindValue(bound);
    execOrThrow(q, "чтение журнала");
    std::optional<StatRecord> best;
    if (q.next())
        best = channelRecord(q);
    QSqlQuery e(db);
    e.prepare(QStringLiteral(R"(SELECT "ID","Date" FROM "Messages" WHERE "Status"=? AND "ID"<?)"
                             R"( ORDER BY "ID" DESC LIMIT 1)"));
    e.addBindValue(LogCode::StatusEvent);
    e.addBindValue(bound);
    execOrThrow(e, "чтение журнала");
    if (e.next()) {
        const StatRecord ev = eventRecord(e);
        if (!best || ev.id > best->id)
            best = ev;
    }
    return best;
}

// The rows of one statement through SQLite's own column reads: a 120-day range is a quarter of a
// million rows, and a QVariant per cell would be most of the time spent.
template <typename Row> void eachRow(QSqlDatabase &db, const QByteArray &sql, const QList<qint64> &binds, Row row)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    sqlite3 *h = handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
                     ? *static_cast<sqlite3 *const *>(handle.constData())
                     : nullptr;
    if (!h)
        throw StoreError("чтение журнала: нет соединения с базой");
    sqlite3_stmt *st = nullptr;
    const auto fail = [&] {
        const QString why = QString::fromUtf8(sqlite3_errmsg(h));
        sqlite3_finalize(st);
        throw StoreError(QStringLiteral("чтение журнала: %1").arg(why).toStdString());
    };
    if (sqlite3_prepare_v2(h, sql.constData(), int(sql.size()), &st, nullptr) != SQLITE_OK)
        fail();
    for (int i = 0; i < binds.size(); ++i)
        if (sqlite3_bind_int64(st, i + 1, binds.at(i)) != SQLITE_OK)
            fail();
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            fail();
        row(st);
    }
    sqlite3_finalize(st);
}

} // namespace

StatInput GraphStatsReader::read(int deviceId, const QList<int> &regs, double from, double to, double until)
{
    StatInput in;
    in.regs = regs;
    in.from = from;
    in.to = to;
    in.until = until;
    in.elapsed = [this](uint32_t a, uint32_t b) { return elapsed(a, b); };
    in.before.resize(size_t(regs.size()));
    if (regs.isEmpty() || !(from <= to))
        return in;
    const LogDates dates(db_);
    if (dates.empty())
        return in;
    const auto lo = dates.lowestIdFrom(from);
    const auto hi = dates.highestIdTo(to);
    // Every record below `low` is dated before the range.
    const qint64 low = lo ? *lo : dates.lastId() + 1;
    for (qsizetype k = 0; k < regs.size(); ++k)
        in.before[size_t(k)] = newestBelow(db_, deviceId, regs[k], low);
    if (!lo || !hi || *hi < *lo)
        return in;

    QList<qint64> binds{deviceId};
    for (int r : regs)
        binds << r;
    binds << *lo << *hi;
    const QByteArray channel = QStringLiteral(R"(SELECT %1 FROM "Messages" WHERE "DeviceID"=? AND "Register" IN (%2))"
                                              R"( AND "ID">=? AND "ID"<=?)")
                                   .arg(QLatin1String(kChannelFields), placeholders(regs.size()))
                                   .toUtf8();
    eachRow(db_, channel, binds, [&in](sqlite3_stmt *st) {
        StatRecord r;
        r.id = uint32_t(sqlite3_column_int64(st, 0));
        r.date = sqlite3_column_double(st, 1);
        const bool null = sqlite3_column_type(st, 2) == SQLITE_NULL;
        const qint64 v = sqlite3_column_int64(st, 2);
        r.hasValue = !null && v > LogCode::ValueNoAnswer;
        if (r.hasValue)
            r.y = double(v) * sqlite3_column_double(st, 3);
        r.reg = sqlite3_column_int(st, 4);
        in.records.push_back(r);
    });
    eachRow(db_, R"(SELECT "ID","Date" FROM "Messages" WHERE "Status"=? AND "ID">=? AND "ID"<=?)",
            {LogCode::StatusEvent, *lo, *hi}, [&in](sqlite3_stmt *st) {
                StatRecord r;
                r.id = uint32_t(sqlite3_column_int64(st, 0));
                r.date = sqlite3_column_double(st, 1);
                r.event = true;
                in.records.push_back(r);
            });
    // Runs in ID order, one per register and one of events: merged here, run by run.
    const auto byId = [](const StatRecord &x, const StatRecord &y) { return x.id < y.id; };
    auto sorted = std::is_sorted_until(in.records.begin(), in.records.end(), byId);
    while (sorted != in.records.end()) {
        const auto next = std::is_sorted_until(sorted, in.records.end(), byId);
        std::inplace_merge(in.records.begin(), sorted, next, byId);
        sorted = next;
    }
    return in;
}

RangeStats GraphStatsReader::stats(int deviceId, const QList<int> &regs, double from, double to, double until)
{
    return ComputeRangeStats(read(deviceId, regs, from, to, until));
}

std::optional<StatRecord> GraphStatsReader::inForce(int deviceId, int reg, double at)
{
    // Every record after the highest one dated at or before `at` is dated after it, so the instant
    // (its later occurrence, when the clock was set back over it) lies after that record.
    const auto hi = LogDates(db_).highestIdTo(at);
    if (!hi)
        return std::nullopt;
    return newestBelow(db_, deviceId, reg, *hi + 1);
}

std::optional<double> GraphStatsReader::elapsed(uint32_t earlierId, uint32_t laterId)
{
    QSqlQuery q(db_);
    q.prepare(QStringLiteral(R"(SELECT "ID","Time" FROM "Messages" WHERE "ID" IN (?,?))"));
    q.addBindValue(qint64(earlierId));
    q.addBindValue(qint64(laterId));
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
    if (ms > 40u * 86400000u)
        return std::nullopt;
    return ms / 86400000.0;
}

QList<MessageRecord> GraphStatsReader::records(int deviceId, const QList<int> &regs, double from, double to)
{
    QList<MessageRecord> out;
    if (regs.isEmpty() || !(from <= to))
        return out;
    const LogDates dates(db_);
    const auto lo = dates.lowestIdFrom(from);
    const auto hi = dates.highestIdTo(to);
    if (!lo || !hi || *hi < *lo)
        return out;
    const QString cols = QLatin1String(LogRecords::Columns);
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral(R"(SELECT %1 FROM "Messages" WHERE "DeviceID"=? AND "Register" IN (%2) AND +"Status"<>?)"
                             R"( AND "ID">=? AND "ID"<=? AND +"Date">=? AND +"Date"<=?)"
                             R"( UNION ALL SELECT %1 FROM "Messages" WHERE "Status"=?)"
                             R"( AND "ID">=? AND "ID"<=? AND +"Date">=? AND +"Date"<=?)")
                  .arg(cols, placeholders(regs.size())));
    q.addBindValue(deviceId);
    for (int r : regs)
        q.addBindValue(r);
    for (int branch = 0; branch < 2; ++branch) {
        q.addBindValue(LogCode::StatusEvent);
        q.addBindValue(*lo);
        q.addBindValue(*hi);
        q.addBindValue(from);
        q.addBindValue(to);
    }
    execOrThrow(q, "чтение журнала");
    while (q.next())
        out << Database::recordFromRow(q);
    std::sort(out.begin(), out.end(), [](const MessageRecord &a, const MessageRecord &b) { return a.id < b.id; });
    return out;
}
