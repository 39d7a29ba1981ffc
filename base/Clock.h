#pragma once
#include <cstdint>

// Time as the program sees it. Tests hand the windows and the poll logic a clock they control.
class Clock {
public:
    virtual ~Clock() = default;
    // Local now as days since 1899-12-30, time of day as the fraction.
    virtual double now() const = 0;
    // Milliseconds since the system started, wrapping at 2^32.
    virtual uint32_t tick() const = 0;
};

class SystemClock final : public Clock {
public:
    double now() const override;
    // The local time of an instant (ms since 1970 UTC), as now() gives it.
    static double localDays(int64_t utcMs);
    uint32_t tick() const override;
    static SystemClock &instance();
};
