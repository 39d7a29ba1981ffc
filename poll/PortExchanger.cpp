#include "poll/PortExchanger.h"
#include "serial/ComPorts.h"
#include "serial/TermiosLine.h"
#include "serial/WireTime.h"

#include <QElapsedTimer>
#include <chrono>

void PortExchanger::waitForReopen(ComPort &port)
{
    if (port.isReopening())
        port.waitBlocking(
            ReopenWaitMs, [&port] { return !port.isReopening(); }, cancel_);
}

void PortExchanger::waitForConnect(ComPort &port)
{
    const int64_t left = ConnectWaitMs - port.msSinceReopenStarted();
    if (port.isReopening() && left > 0)
        port.waitBlocking(
            int(left), [&port] { return !port.isReopening(); }, cancel_);
}

bool PortExchanger::isOpen(int portIndex)
{
    ComPort *p = ports_.at(portIndex);
    if (!p)
        return false;
    // A connection under way to a device server may take seconds: the other lines are held for it
    // only in its first ConnectWaitMs (a device server that is there answers in that time).
    if (p->isNetwork() && !p->isOpen())
        waitForConnect(*p);
    else
        waitForReopen(*p);
    QElapsedTimer &last = state(p).retried;
    if (p->isOpen()) {
        last.invalidate();
        return true;
    }
    if (p->isReopening())
        return false;
    if (last.isValid() && last.elapsed() < RetryMs)
        return false;
    last.start();
    {
        ComPort::UseLock use = p->tryLockForUse();
        if (!use.owns_lock())
            return false;
        if (p->Open())
            return true;
    }
    // A network port connects on its re-open thread: a device server that is there is in this pass.
    waitForConnect(*p);
    return p->isOpen();
}

int PortExchanger::answerWindowMs(int portIndex)
{
    const ComPort *p = ports_.at(portIndex);
    return p ? p->timing().answerMs : PollConst::WaitMs;
}

QString PortExchanger::whyClosed(int portIndex)
{
    ComPort *p = ports_.at(portIndex);
    if (!p || p->isOpen())
        return {};
    return p->lastOpenError();
}

PortExchanger::PortState &PortExchanger::state(const ComPort *p)
{
    std::lock_guard<std::mutex> lock(statesLock_);
    std::unique_ptr<PortState> &s = states_[p];
    if (!s)
        s = std::make_unique<PortState>();
    return *s;
}

void PortExchanger::reset()
{
    std::lock_guard<std::mutex> lock(statesLock_);
    states_.clear();
}

bool PortExchanger::settle(ComPort &port, Line &line, int settleMs, int &late)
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
        const qint64 left = std::min<qint64>(settleMs - quiet.elapsed(),
                                             std::max(PollConst::SettleMaxMs, 5 * settleMs) - waited.elapsed());
        if (left <= 0 || !port.isOpen())
            break;
        if (port.waitBlocking(
                int(left), [&port] { return port.RxCount() > 0 || !port.isOpen(); }, cancel_) ==
            ComPort::WaitEnd::Cancelled)
            return false;
    }
    line.dirty = false;
    return true;
}

PollAnswer PortExchanger::exchange(int portIndex, const QByteArray &request, int minAnswerLength)
{
    using Kind = PollAnswer::Kind;
    using End = ComPort::WaitEnd;
    ComPort *p = ports_.at(portIndex);
    if (!p)
        return {Kind::PortBusy, {}};
    waitForReopen(*p);
    if (cancelled())
        return {Kind::Abandoned, {}};
    // Never overlap a re-open of this port: skip it this time instead.
    ComPort::UseLock use = p->tryLockForUse();
    if (!use.owns_lock() || !p->isOpen())
        return {Kind::PortBusy, {}};

    Line &line = state(p).line;
    // A line read by its waiters learns of a connection closed while it was idle only when it looks.
    if (p->isNetwork() && p->readByWaiter())
        (void)p->RxCount();
    if (p->isNetwork() && p->lineFailed()) {
        // The connection is gone (the device server closed it or keep-alive found it dead): no
        // request can reach the device; connect again, and the ladder sees silence meanwhile.
        use.unlock();
        startReopen(portIndex);
        return PollAnswer::of({});
    }
    PortNames::LineTiming timing = p->timing();
    if (answerWindowMs_ > 0)
        timing.answerMs = answerWindowMs_;
    int late = 0;
    if (line.dirty && !settle(*p, line, timing.settleMs, late))
        return {Kind::Abandoned, {}};
    if (timing.gapMs > 0 && line.lastExchange.isValid()) {
        const qint64 left = timing.gapMs - line.lastExchange.elapsed();
        if (left > 0 && p->waitBlocking(
                            int(left), [] { return false; }, cancel_) == End::Cancelled)
            return {Kind::Abandoned, {}};
    }
    int echoes = 0;
    // Whatever ends the exchange without an answer of its own leaves the line dirty.
    auto ended = [&](PollAnswer a, bool dirty) {
        line.lastExchange.start();
        a.lateBytes = late;
        a.echoes = echoes;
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
    using Clock = std::chrono::steady_clock;
    const int baud = TermiosLine::baudOf(p->speed());
    const int leaveMs = WireTime::leaveWaitMs(int(request.size()), baud, p->lineParams());
    const int64_t sentNs = Clock::now().time_since_epoch().count();
    // On a line that sends at its own speed the request's leaving is known already; the driver's
    // queue is looked at only when the silence has run out (it cannot have held the request, but
    // an answer is never judged missing before that is seen). Elsewhere the thread waits for it.
    const Clock::time_point outAt = p->sentOutAt();
    bool leftSeen = outAt == Clock::time_point::max();
    if (leftSeen) {
        switch (p->waitSent(leaveMs, cancel_)) {
        case End::Cancelled: return {Kind::Abandoned, {}};
        case End::TimedOut: return ended(PollAnswer::of({}), true); // the request did not leave
        case End::Done: break;
        }
    }
    int64_t leftNs = leftSeen ? Clock::now().time_since_epoch().count() : outAt.time_since_epoch().count();
    const int64_t answerWireNs = WireTime::charsNs(LongestAnswer, baud, p->lineParams());
    // However the device trickles its bytes, the exchange ends here.
    int64_t deadlineNs = leftNs + int64_t(timing.answerMs) * 1000000 + answerWireNs;

    // Characters without an LF that would pass as an answer are dropped: a cut-off answer is no
    // answer at all. Fewer of them stay, and count as garbled or short.
    auto unfinished = [&](QByteArray answer) {
        return ended(PollAnswer::of(answer.size() > minAnswerLength ? QByteArray() : std::move(answer)), true);
    };
    // The thread sleeps until a frame can have ended (an LF came, or the answer is full) or the
    // silence runs out; the characters between wake nobody.
    struct FrameWake {
        ComPort &port;
        ~FrameWake() { port.setFrameWake(0); }
    } frameWake{*p};
    QByteArray answer;
    answer.reserve(PollConst::AnswerCapacity);
    char buf[PollConst::AnswerCapacity];
    for (;;) {
        // Up to the LF, never past it: what follows belongs to nobody and is counted when the line settles.
        while (const int n = p->ReceiveLine(buf, int(PollConst::AnswerCapacity - answer.size()))) {
            answer.append(buf, n);
            if (answer.endsWith('\n')) {
                if (answer == request) { // our own request, echoed by the line: the answer may still come
                    ++echoes;
                    answer.clear();
                    continue;
                }
                PollAnswer a = PollAnswer::of(answer);
                // Before the request's own wire time only on a line that takes none (a pseudo-terminal).
                a.answerMs = double(std::max<int64_t>(0, Clock::now().time_since_epoch().count() - leftNs)) / 1e6;
                const AnswerVerdict v = JudgeAnswer(request, a, minAnswerLength);
                const bool own = v.kind == AnswerVerdict::Kind::Value || v.kind == AnswerVerdict::Kind::Exception;
                return ended(std::move(a), !own);
            }
            if (answer.size() >= PollConst::AnswerCapacity)
                return ended({Kind::Garbled, answer}, true);
        }
        // Silence counts from the latest bytes the line brought (stamped as they were read), and from
        // the request's leaving before any.
        const int64_t quietSince = std::max(leftNs, p->lastReceivedNs());
        const int64_t until = std::min(quietSince + int64_t(timing.answerMs) * 1000000, deadlineNs);
        if (Clock::now().time_since_epoch().count() >= until) {
            if (!leftSeen) {
                leftSeen = true;
                if (p->TxPending() > 0) {
                    // Still in the driver after all: the request's leaving is waited for as
                    // elsewhere, and the answer window starts there.
                    const int64_t leftMs = (sentNs + int64_t(leaveMs) * 1000000 -
                                            Clock::now().time_since_epoch().count() + 999999) /
                                           1000000;
                    switch (p->waitSent(int(std::max<int64_t>(0, leftMs)), cancel_)) {
                    case End::Cancelled: return {Kind::Abandoned, {}};
                    case End::TimedOut: return ended(PollAnswer::of({}), true);
                    case End::Done: break;
                    }
                    leftNs = Clock::now().time_since_epoch().count();
                    deadlineNs = leftNs + int64_t(timing.answerMs) * 1000000 + answerWireNs;
                    continue;
                }
            }
            return unfinished(answer);
        }
        p->setFrameWake(int(PollConst::AnswerCapacity - answer.size()));
        // A line that has failed (a hang-up, a connection closed by the device server) brings nothing more.
        if (p->waitUntil(
                Clock::time_point(std::chrono::nanoseconds(until)),
                [p] { return p->RxCount() > 0 || !p->isOpen() || p->lineFailed(); }, cancel_) == End::Cancelled)
            return {Kind::Abandoned, {}};
        if (!p->isOpen() || (p->lineFailed() && p->RxCount() == 0))
            return unfinished(answer);
    }
}

void PortExchanger::startReopen(int portIndex)
{
    if (ComPort *p = ports_.at(portIndex)) {
        state(p).line = Line{}; // a re-opened line starts clean
        p->startReopen();
    }
}
