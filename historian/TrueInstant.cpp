#include "historian/TrueInstant.h"

#include <QDateTime>
#include <cmath>
#include <limits>

namespace {
constexpr double kEpochDays = 25569.0; // 1970-01-01 as days since 1899-12-30
constexpr qint64 kDayMs = 86400000;
// Years 1 to 9999: what the zone data and the readers' tools make sense of.
constexpr double kMinDays = -693593.0, kMaxDays = 2958466.0;
} // namespace

qint64 TrueInstant::wallMs(double localDays) { return std::llround((localDays - kEpochDays) * double(kDayMs)); }

int TrueInstant::offsetMs(qint64 utcMs) const
{
    if (utcMs >= spanFrom_ && utcMs < spanTo_)
        return spanOffsetMs_;
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(utcMs, QTimeZone::utc());
    spanOffsetMs_ = zone_.offsetFromUtc(at) * 1000;
    spanFrom_ = std::numeric_limits<qint64>::min();
    spanTo_ = std::numeric_limits<qint64>::max();
    if (zone_.hasTransitions()) {
        const QDateTime before = zone_.previousTransition(at.addMSecs(1)).atUtc;
        const QDateTime after = zone_.nextTransition(at).atUtc;
        if (before.isValid())
            spanFrom_ = before.toMSecsSinceEpoch();
        if (after.isValid())
            spanTo_ = after.toMSecsSinceEpoch();
        // Transition data that does not hold this instant: no span, look each time.
        if (spanFrom_ > utcMs || spanTo_ <= utcMs)
            spanFrom_ = spanTo_ = 0;
    }
    return spanOffsetMs_;
}

std::optional<qint64> TrueInstant::next(double localDays)
{
    if (!std::isfinite(localDays) || localDays < kMinDays || localDays > kMaxDays)
        return std::nullopt;
    const qint64 wall = wallMs(localDays);
    // The offsets a day either side bound the ones that can apply (zones change at most once a day).
    const int before = offsetMs(wall - kDayMs), after = offsetMs(wall + kDayMs);
    std::optional<qint64> first, second;
    for (int off : {before, after}) {
        const qint64 t = wall - off;
        if (offsetMs(t) != off)
            continue;
        if (!first || t == *first)
            first = t;
        else
            second = t;
    }
    qint64 at = wall - before; // in the spring gap: as if the clock had not moved yet
    if (first && second) {
        const qint64 early = std::min(*first, *second), late = std::max(*first, *second);
        at = prev_ && early < *prev_ && late >= *prev_ ? late : early;
    } else if (first) {
        at = *first;
    }
    prev_ = at;
    return at;
}
