#pragma once
#include <QString>
#include <QTimeZone>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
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
        int batchRows = 5000;
        // Connections a backlog goes over (1 or 2), and how long one round of it runs before the
        // forwarder looks at the rest of its work (the configuration, the lag).
        int lanes = 2;
        int aheadMs = 5000;
        int idleMs = 1000;  // how often to look for new records when all are sent
        int retryMs = 2000; // first retry after a failure; doubles up to retryMaxMs
        int retryMaxMs = 60000;
        int configEveryMs = 10000;    // how often the configuration tables are compared with the last snapshot
        double futureDays = 1.0 / 24; // records dated further ahead than this are counted
        bool mayCreateSchema = true;
        // A statement the server has not answered in this time gives the connection up (a hung
        // server never ends it by itself: its kernel keeps the connection alive).
        int answerTimeoutMs = 60000;
        // How long stop() lets a statement under way finish before it cuts the connection.
        int stopGraceMs = 1000;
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
        qint64 failures = 0;     // failed attempts in this run (each retry counts)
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
    // Ends the thread: a statement under way gets stopGraceMs to finish, then its connection is cut,
    // so a hung server never holds the program's closing.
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
    void watch();

    Options opt_;
    std::thread thread_, watchdog_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool woken_ = false;
    bool finished_ = false;
    // The central connection's socket while it is open, and since when a statement waits for the
    // server (unset when none does): what the watchdog and stop() cut.
    int socket_ = -1;
    int extraSocket_ = -1; // the second connection's, while a backlog drains
    std::optional<std::chrono::steady_clock::time_point> waitingSince_;
    bool cut_ = false;
    Status status_;
    std::vector<Notice> notices_;

    friend struct Impl;
};
