#pragma once
#include "graph/GraphSource.h"

#include <vector>

// Thins one line's records for a drawing whose pixel columns are whole intervals of a given width.
// It keeps every missing value (no answer, off-line), every value drawn as a gap (the one after a
// missing value, and the first one it is given: what came before is not known here), and of each
// unbroken run of values inside one interval its first, lowest, highest and last record. Whatever
// the column grid, as long as each column is a union of intervals, the per-column minimum/maximum
// drawing of what it keeps is that of every record, with the breaks at the same places.
// Events break the run but are not kept here: every line shares them.
class GraphThinner {
public:
    explicit GraphThinner(double width) : width_(width) {}

    // Records of the line in ID order, events included; those kept go to `out` in ID order.
    void add(const GraphRecord &r, std::vector<GraphRecord> &out);
    // Ends the last run.
    void finish(std::vector<GraphRecord> &out) { flush(out); }

private:
    void flush(std::vector<GraphRecord> &out);

    double width_;
    bool started_ = false;
    bool afterMissing_ = false;
    bool open_ = false;
    int64_t interval_ = 0;
    GraphRecord first_, low_, high_, last_;
};
