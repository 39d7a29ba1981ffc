#pragma once
#include "central/CentralArchive.h"
#include "graph/GraphStats.h"
#include "store/GraphStatsReader.h"

#include <memory>
#include <vector>

// The graph window's statistics, cursor values and record export over one station's logs in the
// archive, read as one history: each log through the station's own reader on its part of the archive.
// Record IDs run on across logs as the graph's do (a record's ID in its log plus the older logs' last
// IDs); an older log is read up to the last ID it had when the logs were listed. The exported records
// keep their own IDs, as the history grid shows them.
class StationStatsSource final : public GraphStatsSource {
public:
    StationStatsSource(QSqlDatabase db, const QList<CentralArchive::Log> &logs);

    StatInput read(int deviceId, const QList<int> &regs, double from, double to, double until) override;
    std::optional<StatRecord> inForce(int deviceId, int reg, double at) override;
    QList<MessageRecord> records(int deviceId, const QList<int> &regs, double from, double to) override;

private:
    struct Part {
        std::unique_ptr<GraphStatsReader> reader;
        int64_t offset = 0;
        int64_t lastId = 0; // 0: the newest log, open above
        bool holds(int64_t id) const { return lastId == 0 || id <= lastId; }
    };
    const Part *partOf(int64_t id) const;
    std::vector<Part> parts_;
};
