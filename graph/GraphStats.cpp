/*
 * Turns a range's log records into per-series statistics, and provides the comparison overlay's
 * interval parsing, shifting and labels, plus duration text. ComputeRangeStats keeps one value in
 * force per series, starting from the records before the range. For each record in ID order, a
 * hold step first charges the time since the previous record to every series' coverage, gaps,
 * weighted sum and extremes, and to the main series' set-point times. The record then changes what
 * is in force. Where the clock went back, the input's elapsed callback bridges the two records.
 */
#include "graph/GraphStats.h"
#include "base/DateTime.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>

RangeStats ComputeRangeStats(const StatInput &in)
{
    RangeStats out;
    out.from = in.from;
    out.to = in.to;
    // end is the range's end clipped to until, but never before from. With from=10, to=12,
    // until=11.5 it is 11.5; with until=9 it is 10, so nothing is held.
    out.end = std::max(in.from, std::min(in.to, in.until));
    const int n = int(in.regs.size());
    out.series.resize(size_t(n));
    // The main series gets one SetPointTime per other series. With regs {5,7,8}, series[0] is
    // compared against series 1 and 2.
    for (int k = 1; k < n; ++k)
        out.series[0].setPoints.push_back({k});
    // The value in force per series; nullopt is a gap or nothing known. A before vector shorter
    // than regs leaves the remaining series as gaps.
    std::vector<std::optional<double>> cur(static_cast<size_t>(n));
    for (int k = 0; k < n && size_t(k) < in.before.size(); ++k)
        cur[size_t(k)] = valueLeftBy(in.before[size_t(k)]);

    // Strict comparisons keep the first of equal extremes, so minAt and maxAt are the first
    // instant each value was reached.
    const auto note = [](SeriesStats &s, double v, double at) {
        if (!s.min || v < *s.min) {
            s.min = v;
            s.minAt = at;
        }
        if (!s.max || v > *s.max) {
            s.max = v;
            s.maxAt = at;
        }
    };
    // Time from a to b (days) passed with the states as they are.
    const auto hold = [&](double a, double b) {
        // The hold is clipped to [from, end], and zero, negative or NaN lengths add nothing. A
        // value carried in from before the range is therefore noted at from, not at its own date.
        a = std::max(a, out.from);
        b = std::min(b, out.end);
        const double len = b - a;
        if (!(len > 0))
            return;
        for (int k = 0; k < n; ++k) {
            SeriesStats &s = out.series[size_t(k)];
            if (const auto &v = cur[size_t(k)]) {
                s.covered += len;
                s.weighted += *v * len;
                note(s, *v, a);
            } else {
                s.gaps += len;
            }
        }
        // Set-point time counts only while the main value is known, and for each set-point only
        // while that set-point's own value is known.
        if (!cur[0])
            return;
        for (SetPointTime &sp : out.series[0].setPoints) {
            const auto &v = cur[size_t(sp.series)];
            if (!v)
                continue;
            (*cur[0] > *v ? sp.above : *cur[0] < *v ? sp.below : sp.equal) += len;
        }
    };

    double prevDate = out.from;
    std::optional<int64_t> prevId;
    for (const StatRecord &r : in.records) {
        // A record dated at or after the previous one closes an ordinary hold. An earlier date
        // means the clock was set back, and only the elapsed real time counts.
        if (r.date >= prevDate) {
            hold(prevDate, r.date);
        } else if (prevId && in.elapsed) {
            // The clock went back between the two: the earlier record held for the time that really passed.
            if (const auto d = in.elapsed(*prevId, r.id))
                hold(prevDate, prevDate + *d);
        }
        // An event leaves every series in a gap until its next reading.
        if (r.event) {
            std::fill(cur.begin(), cur.end(), std::nullopt);
        } else if (const int k = int(in.regs.indexOf(r.reg)); k >= 0) {
            // Records of registers outside regs change nothing. A missing value starts a gap for
            // its series.
            cur[size_t(k)] = r.hasValue ? std::optional<double>(r.y) : std::nullopt;
            // Readings and extremes are counted only for readings dated inside [from, to]. A value
            // held from before the range reaches the extremes through hold instead.
            if (r.hasValue && r.date >= out.from && r.date <= out.to) {
                SeriesStats &s = out.series[size_t(k)];
                ++s.readings;
                note(s, r.y, r.date);
            }
        }
        prevDate = r.date;
        prevId = r.id;
    }
    // The last value in force holds up to end, which may fall before to when until comes first.
    hold(prevDate, out.end);
    return out;
}

namespace CompareShift {

// Index 1 means a day and 2 means a week. Any other index gives 0, which means no comparison.
qint64 choiceSeconds(int index) { return index == 1 ? 86400 : index == 2 ? 7 * 86400 : 0; }

std::optional<qint64> parse(const QString &text, QString *error)
{
    // Accepts a number with an optional decimal part after a dot or comma, then a unit with no
    // digits, dots or commas, an optional trailing dot, and surrounding spaces.
    static const QRegularExpression re(QStringLiteral(R"(^\s*(\d+(?:[.,]\d+)?)\s*([^\s\d.,]*)\.?\s*$)"));
    const auto fail = [error](const QString &why) -> std::optional<qint64> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const auto m = re.match(text);
    if (!m.hasMatch())
        return fail(QStringLiteral("Интервал сравнения задаётся числом и единицей: мин, ч, сут или нед "
                                   "(например, «36 ч»)."));
    bool ok = false;
    const double number = QString(m.captured(1)).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
    // An empty or unknown unit leaves scale at 0 and fails below.
    const QString unit = m.captured(2).toLower();
    qint64 scale = 0;
    if (unit == QStringLiteral("мин") || unit == QStringLiteral("м"))
        scale = 60;
    else if (unit == QStringLiteral("ч") || unit == QStringLiteral("час") || unit == QStringLiteral("часа") ||
             unit == QStringLiteral("часов"))
        scale = 3600;
    else if (unit == QStringLiteral("сут") || unit == QStringLiteral("д") || unit == QStringLiteral("дн") ||
             unit == QStringLiteral("день") || unit == QStringLiteral("дня") || unit == QStringLiteral("дней"))
        scale = 86400;
    else if (unit == QStringLiteral("нед"))
        scale = 7 * 86400;
    if (!ok || scale == 0)
        return fail(QStringLiteral("Интервал сравнения задаётся числом и единицей: мин, ч, сут или нед "
                                   "(например, «36 ч»)."));
    // The result is rounded to whole seconds: "1,5 ч" gives 5400. "0,5 мин" gives 30, which is
    // below the 60-second minimum and fails.
    const double seconds = std::round(number * double(scale));
    if (seconds < 60 || seconds > 3660.0 * 86400)
        return fail(QStringLiteral("Интервал сравнения должен быть от 1 минуты до 10 лет."));
    return qint64(seconds);
}

double shifted(double days, qint64 seconds)
{
    // Local date-times move by real time: the zone's rules decide the local time it lands on.
    return DayTime::fromDateTime(DayTime::toDateTime(days).addSecs(seconds));
}

QString label(qint64 seconds)
{
    // Uses the largest unit that divides the interval evenly: -129600 gives "−36 ч" and -86400
    // gives "−1 сут". Seconds under a whole minute are dropped, so 90 gives "+1 мин".
    const qint64 s = std::abs(seconds);
    const QString sign = seconds < 0 ? QStringLiteral("−") : QStringLiteral("+");
    if (s % (7 * 86400) == 0)
        return sign + QStringLiteral("%1 нед").arg(s / (7 * 86400));
    if (s % 86400 == 0)
        return sign + QStringLiteral("%1 сут").arg(s / 86400);
    if (s % 3600 == 0)
        return sign + QStringLiteral("%1 ч").arg(s / 3600);
    return sign + QStringLiteral("%1 мин").arg(s / 60);
}

} // namespace CompareShift

QString DurationText(double days)
{
    // Negative durations count as zero, and the value is rounded to whole seconds. For example,
    // 1.5 days gives "1 сут 12:00:00" and 0.5 gives "12:00:00".
    qint64 secs = std::llround(std::max(0.0, days) * 86400.0);
    const qint64 d = secs / 86400;
    secs %= 86400;
    const QString hms = QStringLiteral("%1:%2:%3")
                            .arg(secs / 3600, 2, 10, QLatin1Char('0'))
                            .arg(secs / 60 % 60, 2, 10, QLatin1Char('0'))
                            .arg(secs % 60, 2, 10, QLatin1Char('0'));
    return d > 0 ? QStringLiteral("%1 сут %2").arg(d).arg(hms) : hms;
}
