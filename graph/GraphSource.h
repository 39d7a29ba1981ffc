#pragma once
#include <QList>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

// One log record as a graph sees it.
// IDs are 64-bit: a station's history in the archive numbers its logs' records on from one log to the next.
// The flags last: 32 bytes, not 40 (a year's window holds hundreds of thousands).
struct GraphRecord {
    int64_t id = 0;
    double date = 0;
    double y = 0; // Value x Multiplier when hasValue
    int reg = 0;
    bool hasValue = false; // false for no answer, off-line, events and an empty Value
    bool event = false;    // start, stop, pause or resume: nothing was monitored on one side of it
};

// A stretch of the log to read: from..to (each bound inclusive or not) and IDs above aboveId.
// With an interval width (days), only what a drawing of that resolution needs is read back (see
// GraphThinner); 0 reads every record.
struct GraphSpan {
    double from = 0, to = 0;
    bool fromInclusive = true, toInclusive = true;
    int64_t aboveId = 0;
    double interval = 0;
};

// The interval a date falls in, for intervals of the given width counted from day 0. Widths that are
// powers of two of one another nest exactly: the index at twice the width is this index halved.
inline int64_t GraphInterval(double date, double width) { return int64_t(std::floor(date / width)); }

// How a graph reads the log; the store implements it on the database.
class GraphSource {
public:
    virtual ~GraphSource() = default;
    // Records of the device's registers, and every event, inside the span, in ID order; with an
    // interval width, thinned as GraphThinner does per register.
    virtual std::vector<GraphRecord> read(int deviceId, const QList<int> &regs, const GraphSpan &span) = 0;
    // The newest record of the device's register, or event, dated strictly before `date`.
    virtual std::optional<GraphRecord> before(int deviceId, int reg, double date) = 0;
    // The oldest such record dated strictly after `date`.
    virtual std::optional<GraphRecord> after(int deviceId, int reg, double date) = 0;
};
