#pragma once
#include "graph/GraphStats.h"
#include "store/LogSource.h"
#include "store/Rows.h"

#include <QSqlDatabase>

// The statistics' and the graph export's reads of one log. The channel's registers are read in one
// pass over the channel index (DeviceID, Register, ID, Date, Value, Multiplier), the events over the
// Status index, each limited by the ID bounds that the range's dates give (exact for a clock set back).
// Every value is bound. Throws StoreError.
class GraphStatsReader final : public GraphStatsSource {
public:
    explicit GraphStatsReader(QSqlDatabase db, LogSource source = LogSource::local())
        : db_(std::move(db)), src_(std::move(source))
    {}

    StatInput read(int deviceId, const QList<int> &regs, double from, double to, double until) override;
    std::optional<StatRecord> inForce(int deviceId, int reg, double at) override;
    QList<MessageRecord> records(int deviceId, const QList<int> &regs, double from, double to) override;

    // Days that passed between two records by their millisecond ticks; nullopt when not plausible.
    std::optional<double> elapsed(int64_t earlierId, int64_t laterId);

private:
    std::optional<StatRecord> newestBelow(int deviceId, int reg, qint64 bound);

    QSqlDatabase db_;
    LogSource src_;
};
