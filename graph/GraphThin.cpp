#include "graph/GraphThin.h"

#include <algorithm>

void GraphThinner::add(const GraphRecord &r, std::vector<GraphRecord> &out)
{
    if (r.event) {
        flush(out);
        started_ = true;
        afterMissing_ = false; // the reading after a start shows
        return;
    }
    if (!r.hasValue) {
        flush(out);
        out.push_back(r);
        started_ = true;
        afterMissing_ = true;
        return;
    }
    if (!(width_ > 0) || !started_ || afterMissing_) {
        // Kept alone: it may be drawn as a gap, and then the run starts after it.
        flush(out);
        out.push_back(r);
        started_ = true;
        afterMissing_ = false;
        return;
    }
    const int64_t k = GraphInterval(r.date, width_);
    if (open_ && k == interval_) {
        // The first of equal extremes stays, as the drawing's own thinning picks it.
        if (r.y < low_.y)
            low_ = r;
        if (r.y > high_.y)
            high_ = r;
        last_ = r;
        return;
    }
    flush(out);
    open_ = true;
    interval_ = k;
    first_ = low_ = high_ = last_ = r;
}

void GraphThinner::flush(std::vector<GraphRecord> &out)
{
    if (!open_)
        return;
    open_ = false;
    GraphRecord keep[4] = {first_, low_, high_, last_};
    std::sort(keep, keep + 4, [](const GraphRecord &a, const GraphRecord &b) { return a.id < b.id; });
    for (int i = 0; i < 4; ++i)
        if (i == 0 || keep[i].id != keep[i - 1].id)
            out.push_back(keep[i]);
}
