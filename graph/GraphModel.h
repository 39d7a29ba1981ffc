#pragma once
#include "graph/GraphSource.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

// One record held by a series: a value, or a marker that is never drawn and breaks the line there.
// A missing value (no answer, off-line) also makes the next value a gap point; an event (start, stop,
// pause, resume) does not: the first reading after a start shows.
struct GraphPoint {
    int64_t id = 0;
    double x = 0;
    double y = 0;
    bool marker = false;
    bool gap = false;   // a value drawn as a gap: neither it nor the segments touching it show
    bool event = false; // a marker of an event
    bool hidesNext() const { return marker && !event; }
};

// A line of the chart. Points are kept in ID order (the order the log was written); a record is
// held once.
class GraphSeries {
public:
    QString name; // "" for the main series, "GVSRS" + Channels ID for an extra one
    QString title;
    int reg = 0;
    int color = 255;
    bool marks = false;
    // Whether the first point is a gap: nothing before it is known to be a value.
    bool headGap = true;
    std::vector<GraphPoint> points;

    bool holds(int64_t id) const;
    // Adds records not held yet, keeping ID order; recolours.
    void merge(std::vector<GraphPoint> &&fresh);
    // The gap rule over the whole series: a value after a marker (or first, with headGap) is a gap.
    void recolour();
    void clear();
    // Drops the points outside [min, max]; keepLeft keeps the value nearest to the window on the left
    // (with the markers after it), keepRight the nearest on the right. Kept points keep their colour.
    void trim(double min, double max, bool keepLeft, bool keepRight);
    int valueCount() const;
    // Values only: the one with the greatest X, and the Y extent.
    const GraphPoint *lastValue() const;
    bool yRange(double &lo, double &hi) const;
    // What the chart draws, in X order: values, gap points and markers as NaN. A last value still in
    // force (nothing after it) is drawn on to holdUntil when that lies after it: an unchanged value is
    // logged only once.
    void drawable(std::vector<double> &x, std::vector<double> &y,
                  double holdUntil = -std::numeric_limits<double>::infinity()) const;
};

// The value axis as the window's controls see it.
struct ValueAxis {
    double min = 0, max = 0;
    bool autoMin = true, autoMax = true;
    double step = 0; // grid step; 0 = automatic
    // The bounds in effect, the automatic ones taken from the data extent [lo, hi].
    double effMin(double lo) const { return autoMin ? lo : min; }
    double effMax(double hi) const { return autoMax ? hi : max; }
};

// The load pass of a graph window: which part of the log to read, what to keep, and the gap rule.
// The window owns one and feeds it the time window, the log's state and a source of records.
class GraphLoader {
public:
    int DeviceID = 0;
    int Register = 0;
    std::vector<GraphSeries> series; // 0 = main; the others draw ExtraRegisters in order
    double LoadedMin = 0, LoadedMax = 0;
    int64_t LoadMark = 0;
    // The widest interval the held points were thinned to (days); 0 when every record is held. A
    // drawing is exact when each of its columns is a whole number of these intervals.
    double LoadedInterval = 0;

    QStringList ExtraRegisters() const;
    void resetSeries(); // only the main series, empty

    struct Input {
        double now = 0;
        int64_t lastId = 0; // NextMessageID - 1
        double lastRecordDate = 0;
        bool following = true;
        double stepDays = 1.0 / 24;
        int columns = 0; // pixel columns the window is drawn on; 0 reads every record
    };
    struct Result {
        bool read = false; // the log was read (a full pass)
        bool appendMode = false;
        std::optional<double> lastValue; // of this pass: left neighbour, right neighbour, main rows
        std::vector<GraphSpan> spans;    // what the main read asked for
    };
    // One pass over the window [min, max], which it may move (following, an unset window):
    // plan, read, apply. LoadMark becomes `in.lastId` after a pass that read. Throws what the source
    // throws; the series are then left as they were before the read.
    Result pass(double &min, double &max, const Input &in, GraphSource &src);

    // What a pass does to the series after its reads.
    enum class Cut { None, TrimLeft, TrimBoth, Clear, AboveMax, BelowMin };
    // A pass decided from the window, the log's state and what is held; no read, no change.
    struct Plan {
        enum class Kind {
            Nothing,  // the window and the log are as loaded
            TrimOnly, // the window shrank inside what is loaded and nothing is newer
            Read,
        };
        Kind kind = Kind::Nothing;
        double min = 0, max = 0; // the window, moved when following or unset
        bool appendMode = false;
        bool neighbours = false;     // read every line's left neighbour (and the main line's right one)
        bool rightNeighbour = false; // the window ends before the newest record
        Cut cut = Cut::None;
        double interval = 0; // what the spans are thinned to
        std::vector<GraphSpan> spans;
        QList<int> regs; // main register first
    };
    Plan plan(double min, double max, const Input &in) const;
    // What a Read plan reads: the neighbours and the spans' records, in ID order, each once.
    struct Reads {
        std::vector<std::optional<GraphRecord>> left; // per series: the record in force at the left edge
        std::optional<GraphRecord> right;             // the main line's
        std::vector<GraphRecord> rows;
    };
    Reads read(const Plan &plan, GraphSource &src) const;
    // Changes the series and the loaded bounds as planned; the last value of the pass (left
    // neighbour, right neighbour, main rows), when it read any.
    std::optional<double> apply(const Plan &plan, const Reads &reads, int64_t lastId);

    // The series a record lands on: its register decides; -1 when none draws it.
    int seriesOf(int reg) const;

    // The interval a window of `span` days drawn on `columns` pixel columns is read at: the widest
    // power of two of seconds no wider than a column; 0 (every record) below two seconds a column.
    static double intervalFor(double span, int columns);
};

// Value axis follow after a pass that read values while following.
// lo/hi: Y extent of the main series (when it has values).
void FollowValueAxis(ValueAxis &axis, double dataLo, double dataHi, double lastValue, bool mainHasValues, double mainLo,
                     double mainHi);

// Thins a line for drawing: for every pixel column (columnWidth in X units, from x0) the minimum and
// the maximum of each unbroken run of values, in their order; NaN breaks are kept. Input in X order.
void DecimateMinMax(const std::vector<double> &x, const std::vector<double> &y, double x0, double columnWidth,
                    std::vector<double> &ox, std::vector<double> &oy);
// The same with columns of `perColumn` whole intervals (GraphInterval) of `interval` days, X in days:
// the grid thinned reads are exact on.
void DecimateIntervals(const std::vector<double> &x, const std::vector<double> &y, double interval, int64_t perColumn,
                       std::vector<double> &ox, std::vector<double> &oy);
