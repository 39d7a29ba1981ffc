#pragma once
#include <QString>
#include <functional>

class Dialogs;
class HistoryLock;
class QObject;

// How a window reads the log. One reader at a time: wait for the others with the message loop running,
// take the lock, check that the window is still there and the program is not closing, read, release.
// A failing read is shown once, and again only after a read has succeeded in between. Nothing here
// looks at the poll pass: a reader loads whenever its window asks.
class LogRead {
public:
    LogRead(HistoryLock &lock, const bool &closing, Dialogs &dialogs)
        : lock_(lock), closing_(closing), dialogs_(dialogs)
    {}

    enum class Result {
        Read,    // read() ran to its end
        Failed,  // read() threw; the box (if any) has been shown and the owner may be gone since
        Skipped, // the program is closing or the owner went away while waiting; read() did not run
    };

    // Runs read() under the lock. When it throws, failed() runs (the owner is still there), the lock
    // is released, and then the error is shown. Whatever the result, the lock is free on return.
    Result run(const QObject *owner, const std::function<void()> &read, const std::function<void()> &failed = {});

    // Waits until no reader holds the lock; false when the program is closing or the owner went away.
    bool waitUntilFree(const QObject *owner);

    // The lock for a reader that handles its own errors (a one-off export): taken after waiting, or
    // not owned when the program is closing or the owner went away meanwhile.
    class Ticket {
    public:
        Ticket() = default;
        explicit Ticket(HistoryLock *lock) : lock_(lock) {}
        Ticket(Ticket &&o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
        Ticket &operator=(Ticket &&) = delete;
        ~Ticket();
        bool owns() const { return lock_ != nullptr; }

    private:
        HistoryLock *lock_ = nullptr;
    };
    Ticket take(const QObject *owner);

    bool failing() const { return failing_; }

private:
    HistoryLock &lock_;
    const bool &closing_;
    Dialogs &dialogs_;
    bool failing_ = false;
};
