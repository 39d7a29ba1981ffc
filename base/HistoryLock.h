#pragma once
#include <QObject>

// One reader of the log at a time: the history tab, a graph or a table window takes the lock for a
// read; anyone who must wait for it runs the message loop meanwhile and is woken when the lock is
// released, never by looking again on a timer.
class HistoryLock : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool isHeld() const { return held_; }
    // Takes the lock; false when another reader holds it.
    bool tryAcquire();
    // Frees the lock and wakes every waiter; nothing happens when it is free.
    void release();
    // Wakes every waiter so that it looks at its abort flag again (the program is closing).
    void wake() { emit changed(); }
    // Runs a nested event loop until the lock is free or `abort` is true (checked on every wake-up).
    // True when the lock is free and the wait was not aborted.
    bool waitUntilFree(const bool &abort);

    // Holds the lock for a scope when it could be taken.
    class Hold {
    public:
        explicit Hold(HistoryLock &lock) : lock_(lock.tryAcquire() ? &lock : nullptr) {}
        ~Hold()
        {
            if (lock_)
                lock_->release();
        }
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;
        bool owns() const { return lock_ != nullptr; }

    private:
        HistoryLock *lock_;
    };

signals:
    void changed();

private:
    bool held_ = false;
};
