#include "monitor/PortExchanger.h"
#include "serial/ComPorts.h"
#include "serial/PortWait.h"

#include <QElapsedTimer>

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
    switch (WaitOnPortFor(*p, PollConst::WaitMs, [p] { return p->TxPending() == 0; })) {
    case PortWaitResult::Quitting: return {Kind::Abandoned, {}};
    case PortWaitResult::TimedOut: return PollAnswer::of({}); // the request did not leave: no answer at all
    case PortWaitResult::Done: break;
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
        if (WaitOnPortFor(*p, int(left), [p] { return p->RxCount() > 0 || !p->isOpen(); }) == PortWaitResult::Quitting)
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
