#pragma once
#include "central/CentralArchive.h"
#include "graph/GraphSource.h"
#include "store/GraphReader.h"
#include "store/LogPageReader.h"

#include <memory>
#include <vector>

// One station's logs in the archive read as one history: the logs in time order (CentralArchive::
// logs), each through the station's own readers on its part of the archive, one after the other.

// Pages of the filtered history across the logs: index k runs through the first log's records, then
// the next log's, so a page that straddles a seam holds the end of one and the start of the other.
class StationPageReader {
public:
    explicit StationPageReader(QSqlDatabase db) : db_(std::move(db)) {}

    // The station's logs now; the readers of logs already known are kept (their counts too).
    void setLogs(const QList<CentralArchive::Log> &logs);
    // As LogPageReader::setFilter, for every log.
    bool setFilter(const QString &text);
    const QString &error() const { return error_; }
    bool valid() const { return error_.isEmpty(); }

    qint64 count();
    // Up to n records from index start of those count() counted, in history order.
    QList<MessageRecord> page(qint64 start, int n);
    // The log of the record at the index (for a window that shows it), empty when none.
    QString logAt(qint64 index) const;
    int logCount() const { return int(parts_.size()); }
    const QString &filter() const { return text_; }

    // Each log's reader with its count at the last count(), oldest log first (for reading a log's
    // records in ID order, as the whole-history export does, up to each reader's lastSeenId()).
    struct Counted {
        LogPageReader *reader = nullptr;
        qint64 count = 0;
    };
    QList<Counted> counted();

private:
    struct Part {
        QString logId;
        LogSource source;
        std::unique_ptr<LogPageReader> reader;
        qint64 count = 0;
    };
    QSqlDatabase db_;
    std::vector<Part> parts_;
    QString text_;
    bool hasText_ = false;
    QString error_;
    bool counted_ = false;
};

// The graph windows' reads across the logs. A record's graph ID is its ID in its log plus the sum of
// the older logs' last IDs, so IDs rise through the history as the windows expect; an older log is
// read up to the last ID it had when the logs were listed.
class StationGraphSource final : public GraphSource {
public:
    StationGraphSource(QSqlDatabase db, const QList<CentralArchive::Log> &logs);
    bool empty() const { return parts_.empty(); }

    std::vector<GraphRecord> read(int deviceId, const QList<int> &regs, const GraphSpan &span) override;
    std::optional<GraphRecord> before(int deviceId, int reg, double date) override;
    std::optional<GraphRecord> after(int deviceId, int reg, double date) override;

    // The newest record's graph ID and date (0 and 0 for no record).
    std::pair<int64_t, double> newest();

private:
    struct Part {
        std::unique_ptr<GraphReader> reader;
        int64_t offset = 0;
        int64_t lastId = 0; // 0: the newest log, open above
        LogSource source;
    };
    QSqlDatabase db_;
    bool keep(const Part &p, GraphRecord &r) const;
    std::vector<Part> parts_;
};
