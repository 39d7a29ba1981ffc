#pragma once
#include "store/LogRecords.h"

#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The log's appender on a thread of its own, with its own connection to the database file. Whoever
// appends (the acquisition, the window) hands the record over and goes on: a slow disk, a full disk
// or another program holding the file's write lock never holds up a poll pass or the window. Records
// are stored in the order they were handed over; those the database refuses stay queued and are
// retried (the log's own rules: nothing is lost, nothing twice).
class LogWriter {
public:
    static constexpr int RetryMs = 1000;

    explicit LogWriter(QString databasePath);
    ~LogWriter(); // finish(0) when finish was not called
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    // Starts the thread and opens its connection; false (with the reason) when it cannot be opened.
    bool start(QString *why);
    // Any thread; never waits for the database.
    void append(const MessageRecord &rec);
    // Waits until every record handed over so far has been tried at least once (stored, or queued
    // as failing). For tests and the end of the run; false when timeoutMs passed first.
    bool waitWritten(int timeoutMs);

    // While held the appender leaves the database alone (for a job that holds the file's write lock
    // for long): records handed over stay queued in order, nothing is retried, nothing is reported.
    // hold() returns once a batch being stored is done. Holds nest; finish() ends them.
    void hold();
    void release();

    struct Outcome {
        bool stored = true; // everything is in the database
        size_t pending = 0; // records still unstored when the retries ended
        QString file;       // where those went; empty when none could be written
        QString besideDb;   // the text file beside the database
        size_t spilled = 0; // records moved to that file during the run (the queue was full)
        size_t dropped = 0; // records that could not be written anywhere
    };
    // Retries what the database still refuses for up to retryMs, writes what is left to the text
    // file, and ends the thread. Appends after this are ignored.
    Outcome finish(int retryMs);

    // Called on the writer's thread: the first failure of a streak (with the error text), and the
    // first success after one.
    std::function<void(const QString &)> onFailure;
    std::function<void()> onRecovered;
    // A record whose ID was taken by another record was stored under the next free ID.
    std::function<void(uint32_t takenId, uint32_t storedId)> onRenumbered;

private:
    void run();

    const QString path_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_, written_;
    std::deque<MessageRecord> queue_;
    uint64_t handed_ = 0, tried_ = 0;
    int holds_ = 0;
    bool storing_ = false;
    bool finishing_ = false, finished_ = false, started_ = false;
    int finishRetryMs_ = 0;
    Outcome outcome_;
    bool opened_ = false;
    QString openError_;
};
