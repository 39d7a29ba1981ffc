#pragma once
#include "graph/GraphSource.h"
#include "store/LogSource.h"

#include <QSqlDatabase>

// The graph windows' reads of Messages: every event (table MessagesEvents, or index Status in a log
// without it: a start, stop, pause or resume breaks each line, whatever register it names), then each
// of the channel's registers from the
// channel index alone, merged in ID order and thinned to the span's interval width. Each statement is
// limited by ID bounds that come from the date bounds, with the exact Date test kept. Every value is
// bound. Throws StoreError.
class GraphReader final : public GraphSource {
public:
    explicit GraphReader(QSqlDatabase db, LogSource source = LogSource::local())
        : db_(std::move(db)), src_(std::move(source))
    {
    }

    std::vector<GraphRecord> read(int deviceId, const QList<int> &regs, const GraphSpan &span) override;
    std::optional<GraphRecord> before(int deviceId, int reg, double date) override;
    std::optional<GraphRecord> after(int deviceId, int reg, double date) override;

    // The lowest ID of a record dated at or after `date`, and the highest ID of a record dated at or
    // before it, however the clock was set back; nullopt when no record lies on that side.
    std::optional<qint64> idFloor(double date);
    std::optional<qint64> idCeiling(double date);

    // The same records as read(), by the obvious single statement (OR group, BETWEEN, ORDER BY ID);
    // kept for the benchmark's comparison only.
    std::vector<GraphRecord> readPlain(int deviceId, const QList<int> &regs, double from, double to);

private:
    // The record nearest to `date` on one side of it, the ID bound already found from the date.
    std::optional<GraphRecord> nearest(int deviceId, int reg, double date, qint64 idBound, bool earlier);

    QSqlDatabase db_;
    LogSource src_;
};
