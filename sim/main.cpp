// kestsim — Modbus ASCII devices on pseudo-terminals, for tests and the demo installation.
#include "sim/SimLine.h"
#include "sim/TcpRelay.h"

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

namespace {

// Printed in full to stdout on --help, and to stderr after every usage error by fail().
const char kUsage[] =
    "Usage: kestsim --link PATH --unit ADDR [--set KIND:REG=VALUE]... [--walk KIND:REG=LOW..HIGH]...\n"
    "               [--fault F] [--delay MS] [--unit ADDR ...] [--link PATH ...]\n"
    "Simulates Modbus ASCII devices (as the KEST monitor polls them) on pseudo-terminals.\n"
    "\n"
    "  --link PATH          start a new line (a pty) named by the symlink PATH (a symlink already\n"
    "                       there is replaced; any other file there is refused)\n"
    "  --unit ADDR          add a device with Modbus address ADDR to the current line\n"
    "  --set KIND:REG=VALUE a register of the current device holds VALUE; KIND is ir (input\n"
    "                       register, function 04), hr (holding, 03), di (discrete inputs, 02)\n"
    "                       or co (status flags, 01)\n"
    "  --walk KIND:REG=LOW..HIGH  the register wanders at random between LOW and HIGH, a step a second\n"
    "\n"
    "The same, in other words:\n"
    "  --line [PATH]        start a new line (a pty); PATH, when given, becomes a symlink to it\n"
    "                       (map it in the monitor's settings file: [SerialPorts] COM3=PATH)\n"
    "  --device ADDR        add a device with Modbus address ADDR to the current line\n"
    "  --input REG=VALUE    input register (function 04) of the current device\n"
    "  --holding REG=VALUE  holding register (function 03) of the current device\n"
    "  --discrete REG=VALUE 8-bit discrete-input register (function 02) of the current device\n"
    "  --coil REG=VALUE     8-bit status-flag register (function 01) of the current device\n"
    "  --fault KIND         fault of the current device: none, silent, garbled, badlrc, exception,\n"
    "                       nolf, wrongaddr (answers as the next address)\n"
    "  --exception CODE     the current device answers every read with exception CODE (1-255)\n"
    "  --delay MS           answer delay of the current device in milliseconds, counted from the\n"
    "                       request's last character\n"
    "  --baud N             slow line emulation on the current line: characters take their wire\n"
    "                       time at N baud (8N1) in both directions\n"
    "  --tcp-listen [ADDR:]PORT  the current line is also served over TCP, as a serial device server\n"
    "                       does: kestsim listens on ADDR (default 127.0.0.1), PORT 0 taking a free\n"
    "                       port, and carries the line's bytes over the newest connection\n"
    "                       (map it in the monitor: [SerialPorts] COM3=tcp://127.0.0.1:PORT)\n"
    "  --tcp-connect HOST:PORT  the current line dials out to HOST:PORT (a numeric address), as a\n"
    "                       gateway does, and dials again a second after the connection ends\n"
    "  --lower              the current device answers in lower-case hex\n"
    "  --vary               input registers drift by a small step every second\n"
    "  --help               this text\n"
    "\n"
    "REG and VALUE are decimal or 0x-prefixed hex. Without --line one line is made; without --device\n"
    "the line gets device 1 with input register 0x10 = 250. For every line kestsim prints\n"
    "  LINE <n> <pty path> [<link path>]\n"
    "(and TCP <n> <address>:<port> for a line served over TCP), then READY, and runs until SIGINT or SIGTERM.\n";

// strtol with base 0 takes decimal, 0x hex and, with a leading 0, octal, so "010" is 8. Empty
// text, trailing characters and out-of-range values (ERANGE) are refused. errno is cleared first
// because strtol only sets it on failure.
bool parseInt(const char *text, long &out)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0')
        return false;
    out = v;
    return true;
}

// Parses REG=VALUE for the long-form register options, and both sides must lie in 0..0xFFFF. For
// example, "0x10=250" gives reg 16 and value 250, while "16=70000" is refused.
bool parseAssignment(const char *text, int &reg, int &value)
{
    const char *eq = std::strchr(text, '=');
    if (!eq)
        return false;
    const std::string left(text, eq);
    long r = 0, v = 0;
    if (!parseInt(left.c_str(), r) || !parseInt(eq + 1, v) || r < 0 || r > 0xFFFF || v < 0 || v > 0xFFFF)
        return false;
    reg = int(r);
    value = int(v);
    return true;
}

// "ir:0x10=250" or "ir:0x10=200..260".
bool parseKindAssignment(const char *text, char &kind, int &reg, int &low, int &high)
{
    // A single value sets low = high, and a range keeps its two bounds: "ir:0x10=200..260" gives
    // kind 'i', reg 16, low 200, high 260. The '=' must come after the ':'.
    const std::string t(text);
    const size_t colon = t.find(':'), eq = t.find('=');
    if (colon == std::string::npos || eq == std::string::npos || eq < colon)
        return false;
    const std::string k = t.substr(0, colon);
    if (k == "ir")
        kind = 'i';
    else if (k == "hr")
        kind = 'h';
    else if (k == "di")
        kind = 'd';
    else if (k == "co")
        kind = 'c';
    else
        return false;
    long r = 0, lo = 0, hi = 0;
    const std::string value = t.substr(eq + 1);
    const size_t dots = value.find("..");
    if (!parseInt(t.substr(colon + 1, eq - colon - 1).c_str(), r) || r < 0 || r > 0xFFFF)
        return false;
    if (dots == std::string::npos) {
        if (!parseInt(value.c_str(), lo))
            return false;
        hi = lo;
    } else if (!parseInt(value.substr(0, dots).c_str(), lo) || !parseInt(value.substr(dots + 2).c_str(), hi)) {
        return false;
    }
    // Discrete inputs and status flags are 8-bit registers, so their values stop at 0xFF; input
    // and holding registers take 16 bits. Bounds must satisfy 0 <= low <= high <= top.
    const long top = (kind == 'd' || kind == 'c') ? 0xFF : 0xFFFF;
    if (lo < 0 || hi < lo || hi > top)
        return false;
    reg = int(r);
    low = int(lo);
    high = int(hi);
    return true;
}

// Maps the one-letter kind from parseKindAssignment onto the device's register maps; any kind
// other than i, h or d lands in coils.
void setRegister(SimDevice &d, char kind, int reg, int value)
{
    switch (kind) {
    case 'i': d.inputRegisters[reg] = uint16_t(value); break;
    case 'h': d.holdingRegisters[reg] = uint16_t(value); break;
    case 'd': d.discreteInputs[reg] = uint8_t(value); break;
    default: d.coils[reg] = uint8_t(value); break;
    }
}

// A --walk register. line is the index into specs and later into lines, address picks the device
// on that line, and value is where the walk stands now, kept within low..high.
struct Walk {
    size_t line;
    int address;
    char kind;
    int reg, low, high, value;
};

// What the options say about one line, gathered before any pty is made; tcpPort -1 means the line
// gets no TCP relay.
struct LineSpec {
    QString link;
    QString tcpHost; // listen or connect address; empty: no TCP
    int tcpPort = -1;
    bool tcpDial = false;
    int baud = 0;
    std::vector<SimDevice> devices;
};

// Exit status 2 marks a usage error, which tells it apart from status 1 for a line or relay that
// could not start.
int fail(const char *what, const char *arg)
{
    std::fprintf(stderr, "kestsim: %s%s%s\n%s", what, arg ? ": " : "", arg ? arg : "", kUsage);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<LineSpec> specs;
    std::vector<Walk> walks;
    bool vary = false;
    // Line options create a line on demand, so --unit or --baud given before any --link or --line
    // go to a first, unnamed line.
    auto currentLine = [&]() -> LineSpec & {
        if (specs.empty())
            specs.emplace_back();
        return specs.back();
    };
    // Null when the current line has no device yet. Device options then fail, even if an earlier
    // line had devices.
    auto currentDevice = [&]() -> SimDevice * {
        LineSpec &l = currentLine();
        return l.devices.empty() ? nullptr : &l.devices.back();
    };

    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        // Takes the option's argument and advances i past it; returns null when the option is the
        // last argument.
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!std::strcmp(a, "--link")) {
            const char *v = next();
            if (!v)
                return fail("--link needs a path", nullptr);
            specs.emplace_back();
            specs.back().link = QString::fromLocal8Bit(v);
        } else if (!std::strcmp(a, "--set") || !std::strcmp(a, "--walk")) {
            const char *v = next();
            SimDevice *d = currentDevice();
            char kind = 0;
            int reg = 0, low = 0, high = 0;
            if (!d)
                return fail("register given before --unit", a);
            if (!v || !parseKindAssignment(v, kind, reg, low, high))
                return fail(!std::strcmp(a, "--set") ? "expected KIND:REG=VALUE" : "expected KIND:REG=LOW..HIGH", v);
            if (!std::strcmp(a, "--set") && low != high)
                return fail("--set takes one value", v);
            // A walk starts midway, so 200..260 starts at 230. For --set, low equals high, so
            // start is simply the given value.
            const int start = low + (high - low) / 2;
            setRegister(*d, kind, reg, start);
            // The walk is stored under the current line's index and the device's address, which
            // the main loop uses to find the device again each second.
            if (low != high)
                walks.push_back({specs.size() - 1, d->address, kind, reg, low, high, start});
        } else if (!std::strcmp(a, "--line")) {
            specs.emplace_back();
            // The path is optional: the next argument is taken as the path only when it does not
            // start with "--".
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
                specs.back().link = QString::fromLocal8Bit(argv[++i]);
        } else if (!std::strcmp(a, "--device") || !std::strcmp(a, "--unit")) {
            const char *v = next();
            long addr = 0;
            // Modbus unit addresses run from 1 to 247. The new device becomes the current one for
            // the register, fault and delay options that follow.
            if (!v || !parseInt(v, addr) || addr < 1 || addr > 247)
                return fail("a device needs an address 1-247", v);
            SimDevice d;
            d.address = int(addr);
            currentLine().devices.push_back(d);
        } else if (!std::strcmp(a, "--input") || !std::strcmp(a, "--holding") || !std::strcmp(a, "--discrete") ||
                   !std::strcmp(a, "--coil")) {
            const char *v = next();
            int reg = 0, value = 0;
            SimDevice *d = currentDevice();
            if (!d)
                return fail("register given before --device", a);
            if (!v || !parseAssignment(v, reg, value))
                return fail("expected REG=VALUE", v);
            if (!std::strcmp(a, "--input"))
                d->inputRegisters[reg] = uint16_t(value);
            else if (!std::strcmp(a, "--holding"))
                d->holdingRegisters[reg] = uint16_t(value);
            else if (!std::strcmp(a, "--discrete"))
                d->discreteInputs[reg] = uint8_t(value);
            else
                d->coils[reg] = uint8_t(value);
        } else if (!std::strcmp(a, "--fault")) {
            const char *v = next();
            SimDevice *d = currentDevice();
            if (!d)
                return fail("--fault given before --device", nullptr);
            if (!v || !Sim::faultFromName(QByteArray(v), d->fault))
                return fail("unknown fault", v);
        } else if (!std::strcmp(a, "--exception")) {
            const char *v = next();
            long code = 0;
            SimDevice *d = currentDevice();
            if (!d)
                return fail("--exception given before --device", nullptr);
            if (!v || !parseInt(v, code) || code < 1 || code > 255)
                return fail("--exception needs a code 1-255", v);
            // --exception implies the Exception fault, so it overrides an earlier --fault on this
            // device, and a later --fault overrides it in turn.
            d->fault = SimDevice::Fault::Exception;
            d->exceptionCode = int(code);
        } else if (!std::strcmp(a, "--baud")) {
            const char *v = next();
            long baud = 0;
            if (!v || !parseInt(v, baud) || baud < 50 || baud > 4000000)
                return fail("--baud needs a rate 50-4000000", v);
            // The rate is per line, not per device; it is passed to SimLine::setBaud once the line
            // exists.
            currentLine().baud = int(baud);
        } else if (!std::strcmp(a, "--delay")) {
            const char *v = next();
            long ms = 0;
            SimDevice *d = currentDevice();
            if (!d)
                return fail("--delay given before --device", nullptr);
            if (!v || !parseInt(v, ms) || ms < 0 || ms > 60000)
                return fail("--delay needs milliseconds", v);
            d->answerDelayMs = int(ms);
        } else if (!std::strcmp(a, "--tcp-listen") || !std::strcmp(a, "--tcp-connect")) {
            const bool dial = !std::strcmp(a, "--tcp-connect");
            const char *v = next();
            if (!v)
                return fail(dial ? "--tcp-connect needs HOST:PORT" : "--tcp-listen needs [ADDR:]PORT", nullptr);
            const std::string t(v);
            const size_t colon = t.rfind(':');
            if (dial && colon == std::string::npos)
                return fail("--tcp-connect needs HOST:PORT", v);
            long port = 0;
            if (!parseInt(t.substr(colon == std::string::npos ? 0 : colon + 1).c_str(), port) ||
                port < (dial ? 1 : 0) || port > 65535)
                return fail("a TCP port is 0-65535", v);
            LineSpec &l = currentLine();
            l.tcpHost = colon == std::string::npos ? QStringLiteral("127.0.0.1")
                                                   : QString::fromStdString(t.substr(0, colon));
            l.tcpPort = int(port);
            l.tcpDial = dial;
        } else if (!std::strcmp(a, "--lower")) {
            SimDevice *d = currentDevice();
            if (!d)
                return fail("--lower given before --device", nullptr);
            d->lowerCaseHex = true;
        } else if (!std::strcmp(a, "--vary")) {
            vary = true;
        } else {
            return fail("unknown option", a);
        }
    }
    // With no options at all, one unnamed line is made. Each line without devices gets a default
    // device holding 250 in input register 0x10.
    if (specs.empty())
        specs.emplace_back();
    for (LineSpec &s : specs) {
        if (s.devices.empty()) {
            SimDevice d;
            d.inputRegisters[0x10] = 250;
            s.devices.push_back(d);
        }
    }

    // Signals are taken synchronously by the main thread; the line threads never see them.
    sigset_t set;
    // The mask is set before any SimLine or TcpRelay starts its thread, because new threads
    // inherit the mask of the thread that creates them. With both signals blocked everywhere, they
    // stay pending for sigtimedwait below.
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::vector<std::unique_ptr<SimLine>> lines;
    std::vector<std::unique_ptr<TcpRelay>> relays;
    for (size_t n = 0; n < specs.size(); ++n) {
        // Lines are made in specs order, and any failure returns at once, so lines[n] matches
        // specs[n] and the line index stored in each Walk stays valid.
        auto line = std::make_unique<SimLine>(specs[n].link);
        if (!line->ok()) {
            std::fprintf(stderr, "kestsim: %s\n", qPrintable(line->error()));
            return 1; // no LINE or READY: whoever waits for them sees the failure
        }
        for (const SimDevice &d : specs[n].devices)
            line->addDevice(d);
        line->setBaud(specs[n].baud);
        // The LINE and TCP lines, then READY, are the startup report on stdout. The flush after
        // READY makes them visible at once when stdout is a pipe.
        std::printf("LINE %zu %s%s%s\n", n + 1, qPrintable(line->slavePath()), specs[n].link.isEmpty() ? "" : " ",
                    qPrintable(specs[n].link));
        if (specs[n].tcpPort >= 0) {
            auto relay = std::make_unique<TcpRelay>();
            // The relay opens the line's slave path itself, as the monitor would open a port.
            const bool ok = specs[n].tcpDial ? relay->dial(line->slavePath(), specs[n].tcpHost, specs[n].tcpPort)
                                             : relay->listen(line->slavePath(), specs[n].tcpHost, specs[n].tcpPort);
            if (!ok) {
                std::fprintf(stderr, "kestsim: %s\n", qPrintable(relay->error()));
                return 1;
            }
            // In listen mode, relay->port() reports the port actually bound, so --tcp-listen with
            // port 0 prints the one the kernel chose.
            std::printf("TCP %zu %s:%d\n", n + 1, qPrintable(specs[n].tcpHost), relay->port());
            relays.push_back(std::move(relay));
        }
        lines.push_back(std::move(line));
    }
    std::printf("READY\n");
    std::fflush(stdout);

    // A fixed seed makes every run walk and drift through the same sequence of steps.
    std::mt19937 random(12345);
    for (;;) {
        timespec second{1, 0};
        // Waits up to a second for a blocked signal. A timeout, or any other return, counts as one
        // tick of the walks and the drift.
        const int sig = sigtimedwait(&set, nullptr, &second);
        if (sig == SIGINT || sig == SIGTERM)
            break;
        for (Walk &w : walks) {
            const int span = w.high - w.low;
            // With k = span / 20 + 1, step is uniform in -k..k. For 200..260, k = 4, so step runs
            // from -4 to 4; the clamp keeps the walk within its bounds.
            const int step = int(random() % unsigned(2 * (span / 20 + 1) + 1)) - (span / 20 + 1);
            w.value = std::clamp(w.value + step, w.low, w.high);
            // update() applies the change to the line's devices, and every device with the walk's
            // address gets the new value.
            lines[w.line]->update([&](std::vector<SimDevice> &ds) {
                for (SimDevice &d : ds)
                    if (d.address == w.address)
                        setRegister(d, w.kind, w.reg, w.value);
            });
        }
        if (!vary)
            continue;
        for (auto &line : lines) {
            line->update([&](std::vector<SimDevice> &ds) {
                for (SimDevice &d : ds)
                    for (auto &[reg, value] : d.inputRegisters) {
                        // Each input register of each device moves by -2..2, clamped to 0..32766.
                        // Walked input registers drift as well, until the next tick's walk sets
                        // them back to the walk's value.
                        const int step = int(random() % 5) - 2;
                        value = uint16_t(std::clamp(int(value) + step, 0, 32766));
                    }
            });
        }
    }
    // Relays are destroyed first, so their threads are joined before the lines close the ptys
    // whose slave ends the relays read.
    relays.clear();
    lines.clear(); // threads joined, links removed
    return 0;
}
