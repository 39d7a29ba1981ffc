#include "monitor/PortExchanger.h"
#include "serial/ComPorts.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace {

enum class Wait { Done, TimedOut, Quitting };

// A nested event loop woken by the port's threads, with a precise deadline. Once the application
// has been told to quit, every nested exec() returns at once: the wait then ends instead of
// looking again until its deadline.
Wait waitOnPort(ComPort &port, int timeoutMs, const std::function<bool()> &done)
{
    if (done())
        return Wait::Done;
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Connected before the next look at done(), so no wake-up is lost between that look and exec().
    QObject::connect(&port, &ComPort::bytesArrived, &loop, &QEventLoop::quit);
    QObject::connect(&port, &ComPort::transmitEmptied, &loop, &QEventLoop::quit);
    QObject::connect(&port, &ComPort::deviceFailed, &loop, &QEventLoop::quit);
    QObject::connect(&port, &ComPort::reopenFinished, &loop, &QEventLoop::quit);
    for (;;) {
        if (done())
            return Wait::Done;
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0)
            return Wait::TimedOut;
        deadline.start(int(left));
        if (loop.exec() < 0)
            return Wait::Quitting;
    }
}

} // namespace

bool PortExchanger::isOpen(int portIndex)
{
    ComPort *p = ports_.at(portIndex);
    if (!p)
        return false;
    if (p->isOpen()) {
        lost_[p].invalidate();
        return true;
    }
    const auto it = lost_.find(p);
    if (it == lost_.end() || p->isReopening())
        return false; // never open in this run: it waits for the next configuration load
    if (it->second.isValid() && it->second.elapsed() < RetryMs)
        return false;
    it->second.start();
    ComPort::UseLock use = p->tryLockForUse();
    return use.owns_lock() && p->Open();
}

PollAnswer PortExchanger::exchange(int portIndex, const QByteArray &request, int minAnswerLength)
{
    using Kind = PollAnswer::Kind;
    ComPort *p = ports_.at(portIndex);
    if (!p)
        return {Kind::PortBusy, {}};
    // Never overlap a re-open of this port: skip it this time instead.
    ComPort::UseLock use = p->tryLockForUse();
    if (!use.owns_lock() || !p->isOpen())
        return {Kind::PortBusy, {}};
    p->ClearBuffers();
    if (!p->Send(request))
        return PollAnswer::of({});
    switch (waitOnPort(*p, PollConst::WaitMs, [p] { return p->TxPending() == 0; })) {
    case Wait::Quitting: return {Kind::Abandoned, {}};
    case Wait::TimedOut: return PollAnswer::of({}); // the request did not leave: no answer at all
    case Wait::Done: break;
    }

    // Characters without an LF that would pass as an answer are dropped: a cut-off answer is no
    // answer at all. Fewer of them stay, and count as garbled or short.
    auto unfinished = [&](QByteArray answer) {
        return PollAnswer::of(answer.size() > minAnswerLength ? QByteArray() : std::move(answer));
    };
    QByteArray answer;
    QElapsedTimer silence;
    silence.start();
    for (;;) {
        char c = 0;
        if (p->Receive(&c, 1)) {
            answer.append(c);
            silence.restart();
            if (c == '\n')
                return PollAnswer::of(answer);
            if (answer.size() >= PollConst::AnswerCapacity)
                return {Kind::Garbled, answer};
            continue;
        }
        const qint64 left = PollConst::WaitMs - silence.elapsed();
        if (left <= 0)
            return unfinished(answer);
        if (waitOnPort(*p, int(left), [p] { return p->RxCount() > 0 || !p->isOpen(); }) == Wait::Quitting)
            return {Kind::Abandoned, {}};
        if (!p->isOpen())
            return unfinished(answer);
    }
}

void PortExchanger::startReopen(int portIndex)
{
    if (ComPort *p = ports_.at(portIndex))
        p->startReopen();
}
