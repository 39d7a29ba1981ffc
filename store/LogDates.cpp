/*
 * Turns date bounds into ID bounds over a log whose dates may step back. The constructor takes a
 * snapshot of the first and last record and, when the steps table exists, the steps between them,
 * cut into runs within which dates never decrease. lowestIdFrom() and highestIdTo() then use one
 * Date-index probe for a single run, a binary search by ID in each run when there are several, and
 * the whole log's first or last ID when no steps are known. Every lookup is one LIMIT 1 statement.
 */
#include "store/LogDates.h"
#include "store/Database.h"

#include <QSqlQuery>
#include <QVariant>
#include <limits>

namespace {

void bindAll(QSqlQuery &q, const QVariantList &binds)
{
    for (const QVariant &v : binds)
        q.addBindValue(v);
}

} // namespace

LogDates::LogDates(QSqlDatabase db, LogSource source) : db_(std::move(db)), src_(std::move(source))
{
    // An empty log leaves first_, last_ and runs_ empty, and both lookups then return nullopt.
    first_ = firstFrom(std::numeric_limits<qint64>::min());
    if (!first_)
        return;
    last_ = lastUpTo(std::numeric_limits<qint64>::max());
    if (src_.sqlite()) {
        QSqlQuery has(db_);
        has.prepare(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='ClockSteps'"));
        execOrThrow(has, "чтение журнала");
        known_ = has.next() && has.value(0).toInt() > 0;
    } else {
        // Outside SQLite the steps are known only when the source names clockSteps.
        known_ = !src_.clockSteps.isEmpty();
    }
    if (!known_)
        return;
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    QVariantList binds;
    q.prepare(QStringLiteral(R"(SELECT "ID","DateBefore","Date" )") + src_.fromWhere(src_.clockSteps, binds) +
              QStringLiteral(R"("ID" > ? AND "ID" <= ? ORDER BY "ID")"));
    // Only steps after the first record and up to the last are read, so each run lies inside the
    // snapshot.
    binds << first_->id << last_->id;
    bindAll(q, binds);
    execOrThrow(q, "чтение журнала");
    // Each step closes the current run at the ID before it, with DateBefore as its highest date,
    // and opens the next run with the step's Date: first ID 1 dated 100, a step at 50 from 200
    // back to 150 and last ID 80 dated 300 give runs 1 to 49 over 100 to 200 and 50 to 80 over 150
    // to 300.
    Run run{first_->id, 0, first_->date, 0};
    while (q.next()) {
        const qint64 id = q.value(0).toLongLong();
        run.endId = id - 1;
        run.maxDate = q.value(1).toDouble();
        runs_ << run;
        run = Run{id, 0, q.value(2).toDouble(), 0};
    }
    run.endId = last_->id;
    run.maxDate = last_->date;
    runs_ << run;
}

std::optional<LogDates::IdDate> LogDates::firstFrom(qint64 id) const
{
    QSqlQuery q(db_);
    QVariantList binds;
    q.prepare(QStringLiteral(R"(SELECT "ID","Date" )") + src_.fromWhere(binds) +
              QStringLiteral(R"("ID" >= ? ORDER BY "ID" LIMIT 1)"));
    binds << id;
    bindAll(q, binds);
    execOrThrow(q, "чтение журнала");
    if (!q.next())
        return std::nullopt;
    return IdDate{q.value(0).toLongLong(), q.value(1).toDouble()};
}

std::optional<LogDates::IdDate> LogDates::lastUpTo(qint64 id) const
{
    QSqlQuery q(db_);
    QVariantList binds;
    q.prepare(QStringLiteral(R"(SELECT "ID","Date" )") + src_.fromWhere(binds) +
              QStringLiteral(R"("ID" <= ? ORDER BY "ID" DESC LIMIT 1)"));
    binds << id;
    bindAll(q, binds);
    execOrThrow(q, "чтение журнала");
    if (!q.next())
        return std::nullopt;
    return IdDate{q.value(0).toLongLong(), q.value(1).toDouble()};
}

std::optional<qint64> LogDates::anyDated(bool atOrAfter, double date) const
{
    QSqlQuery q(db_);
    QVariantList binds;
    q.prepare(QStringLiteral(R"(SELECT "ID" )") + src_.fromWhere(binds) +
              (atOrAfter ? QStringLiteral(R"("Date" >= ? LIMIT 1)") : QStringLiteral(R"("Date" <= ? LIMIT 1)")));
    binds << date;
    bindAll(q, binds);
    execOrThrow(q, "чтение журнала");
    if (!q.next())
        return std::nullopt;
    return q.value(0).toLongLong();
}

std::optional<qint64> LogDates::byDateIndex(bool lowestFrom, double date) const
{
    // Dates in ID order throughout: the Date index (Date, then ID) answers in one probe.
    QSqlQuery q(db_);
    QVariantList binds;
    q.prepare(QStringLiteral(R"(SELECT "ID" )") + src_.fromWhere(binds) +
              (lowestFrom ? QStringLiteral(R"("Date" >= ? ORDER BY "Date", "ID" LIMIT 1)")
                          : QStringLiteral(R"("Date" <= ? ORDER BY "Date" DESC, "ID" DESC LIMIT 1)")));
    binds << date;
    bindAll(q, binds);
    execOrThrow(q, "чтение журнала");
    if (!q.next())
        return std::nullopt;
    return q.value(0).toLongLong();
}

std::optional<qint64> LogDates::firstInRun(const Run &r, double from) const
{
    // The run's dates never decrease: the records dated from `from` on are its tail.
    if (r.maxDate < from)
        return std::nullopt;
    qint64 lo = r.startId, hi = r.endId;
    std::optional<qint64> found;
    // IDs may have gaps, so each probe takes the next existing record from mid with firstFrom and
    // moves lo past that record's ID; the search costs about log2 of the run's ID span in queries.
    while (lo <= hi) {
        const qint64 mid = lo + (hi - lo) / 2;
        const auto rec = firstFrom(mid);
        if (!rec || rec->id > hi) {
            hi = mid - 1; // no record in [mid, hi]
        } else if (rec->date >= from) {
            found = rec->id;
            hi = mid - 1;
        } else {
            lo = rec->id + 1;
        }
    }
    return found;
}

std::optional<qint64> LogDates::lastInRun(const Run &r, double to) const
{
    if (r.minDate > to)
        return std::nullopt;
    qint64 lo = r.startId, hi = r.endId;
    std::optional<qint64> found;
    // Mirrors firstInRun: lastUpTo(mid) gives the nearest record at or below mid; one dated within
    // `to` raises lo, a later-dated one lowers hi below its ID.
    while (lo <= hi) {
        const qint64 mid = lo + (hi - lo) / 2;
        const auto rec = lastUpTo(mid);
        if (!rec || rec->id < lo) {
            lo = mid + 1; // no record in [lo, mid]
        } else if (rec->date <= to) {
            found = rec->id;
            lo = mid + 1;
        } else {
            hi = rec->id - 1;
        }
    }
    return found;
}

std::optional<qint64> LogDates::lowestIdFrom(double from) const
{
    if (!first_)
        return std::nullopt;
    if (!known_)
        return anyDated(true, from) ? std::optional<qint64>(first_->id) : std::nullopt;
    if (runs_.size() == 1)
        return byDateIndex(true, from);
    // The runs are in ID order: the first one that holds such a record holds the lowest.
    for (const Run &r : runs_)
        if (const auto id = firstInRun(r, from))
            return id;
    return std::nullopt;
}

std::optional<qint64> LogDates::highestIdTo(double to) const
{
    if (!first_)
        return std::nullopt;
    if (!known_)
        return anyDated(false, to) ? std::optional<qint64>(last_->id) : std::nullopt;
    if (runs_.size() == 1)
        return byDateIndex(false, to);
    // Runs are walked from the last, so the first run that answers holds the highest such ID.
    for (auto r = runs_.crbegin(); r != runs_.crend(); ++r)
        if (const auto id = lastInRun(*r, to))
            return id;
    return std::nullopt;
}
