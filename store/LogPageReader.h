#pragma once
#include "store/RecordFilter.h"
#include "store/Rows.h"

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

    // The newest ID in the log, or 0 for an empty log.
    qint64 newestId() const;

    QSqlDatabase database() const { return db_; }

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
    };

    struct IdDate {
        qint64 id;
        double date;
    };
    std::optional<IdDate> firstFrom(qint64 id) const;
    std::optional<IdDate> lastRecord() const;
    void boundBranch(Branch &b, const RecordFilter::DateBounds &dates, const LogDates &log);

    // "SELECT ID ... UNION ..." over the branches, each limited to lo <= ID <= hi; binds appended.
    QString unionSql(qint64 lo, qint64 hi, QVariantList &binds) const;
    QList<MessageRecord> fetch(const QString &idSelect, const QVariantList &binds) const;
    qint64 countBetween(qint64 lo, qint64 hi) const;

    QSqlDatabase db_;
    Shape shape_;
    QString text_;
    bool hasText_ = false;
    QString error_;
    QList<Branch> branches_;
    std::optional<qint64> count_;
    qint64 lastSeen_ = 0;
};
