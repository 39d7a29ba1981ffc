#pragma once
#include "serial/PortParams.h"

#include <cstdint>

// How long characters occupy a serial line. A request has left the port only when its last stop bit
// has gone out: the poll pass's 50 ms answer window starts there, not when write() returns (at 1200
// baud a 17-character request takes 142 ms).
namespace WireTime {

// Bits of one character: start bit, data bits, parity bit when there is parity, stop bits ("1,5" is
// two on POSIX lines).
int bitsPerChar(const LineParams &params);
// Nanoseconds of one character at `baud` (9600 when baud is not positive).
int64_t charNs(int baud, const LineParams &params);
// Nanoseconds of n characters.
int64_t charsNs(int n, int baud, const LineParams &params);
// The longest wait for a request of n characters to leave the line: its wire time, rounded up to
// whole milliseconds, plus the 50 ms the request is allowed beyond it.
int leaveWaitMs(int n, int baud, const LineParams &params);

} // namespace WireTime
