#include "serial/NetLine.h"

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace NetLine {

namespace {
const QLatin1String kScheme("tcp://");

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

bool isNetwork(const QString &path) { return path.startsWith(kScheme, Qt::CaseInsensitive); }

bool parse(const QString &path, Address &out, QString *why)
{
    auto bad = [&](const QString &what) {
        if (why)
            *why = QStringLiteral("%1: %2").arg(path, what);
        return false;
    };
    if (!isNetwork(path))
        return bad(QStringLiteral("адрес должен начинаться с tcp://"));
    const QString rest = path.mid(kScheme.size());
    qsizetype colon = -1;
    QString host;
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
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
    if (host.isEmpty())
        return bad(QStringLiteral("не задан адрес"));
    if (!ok || port < 1 || port > 65535)
        return bad(QStringLiteral("номер порта должен быть от 1 до 65535"));
    out.host = host;
    out.port = port;
    return true;
}

int connectTo(const QString &path, int timeoutMs, QString *why, const std::atomic<bool> *cancel)
{
    Address a;
    if (!parse(path, a, why))
        return -1;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    const QByteArray host = a.host.toUtf8(), service = QByteArray::number(a.port);
    const int gai = ::getaddrinfo(host.constData(), service.constData(), &hints, &found);
    if (gai != 0) {
        *why = QStringLiteral("%1: не удалось найти адрес (%2)").arg(path, QString::fromLocal8Bit(gai_strerror(gai)));
        return -1;
    }
    int lastError = ETIMEDOUT;
    int fd = -1;
    for (addrinfo *ai = found; ai && fd < 0; ai = ai->ai_next) {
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
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0 || (cancel && cancel->load(std::memory_order_acquire))) {
                    errno = ETIMEDOUT;
                    break;
                }
                const int n = ::poll(&p, 1, int(std::min<long long>(left, 100)));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n == 0)
                    continue;
                if (n < 0)
                    break;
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
        lastError = errno;
        ::close(s);
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        *why = QStringLiteral("%1: %2").arg(path, reason(lastError));
        return -1;
    }
    const int one = 1, idle = 10, interval = 5, count = 2;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    why->clear();
    return fd;
}

} // namespace NetLine
