#pragma once
#include "serial/ComPort.h"
#include "serial/PortWait.h"

#include <QByteArray>
#include <atomic>
#include <sys/resource.h>

// Counts the opens of a port: the resolver is asked for the device at every OpenDevice.
struct CountingResolver {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    QString path;
    ComPort::Resolver fn()
    {
        auto c = calls;
        auto p = std::make_shared<QString>(path);
        return [c, p](const QString &name) {
            ++*c;
            return name.startsWith('/') ? name : *p;
        };
    }
};

// Collects one answer line from the port the way the poll pass will: until LF, or `silenceMs`
// without a new character once the answer has begun (`firstMs` for its first character).
inline QByteArray collectLine(ComPort &port, int silenceMs = 50, int firstMs = 2000)
{
    QByteArray line;
    for (;;) {
        char c;
        while (port.Receive(&c, 1)) {
            line += c;
            if (c == '\n')
                return line;
        }
        if (!WaitOnPort(port, line.isEmpty() ? firstMs : silenceMs, [&] { return port.RxCount() > 0; }))
            return line;
    }
}

// One exchange: empty the buffers, queue the request, wait for it to leave, collect the answer.
inline QByteArray exchange(ComPort &port, const QByteArray &request, int deadlineMs = 2000)
{
    port.ClearBuffers();
    if (!port.Send(request))
        return {};
    if (!WaitOnPort(port, 1000, [&] { return port.TxPending() == 0; }))
        return {};
    return collectLine(port, 50, deadlineMs);
}

// CPU time of the whole process, in milliseconds.
inline double processCpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}
