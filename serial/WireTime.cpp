/*
 * Turns line settings into wire times, rounding each character up to a whole nanosecond so that
 * totals never fall short.
 */
#include "serial/WireTime.h"

namespace WireTime {

int bitsPerChar(const LineParams &p)
{
    const int data = p.dataBits >= 5 && p.dataBits <= 8 ? p.dataBits : 8;
    const int parity = p.parityCode != 0 ? 1 : 0;
    const int stop = p.stopBitsCode == 0 ? 1 : 2;
    return 1 + data + parity + stop;
}

int64_t charNs(int baud, const LineParams &p)
{
    if (baud <= 0)
        baud = 9600;
    return (int64_t(bitsPerChar(p)) * 1000000000 + baud - 1) / baud;
}

int64_t charsNs(int n, int baud, const LineParams &p) { return n <= 0 ? 0 : int64_t(n) * charNs(baud, p); }

// For example, 17 characters at 1200 baud 8N1 take 17 × 8333334 ns. That rounds up to 142 ms, and
// adding 50 gives 192.
int leaveWaitMs(int n, int baud, const LineParams &p) { return int((charsNs(n, baud, p) + 999999) / 1000000) + 50; }

} // namespace WireTime
