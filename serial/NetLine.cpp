#include "serial/NetLine.h"

#include <QByteArray>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace NetLine {

namespace {
const QLatin1String kScheme("tcp://");
const QLatin1String kListenScheme("tcp-listen://");

// Gives short Russian wording for the errno values a dial most often ends with; any other code
// falls back to Qt's system text for it.
QString reason(int err)
{
    switch (err) {
    case ECONNREFUSED: return QStringLiteral("соединение отвергнуто");
    case ETIMEDOUT: return QStringLiteral("сервер не отвечает");
    case EHOSTUNREACH:
    case ENETUNREACH: return QStringLiteral("узел недоступен");
    default: return qt_error_string(err);
    }
}
} // namespace

// A case-insensitive prefix test only: nothing after the scheme is checked, so a malformed address
// still counts.
bool isListen(const QString &path) { return path.startsWith(kListenScheme, Qt::CaseInsensitive); }

bool isNetwork(const QString &path) { return path.startsWith(kScheme, Qt::CaseInsensitive) || isListen(path); }

namespace {
// TCP_NODELAY (a request goes out at once), keep-alive probes that find a silent peer gone within
// about 20 s, and the same limit for data the peer never acknowledges (a cable pulled mid-request).
void configureStream(int fd)
{
    // Keep-alive starts after 10 s idle and sends 2 probes 5 s apart, so a silent peer is dropped
    // after about 10 + 5 + 5 = 20 s; TCP_USER_TIMEOUT is in milliseconds, so 20000 gives the same
    // 20 s for unacknowledged data.
    const int one = 1, idle = 10, interval = 5, count = 2, unacked = 20000;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, sizeof unacked);
}
} // namespace

bool parse(const QString &path, Address &out, QString *why)
{
    // Fills *why only when the caller asked for it, prefixed with the path, and always returns
    // false so each check can return it directly.
    auto bad = [&](const QString &what) {
        if (why)
            *why = QStringLiteral("%1: %2").arg(path, what);
        return false;
    };
    if (!isNetwork(path))
        return bad(QStringLiteral("адрес должен начинаться с tcp:// или tcp-listen://"));
    const bool listen = isListen(path);
    const QString rest = path.mid(listen ? kListenScheme.size() : kScheme.size());
    qsizetype colon = -1;
    QString host;
    if (listen && !rest.contains(QLatin1Char(':'))) {
        colon = -1; // the port alone: every address of the station
    } else if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        // The closing bracket must be followed at once by ':' and more text, so "[::1]" and
        // "[::1]x" are both refused.
        if (close < 0 || close + 1 >= rest.size() || rest[close + 1] != QLatin1Char(':'))
            return bad(QStringLiteral("нет номера порта"));
        host = rest.mid(1, close - 1);
        colon = close + 1;
    } else {
        colon = rest.lastIndexOf(QLatin1Char(':'));
        if (colon < 0)
            return bad(QStringLiteral("нет номера порта (tcp://адрес:порт)"));
        host = rest.left(colon);
    }
    bool ok = false;
    const int port = rest.mid(colon + 1).toInt(&ok);
    if (host.isEmpty() && !listen)
        return bad(QStringLiteral("не задан адрес"));
    if (!ok || port < 1 || port > 65535)
        return bad(QStringLiteral("номер порта должен быть от 1 до 65535"));
    // out is written only once every check has passed.
    out.host = host;
    out.port = port;
    out.listen = listen;
    return true;
}

QString canonical(const QString &path)
{
    Address a;
    if (!parse(path, a))
        return path;
    const QString host = a.host.toLower();
    return (a.listen ? QString(kListenScheme) : QString(kScheme)) +
           (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host) + QLatin1Char(':') +
           QString::number(a.port);
}

int connectTo(const QString &path, int timeoutMs, QString *why, const std::function<bool()> &cancel)
{
    Address a;
    if (!parse(path, a, why))
        return -1;
    if (a.listen) {
        *why = QStringLiteral("%1: к такому адресу подключаются, а не подключаются с него").arg(path);
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    // One deadline covers the name lookup and every address tried, so later addresses only get the
    // time earlier ones left.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_ADDRCONFIG returns only address families the station has a configured address for.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    const QByteArray host = a.host.toUtf8(), service = QByteArray::number(a.port);
    const int gai = ::getaddrinfo(host.constData(), service.constData(), &hints, &found);
    if (gai != 0) {
        *why = QStringLiteral("%1: не удалось найти адрес (%2)").arg(path, QString::fromLocal8Bit(gai_strerror(gai)));
        return -1;
    }
    // Kept as the reported reason only when no attempt records another one.
    int lastError = ETIMEDOUT;
    int fd = -1;
    for (addrinfo *ai = found; ai && fd < 0; ai = ai->ai_next) {
        // Non-blocking, so connect returns EINPROGRESS and the wait below can be bounded and
        // cancelled.
        const int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) {
            lastError = errno;
            continue;
        }
        int r;
        do
            r = ::connect(s, ai->ai_addr, ai->ai_addrlen);
        while (r < 0 && errno == EINTR);
        if (r < 0 && errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            for (;;) {
                // Recomputed each round; with 350 ms left the polls last 100, 100, 100 and 50 ms.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                // A cancel is reported as a timeout, so its reason reads as a server that does not
                // answer.
                if (left <= 0 || (cancel && cancel())) {
                    errno = ETIMEDOUT;
                    break;
                }
                const int n = ::poll(&p, 1, int(std::min<long long>(left, 100)));
                if (n < 0 && errno == EINTR)
                    continue;
                // A poll timeout only loops back so the deadline and the cancel are checked again.
                if (n == 0)
                    continue;
                if (n < 0)
                    break;
                // Writability only means the connect finished; SO_ERROR says whether it succeeded,
                // e.g. ECONNREFUSED.
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
                errno = err;
                r = err == 0 ? 0 : -1;
                break;
            }
        }
        if (r == 0) {
            fd = s;
            break;
        }
        // The failed socket is closed and the next address tried; the last failure's errno becomes
        // the reason shown.
        lastError = errno;
        ::close(s);
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        *why = QStringLiteral("%1: %2").arg(path, reason(lastError));
        return -1;
    }
    // Only the socket that is returned gets the stream options.
    configureStream(fd);
    why->clear();
    return fd;
}

int listenOn(const QString &path, QString *why)
{
    Address a;
    if (!parse(path, a, why))
        return -1;
    if (!a.listen) {
        *why = QStringLiteral("%1: это адрес для подключения, а не для ожидания").arg(path);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_PASSIVE with a null host yields wildcard addresses; AI_NUMERICSERV fits because the
    // service is always digits.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const QByteArray host = a.host.toUtf8(), service = QByteArray::number(a.port);
    // Every address: IPv6 first (it takes IPv4 too where the system allows), then IPv4.
    const int gai = ::getaddrinfo(a.host.isEmpty() ? nullptr : host.constData(), service.constData(), &hints, &found);
    if (gai != 0) {
        *why = QStringLiteral("%1: не удалось найти адрес (%2)").arg(path, QString::fromLocal8Bit(gai_strerror(gai)));
        return -1;
    }
    std::vector<addrinfo *> order;
    for (addrinfo *ai = found; ai; ai = ai->ai_next)
        order.push_back(ai);
    // The comparator is true only for IPv6 before non-IPv6, so IPv6 entries move first and each
    // family keeps the resolver's order.
    std::stable_sort(order.begin(), order.end(),
                     [](addrinfo *x, addrinfo *y) { return x->ai_family == AF_INET6 && y->ai_family != AF_INET6; });
    int lastError = EADDRNOTAVAIL;
    int fd = -1;
    for (addrinfo *ai : order) {
        const int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0) {
            lastError = errno;
            continue;
        }
        // SO_REUSEADDR lets the port be bound again while earlier connections on it are still in
        // TIME_WAIT.
        const int one = 1, zero = 0;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Dual-stack only for the every-address case; once that IPv6 socket binds, the loop ends
        // and the IPv4 entry is never tried.
        if (ai->ai_family == AF_INET6 && a.host.isEmpty())
            ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        // Backlog of 4 pending connections; a failed bind or listen moves on to the next address.
        if (::bind(s, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(s, 4) == 0) {
            fd = s;
            break;
        }
        lastError = errno;
        ::close(s);
    }
    ::freeaddrinfo(found);
    // A port in use gets its own message; other failures use the system text.
    if (fd < 0) {
        *why = lastError == EADDRINUSE ? QStringLiteral("%1: порт уже занят").arg(path)
                                       : QStringLiteral("%1: %2").arg(path, qt_error_string(lastError));
        return -1;
    }
    why->clear();
    return fd;
}

QString peerOf(int fd)
{
    // Returns an empty string when either lookup fails; the numeric flags below keep getnameinfo
    // from doing any name lookup.
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return {};
    char host[NI_MAXHOST] = {}, service[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<sockaddr *>(&a), len, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    QString h = QString::fromLatin1(host);
    if (h.startsWith(QLatin1String("::ffff:")))
        h = h.mid(7); // an IPv4 peer on a socket that takes both
    // IPv6 hosts are bracketed so the port stays readable, e.g. "[2001:db8::1]:5000".
    if (h.contains(QLatin1Char(':')))
        h = QLatin1Char('[') + h + QLatin1Char(']');
    return h + QLatin1Char(':') + QString::fromLatin1(service);
}

Listener::Listener(const QString &path, Offer offer) : path_(path), offer_(std::move(offer))
{
    // On failure listenOn has already filled error_, and no thread is started.
    listenFd_ = listenOn(path, &error_);
    if (listenFd_ < 0)
        return;
    // The eventfd is how the destructor wakes the thread out of its endless poll.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
        error_ = QStringLiteral("%1: %2").arg(path, qt_error_string(errno));
        ::close(listenFd_);
        listenFd_ = -1;
        // The listening socket is closed and reset, so listening() reports false together with
        // error().
        return;
    }
    thread_ = std::thread([this] { run(); });
}

// The thread is joinable only when the constructor got to its end; it is joined before the
// descriptors are closed so it never polls a closed one.
Listener::~Listener()
{
    if (thread_.joinable()) {
        const uint64_t one = 1;
        while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    for (int fd : {listenFd_, stopFd_})
        if (fd >= 0)
            ::close(fd);
}

void Listener::run()
{
    for (;;) {
        // The stop entry comes first, so a stop ends the thread even while connections are
        // waiting.
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        // Any event on the stop descriptor, or a failing poll, ends the thread.
        if (r < 0 || fds[0].revents)
            return;
        if (!(fds[1].revents & POLLIN))
            continue;
        // The listening socket is non-blocking, so accepting repeats until EAGAIN drains every
        // pending connection.
        for (;;) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // ECONNABORTED means a connection vanished before it was taken; the next one is
                // tried.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                // EAGAIN: all taken; EMFILE and the like: the next poll tries again after a pause
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    // Waits up to 200 ms for a stop only, so a lasting error such as EMFILE does
                    // not spin the thread, yet a stop still ends it promptly.
                    pollfd stop{stopFd_, POLLIN, 0};
                    if (::poll(&stop, 1, 200) > 0)
                        return;
                }
                break;
            }
            configureStream(fd);
            // The Offer runs on this thread; a true return hands the descriptor over, a false one
            // closes it here.
            if (!offer_(fd, peerOf(fd)))
                ::close(fd);
        }
    }
}

} // namespace NetLine
