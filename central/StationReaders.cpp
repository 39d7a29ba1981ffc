/*
 * Reads one station's logs in the archive as one continuous history. StationPageReader keeps a
 * LogPageReader per log in list order and maps a global row index onto the logs' filtered counts,
 * so setFilter and count() must run before page(), counted() and logAt() give current answers.
 * StationGraphSource and its keep() shift each log's record IDs by the sum of the older logs' last
 * IDs. Each older log is capped at its listed last ID, and only the newest log stays open above.
 */
#include "central/StationReaders.h"
#include "store/Database.h"

#include <QSqlQuery>

// Rebuilds the part list in the new log order. A log whose ID and scope binds match a known part
// takes over that part's reader and count; any new reader marks the counts stale.
void StationPageReader::setLogs(const QList<CentralArchive::Log> &logs)
{
    std::vector<Part> next;
    for (const CentralArchive::Log &log : logs) {
        Part p;
        p.logId = log.logId;
        p.source = log.source;
        for (Part &old : parts_)
            if (old.reader && old.logId == log.logId && old.source.scopeBinds == log.source.scopeBinds) {
                p.reader = std::move(old.reader);
                p.count = old.count;
            }
        // A fresh reader is given the current filter text, so every part always filters alike.
        if (!p.reader) {
            p.reader = std::make_unique<LogPageReader>(db_, p.source);
            p.reader->setFilter(text_);
            counted_ = false;
        }
        next.push_back(std::move(p));
    }
    // A dropped log leaves no new reader behind, so a change in size alone also forces a recount.
    if (next.size() != parts_.size())
        counted_ = false;
    parts_ = std::move(next);
}

bool StationPageReader::setFilter(const QString &text)
{
    // The same text again keeps the readers and their counts, and only reports the earlier
    // verdict.
    if (hasText_ && text == text_)
        return valid();
    text_ = text;
    hasText_ = true;
    error_.clear();
    counted_ = false;
    // Checked here too, so that a bad text is refused while the station has no log yet.
    if (const RecordFilter::ParseResult p = RecordFilter::parse(text); !p.ok()) {
        error_ = p.error;
        return false;
    } else if (const RecordFilter::Sql s = RecordFilter::compile(p.tree, RecordFilter::messagesCatalogue()); !s.ok()) {
        error_ = s.error;
        return false;
    }
    // Zeroing the counts keeps page() and logAt() from using counts made under the old filter
    // before the next count(). A refusing reader stops the loop and its error becomes the
    // station's.
    for (Part &p : parts_) {
        p.count = 0;
        if (!p.reader->setFilter(text)) {
            error_ = p.reader->error();
            return false;
        }
    }
    return true;
}

qint64 StationPageReader::count()
{
    if (!valid())
        return 0;
    qint64 n = 0;
    for (Part &p : parts_) {
        p.count = p.reader->count();
        n += p.count;
    }
    counted_ = true;
    return n;
}

// Example with counts [5, 10]: start 7 and n 4 skips the first log (k becomes 2) and reads up to 4
// rows from index 2 of the second. Start 3 and n 4 takes rows 3 and 4 of the first log, then up to
// 2 rows from index 0 of the second.
QList<MessageRecord> StationPageReader::page(qint64 start, int n)
{
    if (!valid() || start < 0 || n <= 0)
        return {};
    if (!counted_)
        count();
    QList<MessageRecord> out;
    qint64 k = start;
    for (Part &p : parts_) {
        if (out.size() >= n)
            break;
        if (k >= p.count) {
            k -= p.count;
            continue;
        }
        out += p.reader->page(k, int(n - out.size()));
        k = 0;
    }
    return out;
}

QList<StationPageReader::Counted> StationPageReader::counted()
{
    if (!counted_)
        count();
    QList<Counted> out;
    for (Part &p : parts_)
        out << Counted{p.reader.get(), p.count};
    return out;
}

// Uses the counts of the last count(), so an index past their sum gives an empty ID.
QString StationPageReader::logAt(qint64 index) const
{
    for (const Part &p : parts_) {
        if (index < p.count)
            return p.logId;
        index -= p.count;
    }
    return {};
}

// Example with last IDs [100, 40, 7]: the offsets are 0, 100 and 140, and the caps are 100, 40 and
// 0. Record 5 of the second log becomes graph ID 105.
StationGraphSource::StationGraphSource(QSqlDatabase db, const QList<CentralArchive::Log> &logs) : db_(db)
{
    int64_t offset = 0;
    for (qsizetype i = 0; i < logs.size(); ++i) {
        Part p;
        p.reader = std::make_unique<GraphReader>(db, logs.at(i).source);
        p.offset = offset;
        p.source = logs.at(i).source;
        const bool newest = i + 1 == logs.size();
        p.lastId = newest ? 0 : logs.at(i).lastId;
        offset += logs.at(i).lastId;
        parts_.push_back(std::move(p));
    }
}

bool StationGraphSource::keep(const Part &p, GraphRecord &r) const
{
    if (p.lastId && r.id > p.lastId)
        return false;
    r.id += p.offset;
    return true;
}

std::vector<GraphRecord> StationGraphSource::read(int deviceId, const QList<int> &regs, const GraphSpan &span)
{
    std::vector<GraphRecord> out;
    // With aboveId 120, the first log is skipped (120 ≥ 100), the second is read above its local
    // ID 20, and the third from its start.
    for (Part &p : parts_) {
        if (p.lastId && span.aboveId >= p.offset + p.lastId)
            continue;
        GraphSpan local = span;
        local.aboveId = span.aboveId > p.offset ? span.aboveId - p.offset : 0;
        for (GraphRecord &r : p.reader->read(deviceId, regs, local))
            if (keep(p, r))
                out.push_back(r);
    }
    return out;
}

std::optional<GraphRecord> StationGraphSource::before(int deviceId, int reg, double date)
{
    // Searches the newest log first, so the nearest earlier record wins. after() searches the
    // oldest first.
    for (auto p = parts_.rbegin(); p != parts_.rend(); ++p)
        if (auto r = p->reader->before(deviceId, reg, date); r && keep(*p, *r))
            return r;
    return std::nullopt;
}

std::optional<GraphRecord> StationGraphSource::after(int deviceId, int reg, double date)
{
    for (Part &p : parts_)
        if (auto r = p.reader->after(deviceId, reg, date); r && keep(p, *r))
            return r;
    return std::nullopt;
}

// Only the newest log is asked, since its records hold the highest graph IDs.
std::pair<int64_t, double> StationGraphSource::newest()
{
    if (parts_.empty())
        return {0, 0};
    const Part &p = parts_.back();
    QVariantList binds;
    QSqlQuery q(db_);
    q.prepare(QStringLiteral(R"(SELECT "ID", "Date" )") + p.source.from(binds) +
              QStringLiteral(R"( ORDER BY "ID" DESC LIMIT 1)"));
    for (const QVariant &v : binds)
        q.addBindValue(v);
    execOrThrow(q, "чтение центрального архива");
    if (!q.next())
        return {0, 0};
    return {q.value(0).toLongLong() + p.offset, q.value(1).toDouble()};
}
