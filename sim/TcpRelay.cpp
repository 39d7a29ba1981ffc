/*
 * Relays bytes between the slave end of a simulated line's pty and one TCP connection at a time.
 * listen() or dial() opens the pty and an eventfd through openPty(), then sets up the listening
 * socket or checks the target address, and only then starts run() on a thread of its own. From
 * then on, run() is the only user of the descriptors. It polls the eventfd, the pty, the current
 * connection and the listening socket together, copying what one side reads to the other. The
 * destructor signals the eventfd, joins the thread and closes the descriptors.
 */
#include "sim/TcpRelay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Sends until all n bytes are out. MSG_NOSIGNAL turns a vanished peer into an error return instead
// of SIGPIPE. On a full send buffer it waits up to a second for room; a timeout or any other error
// returns false, and the caller then drops the connection.
bool sendAll(int fd, const char *p, ssize_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, size_t(n), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd f{fd, POLLOUT, 0};
            if (::poll(&f, 1, 1000) <= 0)
                return false;
            continue;
        }
        if (w <= 0)
            return false;
        p += w;
        n -= w;
    }
    return true;
}

// The same loop as sendAll, for the non-blocking pty fd, where send() does not apply; a pty that
// takes nothing for a second makes it give up.
bool writeAll(int fd, const char *p, ssize_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, size_t(n));
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd f{fd, POLLOUT, 0};
            if (::poll(&f, 1, 1000) <= 0)
                return false;
            continue;
        }
        if (w <= 0)
            return false;
        p += w;
        n -= w;
    }
    return true;
}

// Reads errno, so it must be called right after the failing call, before anything else can change
// it.
QString lastError(const char *what)
{
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
}
} // namespace

TcpRelay::~TcpRelay()
{
    // The eventfd write wakes the poll in run(), which ends its loop. The descriptors are closed
    // only after the join, so the thread never polls a closed or reused fd.
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)::write(stopFd_, &one, sizeof one);
        thread_.join();
    }
    for (int fd : {ptyFd_, listenFd_, stopFd_})
        if (fd >= 0)
            ::close(fd);
}

bool TcpRelay::openPty(const QString &ptyPath)
{
    // O_NOCTTY keeps the slave from becoming this process's controlling terminal, and O_NONBLOCK
    // lets run() read only what poll reported. On failure, a descriptor that did open stays in its
    // member for the destructor to close.
    ptyFd_ = ::open(ptyPath.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ptyFd_ < 0 || stopFd_ < 0) {
        error_ = lastError("cannot open the line");
        return false;
    }
    return true;
}

bool TcpRelay::listen(const QString &ptyPath, const QString &address, int port)
{
    if (!openPty(ptyPath))
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &a.sin_addr) != 1) {
        error_ = QStringLiteral("not an IPv4 address: %1").arg(address);
        return false;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 4) != 0) {
        error_ = lastError("cannot listen");
        return false;
    }
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last, after every step that can fail, so a false return leaves no thread
    // running.
    thread_ = std::thread([this] { run(); });
    return true;
}

bool TcpRelay::dial(const QString &ptyPath, const QString &host, int port)
{
    if (!openPty(ptyPath))
        return false;
    // Only the form of the address is checked here. The connection itself is made by run() through
    // connectOut(), and a station not yet listening is simply dialled again.
    in_addr probe{};
    if (::inet_pton(AF_INET, host.toLatin1().constData(), &probe) != 1) {
        error_ = QStringLiteral("not an IPv4 address: %1").arg(host);
        return false;
    }
    host_ = host;
    port_ = port;
    thread_ = std::thread([this] { run(); });
    return true;
}

int TcpRelay::connectOut() const
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    ::inet_pton(AF_INET, host_.toLatin1().constData(), &a.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The connect blocks the relay thread until it succeeds or fails. The socket turns
    // non-blocking only afterwards, for recv and sendAll.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

void TcpRelay::run()
{
    int client = -1;
    int redialIn = 0; // connect mode: ms until the next dial
    char buf[4096];
    // Closing a connection arms a one-second redial. In listen mode redialIn is never read,
    // because poll then waits without a timeout.
    auto drop = [&] {
        if (client >= 0)
            ::close(client);
        client = -1;
        redialIn = 1000;
    };
    for (;;) {
        if (listenFd_ < 0 && client < 0 && redialIn == 0) {
            client = connectOut();
            if (client < 0)
                redialIn = 1000;
            else {
                const int one = 1;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
        }
        // Entries whose fd is -1 (no connection yet, or no listening socket in connect mode) are
        // ignored by poll and get no revents. In connect mode without a connection, poll sleeps
        // redialIn ms, and a timeout (r == 0) clears it so that the next pass dials.
        pollfd fds[4] = {{stopFd_, POLLIN, 0}, {ptyFd_, POLLIN, 0}, {client, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        const int r = ::poll(fds, 4, client < 0 && listenFd_ < 0 ? redialIn : -1);
        if (r < 0 && errno == EINTR)
            continue;
        // Any revents on the eventfd means the destructor asked the thread to stop; a poll error
        // also ends the thread.
        if (r < 0 || fds[0].revents)
            break;
        if (r == 0) {
            redialIn = 0;
            continue;
        }
        if (fds[3].revents & POLLIN) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                if (client >= 0)
                    ::close(client); // the newest connection is the line's
                client = fd;
                const int one = 1;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
        }
        // POLLHUP and POLLERR are handled here too, so a closed or failed connection shows up as
        // recv returning 0 or an error, and the connection is dropped.
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n > 0)
                writeAll(ptyFd_, buf, n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                drop();
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::read(ptyFd_, buf, sizeof buf);
            // With nobody connected the line's bytes are lost, as on a device server.
            if (n > 0 && client >= 0 && !sendAll(client, buf, n))
                drop();
        }
    }
    // The pty, the eventfd and the listening socket are left for the destructor to close.
    if (client >= 0)
        ::close(client);
}
