#pragma once
#include "store/Rows.h"

#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// What a graph window answers about a stretch of its channel's log: the value in force at an instant
// and the statistics of a range, made from the log's own records (never from the drawn points).
//
// A reading holds from its date until the next record of its register or the next event; a no-answer
// or off-line record, and any event (start, stop, pause, resume), begins a gap that the next reading
// ends. Time is counted on the log's dates, except where the clock was set back between two records:
// there the earlier record holds for the real time that passed between them (their millisecond
// ticks), counted from its own date.

// One record as the statistics see it: a reading, a missing value of a register, or an event.
// IDs are 64-bit: a station's history in the archive numbers its logs' records on from one log to the next.
struct StatRecord {
    int64_t id = 0;
    double date = 0;
    int reg = 0;
    bool event = false;
    bool hasValue = false; // a reading
    double y = 0;          // Value x Multiplier of a reading
};

struct StatInput {
    QList<int> regs; // one per series, the main register first; the others are its set-points
    // Per series, the record in force before the range: its register's or an event, the newer of the two.
    std::vector<std::optional<StatRecord>> before;
    std::vector<StatRecord> records; // the series' records and every event inside the range's IDs, in ID order
    double from = 0, to = 0;         // the range, days
    double until = 0;                // nothing is known after this instant (now): a last reading holds up to it
    // Days that really passed between two records, for a clock set back between them; nullopt when not known.
    std::function<std::optional<double>(int64_t, int64_t)> elapsed;

    // The range and its series, nothing read yet.
    static StatInput over(const QList<int> &regs, double from, double to, double until)
    {
        StatInput in;
        in.regs = regs;
        in.from = from;
        in.to = to;
        in.until = until;
        in.before.resize(size_t(regs.size()));
        return in;
    }
};

struct SetPointTime {
    int series = 0;                         // the set-point's series
    double above = 0, below = 0, equal = 0; // days the main value was above, below, equal to it; both known
};

struct SeriesStats {
    int readings = 0; // readings dated inside the range
    std::optional<double> min, max;
    double minAt = 0, maxAt = 0;  // first instant in the range each was in force
    double covered = 0, gaps = 0; // days with a value in force, days in a gap
    double weighted = 0;          // sum of value x days
    std::optional<double> mean() const
    {
        return covered > 0 ? std::optional<double>(weighted / covered) : std::nullopt;
    }
    std::vector<SetPointTime> setPoints; // the main series only: one per other series
};

struct RangeStats {
    double from = 0, to = 0, end = 0; // end: the range's end, or `until` when it comes first
    std::vector<SeriesStats> series;
};

RangeStats ComputeRangeStats(const StatInput &in);

// The value a record leaves in force (nullopt: a gap, or nothing known).
inline std::optional<double> valueLeftBy(const std::optional<StatRecord> &r)
{
    return r && r->hasValue && !r->event ? std::optional<double>(r->y) : std::nullopt;
}

// How the graph window's answers read the log: the store implements it on one log, the viewer on a
// station's logs in the archive read as one history. Throws StoreError.
class GraphStatsSource {
public:
    virtual ~GraphStatsSource() = default;
    // Everything ComputeRangeStats needs for [from, to] of the device's registers (main first).
    virtual StatInput read(int deviceId, const QList<int> &regs, double from, double to, double until) = 0;
    RangeStats stats(int deviceId, const QList<int> &regs, double from, double to, double until)
    {
        return ComputeRangeStats(read(deviceId, regs, from, to, until));
    }
    // The record that decides the register's value at `at`: its newest record or event dated at or
    // before it (the later one when the clock was set back over it); nullopt when the log has none.
    virtual std::optional<StatRecord> inForce(int deviceId, int reg, double at) = 0;
    // The whole records of the registers, and every event, dated inside [from, to], in history order.
    virtual QList<MessageRecord> records(int deviceId, const QList<int> &regs, double from, double to) = 0;
};

// How far back the comparison overlay looks.
namespace CompareShift {
// Seconds of real time for the choices of the list: 0 none, 1 a day, 2 a week.
qint64 choiceSeconds(int index);
// A typed interval: a number and a unit ("36 ч", "2 сут", "90 мин", "1 нед", "1,5 ч"); nullopt with
// the reason in Russian when it does not read.
std::optional<qint64> parse(const QString &text, QString *error = nullptr);
// The local date-time `days` moved by `seconds` of real time (negative: earlier). Across a change of
// the local clock (summer time) the local time of day moves with it: a day back from 12:00 on the
// day after the change is 11:00 or 13:00 of the day before.
double shifted(double days, qint64 seconds);
// Short text for the legend: "−1 сут", "−36 ч".
QString label(qint64 seconds);
} // namespace CompareShift

// Days as a duration for people: "2 сут 03:04:05", "01:00:00".
QString DurationText(double days);
