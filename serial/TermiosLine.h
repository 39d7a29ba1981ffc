#pragma once
#include "serial/PortParams.h"

#include <termios.h>

// POSIX termios settings of an open serial device .
namespace TermiosLine {

// The baud rate of a speed text: its integer value, 9600 when it is not a positive number.
int baudOf(const QString &speed);

// Raw mode (no echo, no line editing, no character translation, no signals), CLOCAL|CREAD, VMIN 1
// (so a read with nothing there fails with EAGAIN and a read of 0 means hang-up), the baud rate,
// data bits (5–8), parity (code 1 odd, 2 even, 3 mark, 4 space), stop bits (code 1 "1,5" → 2 on
// POSIX), hardware flow (CRTSCTS, RTS and DTR raised; off: lowered) and software flow (IXON|IXOFF).
// RTS/DTR ioctls that the device does not support (a pty) are ignored. False when a value is out of
// range or the driver rejects the settings.
bool apply(int fd, int baud, const LineParams &params, bool hardwareFlow, bool softwareFlow);
// The settings record `apply` writes, made from the current one `t`. `anyBaud` tells that the rate
// is not a standard one and must be set through termios2 after tcsetattr (t then carries 9600).
// False when a value is out of range.
bool compose(termios &t, int baud, const LineParams &params, bool hardwareFlow, bool softwareFlow, bool &anyBaud);
// Changes the baud rate only.
bool setBaud(int fd, int baud);
// The output baud rate the device reports, any value (termios2); -1 on failure.
int readBaud(int fd);

// Any rate through the termios2 interface (BOTHER); defined in a file of its own because the
// kernel's termbits header cannot share a translation unit with <termios.h>.
bool setAnyBaud(int fd, int baud);
int getAnyBaud(int fd);

} // namespace TermiosLine
