#include "graph/GraphModel.h"
#include "graph/GraphThin.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

// Records read after `mark` were thinned by a read that knew nothing of the points held before them
// (its first value is kept whole, and an interval split between two passes keeps its extremes twice):
// from the start of the interval the first of them falls in, the held points are thinned again as one
// read of all those records would thin them, so that a window following for days keeps what a full
// read keeps. Points dated before `min` (the left neighbour) stay as they are.
void thinAgain(GraphSeries &s, uint32_t mark, double min, double interval)
{
    auto &pts = s.points;
    const auto firstNew = std::partition_point(pts.begin(), pts.end(),
                                               [mark](const GraphPoint &p) { return p.id <= mark; });
    if (firstNew == pts.end())
        return;
    size_t from = size_t(firstNew - pts.begin());
    if (!pts[from].marker) {
        const int64_t k = GraphInterval(pts[from].x, interval);
        while (from > 0 && !pts[from - 1].marker && pts[from - 1].x >= min &&
               GraphInterval(pts[from - 1].x, interval) == k)
            --from;
    }
    const auto record = [](const GraphPoint &p) {
        GraphRecord r;
        r.id = p.id;
        r.date = p.x;
        r.hasValue = !p.marker;
        r.y = p.y;
        r.event = p.event;
        return r;
    };
    GraphThinner thinner(interval);
    std::vector<GraphRecord> out;
    // The point before sets what the first one is: after a value, a missing value or an event.
    if (from > 0) {
        thinner.add(record(pts[from - 1]), out);
        out.clear();
    }
    for (size_t i = from; i < pts.size(); ++i) {
        thinner.add(record(pts[i]), out);
        if (pts[i].event)
            out.push_back(record(pts[i])); // every line keeps its events, after the run they end
    }
    thinner.finish(out);
    pts.resize(from);
    for (const GraphRecord &r : out)
        pts.push_back({r.id, r.date, r.y, !r.hasValue, false, r.event});
    s.recolour();
}
const double kNaN = std::numeric_limits<double>::quiet_NaN();
} // namespace

bool GraphSeries::holds(int64_t id) const
{
    const auto it = std::lower_bound(points.begin(), points.end(), id,
                                     [](const GraphPoint &p, int64_t v) { return p.id < v; });
    return it != points.end() && it->id == id;
}

void GraphSeries::merge(std::vector<GraphPoint> &&fresh)
{
    if (fresh.empty())
        return;
    size_t from = points.size();
    if (points.empty()) {
        // A first load: the points are taken over, not copied; a record held once.
        points.swap(fresh);
        points.erase(std::unique(points.begin(), points.end(),
                                 [](const GraphPoint &a, const GraphPoint &b) { return a.id == b.id; }),
                     points.end());
    } else if (fresh.front().id > points.back().id) {
        // The usual case: newer records after everything held.
        // Grown geometrically: a following window adds a record or two a pass.
        if (points.capacity() < points.size() + fresh.size())
            points.reserve(std::max(points.size() + fresh.size(), 2 * points.capacity()));
        for (const GraphPoint &p : fresh)
            if (points.empty() || p.id > points.back().id)
                points.push_back(p);
    } else {
        std::vector<GraphPoint> out;
        out.reserve(points.size() + fresh.size());
        size_t i = 0, j = 0;
        from = std::numeric_limits<size_t>::max();
        while (i < points.size() || j < fresh.size()) {
            if (j == fresh.size() || (i < points.size() && points[i].id <= fresh[j].id)) {
                if (j < fresh.size() && points[i].id == fresh[j].id)
                    ++j; // held already
                out.push_back(points[i++]);
            } else {
                from = std::min(from, out.size());
                out.push_back(fresh[j++]);
            }
        }
        points.swap(out);
        if (from == std::numeric_limits<size_t>::max())
            return;
    }
    // Colours before the first new point stand; a new point can change the one after it.
    bool nextGap = from == 0 ? headGap : points[from - 1].hidesNext();
    for (size_t k = from; k < points.size(); ++k) {
        GraphPoint &p = points[k];
        if (!p.marker)
            p.gap = nextGap;
        nextGap = p.hidesNext();
    }
}

void GraphSeries::recolour()
{
    bool nextGap = headGap;
    for (GraphPoint &p : points) {
        if (!p.marker)
            p.gap = nextGap;
        nextGap = p.hidesNext();
    }
}

void GraphSeries::clear()
{
    points.clear();
    headGap = true;
}

void GraphSeries::trim(double min, double max, bool keepLeft, bool keepRight)
{
    const GraphPoint *left = nullptr, *right = nullptr;
    for (const GraphPoint &p : points) {
        if (p.marker)
            continue;
        if (keepLeft && p.x < min && (!left || p.x >= left->x))
            left = &p;
        if (keepRight && p.x > max && (!right || p.x < right->x))
            right = &p;
    }
    const int64_t leftId = left ? left->id : 0;
    const int64_t rightId = right ? right->id : 0;
    // Markers between a kept point and the window stay: they decide the colours next to them.
    auto keep = [&](const GraphPoint &p) {
        if (p.x < min)
            return left && (p.id == leftId || (p.marker && p.id > leftId));
        if (p.x > max)
            return right && (p.id == rightId || (p.marker && p.id < rightId));
        return true;
    };
    std::vector<GraphPoint> out;
    out.reserve(points.size());
    for (const GraphPoint &p : points)
        if (keep(p))
            out.push_back(p);
    points.swap(out);
    if (!points.empty() && !points.front().marker)
        headGap = points.front().gap;
}

int GraphSeries::valueCount() const
{
    return int(std::count_if(points.begin(), points.end(), [](const GraphPoint &p) { return !p.marker; }));
}

const GraphPoint *GraphSeries::lastValue() const
{
    const GraphPoint *best = nullptr;
    for (const GraphPoint &p : points)
        if (!p.marker && (!best || p.x >= best->x))
            best = &p;
    return best;
}

bool GraphSeries::yRange(double &lo, double &hi) const
{
    bool any = false;
    for (const GraphPoint &p : points) {
        if (p.marker)
            continue;
        if (!any) {
            lo = hi = p.y;
            any = true;
        } else {
            lo = std::min(lo, p.y);
            hi = std::max(hi, p.y);
        }
    }
    return any;
}

void GraphSeries::drawable(std::vector<double> &x, std::vector<double> &y, double holdUntil) const
{
    const auto hold = [&] {
        if (!x.empty() && !std::isnan(y.back()) && holdUntil > x.back()) {
            x.push_back(holdUntil);
            y.push_back(y.back());
        }
    };
    x.clear();
    y.clear();
    x.reserve(points.size());
    y.reserve(points.size());
    bool sorted = true;
    for (const GraphPoint &p : points) {
        if (!x.empty() && p.x < x.back())
            sorted = false;
        x.push_back(p.x);
        y.push_back(p.marker || p.gap ? kNaN : p.y);
    }
    if (sorted) {
        hold();
        return;
    }
    // A clock step back: the chart draws in time order.
    std::vector<size_t> idx(x.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(), [&x](size_t a, size_t b) { return x[a] < x[b]; });
    std::vector<double> sx, sy;
    sx.reserve(x.size());
    sy.reserve(y.size());
    for (size_t i : idx) {
        sx.push_back(x[i]);
        sy.push_back(y[i]);
    }
    x.swap(sx);
    y.swap(sy);
    hold();
}

QStringList GraphLoader::ExtraRegisters() const
{
    QStringList out;
    for (size_t k = 1; k < series.size(); ++k)
        out << QString::number(series[k].reg);
    return out;
}

void GraphLoader::resetSeries()
{
    series.resize(1);
    series[0].points.clear();
    series[0].headGap = true;
    series[0].reg = Register;
    series[0].name.clear();
}

double GraphLoader::intervalFor(double span, int columns)
{
    if (columns <= 0 || !(span > 0))
        return 0;
    const double perColumn = span * 86400 / columns;
    if (perColumn < 2)
        return 0;
    double seconds = 2;
    while (seconds * 2 <= perColumn)
        seconds *= 2;
    return seconds / 86400;
}

int GraphLoader::seriesOf(int reg) const
{
    for (size_t k = 0; k < series.size(); ++k)
        if ((k == 0 ? Register : series[k].reg) == reg)
            return int(k);
    return -1;
}

GraphLoader::Plan GraphLoader::plan(double min, double max, const Input &in) const
{
    Plan p;
    const bool newer = in.lastId != LoadMark;
    // Nothing loaded yet is nothing to append to: the first load reads the neighbours too.
    const bool loaded = LoadMark != 0 || LoadedMin != 0 || LoadedMax != 0;
    p.appendMode = loaded && newer && in.lastRecordDate > min && in.lastRecordDate < max;

    // Following: once now leaves the window, it moves so that now sits at 80 % of its width.
    if (in.following && (in.now < min || in.now > max)) {
        const double d = in.now + 0.2 * (max - min) - max;
        min += d;
        max += d;
    }
    // A window that now reaches further left needs its neighbour and older records: a full pass.
    if (p.appendMode && min < LoadedMin)
        p.appendMode = false;
    p.min = min;
    p.max = max;
    p.interval = intervalFor(max - min, in.columns);
    // Zoomed in past what the held points were thinned to: everything again, finer.
    const bool finer = loaded && p.interval < LoadedInterval;
    if (finer)
        p.appendMode = false;
    if (!newer && !finer && min == LoadedMin && max == LoadedMax)
        return p;

    const int64_t mark = LoadMark;
    auto span = [](double from, double to, bool fromIn, bool toIn, int64_t above) {
        GraphSpan s;
        s.from = from;
        s.to = to;
        s.fromInclusive = fromIn;
        s.toInclusive = toIn;
        s.aboveId = above;
        return s;
    };
    p.kind = Plan::Kind::Read;
    p.neighbours = !p.appendMode;

    if (p.appendMode) {
        p.cut = Cut::TrimLeft;
        p.spans.push_back(span(min, max, true, true, mark));
        // Moved right past what was loaded: the older records there too.
        if (max > LoadedMax && !(LoadedMin == 0 && LoadedMax == 0))
            p.spans.push_back(span(LoadedMax, max, false, true, 0));
    } else {
        bool decided = false;
        if (!finer && min >= LoadedMin && max <= LoadedMax && !(LoadedMin == 0 && LoadedMax == 0)) {
            if (!newer && LoadedInterval == 0) {
                p.kind = Plan::Kind::TrimOnly;
                return p;
            }
            p.cut = Cut::TrimBoth;
            // Records already held stay; only the newer ones are read.
            GraphSeries probe = series[0];
            probe.trim(min, max, true, true);
            if (probe.valueCount() > 0) {
                p.spans.push_back(span(min, max, true, true, mark));
                decided = true;
            }
        }
        if (!decided) {
            if (min == 0 || max == 0) {
                min = p.min = in.now - in.stepDays;
                max = p.max = in.now + 0.1 * in.stepDays;
            }
            double lmin = LoadedMin, lmax = LoadedMax;
            if (series[0].valueCount() == 0 || p.cut == Cut::TrimBoth)
                lmin = lmax = 0;
            if (finer || p.cut == Cut::TrimBoth || min > lmax || max < lmin) {
                p.cut = Cut::Clear;
                p.spans.push_back(span(min, max, true, true, 0));
            } else if (min < lmin && max <= lmax) {
                p.cut = Cut::AboveMax;
                p.spans.push_back(span(min, lmin, true, false, 0));
                p.spans.push_back(span(lmin, max, true, true, mark));
            } else if (min >= lmin && max > lmax) {
                p.cut = Cut::BelowMin;
                p.spans.push_back(span(lmax, max, false, true, 0));
                p.spans.push_back(span(min, lmax, true, true, mark));
            } else if (min < lmin && max > lmax) {
                p.spans.push_back(span(min, lmin, true, false, 0));
                p.spans.push_back(span(lmax, max, false, true, 0));
                p.spans.push_back(span(lmin, lmax, true, true, mark));
            } else {
                p.spans.push_back(span(min, max, true, true, mark));
            }
        }
    }
    if (LoadedInterval > 0 && p.cut != Cut::Clear) {
        // An edge that moved cuts an interval whose kept extremes may lie beyond it: what is left of
        // that interval inside the window is read again (with a margin for rounding at its ends).
        const double w = 2 * LoadedInterval;
        if (min != LoadedMin)
            p.spans.push_back(span(min, std::min(max, min + w), true, true, 0));
        if (max != LoadedMax)
            p.spans.push_back(span(std::max(min, max - w), max, true, true, 0));
    }
    for (GraphSpan &s : p.spans)
        s.interval = p.interval;
    // Thinned points may leave out the record nearest to an edge: whenever an edge moved, the
    // neighbours are read again.
    if (p.interval > 0 && (min != LoadedMin || max != LoadedMax))
        p.neighbours = true;
    p.rightNeighbour = p.neighbours && p.max < in.lastRecordDate;
    p.regs << Register;
    for (size_t k = 1; k < series.size(); ++k)
        p.regs << series[k].reg;
    return p;
}

GraphLoader::Reads GraphLoader::read(const Plan &p, GraphSource &src) const
{
    Reads r;
    if (p.neighbours) {
        // Each line from the reading in force at the left edge: a set-point logged once long ago too.
        for (size_t k = 0; k < series.size(); ++k)
            r.left.push_back(src.before(DeviceID, k == 0 ? Register : series[k].reg, p.min));
        if (p.rightNeighbour)
            r.right = src.after(DeviceID, Register, p.max);
    }
    for (const GraphSpan &s : p.spans) {
        auto part = src.read(DeviceID, p.regs, s);
        if (r.rows.empty())
            r.rows = std::move(part);
        else
            r.rows.insert(r.rows.end(), part.begin(), part.end());
    }
    const auto byId = [](const GraphRecord &a, const GraphRecord &b) { return a.id < b.id; };
    if (!std::is_sorted(r.rows.begin(), r.rows.end(), byId))
        std::sort(r.rows.begin(), r.rows.end(), byId);
    r.rows.erase(std::unique(r.rows.begin(), r.rows.end(),
                             [](const GraphRecord &a, const GraphRecord &b) { return a.id == b.id; }),
                 r.rows.end());
    return r;
}

std::optional<double> GraphLoader::apply(const Plan &p, const Reads &r, int64_t lastId)
{
    const double min = p.min, max = p.max;
    if (p.kind == Plan::Kind::Nothing)
        return std::nullopt;
    LoadedMin = min;
    LoadedMax = max;
    if (p.kind == Plan::Kind::TrimOnly) {
        for (GraphSeries &s : series)
            s.trim(min, max, true, true);
        return std::nullopt;
    }
    switch (p.cut) {
    case Cut::None: break;
    case Cut::TrimLeft:
        for (GraphSeries &s : series)
            s.trim(min, kInf, true, false);
        break;
    case Cut::TrimBoth:
        for (GraphSeries &s : series)
            s.trim(min, max, true, true);
        break;
    case Cut::Clear:
        for (GraphSeries &s : series)
            s.clear();
        LoadedInterval = 0;
        break;
    case Cut::AboveMax:
        for (GraphSeries &s : series)
            s.trim(-kInf, max, false, false);
        break;
    case Cut::BelowMin:
        for (GraphSeries &s : series)
            s.trim(min, kInf, false, false);
        break;
    }

    LoadedInterval = std::max(LoadedInterval, p.interval);
    std::optional<double> lastValue;
    std::vector<std::vector<GraphPoint>> fresh(series.size());
    if (p.neighbours) {
        // The neighbours are read again on every such pass; the old ones go. After an event the next
        // reading shows; after a missing value, or with nothing before, it is a gap.
        for (size_t k = 0; k < series.size(); ++k) {
            GraphSeries &s = series[k];
            s.trim(min, max, false, false);
            const std::optional<GraphRecord> &left = k < r.left.size() ? r.left[k] : std::nullopt;
            s.headGap = !(left && (left->hasValue || left->event));
            if (left && left->hasValue) {
                fresh[k].push_back({left->id, left->date, left->y, false, false});
                if (k == 0)
                    lastValue = left->y;
            }
        }
        if (r.right && r.right->hasValue)
            lastValue = r.right->y;
    }
    // Sized first: a long window brings hundreds of thousands of rows, and growing was most of the work.
    {
        std::vector<size_t> counts(series.size(), 0);
        size_t events = 0;
        for (const GraphRecord &rec : r.rows) {
            if (rec.event) {
                ++events;
            } else if (const int k = seriesOf(rec.reg); k >= 0) {
                ++counts[size_t(k)];
            }
        }
        for (size_t k = 0; k < series.size(); ++k)
            fresh[k].reserve(fresh[k].size() + counts[k] + events + 1);
    }
    std::optional<double> lastRowValue;
    for (const GraphRecord &rec : r.rows) {
        if (rec.event) {
            // Nothing was monitored on one side of it: every line breaks there.
            for (auto &f : fresh)
                f.push_back({rec.id, rec.date, 0, true, false, true});
            continue;
        }
        const int k = seriesOf(rec.reg);
        if (k < 0)
            continue;
        fresh[size_t(k)].push_back({rec.id, rec.date, rec.y, !rec.hasValue, false});
        if (rec.hasValue)
            lastRowValue = rec.y;
    }
    // After the rows, so that the points usually come in ID order already.
    if (p.neighbours && r.right && r.right->hasValue)
        fresh[0].push_back({r.right->id, r.right->date, r.right->y, false, false});
    if (lastRowValue)
        lastValue = lastRowValue;
    for (size_t k = 0; k < series.size(); ++k) {
        auto &f = fresh[k];
        const auto byId = [](const GraphPoint &a, const GraphPoint &b) { return a.id < b.id; };
        if (!std::is_sorted(f.begin(), f.end(), byId))
            std::sort(f.begin(), f.end(), byId);
        series[k].merge(std::move(f));
        if (p.interval > 0 && p.cut != Cut::Clear && !(p.neighbours && r.right))
            thinAgain(series[k], LoadMark, min, p.interval);
        else if (p.neighbours)
            series[k].recolour();
    }
    LoadMark = lastId;
    return lastValue;
}

GraphLoader::Result GraphLoader::pass(double &min, double &max, const Input &in, GraphSource &src)
{
    if (series.empty())
        resetSeries();
    series[0].reg = Register;
    const Plan p = plan(min, max, in);
    min = p.min;
    max = p.max;
    Result res;
    res.appendMode = p.appendMode;
    if (p.kind != Plan::Kind::Read) {
        apply(p, {}, in.lastId);
        return res;
    }
    // The reads; nothing is changed until all of them are in.
    const Reads r = read(p, src);
    res.lastValue = apply(p, r, in.lastId);
    res.read = true;
    res.spans = p.spans;
    return res;
}

void FollowValueAxis(ValueAxis &axis, double dataLo, double dataHi, double lastValue, bool mainHasValues, double mainLo,
                     double mainHi)
{
    double lmin = axis.effMin(dataLo), lmax = axis.effMax(dataHi);
    if (lmin != lmax) {
        const double span = lmax - lmin;
        if (lmin > lastValue) {
            const double d = lastValue - 0.01 * span - lmin;
            lmin += d;
            lmax += d;
            axis = {lmin, lmax, false, false, axis.step};
        }
        if (lmax < lastValue) {
            const double d = lastValue + 0.01 * span - lmax;
            lmin += d;
            lmax += d;
            axis = {lmin, lmax, false, false, axis.step};
        }
        return;
    }
    if (!mainHasValues)
        mainLo = mainHi = lastValue;
    const double margin = mainHi != mainLo ? 0.01 * (mainHi - mainLo) : std::abs(lastValue) / 2;
    double lo = mainLo - margin, hi = mainHi + margin;
    if (!(hi > lo)) {
        // A constant zero line: the smallest range the chart shows.
        lo = mainLo - 1;
        hi = mainHi + 1;
    }
    axis = {lo, hi, false, false, axis.step};
}

namespace {

// First, lowest, highest and last of each unbroken run of values inside one column, in their order;
// NaN breaks kept, one for several in a row.
template <typename ColumnOf>
void decimate(const std::vector<double> &x, const std::vector<double> &y, ColumnOf columnOf, std::vector<double> &ox,
              std::vector<double> &oy)
{
    ox.clear();
    oy.clear();
    auto emitNaN = [&](double at) {
        if (!oy.empty() && std::isnan(oy.back()))
            return;
        ox.push_back(at);
        oy.push_back(kNaN);
    };
    const size_t n = x.size();
    size_t i = 0;
    while (i < n) {
        if (std::isnan(y[i])) {
            emitNaN(x[i]);
            ++i;
            continue;
        }
        const auto col = columnOf(x[i]);
        size_t first = i, last = i, lo = i, hi = i;
        size_t j = i + 1;
        while (j < n && !std::isnan(y[j]) && columnOf(x[j]) == col) {
            if (y[j] < y[lo])
                lo = j;
            if (y[j] > y[hi])
                hi = j;
            last = j;
            ++j;
        }
        size_t pick[4] = {first, lo, hi, last};
        std::sort(pick, pick + 4);
        for (int k = 0; k < 4; ++k) {
            if (k > 0 && pick[k] == pick[k - 1])
                continue;
            ox.push_back(x[pick[k]]);
            oy.push_back(y[pick[k]]);
        }
        i = j;
    }
}

} // namespace

void DecimateMinMax(const std::vector<double> &x, const std::vector<double> &y, double x0, double columnWidth,
                    std::vector<double> &ox, std::vector<double> &oy)
{
    if (!(columnWidth > 0)) {
        ox = x;
        oy = y;
        return;
    }
    decimate(
        x, y, [&](double v) { return std::floor((v - x0) / columnWidth); }, ox, oy);
}

void DecimateIntervals(const std::vector<double> &x, const std::vector<double> &y, double interval, int64_t perColumn,
                       std::vector<double> &ox, std::vector<double> &oy)
{
    if (!(interval > 0) || perColumn < 1) {
        ox = x;
        oy = y;
        return;
    }
    // Floor division: an interval index below zero (a date before 1899) still lands in its column.
    const auto column = [&](double v) {
        const int64_t k = GraphInterval(v, interval);
        return k >= 0 ? k / perColumn : -((-k - 1) / perColumn) - 1;
    };
    decimate(x, y, column, ox, oy);
}
