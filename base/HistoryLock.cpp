/*
 * A flag lock with one holder: tryAcquire never waits, and release emits changed, which quits each
 * waiter's nested event loop so it tests the flag and abort again.
 */
#include "base/HistoryLock.h"

#include <QEventLoop>

bool HistoryLock::tryAcquire()
{
    if (held_)
        return false;
    held_ = true;
    return true;
}

void HistoryLock::release()
{
    if (!held_)
        return;
    held_ = false;
    emit changed();
}

bool HistoryLock::waitUntilFree(const bool &abort)
{
    while (held_ && !abort) {
        QEventLoop loop;
        connect(this, &HistoryLock::changed, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return !held_ && !abort;
}
