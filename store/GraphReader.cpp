#include "store/GraphReader.h"
#include "store/Database.h"
#include "store/LogDates.h"
#include "store/RowStream.h"
#include "store/Rows.h"
#include "graph/GraphThin.h"

#include <QSqlQuery>
#include <QStringList>
#include <algorithm>
#include <QVariant>
#include <QSqlDriver>
#include <sqlite3.h>

namespace {

const QString kFields = QStringLiteral(R"("ID","Date","Value","Multiplier","Register","Status")");

// The long reads, each followed by the Date test. The events from their own table (the station's file),
// or from the log (%1: the log's FROM and WHERE, %2: the events' Status); one register's records from
// the channel index alone (%1 as before).
const QString kEventsSql = QStringLiteral(R"(SELECT "ID","Date" FROM "MessagesEvents" WHERE "ID">=? AND "ID"<=?)");
const QString kEventsFromLogSql = QStringLiteral(R"(SELECT "ID","Date" %1"Status"=%2 AND "ID">=? AND "ID"<=?)");
const QString kChannelRowsSql = QStringLiteral(
    R"(SELECT "ID","Date","Value","Multiplier" %1"DeviceID"=? AND "Register"=? AND "ID">=? AND "ID"<=?)");

void bindAll(QSqlQuery &q, const QVariantList &binds)
{
    for (const QVariant &v : binds)
        q.addBindValue(v);
}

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
    // "+Date" keeps the planner off the Date index: each statement walks its own index by ID.
    const QString dateTest = QStringLiteral(R"( AND +"Date"%1? AND +"Date"%2?)")
                                 .arg(span.fromInclusive ? QStringLiteral(">=") : QStringLiteral(">"),
                                      span.toInclusive ? QStringLiteral("<=") : QStringLiteral("<"));
    // The events first: few, and every line breaks at each. Their own table holds them in a few pages;
    // a log without it (another program's) is read through the Status index, a table page an event.
    std::vector<GraphRecord> events;
    {
        const bool table = [this] {
            if (!src_.sqlite() || db_.driverName() != QLatin1String("QSQLITE"))
                return false;
            RowStream t(db_, QStringLiteral(R"(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?)"),
                        {QStringLiteral("MessagesEvents")});
            return t.next();
        }();
        QVariantList scope;
        const QString sql = table ? kEventsSql : kEventsFromLogSql.arg(src_.fromWhere(scope)).arg(LogCode::StatusEvent);
        RowStream e(db_, sql + dateTest, scope + QVariantList{low, *hi, span.from, span.to});
        while (e.next()) {
            GraphRecord r;
            r.id = e.int64(0);
            r.date = e.real(1);
            r.event = true;
            events.push_back(r);
        }
    }
    // Each register by itself, in ID order from the channel index alone (it holds every column read
    // here), with the events merged in.
    QVariantList scope;
    const QString channel = kChannelRowsSql.arg(src_.fromWhere(scope)) + dateTest;
    std::vector<std::vector<GraphRecord>> lines(size_t(regs.size()));
    for (qsizetype i = 0; i < regs.size(); ++i) {
        const int reg = regs[i];
        std::vector<GraphRecord> &line = lines[size_t(i)];
        GraphThinner thin(span.interval);
        RowStream q(db_, channel, scope + QVariantList{deviceId, reg, low, *hi, span.from, span.to});
        size_t ev = 0;
        while (q.next()) {
            GraphRecord r;
            r.id = q.int64(0);
            while (ev < events.size() && events[ev].id < r.id)
                thin.add(events[ev++], line);
            if (ev < events.size() && events[ev].id == r.id)
                continue; // an event that names this register is read as an event
            r.date = q.real(1);
            r.reg = reg;
            const qint64 v = q.int64(2);
            r.hasValue = !q.null(2) && v > LogCode::ValueNoAnswer;
            if (r.hasValue)
                r.y = double(v) * q.real(3);
            thin.add(r, line);
        }
        thin.finish(line);
    }
    // The events and each line are in ID order, no ID in two of them: merged into one vector of the
    // size they make (a long window holds hundreds of thousands, and growing it was most of the read).
    lines.push_back(std::move(events));
    size_t total = 0;
    for (const auto &line : lines)
        total += line.size();
    out.reserve(total);
    std::vector<size_t> at(lines.size(), 0);
    while (out.size() < total) {
        size_t best = lines.size();
        for (size_t k = 0; k < lines.size(); ++k)
            if (at[k] < lines[k].size() && (best == lines.size() || lines[k][at[k]].id < lines[best][at[best]].id))
                best = k;
        out.push_back(lines[best][at[best]++]);
    }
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
    const QString channel = QStringLiteral(R"(SELECT %1 %2"DeviceID"=? AND "Register"=?)").arg(kFields, from) + tail;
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
