#include "base/Clock.h"
#include <limits>
#include "base/DateTime.h"

#include <ctime>

double SystemClock::now() const { return localDays(QDateTime::currentMSecsSinceEpoch()); }

double SystemClock::localDays(int64_t utcMs)
{
    // Qt reads the time zone again for every local time it makes (a file system look-up each time,
    // for every poll row); a zone's offset changes only on a whole second, so it is asked once a
    // second per thread.
    constexpr int64_t msPerDay = 86400000;
    const int64_t second = utcMs >= 0 ? utcMs / 1000 : -((999 - utcMs) / 1000);
    thread_local int64_t offsetOf = std::numeric_limits<int64_t>::min();
    thread_local int offsetSec = 0;
    if (second != offsetOf) {
        offsetSec = QDateTime::fromSecsSinceEpoch(second).offsetFromUtc();
        offsetOf = second;
    }
    const int64_t local = utcMs + int64_t(offsetSec) * 1000;
    const int64_t day = local >= 0 ? local / msPerDay : -((msPerDay - 1 - local) / msPerDay);
    return DayTime::fromDate(QDate(1970, 1, 1)) + double(day) + double(local - day * msPerDay) / DayTime::kMsPerDay;
}

uint32_t SystemClock::tick() const
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    return uint32_t(ms); // wraps like the 32-bit tick counter
}

SystemClock &SystemClock::instance()
{
    static SystemClock clock;
    return clock;
}
