#include "store/LogPageReader.h"
#include "store/Database.h"
#include "store/LogDates.h"
#include "store/LogRecords.h"

#include <QHash>
#include <QSqlDriver>
#include <QSqlQuery>
#include <algorithm>
#include <limits>
#include <sqlite3.h>

namespace {

constexpr qint64 kNoUpper = std::numeric_limits<qint64>::max();

const char *const kColumns = LogRecords::Columns;

void bindAll(QSqlQuery &q, const QVariantList &binds)
{
    for (const QVariant &v : binds)
        q.addBindValue(v);
}

// Sets b.countable and b.notStatus: only date bounds and at most one [Status]<>'v' with v written as
// the integer it is (any other text never equals, so the term passes every record).
void classify(const RecordFilter::NodePtr &part, bool &countable, std::optional<qint64> &notStatus)
{
    countable = false;
    QList<RecordFilter::NodePtr> terms;
    if (part) {
        if (part->kind == RecordFilter::Node::Kind::Comparison)
            terms << part;
        else if (part->kind == RecordFilter::Node::Kind::And)
            terms = part->children;
        else
            return;
    }
    for (const RecordFilter::NodePtr &t : terms) {
        if (t->kind != RecordFilter::Node::Kind::Comparison)
            return;
        const bool isDate = t->field.compare(QLatin1String("Date"), Qt::CaseInsensitive) == 0;
        if (isDate && (t->op == RecordFilter::Op::Ge || t->op == RecordFilter::Op::Le))
            continue;
        bool ok = false;
        const qint64 v = t->literal.toLongLong(&ok);
        if (t->field.compare(QLatin1String("Status"), Qt::CaseInsensitive) == 0 && t->op == RecordFilter::Op::Ne &&
            ok && QString::number(v) == t->literal && !notStatus) {
            notStatus = v;
            continue;
        }
        notStatus.reset();
        return;
    }
    countable = true;
}

// The branch's terms other than its date bounds (which its ID bounds stand for), when they name the
// tally's fields alone; an empty pointer for none, nullopt when the tally cannot count the branch.
std::optional<RecordFilter::NodePtr> tallyTerms(const RecordFilter::NodePtr &part)
{
    using Kind = RecordFilter::Node::Kind;
    QList<RecordFilter::NodePtr> terms, kept;
    if (part) {
        if (part->kind == Kind::Comparison)
            terms << part;
        else if (part->kind == Kind::And)
            terms = part->children;
        else
            return std::nullopt;
    }
    static const QLatin1String fields[] = {QLatin1String("DeviceID"), QLatin1String("ChannelNum"),
                                           QLatin1String("Register"), QLatin1String("Status")};
    for (const RecordFilter::NodePtr &t : terms) {
        if (t->kind != Kind::Comparison)
            return std::nullopt;
        if (t->field.compare(QLatin1String("Date"), Qt::CaseInsensitive) == 0) {
            const RecordFilter::DateBounds d = RecordFilter::dateBounds(t);
            if ((t->op == RecordFilter::Op::Ge && d.from) || (t->op == RecordFilter::Op::Le && d.to))
                continue;
            return std::nullopt;
        }
        if (std::none_of(std::begin(fields), std::end(fields),
                         [&](QLatin1String f) { return t->field.compare(f, Qt::CaseInsensitive) == 0; }))
            return std::nullopt;
        kept << t;
    }
    return RecordFilter::Node::join(Kind::And, kept);
}

} // namespace

LogPageReader::LogPageReader(QSqlDatabase db, Shape shape) : db_(std::move(db)), shape_(shape) {}

LogPageReader::LogPageReader(QSqlDatabase db, LogSource source, Shape shape)
    : db_(std::move(db)), src_(std::move(source)), shape_(shape)
{}

std::optional<LogPageReader::IdDate> LogPageReader::firstFrom(qint64 id) const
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

std::optional<LogPageReader::IdDate> LogPageReader::lastRecord() const
{
    QSqlQuery q(db_);
    QVariantList binds;
    q.prepare(QStringLiteral(R"(SELECT "ID","Date" )") + src_.from(binds) +
              QStringLiteral(R"( ORDER BY "ID" DESC LIMIT 1)"));
    bindAll(q, binds);
    execOrThrow(q, "чтение журнала");
    if (!q.next())
        return std::nullopt;
    return IdDate{q.value(0).toLongLong(), q.value(1).toDouble()};
}

qint64 LogPageReader::newestId() const
{
    const auto last = lastRecord();
    return last ? last->id : 0;
}

void LogPageReader::boundBranch(Branch &b, const RecordFilter::DateBounds &dates, const LogDates &log)
{
    if ((!dates.from && !dates.to) || log.empty())
        return; // an empty log: no bound, so records appended later are not cut off
    b.datesAsIds = true;
    if (dates.from) {
        const auto lo = log.lowestIdFrom(*dates.from);
        b.idFrom = lo ? *lo : log.lastId() + 1;
    }
    if (dates.to) {
        const auto hi = log.highestIdTo(*dates.to);
        b.idTo = hi ? *hi : log.firstId() - 1;
        // Records appended later may be dated before the bound again (the clock set back meanwhile).
        if (b.idTo < log.lastId())
            b.openAbove = log.lastId();
        else
            b.idTo = kNoUpper;
    }
}

bool LogPageReader::setFilter(const QString &text)
{
    if (hasText_ && text == text_)
        return valid();
    text_ = text;
    hasText_ = true;
    error_.clear();
    branches_.clear();
    count_.reset();
    lastSeen_ = 0;
    tallyUsable_ = false;
    tallyWhere_.clear();
    tallyBinds_.clear();

    const RecordFilter::ParseResult p = RecordFilter::parse(text);
    if (!p.ok()) {
        error_ = p.error;
        return false;
    }
    const RecordFilter::Catalogue &catalogue = RecordFilter::messagesCatalogue();
    const RecordFilter::Sql whole = RecordFilter::compile(p.tree, catalogue, {}, src_.dialect);
    if (!whole.ok()) {
        error_ = whole.error;
        return false;
    }
    if (shape_ == Shape::Plain) {
        branches_ << Branch{whole.where, whole.binds};
        return true;
    }
    QList<RecordFilter::NodePtr> parts = RecordFilter::orBranches(p.tree);
    if (parts.isEmpty())
        parts << RecordFilter::NodePtr();
    try {
        std::optional<LogDates> log;
        for (const RecordFilter::NodePtr &part : parts) {
            const RecordFilter::DateBounds dates = RecordFilter::dateBounds(part);
            // Where an ID range stands for the dates, the rows are better reached through it than
            // through the Date index, which would lose the ID order.
            const QStringList plain = dates.from || dates.to ? QStringList{QStringLiteral("Date")} : QStringList{};
            const RecordFilter::Sql s = RecordFilter::compile(part, catalogue, plain, src_.dialect);
            Branch b{s.where, s.binds};
            b.dateFrom = dates.from;
            b.dateTo = dates.to;
            classify(part, b.countable, b.notStatus);
            if ((dates.from || dates.to) && !log)
                log.emplace(db_, src_);
            if (log)
                boundBranch(b, dates, *log);
            if ((dates.from || dates.to) && !b.datesAsIds)
                b.countable = false; // the dates stay a test on every record
            branches_ << b;
        }
        // The tally counts the filter when every branch has the same ID bounds for the same dates and
        // names only the tally's fields besides them: a record then passes when its group passes.
        if (src_.sqlite() || !src_.tally.isEmpty()) {
            QStringList conditions;
            bool usable = true;
            const Branch &first = branches_.first();
            for (int i = 0; usable && i < parts.size(); ++i) {
                const Branch &b = branches_.at(i);
                const auto terms = tallyTerms(parts.at(i));
                usable = terms && ((!b.dateFrom && !b.dateTo) || b.datesAsIds) && b.idFrom == first.idFrom &&
                         b.idTo == first.idTo && b.openAbove == first.openAbove && b.dateFrom == first.dateFrom &&
                         b.dateTo == first.dateTo;
                if (!usable)
                    break;
                const RecordFilter::Sql t = RecordFilter::compile(*terms, catalogue, {}, src_.dialect);
                usable = t.ok();
                conditions << (t.where.isEmpty() ? src_.always() : u'(' + t.where + u')');
                tallyBinds_ += t.binds;
            }
            tallyUsable_ = usable;
            if (usable)
                tallyWhere_ = conditions.join(QStringLiteral(" OR "));
            else
                tallyBinds_.clear();
        }
    } catch (...) {
        // Half-found bounds are no bounds: the next setFilter starts over.
        hasText_ = false;
        branches_.clear();
        throw;
    }
    return true;
}

void LogPageReader::invalidate() { count_.reset(); }

QList<LogSource::IdSelect> LogPageReader::branchIds(qint64 lo, qint64 hi) const
{
    QList<LogSource::IdSelect> parts;
    for (const Branch &b : branches_) {
        const auto range = [&](qint64 from, qint64 to) {
            if (from > to)
                return;
            LogSource::IdSelect s;
            s.sql = QStringLiteral(R"(SELECT "ID" )") + src_.fromWhere(s.binds);
            if (!b.where.isEmpty()) {
                s.sql += b.where + QStringLiteral(" AND ");
                s.binds += b.binds;
            }
            s.sql += QStringLiteral(R"("ID" >= ? AND "ID" <= ?)");
            s.binds << from << to;
            parts << s;
        };
        range(std::max(lo, b.idFrom), std::min(hi, b.idTo));
        if (b.openAbove)
            range(std::max({lo, b.idFrom, *b.openAbove + 1}), hi);
    }
    if (parts.isEmpty())
        parts << LogSource::IdSelect{QStringLiteral(R"(SELECT "ID" FROM %1 WHERE %2)").arg(src_.messages, src_.never()),
                                     {}};
    return parts;
}

QString LogPageReader::unionSql(qint64 lo, qint64 hi, QVariantList &binds) const
{
    QStringList parts;
    for (const LogSource::IdSelect &s : branchIds(lo, hi)) {
        parts << s.sql;
        binds += s.binds;
    }
    return parts.join(QStringLiteral(" UNION "));
}

QString LogPageReader::orderedIds(qint64 lo, qint64 hi, bool descending, qint64 limit, std::optional<qint64> offset,
                                  QVariantList &binds) const
{
    return src_.orderedIds(branchIds(lo, hi), descending, limit, offset, binds);
}

qint64 LogPageReader::countBetween(qint64 lo, qint64 hi) const
{
    if (shape_ != Shape::Branches || !tallied())
        return countRange(lo, hi);
    qint64 n = 0;
    for (const Piece &p : pieces(lo, hi))
        n += pieceCount(p);
    return n;
}

QList<LogPageReader::Piece> LogPageReader::pieces(qint64 lo, qint64 hi) const
{
    QList<Piece> out;
    const Branch &b = branches_.first();
    const qint64 size = qint64(1) << kBlockBits;
    for (const Range &r : ranges(b, lo, hi)) {
        // The whole blocks inside the range: the log's first record may start its block, since no
        // record lies below it, and the newest one may end its block when nothing was appended since.
        const qint64 start = (r.from == firstId_ ? r.from : r.from + size - 1) >> kBlockBits << kBlockBits;
        const qint64 end = ((r.to + 1) >> kBlockBits << kBlockBits) - 1;
        const bool toNewest = r.to == lastSeen_;
        const qint64 tail = toNewest ? r.to : end;
        if (start > tail || !datesHold(b, std::max(start, r.from), tail)) {
            out << Piece{r.from, r.to};
            continue;
        }
        if (r.from < start)
            out << Piece{r.from, start - 1};
        // The newest ID from the same snapshot as the sums: the newest block is whole only up to it.
        QSqlQuery q(db_);
        q.setForwardOnly(true);
        QVariantList binds;
        const QString newestSql = QStringLiteral(R"(SELECT max("ID") )") + src_.from(binds);
        const QString tally = src_.sqlite() ? QStringLiteral(R"("MessagesTally")") : src_.tally;
        const QString sumsFrom = src_.fromWhere(tally, binds);
        q.prepare(QStringLiteral(R"(SELECT NULL, (%1) UNION ALL SELECT "Block", sum("Records") %2"Block" >= ?)"
                                 R"( AND "Block" <= ? AND (%3) GROUP BY "Block")")
                      .arg(newestSql, sumsFrom, tallyWhere_));
        binds << (start >> kBlockBits) << (tail >> kBlockBits);
        bindAll(q, binds + tallyBinds_);
        execOrThrow(q, "подсчёт записей журнала");
        QHash<qint64, qint64> sums;
        qint64 newest = 0;
        while (q.next()) {
            if (q.value(0).isNull())
                newest = q.value(1).toLongLong();
            else
                sums.insert(q.value(0).toLongLong(), q.value(1).toLongLong());
        }
        for (qint64 k = start >> kBlockBits; k <= tail >> kBlockBits; ++k) {
            const Piece p{std::max(k << kBlockBits, r.from), std::min(((k + 1) << kBlockBits) - 1, r.to)};
            if (p.to < ((k + 1) << kBlockBits) - 1 && newest != lastSeen_)
                out << p; // records appended meanwhile are in this block's sum
            else
                out << Piece{p.from, p.to, sums.value(k, 0)};
        }
        if (tail < r.to)
            out << Piece{tail + 1, r.to};
    }
    return out;
}

bool LogPageReader::datesHold(const Branch &b, qint64 lo, qint64 hi) const
{
    if (!b.dateFrom && !b.dateTo)
        return true;
    // With no clock step between the stretch's first and last record its dates rise, so those two
    // inside the bounds put every record of it inside them. A log without its clock steps: unknown.
    if (src_.clockSteps.isEmpty())
        return false;
    QSqlQuery q(db_);
    QVariantList binds;
    const QString steps = QStringLiteral(R"((SELECT count(*) %1"ID" > f."ID" AND "ID" <= l."ID"))")
                              .arg(src_.fromWhere(src_.clockSteps, binds));
    const QString first = QStringLiteral(R"((SELECT "ID", "Date" %1"ID" >= ? ORDER BY "ID" LIMIT 1))")
                              .arg(src_.fromWhere(binds));
    binds << lo;
    const QString last = QStringLiteral(R"((SELECT "ID", "Date" %1"ID" <= ? ORDER BY "ID" DESC LIMIT 1))")
                             .arg(src_.fromWhere(binds));
    binds << hi;
    q.prepare(QStringLiteral(R"(SELECT f."ID", f."Date", l."ID", l."Date", %1 FROM %2 AS f, %3 AS l)")
                  .arg(steps, first, last));
    bindAll(q, binds);
    if (!q.exec())
        return false;
    if (!q.next() || q.value(0).toLongLong() > q.value(2).toLongLong())
        return true; // no record there
    return q.value(4).toLongLong() == 0 && (!b.dateFrom || q.value(1).toDouble() >= *b.dateFrom) &&
           (!b.dateTo || q.value(3).toDouble() <= *b.dateTo);
}

std::optional<qint64> LogPageReader::nthIn(const Piece &p, qint64 k, qint64 c) const
{
    // As many records pass as the piece has IDs: every ID is there and passes.
    if (c == p.to - p.from + 1)
        return p.from + k;
    const Branch &b = branches_.first();
    if (branches_.size() == 1 && gapFree_ && b.countable && trusted(b, Range{p.from, p.to}))
        if (const auto x = locate(b, Range{p.from, p.to}, k, c))
            return x;
    QVariantList binds;
    const bool back = 2 * k >= c;
    const QString ids = orderedIds(p.from, p.to, back, 1, back ? c - 1 - k : k, binds);
    QSqlQuery q(db_);
    q.prepare(ids);
    bindAll(q, binds);
    execOrThrow(q, "чтение журнала");
    if (!q.next())
        return std::nullopt;
    return q.value(0).toLongLong();
}

qint64 LogPageReader::countRange(qint64 lo, qint64 hi) const
{
    QVariantList binds;
    QString sql;
    if (shape_ == Shape::Plain) {
        const Branch &b = branches_.first();
        sql = QStringLiteral(R"(SELECT count(*) )") + src_.fromWhere(binds);
        if (!b.where.isEmpty()) {
            sql += b.where + QStringLiteral(" AND ");
            binds += b.binds;
        }
        sql += QStringLiteral(R"("ID" >= ? AND "ID" <= ?)");
        binds << lo << hi;
    } else if (branches_.size() == 1 && gapFree_ && branches_.first().countable) {
        const Branch &b = branches_.first();
        qint64 n = 0;
        for (const Range &r : ranges(b, lo, hi)) {
            const auto a = arithmeticCount(b, r);
            n += a ? *a : exactCount(b, r);
        }
        return n;
    } else if (src_.sqlite() && branches_.size() == 1 && branches_.first().where.isEmpty() &&
               branches_.first().idFrom == 0 && branches_.first().idTo == kNoUpper &&
               lo == std::numeric_limits<qint64>::min()) {
        // Every record up to the newest: counted from the smallest index, not by walking the table.
        // Only this program appends, on this thread, so no record is newer than hi meanwhile.
        sql = QStringLiteral(R"(SELECT count(*) )") + src_.from(binds);
    } else if (branches_.size() == 1 && !branches_.first().openAbove) {
        sql = unionSql(lo, hi, binds);
        sql.replace(0, int(qstrlen(R"(SELECT "ID")")), QStringLiteral("SELECT count(*)"));
    } else if (!src_.sqlite()) {
        // PostgreSQL's UNION hashes every ID and then sorts them for the ORDER BY; the IDs of all
        // branches side by side, each counted once, need the hashing only.
        QStringList parts;
        for (const LogSource::IdSelect &s : branchIds(lo, hi)) {
            parts << s.sql;
            binds += s.binds;
        }
        sql = QStringLiteral(R"(SELECT count(*) FROM (SELECT "ID" FROM (%1) AS b GROUP BY "ID") AS u)")
                  .arg(parts.join(QStringLiteral(" UNION ALL ")));
    } else {
        // In ID order the branches are merged as they come off their indexes; unordered, SQLite
        // collects them into a temporary B-tree first (three times slower for a channel and its events).
        sql = QStringLiteral("SELECT count(*) FROM (") + unionSql(lo, hi, binds) + QStringLiteral(" ORDER BY 1) AS u");
    }
    QSqlQuery q(db_);
    q.prepare(sql);
    bindAll(q, binds);
    execOrThrow(q, "подсчёт записей журнала");
    return q.next() ? q.value(0).toLongLong() : 0;
}

void LogPageReader::readSpan()
{
    records_.reset();
    gapFree_ = false;
    tallyKept_ = false;
    firstId_ = 0;
    // One statement: the count and the span from one snapshot, whoever appends meanwhile.
    QSqlQuery q(db_);
    if (shape_ == Shape::Branches && src_.sqlite() &&
        q.exec(QStringLiteral(
            R"(SELECT (SELECT "Records" FROM "MessagesCount"), (SELECT min("ID") FROM "Messages"),)"
            R"( (SELECT max("ID") FROM "Messages"),)"
            R"( (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'MessagesTally'))")) &&
        q.next()) {
        firstId_ = q.value(1).toLongLong();
        lastSeen_ = q.value(2).toLongLong();
        if (!q.value(0).isNull()) {
            records_ = q.value(0).toLongLong();
            gapFree_ = *records_ == (lastSeen_ > 0 ? lastSeen_ - firstId_ + 1 : 0);
            // Kept by the same writes as the count, and trusted with it.
            tallyKept_ = q.value(3).toLongLong() > 0;
        }
        return;
    }
    if (shape_ == Shape::Branches && !src_.counts.isEmpty() && !src_.sqlite()) {
        // The archive's kept count gives the whole log's count; the shortcuts by ID arithmetic stay
        // the station's.
        QVariantList binds;
        const QString sql = QStringLiteral(R"(SELECT (SELECT "Records" %1), (SELECT min("ID") %2),)"
                                           R"( (SELECT max("ID") %3), to_regclass(?) IS NOT NULL)")
                                .arg(src_.from(src_.counts, binds), src_.from(binds), src_.from(binds));
        // An archive made before the tally reads without it until its file is run again.
        binds << (src_.tally.isEmpty() ? QStringLiteral("pg_catalog.pg_class") : src_.tally);
        q.prepare(sql);
        bindAll(q, binds);
        if (q.exec() && q.next()) {
            firstId_ = q.value(1).toLongLong();
            lastSeen_ = q.value(2).toLongLong();
            if (!q.value(0).isNull())
                records_ = q.value(0).toLongLong();
            // Kept by the archive's triggers on every insert and delete, whoever makes them.
            tallyKept_ = !src_.tally.isEmpty() && q.value(3).toBool();
            return;
        }
    }
    // A file without the kept count (another program's copy of the schema): the newest ID only.
    lastSeen_ = newestId();
}

QList<LogPageReader::Range> LogPageReader::ranges(const Branch &b, qint64 lo, qint64 hi) const
{
    QList<Range> out;
    lo = std::max(lo, firstId_);
    hi = std::min(hi, lastSeen_);
    if (const Range r{std::max(lo, b.idFrom), std::min(hi, b.idTo)}; r.from <= r.to)
        out << r;
    if (b.openAbove)
        if (const Range r{std::max({lo, b.idFrom, *b.openAbove + 1}), hi}; r.from <= r.to)
            out << r;
    return out;
}

qint64 LogPageReader::statusCount(qint64 status, qint64 from, qint64 to) const
{
    QSqlQuery q(db_);
    q.prepare(QStringLiteral(R"(SELECT count(*) FROM "Messages" WHERE "Status" = ? AND "ID" >= ? AND "ID" <= ?)"));
    q.addBindValue(status);
    q.addBindValue(from);
    q.addBindValue(to);
    execOrThrow(q, "подсчёт записей журнала");
    return q.next() ? q.value(0).toLongLong() : 0;
}

bool LogPageReader::trusted(const Branch &b, Range r) const
{
    if (!gapFree_ || !b.countable)
        return false;
    if (b.dateFrom || b.dateTo) {
        // Dates rise through the range when no clock step lies inside it; then its end records
        // inside the bounds put every record of it inside them.
        QSqlQuery q(db_);
        q.prepare(QStringLiteral(R"(SELECT (SELECT "Date" FROM "Messages" WHERE "ID" = ?),)"
                                 R"( (SELECT "Date" FROM "Messages" WHERE "ID" = ?),)"
                                 R"( (SELECT count(*) FROM "ClockSteps" WHERE "ID" > ? AND "ID" <= ?))"));
        q.addBindValue(r.from);
        q.addBindValue(r.to);
        q.addBindValue(r.from);
        q.addBindValue(r.to);
        if (!q.exec() || !q.next() || q.value(0).isNull() || q.value(1).isNull() || q.value(2).toLongLong() != 0)
            return false;
        if ((b.dateFrom && !(q.value(0).toDouble() >= *b.dateFrom)) ||
            (b.dateTo && !(q.value(1).toDouble() <= *b.dateTo)))
            return false;
    }
    return true;
}

std::optional<qint64> LogPageReader::arithmeticCount(const Branch &b, Range r) const
{
    if (!trusted(b, r))
        return std::nullopt;
    qint64 n = r.to - r.from + 1;
    if (b.notStatus)
        n -= statusCount(*b.notStatus, r.from, r.to);
    return n;
}

qint64 LogPageReader::exactCount(const Branch &b, Range r) const
{
    QVariantList binds;
    QString sql = QStringLiteral(R"(SELECT count(*) )") + src_.fromWhere(binds);
    if (!b.where.isEmpty()) {
        sql += b.where + QStringLiteral(" AND ");
        binds += b.binds;
    }
    sql += QStringLiteral(R"("ID" >= ? AND "ID" <= ?)");
    binds << r.from << r.to;
    QSqlQuery q(db_);
    q.prepare(sql);
    bindAll(q, binds);
    execOrThrow(q, "подсчёт записей журнала");
    return q.next() ? q.value(0).toLongLong() : 0;
}

std::optional<qint64> LogPageReader::locate(const Branch &b, Range r, qint64 k, qint64 c) const
{
    if (!b.notStatus)
        return r.from + k;
    // The k-th record not of the status is the least x with x - from + 1 - (those of it up to x) = k + 1;
    // stepping up from from + k by the ones skipped reaches it in a few steps when they are few. Near the
    // end the same is done from the end, so that only the last stretch's records of the status are counted.
    const qint64 back = c - 1 - k;
    qint64 x = k <= back ? r.from + k : r.to - back;
    for (int step = 0; step < 64 && x >= r.from && x <= r.to; ++step) {
        const qint64 next = k <= back ? r.from + k + statusCount(*b.notStatus, r.from, x)
                                      : r.to - back - statusCount(*b.notStatus, x, r.to);
        if (next == x)
            return x;
        x = next;
    }
    return std::nullopt;
}

qint64 LogPageReader::count()
{
    if (!valid())
        return 0;
    const qint64 seen = lastSeen_;
    readSpan();
    const qint64 newest = lastSeen_;
    if (!count_ || newest < seen || shape_ == Shape::Plain) {
        const Branch &b = branches_.first();
        if (records_ && branches_.size() == 1 && b.where.isEmpty() && b.idFrom == 0 && b.idTo == kNoUpper)
            count_ = *records_; // every record, gaps or not
        else
            count_ = newest > 0 ? countBetween(std::numeric_limits<qint64>::min(), newest) : 0;
    } else if (newest > seen) {
        *count_ += countBetween(seen + 1, newest);
    }
    return *count_;
}

QList<MessageRecord> LogPageReader::fetch(const QString &idSelect, const QVariantList &binds) const
{
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    QVariantList all;
    q.prepare(QStringLiteral("SELECT %1 %2\"ID\" IN (%3) ORDER BY \"ID\"")
                  .arg(QLatin1String(kColumns), src_.fromWhere(all), idSelect));
    bindAll(q, all + binds);
    execOrThrow(q, "чтение журнала");
    QList<MessageRecord> out;
    while (q.next())
        out << Database::recordFromRow(q);
    return out;
}

QList<MessageRecord> LogPageReader::page(qint64 start, int n)
{
    if (!valid())
        return {};
    if (!count_)
        count();
    const qint64 rc = *count_;
    if (start < 0 || start >= rc || n <= 0)
        return {};
    n = int(std::min<qint64>(n, rc - start));
    QVariantList binds;
    if (shape_ == Shape::Plain) {
        const Branch &b = branches_.first();
        QString sql = QStringLiteral("SELECT %1 %2").arg(QLatin1String(kColumns), src_.fromWhere(binds));
        if (!b.where.isEmpty()) {
            sql += b.where + QStringLiteral(" AND ");
            binds += b.binds;
        }
        sql += QStringLiteral(R"("ID" <= ? ORDER BY "ID" LIMIT ? OFFSET ?)");
        binds << lastSeen_ << n << start;
        QSqlQuery q(db_);
        q.setForwardOnly(true);
        q.prepare(sql);
        bindAll(q, binds);
        execOrThrow(q, "чтение журнала");
        QList<MessageRecord> out;
        while (q.next())
            out << Database::recordFromRow(q);
        return out;
    }
    if (tallied()) {
        // The piece holding the record at the index, from the nearer end, so that the newest page
        // walks only the newest piece.
        const QList<Piece> ps = pieces(std::numeric_limits<qint64>::min(), lastSeen_);
        const bool back = 2 * start >= rc;
        qint64 k = back ? rc - 1 - start : start;
        for (qsizetype i = 0; i < ps.size(); ++i) {
            const Piece &p = ps.at(back ? ps.size() - 1 - i : i);
            const qint64 c = pieceCount(p);
            if (k >= c) {
                k -= c;
                continue;
            }
            if (const auto x = nthIn(p, back ? c - 1 - k : k, c)) {
                const QString ids = orderedIds(*x, lastSeen_, false, n, std::nullopt, binds);
                return fetch(ids, binds);
            }
            break;
        }
        binds.clear();
    }
    if (branches_.size() == 1 && gapFree_ && branches_.first().countable) {
        const Branch &b = branches_.first();
        qint64 k = start;
        const QList<Range> rs = ranges(b, std::numeric_limits<qint64>::min(), lastSeen_);
        for (const Range &r : rs) {
            // One range holds all that count() counted: its count is not taken again.
            const auto c = rs.size() == 1 ? (trusted(b, r) ? count_ : std::nullopt) : arithmeticCount(b, r);
            if (!c)
                break;
            if (k >= *c) {
                k -= *c;
                continue;
            }
            if (const auto x = locate(b, r, k, *c)) {
                const QString ids = orderedIds(*x, lastSeen_, false, n, std::nullopt, binds);
                return fetch(ids, binds);
            }
            break;
        }
        binds.clear();
    }
    if (branches_.size() == 1 && branches_.first().where.isEmpty()) {
        // Every record: when the IDs have no gaps (the program numbers them one by one), the record at
        // an index is found by its ID without stepping over the ones before it.
        const Branch &b = branches_.first();
        if (const auto first = firstFrom(b.idFrom); first && rc == std::min(b.idTo, lastSeen_) - first->id + 1) {
            binds << first->id + start << lastSeen_ << n;
            QVariantList all;
            const QString ids = QStringLiteral(R"(SELECT "ID" )") + src_.fromWhere(all) +
                                QStringLiteral(R"("ID" >= ? AND "ID" <= ? ORDER BY "ID" LIMIT ?)");
            return fetch(ids, all + binds);
        }
    }
    const bool fromEnd = 2 * start >= rc;
    const QString ids = orderedIds(std::numeric_limits<qint64>::min(), lastSeen_, fromEnd, n,
                                   fromEnd ? rc - start - n : start, binds);
    return fetch(ids, binds);
}

QString LogPageReader::idsAfter(qint64 afterId, qint64 upToId, int n, QVariantList &binds) const
{
    QString ids;
    if (shape_ == Shape::Plain) {
        const Branch &b = branches_.first();
        ids = QStringLiteral(R"(SELECT "ID" )") + src_.fromWhere(binds);
        if (!b.where.isEmpty()) {
            ids += b.where + QStringLiteral(" AND ");
            binds += b.binds;
        }
        ids += QStringLiteral(R"("ID" > ? AND "ID" <= ?)");
        binds << afterId << upToId;
        ids += QStringLiteral(" ORDER BY 1 LIMIT ?");
        binds << n;
        return ids;
    }
    return orderedIds(afterId + 1, upToId, false, n, std::nullopt, binds);
}

QList<MessageRecord> LogPageReader::after(qint64 afterId, qint64 upToId, int n)
{
    if (!valid() || n <= 0 || afterId >= upToId)
        return {};
    QVariantList binds;
    const QString ids = idsAfter(afterId, upToId, n, binds);
    return fetch(ids, binds);
}

qint64 LogPageReader::forEachFetched(const QString &idSelect, const QVariantList &binds, qint64 afterId,
                                     const std::function<bool(const RawRow &)> &row) const
{
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    QVariantList all;
    q.prepare(QStringLiteral("SELECT %1 %2\"ID\" IN (%3) ORDER BY \"ID\"")
                  .arg(QLatin1String(kColumns), src_.fromWhere(all), idSelect));
    bindAll(q, all + binds);
    execOrThrow(q, "чтение журнала");
    qint64 last = afterId;
    RawRow r{};
    QByteArray text[16];
    while (q.next()) {
        for (int c = 0; c < 16; ++c) {
            switch (c) {
            case 2: r.date = q.value(c).toDouble(); break;
            case 4: r.multiplier = q.value(c).toDouble(); break;
            case 5:
            case 7:
            case 8:
            case 15:
                text[c] = q.value(c).toString().toUtf8();
                r.text[c] = QByteArrayView(text[c]);
                break;
            default: r.cols[c] = q.value(c).toLongLong();
            }
        }
        last = r.cols[0];
        if (!row(r))
            break;
    }
    return last;
}

qint64 LogPageReader::forEachAfter(qint64 afterId, qint64 upToId, int n, const std::function<bool(const RawRow &)> &row)
{
    if (!valid() || n <= 0 || afterId >= upToId)
        return afterId;
    QVariantList binds;
    const QString ids = idsAfter(afterId, upToId, n, binds);
    if (!src_.sqlite())
        return forEachFetched(ids, binds, afterId, row);
    const QByteArray sql = QStringLiteral("SELECT %1 FROM \"Messages\" WHERE \"ID\" IN (%2) ORDER BY \"ID\"")
                               .arg(QLatin1String(kColumns), ids)
                               .toUtf8();
    sqlite3 *h = sqliteHandle(db_);
    if (!h)
        throw StoreError("чтение журнала: нет соединения с базой");
    sqlite3_stmt *st = nullptr;
    const auto fail = [&](const char *) {
        const QString why = QString::fromUtf8(sqlite3_errmsg(h));
        sqlite3_finalize(st);
        throw StoreError(QStringLiteral("чтение журнала: %1").arg(why).toStdString());
    };
    if (sqlite3_prepare_v2(h, sql.constData(), int(sql.size()), &st, nullptr) != SQLITE_OK)
        fail("prepare");
    for (int i = 0; i < binds.size(); ++i) {
        const QVariant &v = binds.at(i);
        int rc = SQLITE_OK;
        if (v.typeId() == QMetaType::Double) {
            rc = sqlite3_bind_double(st, i + 1, v.toDouble());
        } else if (v.typeId() == QMetaType::QString) {
            const QByteArray t = v.toString().toUtf8();
            rc = sqlite3_bind_text(st, i + 1, t.constData(), int(t.size()), SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_int64(st, i + 1, v.toLongLong());
        }
        if (rc != SQLITE_OK)
            fail("bind");
    }
    qint64 last = afterId;
    RawRow r{};
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            fail("step");
        for (int c = 0; c < 16; ++c) {
            switch (c) {
            case 2: r.date = sqlite3_column_double(st, c); break;
            case 4: r.multiplier = sqlite3_column_double(st, c); break;
            case 5:
            case 7:
            case 8:
            case 15: {
                const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(st, c));
                r.text[c] = QByteArrayView(t ? t : "", sqlite3_column_bytes(st, c));
                break;
            }
            default: r.cols[c] = sqlite3_column_int64(st, c);
            }
        }
        last = r.cols[0];
        if (!row(r))
            break;
    }
    sqlite3_finalize(st);
    return last;
}
