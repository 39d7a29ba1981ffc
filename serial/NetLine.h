#pragma once
#include <QString>
#include <atomic>

// A line carried over TCP by a serial device server: the port's device path is `tcp://host:port`
// (an IPv6 address in brackets: `tcp://[::1]:4001`). The connection carries the line's bytes as they
// are; the device server holds the speed and parity of its own serial side.
namespace NetLine {

struct Address {
    QString host;
    int port = 0;
};

// Whether a device path names a TCP line (it may still be malformed).
bool isNetwork(const QString &path);
// Parses `tcp://host:port`; false (with *why in Russian) when the text is no such address.
bool parse(const QString &path, Address &out, QString *why = nullptr);

// Resolves the host and connects within timeoutMs. Blocks the calling thread: never call it on the
// window's. The socket returned is non-blocking, with TCP_NODELAY and keep-alive probes that find a
// peer gone without a FIN within about 20 s. -1 with *why (the address and the reason, in Russian).
// Setting *cancel ends the wait for the connection within 100 ms.
int connectTo(const QString &path, int timeoutMs, QString *why, const std::atomic<bool> *cancel = nullptr);

} // namespace NetLine
