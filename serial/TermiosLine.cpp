#include "serial/TermiosLine.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace TermiosLine {

namespace {

speed_t standardSpeed(int baud)
{
    switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    default: return B0; // not a standard rate: termios2
    }
}

// Sets the rate in `t` when it is a standard one; false when termios2 is needed after tcsetattr.
bool putStandardSpeed(termios &t, int baud)
{
    const speed_t s = standardSpeed(baud);
    if (s == B0) {
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        return false;
    }
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    return true;
}

void setModemLines(int fd, bool raise)
{
    int bits = TIOCM_RTS | TIOCM_DTR;
    // A pty has no modem lines (ENOTTY/EINVAL): nothing to do there.
    (void)ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &bits);
}

} // namespace

int baudOf(const QString &speed)
{
    bool ok = false;
    const int v = speed.trimmed().toInt(&ok);
    return ok && v > 0 ? v : 9600;
}

bool compose(termios &t, int baud, const LineParams &p, bool hardwareFlow, bool softwareFlow, bool &anyBaud)
{
    tcflag_t size;
    switch (p.dataBits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
    }
    tcflag_t parity;
    switch (p.parityCode) { // the driver's codes: 1 odd ("Чет"), 2 even ("Нечет"), 3 mark, 4 space
    case 0: parity = 0; break;
    case 1: parity = PARENB | PARODD; break;
    case 2: parity = PARENB; break;
    case 3: parity = PARENB | PARODD | CMSPAR; break;
    case 4: parity = PARENB | CMSPAR; break;
    default: return false;
    }
    tcflag_t stop;
    switch (p.stopBitsCode) {
    case 0: stop = 0; break;
    case 1: // one and a half: POSIX has none, two is the nearest
    case 2: stop = CSTOPB; break;
    default: return false;
    }
    if (baud <= 0)
        return false;

    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL);
    t.c_cflag |= CLOCAL | CREAD | size | parity | stop;
    if (hardwareFlow)
        t.c_cflag |= CRTSCTS;
    if (softwareFlow) {
        t.c_iflag |= IXON | IXOFF;
        t.c_cc[VSTART] = 0x11;
        t.c_cc[VSTOP] = 0x13;
    }
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    anyBaud = !putStandardSpeed(t, baud);
    return true;
}

bool apply(int fd, int baud, const LineParams &p, bool hardwareFlow, bool softwareFlow)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    bool anyBaud = false;
    if (!compose(t, baud, p, hardwareFlow, softwareFlow, anyBaud))
        return false;
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        return false;
    if (anyBaud && !setAnyBaud(fd, baud))
        return false;

    // tcsetattr succeeds when any change was made: read back what matters. (A pty keeps only
    // 8 bits without parity, so a 7-bit or parity setting is rejected there.)
    termios back{};
    if (tcgetattr(fd, &back) != 0)
        return false;
    const tcflag_t mask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    if ((back.c_cflag & mask) != (t.c_cflag & mask))
        return false;
    setModemLines(fd, hardwareFlow);
    return true;
}

bool setBaud(int fd, int baud)
{
    if (baud <= 0)
        return false;
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    const bool standard = putStandardSpeed(t, baud);
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        return false;
    return standard || setAnyBaud(fd, baud);
}

int readBaud(int fd) { return getAnyBaud(fd); }

} // namespace TermiosLine
