#pragma once
#include "store/LogSource.h"
#include "store/RecordFilter.h"
#include "store/Rows.h"

#include <QByteArrayView>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>
#include <functional>
#include <optional>

class LogDates;

// Pages of the Messages log through a record filter, in ID order: the one reader of the paged log
// grids (the history grid and the channel table windows) and of the whole-log export.
//
// What a window varies is its own business and stays outside: the filter text it builds (the table
// window's events term outside its parenthesised clause is just part of that text), how many records
// a page visits (R - 1 or R), which visited records it shows (the history grid's inclusive upper date,
// the table's strict one), its refresh period and its re-entrancy guard. The reader only answers
// "how many records pass" and "give me n of them from index S".
//
// How it reads (a 10-million-record log stays fast):
// - The filter is parsed by the record filter grammar and compiled to bound parameters; nothing of
//   the text is pasted into SQL. Its OR-branches are selected each on its own and their IDs united
//   (UNION), so each branch runs on its own index in ID order and LIMIT can stop early.
// - A branch's date bounds become ID bounds once per filter (LogDates: exact however the clock was
//   set back); the exact Date test stays in the branch.
// - count() counts the whole filtered log once per filter; later calls only add the records appended
//   since (ID > the last ID seen). A log that got shorter is counted again.
// - Without walking the log where it can: the file keeps its number of records (MessagesCount), and
//   when that equals the ID span the log has no gaps, so a branch of date bounds and at most one
//   [Status]<>'v' counts as the width of its ID range less the records of that status (the Status
//   index), and a page's first ID is found the same way. The dates of an ID range are trusted only
//   when no clock step lies inside it and its end records are inside the bounds; otherwise, and on a
//   log with gaps, the records are counted.
// - A filter of DeviceID, ChannelNum, Register and Status alone (with its dates as ID bounds) is
//   counted from the kept tally of records per block of IDs and of those fields (the file's, or the
//   archive's per log): a whole block
//   is a few rows of the tally, so only the blocks at the ends of an ID range are walked (a channel
//   and its events over a year of log). A page is found the same way: its block from the tally, then
//   its place inside that block.
// - page() reads from the nearer end: ascending OFFSET S in the first half, descending from the end in
//   the second, so the newest page costs what the oldest does.
// - Every read is bounded above by the last ID seen by count(), so a page always matches its count even
//   when records are appended in between.
// Read failures throw StoreError (Russian text); a filter that does not compile is refused by
// setFilter() and nothing is read.
class LogPageReader {
public:
    // Plain: the whole filter in one WHERE with ORDER BY ID LIMIT/OFFSET and a full count every time.
    // Only the benchmark uses it, to show what the shapes above save.
    enum class Shape { Branches, Plain };

    explicit LogPageReader(QSqlDatabase db, Shape shape = Shape::Branches);
    // The same reader on one log of the central archive (or any source). The shortcuts of the
    // station's own file by ID arithmetic are taken on SQLite only; the kept counts and the tally on
    // both.
    LogPageReader(QSqlDatabase db, LogSource source, Shape shape = Shape::Branches);

    // Sets the filter text ("" = every record). The same text as before keeps the count and the ID
    // bounds; another text starts over. False, with error() in Russian, when the text is no valid
    // filter of Messages; the reader then passes nothing until a good text is set. A read failure while
    // the date bounds are found throws StoreError and the text is not kept.
    bool setFilter(const QString &text);
    const QString &filter() const { return text_; }
    const QString &error() const { return error_; }
    bool valid() const { return error_.isEmpty(); }

    // Forgets the count, so the next count() counts the whole filtered log again.
    void invalidate();

    // Number of records passing the filter, up to the newest record now in the log.
    qint64 count();
    // The newest ID that count() took into account (0 before the first count).
    qint64 lastSeenId() const { return lastSeen_; }

    // Up to n records passing the filter, starting at 0-based index start among those count() counted,
    // in ID order. Fewer at the end of the log; none for start < 0 or start >= count.
    QList<MessageRecord> page(qint64 start, int n);

    // Up to n records passing the filter with afterId < ID <= upToId, in ID order (for streaming the
    // whole filtered log a chunk at a time with constant memory).
    QList<MessageRecord> after(qint64 afterId, qint64 upToId, int n);

    // The records of after() one by one straight from SQLite's own column calls, no QVariant or
    // QString per cell (the whole-log export reads a million of them). The row's text columns are its
    // UTF-8 bytes, valid only during the call; row returns false to stop. Returns the ID of the last
    // row given (afterId when none).
    struct RawRow {
        qint64 cols[16]; // the integer value of every column (ID, Time, ..., ChannelNum)
        double date, multiplier;
        QByteArrayView text[16]; // the text columns (Name, Message, Response, PortName)
    };
    qint64 forEachAfter(qint64 afterId, qint64 upToId, int n, const std::function<bool(const RawRow &)> &row);

    // The newest ID in the log, or 0 for an empty log.
    qint64 newestId() const;

    QSqlDatabase database() const { return db_; }
    const LogSource &source() const { return src_; }

    // How many bounded selections the current filter runs as (1 for the plain shape or no filter).
    int branchCount() const { return int(branches_.size()); }

private:
    struct Branch {
        QString where; // "" = every record
        QVariantList binds;
        qint64 idFrom = 0; // inclusive ID bounds from the branch's dates
        qint64 idTo = std::numeric_limits<qint64>::max();
        // The newest ID when the bounds were found: records after it pass idTo too.
        std::optional<qint64> openAbove = std::nullopt;
        // Counted by ID arithmetic on a log without gaps: no condition but the dates (as ID bounds)
        // and at most one Status <> notStatus.
        bool countable = false;
        std::optional<qint64> notStatus = std::nullopt;
        std::optional<double> dateFrom = std::nullopt, dateTo = std::nullopt;
        bool datesAsIds = false;
    };
    struct Range {
        qint64 from, to; // inclusive
    };

    // A stretch of IDs the filter's records are counted over: a whole block (counted from the tally)
    // or the ends of a range between blocks (counted by the other ways).
    struct Piece {
        qint64 from, to; // inclusive
        std::optional<qint64> count = std::nullopt;
    };
    static constexpr int kBlockBits = 20; // as the tally's triggers number the blocks

    struct IdDate {
        qint64 id;
        double date;
    };
    std::optional<IdDate> firstFrom(qint64 id) const;
    std::optional<IdDate> lastRecord() const;
    void boundBranch(Branch &b, const RecordFilter::DateBounds &dates, const LogDates &log);

    // The ID selects of the branches, each limited to lo <= ID <= hi (one that selects nothing when
    // no branch has IDs there).
    QList<LogSource::IdSelect> branchIds(qint64 lo, qint64 hi) const;
    // "SELECT ID ... UNION ..." over the branches; binds appended.
    QString unionSql(qint64 lo, qint64 hi, QVariantList &binds) const;
    // Their IDs in order, limit of them from offset: see LogSource::orderedIds.
    QString orderedIds(qint64 lo, qint64 hi, bool descending, qint64 limit, std::optional<qint64> offset,
                       QVariantList &binds) const;
    // The IDs of the n records after afterId, up to upToId, in ID order: an ID select for fetching.
    QString idsAfter(qint64 afterId, qint64 upToId, int n, QVariantList &binds) const;
    QList<MessageRecord> fetch(const QString &idSelect, const QVariantList &binds) const;
    // forEachAfter() through the driver, for a database other than SQLite.
    qint64 forEachFetched(const QString &idSelect, const QVariantList &binds, qint64 afterId,
                          const std::function<bool(const RawRow &)> &row) const;
    qint64 countBetween(qint64 lo, qint64 hi) const;
    // countBetween() without the tally.
    qint64 countRange(qint64 lo, qint64 hi) const;
    // Whether the tally counts this filter now: its terms allow it and the log keeps the tally.
    bool tallied() const { return tallyUsable_ && tallyKept_; }
    // The filter's ID ranges inside [lo, hi] cut into pieces; the whole blocks counted from the tally.
    QList<Piece> pieces(qint64 lo, qint64 hi) const;
    qint64 pieceCount(const Piece &p) const { return p.count ? *p.count : countRange(p.from, p.to); }
    // The ID of the record at 0-based index k of the piece's c records.
    std::optional<qint64> nthIn(const Piece &p, qint64 k, qint64 c) const;
    // Whether every record with lo <= ID <= hi is inside the branch's date bounds (the log's order of
    // dates unbroken there); true for a branch without dates.
    bool datesHold(const Branch &b, qint64 lo, qint64 hi) const;
    // The branch's ID ranges inside [lo, hi] and the log's span, as unionSql() selects them.
    QList<Range> ranges(const Branch &b, qint64 lo, qint64 hi) const;
    // Records of the branch in the range by ID arithmetic; none when the range's dates are not
    // trusted (or the log has gaps).
    std::optional<qint64> arithmeticCount(const Branch &b, Range r) const;
    // Whether the range may be counted by arithmetic: no gaps, and its dates all inside the bounds.
    bool trusted(const Branch &b, Range r) const;
    qint64 exactCount(const Branch &b, Range r) const;
    // The ID of the record at 0-based index k of the branch's c records in a range counted by arithmetic.
    std::optional<qint64> locate(const Branch &b, Range r, qint64 k, qint64 c) const;
    qint64 statusCount(qint64 status, qint64 from, qint64 to) const;
    void readSpan();

    QSqlDatabase db_;
    LogSource src_;
    Shape shape_;
    QString text_;
    bool hasText_ = false;
    QString error_;
    QList<Branch> branches_;
    std::optional<qint64> count_;
    qint64 lastSeen_ = 0;
    // The log at the last count: its first ID and whether its IDs have no gaps up to lastSeen_.
    qint64 firstId_ = 0;
    bool gapFree_ = false;
    std::optional<qint64> records_;
    // The filter's terms for the tally (all branches share their ID bounds and name only its fields).
    bool tallyUsable_ = false;
    QString tallyWhere_;
    QVariantList tallyBinds_;
    // The file keeps the tally, trusted as of the last count.
    bool tallyKept_ = false;
};
