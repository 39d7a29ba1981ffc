#pragma once
#include <QString>
#include <QTimeZone>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Ships the station's log to the central archive. It runs on a thread of its own with its own
// read connection to the local SQLite log, so neither the poll pass nor a window ever waits for it.
// The local log is the buffer: nothing is queued in memory, and after any outage or restart the
// forwarder resumes from the newest record the archive holds for this log (station, log identity),
// so a record is neither sent twice nor skipped. Records go in ID order, in batches, each batch one
// transaction; a record the server refuses for its content is set aside and reported, and the rest
// go on.
class Forwarder {
public:
    struct Options {
        QString dbPath;     // the station's database file
        QString connection; // libpq connection string
        QString station;
        QTimeZone zone = QTimeZone::systemTimeZone();
        int batchRows = 1000;
        int idleMs = 1000;  // how often to look for new records when all are sent
        int retryMs = 2000; // first retry after a failure; doubles up to retryMaxMs
        int retryMaxMs = 60000;
        int configEveryMs = 10000;    // how often the configuration tables are compared with the last snapshot
        double futureDays = 1.0 / 24; // records dated further ahead than this are counted
        bool mayCreateSchema = true;
        std::function<double()> now; // local now as a day number; the system clock when empty
    };

    enum class State { Off, Connecting, Sending, UpToDate, Failing };

    struct Status {
        State state = State::Off;
        QString logId;
        QString error;           // the failure being retried, in Russian; empty when none
        QString lastError;       // the latest failure, kept after it has passed
        double lastErrorAt = 0;  // its local date-time (day number)
        qint64 localLastId = -1; // newest record of the local log
        qint64 sentId = -1;      // newest record the archive holds (or set aside), -1 before the first contact
        qint64 lagRecords = -1;  // records not yet in the archive (by ID), -1 unknown
        double lagSeconds = -1;  // age of the oldest record not yet in the archive, -1 unknown
        qint64 forwarded = 0;    // records sent in this run
        qint64 setAside = 0;     // records the server refused
        qint64 future = 0;       // records dated in the future beyond the tolerance
    };

    struct Notice {
        enum class Kind { FaultBegan, FaultEnded, SetAside, NewLog } kind;
        QString text;
    };

    explicit Forwarder(Options options);
    ~Forwarder();
    Forwarder(const Forwarder &) = delete;
    Forwarder &operator=(const Forwarder &) = delete;

    void start();
    // Ends the thread after the statement under way; waits for it.
    void stop();
    // Looks for records (or retries) now instead of at the next interval.
    void wake();

    Status status() const;
    // Faults begun and ended, records set aside, new log identities: for the station's own log.
    std::vector<Notice> takeNotices();

    // The file beside the database where refused records are kept, one line each.
    static QString setAsidePath(const QString &dbPath);

private:
    struct Impl;
    void run();

    Options opt_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool woken_ = false;
    Status status_;
    std::vector<Notice> notices_;

    friend struct Impl;
};
