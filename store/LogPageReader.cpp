#include "store/LogPageReader.h"
#include "store/Database.h"
#include "store/LogDates.h"

#include <QSqlQuery>
#include <limits>

namespace {

constexpr qint64 kNoUpper = std::numeric_limits<qint64>::max();

const char
    *const kColumns = R"("ID","Time","Date","Value","Multiplier","Name","Direction","Message","Response","Address",)"
                      R"("Register","Type","Status","DeviceID","ChannelNum","PortName")";

MessageRecord toRecord(const QSqlQuery &q)
{
    MessageRecord r;
    r.id = uint32_t(q.value(0).toLongLong());
    r.time = int32_t(q.value(1).toLongLong());
    r.date = q.value(2).toDouble();
    r.value = int32_t(q.value(3).toLongLong());
    r.multiplier = q.value(4).toDouble();
    r.name = q.value(5).toString();
    r.direction = q.value(6).toInt();
    r.message = q.value(7).toString();
    r.response = q.value(8).toString();
    r.address = q.value(9).toInt();
    r.reg = q.value(10).toInt();
    r.type = q.value(11).toInt();
    r.status = q.value(12).toInt();
    r.deviceId = q.value(13).toInt();
    r.channelNum = q.value(14).toInt();
    r.portName = q.value(15).toString();
    return r;
}

void bindAll(QSqlQuery &q, const QVariantList &binds)
{
    for (const QVariant &v : binds)
        q.addBindValue(v);
}

} // namespace

LogPageReader::LogPageReader(QSqlDatabase db, Shape shape) : db_(std::move(db)), shape_(shape) {}

std::optional<LogPageReader::IdDate> LogPageReader::firstFrom(qint64 id) const
{
    QSqlQuery q(db_);
    q.prepare(QStringLiteral(R"(SELECT "ID","Date" FROM "Messages" WHERE "ID" >= ? ORDER BY "ID" LIMIT 1)"));
    q.addBindValue(id);
    execOrThrow(q, "чтение журнала");
    if (!q.next())
        return std::nullopt;
    return IdDate{q.value(0).toLongLong(), q.value(1).toDouble()};
}

std::optional<LogPageReader::IdDate> LogPageReader::lastRecord() const
{
    QSqlQuery q(db_);
    q.prepare(QStringLiteral(R"(SELECT "ID","Date" FROM "Messages" ORDER BY "ID" DESC LIMIT 1)"));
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

    const RecordFilter::ParseResult p = RecordFilter::parse(text);
    if (!p.ok()) {
        error_ = p.error;
        return false;
    }
    const RecordFilter::Catalogue &catalogue = RecordFilter::messagesCatalogue();
    const RecordFilter::Sql whole = RecordFilter::compile(p.tree, catalogue);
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
            const RecordFilter::Sql s = RecordFilter::compile(part, catalogue, plain);
            Branch b{s.where, s.binds};
            if ((dates.from || dates.to) && !log)
                log.emplace(db_);
            if (log)
                boundBranch(b, dates, *log);
            branches_ << b;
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

QString LogPageReader::unionSql(qint64 lo, qint64 hi, QVariantList &binds) const
{
    QStringList parts;
    for (const Branch &b : branches_) {
        const auto range = [&](qint64 from, qint64 to) {
            if (from > to)
                return;
            QString sql = QStringLiteral(R"(SELECT "ID" FROM "Messages" WHERE )");
            if (!b.where.isEmpty()) {
                sql += b.where + QStringLiteral(" AND ");
                binds += b.binds;
            }
            sql += QStringLiteral(R"("ID" >= ? AND "ID" <= ?)");
            binds << from << to;
            parts << sql;
        };
        range(std::max(lo, b.idFrom), std::min(hi, b.idTo));
        if (b.openAbove)
            range(std::max({lo, b.idFrom, *b.openAbove + 1}), hi);
    }
    if (parts.isEmpty())
        return QStringLiteral(R"(SELECT "ID" FROM "Messages" WHERE 0)");
    return parts.join(QStringLiteral(" UNION "));
}

qint64 LogPageReader::countBetween(qint64 lo, qint64 hi) const
{
    QVariantList binds;
    QString sql;
    if (shape_ == Shape::Plain) {
        const Branch &b = branches_.first();
        sql = QStringLiteral(R"(SELECT count(*) FROM "Messages" WHERE )");
        if (!b.where.isEmpty()) {
            sql += b.where + QStringLiteral(" AND ");
            binds += b.binds;
        }
        sql += QStringLiteral(R"("ID" >= ? AND "ID" <= ?)");
        binds << lo << hi;
    } else if (branches_.size() == 1 && branches_.first().where.isEmpty() && branches_.first().idFrom == 0 &&
               branches_.first().idTo == kNoUpper && lo == std::numeric_limits<qint64>::min()) {
        // Every record up to the newest: counted from the smallest index, not by walking the table.
        // Only this program appends, on this thread, so no record is newer than hi meanwhile.
        sql = QStringLiteral(R"(SELECT count(*) FROM "Messages")");
    } else if (branches_.size() == 1 && !branches_.first().openAbove) {
        sql = unionSql(lo, hi, binds);
        sql.replace(0, int(qstrlen(R"(SELECT "ID")")), QStringLiteral("SELECT count(*)"));
    } else {
        // In ID order the branches are merged as they come off their indexes; unordered, SQLite
        // collects them into a temporary B-tree first (three times slower for a channel and its events).
        sql = QStringLiteral("SELECT count(*) FROM (") + unionSql(lo, hi, binds) + QStringLiteral(" ORDER BY 1)");
    }
    QSqlQuery q(db_);
    q.prepare(sql);
    bindAll(q, binds);
    execOrThrow(q, "подсчёт записей журнала");
    return q.next() ? q.value(0).toLongLong() : 0;
}

qint64 LogPageReader::count()
{
    if (!valid())
        return 0;
    const qint64 newest = newestId();
    if (!count_ || newest < lastSeen_ || shape_ == Shape::Plain) {
        count_ = newest > 0 ? countBetween(std::numeric_limits<qint64>::min(), newest) : 0;
        lastSeen_ = newest;
    } else if (newest > lastSeen_) {
        *count_ += countBetween(lastSeen_ + 1, newest);
        lastSeen_ = newest;
    }
    return *count_;
}

QList<MessageRecord> LogPageReader::fetch(const QString &idSelect, const QVariantList &binds) const
{
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT %1 FROM \"Messages\" WHERE \"ID\" IN (%2) ORDER BY \"ID\"")
                  .arg(QLatin1String(kColumns), idSelect));
    bindAll(q, binds);
    execOrThrow(q, "чтение журнала");
    QList<MessageRecord> out;
    while (q.next())
        out << toRecord(q);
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
        QString sql = QStringLiteral("SELECT %1 FROM \"Messages\" WHERE ").arg(QLatin1String(kColumns));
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
            out << toRecord(q);
        return out;
    }
    if (branches_.size() == 1 && branches_.first().where.isEmpty()) {
        // Every record: when the IDs have no gaps (the program numbers them one by one), the record at
        // an index is found by its ID without stepping over the ones before it.
        const Branch &b = branches_.first();
        if (const auto first = firstFrom(b.idFrom); first && rc == std::min(b.idTo, lastSeen_) - first->id + 1) {
            binds << first->id + start << lastSeen_ << n;
            return fetch(QStringLiteral(
                             R"(SELECT "ID" FROM "Messages" WHERE "ID" >= ? AND "ID" <= ? ORDER BY "ID" LIMIT ?)"),
                         binds);
        }
    }
    QString ids = unionSql(std::numeric_limits<qint64>::min(), lastSeen_, binds);
    if (2 * start < rc) {
        ids += QStringLiteral(" ORDER BY 1 LIMIT ? OFFSET ?");
        binds << n << start;
    } else {
        ids += QStringLiteral(" ORDER BY 1 DESC LIMIT ? OFFSET ?");
        binds << n << (rc - start - n);
    }
    return fetch(ids, binds);
}

QList<MessageRecord> LogPageReader::after(qint64 afterId, qint64 upToId, int n)
{
    if (!valid() || n <= 0 || afterId >= upToId)
        return {};
    QVariantList binds;
    QString ids;
    if (shape_ == Shape::Plain) {
        const Branch &b = branches_.first();
        ids = QStringLiteral(R"(SELECT "ID" FROM "Messages" WHERE )");
        if (!b.where.isEmpty()) {
            ids += b.where + QStringLiteral(" AND ");
            binds += b.binds;
        }
        ids += QStringLiteral(R"("ID" > ? AND "ID" <= ?)");
        binds << afterId << upToId;
    } else {
        ids = unionSql(afterId + 1, upToId, binds);
    }
    ids += QStringLiteral(" ORDER BY 1 LIMIT ?");
    binds << n;
    return fetch(ids, binds);
}
