#include "serial/PortWait.h"

#include "serial/ComPort.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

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
        deadline.start(int(left));
        if (loop.exec() < 0)
            return PortWaitResult::Quitting;
    }
}
