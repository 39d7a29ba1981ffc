#include "base/Clock.h"
#include "base/DateTime.h"

#include <ctime>

double SystemClock::now() const { return DayTime::fromDateTime(QDateTime::currentDateTime()); }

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
