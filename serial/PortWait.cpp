#include "serial/PortWait.h"

#include "serial/ComPort.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>

PortWaitResult WaitOnPortFor(ComPort &port, int timeoutMs, const std::function<bool()> &done)
{
    if (done())
        return PortWaitResult::Done;
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The port emits on this thread, only while an event loop processes its notifier; connected
    // before the next look at done(), so no wake-up is lost between that look and exec().
    QObject::connect(&port, &ComPort::bytesArrived, &loop, &QEventLoop::quit);
    QObject::connect(&port, &ComPort::transmitEmptied, &loop, &QEventLoop::quit);
    QObject::connect(&port, &ComPort::deviceFailed, &loop, &QEventLoop::quit);
    QObject::connect(&port, &ComPort::reopenFinished, &loop, &QEventLoop::quit);
    for (;;) {
        if (done())
            return PortWaitResult::Done;
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return PortWaitResult::TimedOut;
        // A request that Send wrote itself has left when its wire time has passed: nobody signals it.
        const auto again = port.txLookAgainAt();
        qint64 wait = left;
        if (again != std::chrono::steady_clock::time_point::max())
            wait = std::clamp<qint64>(
                std::chrono::ceil<std::chrono::milliseconds>(again - std::chrono::steady_clock::now()).count(), 0,
                left);
        deadline.start(int(wait));
        if (loop.exec() < 0)
            return PortWaitResult::Quitting;
    }
}
