#pragma once
#include <QString>
#include <atomic>
#include <functional>
#include <thread>

// A line carried over TCP by a serial device server: the port's device path is `tcp://host:port`
// (an IPv6 address in brackets: `tcp://[::1]:4001`), and the station connects to the server. Or
// `tcp-listen://[addr]:port` (`tcp-listen://:4001`, `tcp-listen://4001`: every address of the
// station): the station listens and the gateway dials in (cellular gateways behind NAT). The
// connection carries the line's bytes as they are; the device server holds the speed and parity of
// its own serial side.
namespace NetLine {

struct Address {
    QString host; // empty for a listening line on every address
    int port = 0;
    bool listen = false;
};

// Whether a device path names a TCP line, either way (it may still be malformed).
bool isNetwork(const QString &path);
// Whether it names a line that the gateway dials in to.
bool isListen(const QString &path);
// Parses either form; false (with *why in Russian) when the text is no such address.
bool parse(const QString &path, Address &out, QString *why = nullptr);
// The same line whichever way it is spelt (scheme and host in lower case, the port as a number);
// the text itself when it is no address.
QString canonical(const QString &path);

// Resolves the host and connects within timeoutMs. Blocks the calling thread: never call it on the
// window's. The socket returned is non-blocking, with TCP_NODELAY and keep-alive probes that find a
// peer gone without a FIN within about 20 s. -1 with *why (the address and the reason, in Russian).
// A cancel that turns true ends the wait for the connection within 100 ms.
int connectTo(const QString &path, int timeoutMs, QString *why, const std::function<bool()> &cancel = {});

// A listening socket for a `tcp-listen://` path (non-blocking); -1 with *why.
int listenOn(const QString &path, QString *why);
// "address:port" of the far end of a connected socket.
QString peerOf(int fd);

// Accepts the connections of a listening line on a thread of its own (never the window's). Each is
// offered to the line: taken (true), or refused (false: closed at once). Accepted sockets get the
// same options as connected ones.
class Listener {
public:
    using Offer = std::function<bool(int fd, const QString &peer)>;
    // Listens on `path`; on failure listening() is false and error() says why.
    Listener(const QString &path, Offer offer);
    ~Listener(); // stops accepting, closes the socket, joins the thread
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    bool listening() const { return listenFd_ >= 0; }
    const QString &path() const { return path_; }
    const QString &error() const { return error_; }

private:
    void run();
    QString path_;
    QString error_;
    Offer offer_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
};

} // namespace NetLine
