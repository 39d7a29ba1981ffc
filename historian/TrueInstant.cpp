#include "historian/TrueInstant.h"

#include <QDateTime>
#include <cmath>

namespace {
constexpr double kEpochDays = 25569.0; // 1970-01-01 as days since 1899-12-30
constexpr qint64 kDayMs = 86400000;
// Years 1 to 9999: what the zone data and the readers' tools make sense of.
constexpr double kMinDays = -693593.0, kMaxDays = 2958466.0;
} // namespace

qint64 TrueInstant::wallMs(double localDays) { return std::llround((localDays - kEpochDays) * double(kDayMs)); }

int TrueInstant::offsetMs(qint64 utcMs) const
{
    return zone_.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(utcMs, QTimeZone::utc())) * 1000;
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
