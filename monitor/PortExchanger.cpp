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

std::optional<QByteArray> PortExchanger::exchange(int portIndex, const QByteArray &request, int minAnswerLength)
{
    ComPort *p = ports_.at(portIndex);
    if (!p)
        return std::nullopt;
    // Never overlap a re-open of this port: skip it this time instead.
    ComPort::UseLock use = p->tryLockForUse();
    if (!use.owns_lock() || !p->isOpen())
        return std::nullopt;
    p->ClearBuffers();
    if (!p->Send(request))
        return QByteArray();
    if (!WaitOnPort(*p, PollConst::WaitMs, [p] { return p->TxPending() == 0; }))
        return QByteArray(); // the request did not leave: no answer at all

    QByteArray answer;
    QElapsedTimer silence;
    silence.start();
    for (;;) {
        char c = 0;
        if (p->Receive(&c, 1)) {
            answer.append(c);
            silence.restart();
            if (c == '\n')
                return answer;
            if (answer.size() >= PollConst::AnswerCapacity)
                return answer.left(PollConst::GarbledAbove + 1).replace('\r', '?'); // overlong: garbled
            continue;
        }
        const qint64 left = PollConst::WaitMs - silence.elapsed();
        if (left <= 0)
            return answer.size() > minAnswerLength ? QByteArray() : answer;
        WaitOnPort(*p, int(left), [p] { return p->RxCount() > 0 || !p->isOpen(); });
        if (!p->isOpen())
            return answer.size() > minAnswerLength ? QByteArray() : answer;
    }
}

void PortExchanger::startReopen(int portIndex)
{
    if (ComPort *p = ports_.at(portIndex))
        p->startReopen();
}
