#include "base/LogRead.h"

#include "base/Dialogs.h"
#include "base/HistoryLock.h"

#include <QPointer>
#include <exception>

bool LogRead::waitUntilFree(const QObject *owner)
{
    const QPointer<const QObject> self(owner);
    const bool free = lock_.waitUntilFree(closing_);
    return free && self;
}

LogRead::Ticket::~Ticket()
{
    if (lock_)
        lock_->release();
}

LogRead::Ticket LogRead::take(const QObject *owner)
{
    // The lock and the flag belong to the station, which outlives every window (and so this object).
    HistoryLock &lock = lock_;
    const bool &closing = closing_;
    const QPointer<const QObject> self(owner);
    for (;;) {
        if (!lock.waitUntilFree(closing) || !self)
            return Ticket();
        if (lock.tryAcquire())
            return Ticket(&lock);
    }
}

LogRead::Result LogRead::run(const QObject *owner, const std::function<void()> &read,
                             const std::function<void()> &failed)
{
    Dialogs &dialogs = dialogs_;
    QString error;
    bool show = false;
    {
        const Ticket ticket = take(owner);
        if (!ticket.owns())
            return Result::Skipped;
        try {
            read();
            failing_ = false;
            return Result::Read;
        } catch (const std::exception &e) {
            if (failed)
                failed();
            show = !failing_;
            error = QString::fromUtf8(e.what());
            failing_ = true;
        }
    }
    // Outside the lock: the box runs the message loop, and other readers go on meanwhile.
    if (show)
        dialogs.showError(QStringLiteral("Не удалось прочитать журнал: %1").arg(error));
    return Result::Failed;
}
