#include "monitor/PortExchanger.h"
#include "serial/ComPorts.h"
#include "serial/PortWait.h"
#include "serial/WireTime.h"
#include "serial/TermiosLine.h"

#include <QElapsedTimer>

void PortExchanger::waitForReopen(ComPort &port)
{
    if (port.isReopening())
        WaitOnPortFor(port, ReopenWaitMs, [&port] { return !port.isReopening(); });
}

bool PortExchanger::isOpen(int portIndex)
{
    ComPort *p = ports_.at(portIndex);
    if (!p)
        return false;
    waitForReopen(*p);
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

bool PortExchanger::settle(ComPort &port, Line &line, int &late)
{
    QElapsedTimer waited;
    waited.start();
    QElapsedTimer quiet = line.endedAt; // quiet since the exchange ended, unless bytes came since
    quint64 seen = line.receivedAtEnd;
    char sink[256];
    for (;;) {
        while (const int n = std::min<int>(port.RxCount(), int(sizeof sink)))
            if (!port.Receive(sink, n))
                break;
        const quint64 total = port.receivedTotal();
        if (total != seen) {
            late += int(total - seen);
            seen = total;
            quiet.start(); // when they came is not known: the quiet time starts now
        }
        const qint64 left = std::min<qint64>(PollConst::SettleMs - quiet.elapsed(),
                                             PollConst::SettleMaxMs - waited.elapsed());
        if (left <= 0 || !port.isOpen())
            break;
        if (WaitOnPortFor(port, int(left), [&port] { return port.RxCount() > 0 || !port.isOpen(); }) ==
            PortWaitResult::Quitting)
            return false;
    }
    line.dirty = false;
    return true;
}

PollAnswer PortExchanger::exchange(int portIndex, const QByteArray &request, int minAnswerLength)
{
    using Kind = PollAnswer::Kind;
    ComPort *p = ports_.at(portIndex);
    if (!p)
        return {Kind::PortBusy, {}};
    waitForReopen(*p);
    // Never overlap a re-open of this port: skip it this time instead.
    ComPort::UseLock use = p->tryLockForUse();
    if (!use.owns_lock() || !p->isOpen())
        return {Kind::PortBusy, {}};

    Line &line = lines_[p];
    int late = 0;
    if (line.dirty && !settle(*p, line, late))
        return {Kind::Abandoned, {}};
    // Whatever ends the exchange without an answer of its own leaves the line dirty.
    auto ended = [&](PollAnswer a, bool dirty) {
        a.lateBytes = late;
        a.leftDirty = dirty;
        line.dirty = dirty;
        if (dirty) {
            line.receivedAtEnd = p->receivedTotal();
            line.endedAt.start();
        }
        return a;
    };
    late += p->RxCount(); // stray bytes from before this request
    p->ClearBuffers();
    if (!p->Send(request))
        return ended(PollAnswer::of({}), true);
    const int leaveMs = WireTime::leaveWaitMs(int(request.size()), TermiosLine::baudOf(p->speed()), p->lineParams());
    switch (WaitOnPortFor(*p, leaveMs, [p] { return p->TxPending() == 0; })) {
    case PortWaitResult::Quitting: return {Kind::Abandoned, {}};
    case PortWaitResult::TimedOut: return ended(PollAnswer::of({}), true); // the request did not leave
    case PortWaitResult::Done: break;
    }
    QElapsedTimer sinceLeft;
    sinceLeft.start();

    // Characters without an LF that would pass as an answer are dropped: a cut-off answer is no
    // answer at all. Fewer of them stay, and count as garbled or short.
    auto unfinished = [&](QByteArray answer) {
        return ended(PollAnswer::of(answer.size() > minAnswerLength ? QByteArray() : std::move(answer)), true);
    };
    QByteArray answer;
    QElapsedTimer silence;
    silence.start();
    for (;;) {
        char c = 0;
        if (p->Receive(&c, 1)) {
            answer.append(c);
            silence.restart();
            if (c == '\n') {
                PollAnswer a = PollAnswer::of(answer);
                a.answerMs = double(sinceLeft.nsecsElapsed()) / 1e6;
                // A frame of another device or function is not this request's answer, which may still come.
                const AnswerVerdict v = JudgeAnswer(request, a, minAnswerLength);
                const bool foreign = v.reason == AnswerVerdict::Reason::WrongAddress ||
                                     v.reason == AnswerVerdict::Reason::WrongFunction;
                return ended(std::move(a), foreign);
            }
            if (answer.size() >= PollConst::AnswerCapacity)
                return ended({Kind::Garbled, answer}, true);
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
    if (ComPort *p = ports_.at(portIndex)) {
        lines_.erase(p); // a re-opened line starts clean
        p->startReopen();
    }
}
