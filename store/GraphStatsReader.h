#pragma once
#include "graph/GraphStats.h"
#include "store/Rows.h"

#include <QSqlDatabase>

// The statistics' and the graph export's reads of Messages. The channel's registers are read in one
// pass over the channel index (DeviceID, Register, ID, Date, Value, Multiplier), the events over the
// Status index, each limited by the ID bounds that the range's dates give (exact for a clock set back).
// Every value is bound. Throws StoreError.
class GraphStatsReader {
public:
    explicit GraphStatsReader(QSqlDatabase db) : db_(std::move(db)) {}

    // Everything ComputeRangeStats needs for [from, to] of the device's registers (main first).
    StatInput read(int deviceId, const QList<int> &regs, double from, double to, double until);
    RangeStats stats(int deviceId, const QList<int> &regs, double from, double to, double until);

    // The record that decides the register's value at `at`: its newest record or event dated at or
    // before it (the later one when the clock was set back over it); nullopt when the log has none.
    std::optional<StatRecord> inForce(int deviceId, int reg, double at);

    // Days that passed between two records by their millisecond ticks; nullopt when not plausible.
    std::optional<double> elapsed(uint32_t earlierId, uint32_t laterId);

    // The whole records of the registers, and every event, dated inside [from, to], in ID order.
    QList<MessageRecord> records(int deviceId, const QList<int> &regs, double from, double to);

private:
    QSqlDatabase db_;
};
