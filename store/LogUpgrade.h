#pragma once
#include <QSqlDatabase>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

struct sqlite3;

// The one-time conversions of a log made by an earlier version of the program: the kept record count,
// the table of clock steps, the table of events, and the channel index in place of the plain one. On a ten-million-record
// log they take from seconds to a minute, so they run on a thread and connection of their own after the
// window is shown. Until a step commits nobody sees its table or index, so the readers keep to their
// exact paths meanwhile. Each step holds the file's write lock from start to end: onHoldWriter is asked
// first, so the log's appender keeps its records queued instead of failing on the lock, and
// onReleaseWriter follows whatever the outcome. cancel() interrupts the running statement; what was
// not committed is rolled back and done again at the next start.
class LogUpgrade {
public:
    enum class Step { ClockSteps, ChannelIndex, RecordCount, EventsTable };
    enum class Outcome {
        Done,      // every conversion is in the file
        Cancelled, // cancel() came first
        Busy,      // another program held the write lock longer than the wait
        Failed,    // the database refused (the reason in error())
    };

    explicit LogUpgrade(QString databasePath);
    ~LogUpgrade(); // cancels and waits
    LogUpgrade(const LogUpgrade &) = delete;
    LogUpgrade &operator=(const LogUpgrade &) = delete;

    // Whether the file lacks any of the conversions (a look at its catalogue).
    static bool needed(QSqlDatabase &db);

    // Called on the job's thread. progress: the step and an estimate in percent (-1: no estimate).
    // The callbacks must not touch the job's own connection.
    std::function<void(Step, int percent)> onProgress;
    std::function<void(Outcome)> onFinished;
    std::function<void()> onHoldWriter, onReleaseWriter;

    void start();
    // Any thread; returns at once.
    void cancel();
    // Any thread: the file's write lock for someone else (a configuration save). The running step is
    // given up (rolled back, done again from its start after resume()) and no step starts until every
    // pause is resumed. Returns once the job holds no lock, or false when timeoutMs passed first (the
    // pause stands either way and must be resumed). The appender is released meanwhile.
    bool pause(int timeoutMs);
    void resume();
    // True when the job has ended (or never started) within timeoutMs.
    bool wait(int timeoutMs);
    bool running() const { return started_ && !ended_; }
    Outcome outcome() const { return outcome_; }
    const QString &error() const { return error_; }

    // The conversions at once on the calling thread (tools and benchmarks); true when all are done.
    static bool runNow(const QString &databasePath, QString *why);

    // The status line's Russian text of a step.
    static QString text(Step step, int percent);

private:
    void run();
    Outcome runSteps(QSqlDatabase &db);
    Outcome runStep(QSqlDatabase &db, Step step, int64_t rows);
    // Waits out the pauses and marks a step as started; false when cancelled.
    bool enterStep();
    void leaveStep();
    static int progressHandler(void *self);

    const QString path_;
    std::thread thread_;
    std::mutex mutex_;
    sqlite3 *handle_ = nullptr; // under mutex_: the connection cancel() interrupts
    std::atomic<bool> cancelled_{false}, ended_{false};
    std::atomic<int> pauses_{0};
    bool inStep_ = false; // under mutex_: a step holds (or is about to take) the write lock
    std::condition_variable stepChanged_;
    bool started_ = false;
    Outcome outcome_ = Outcome::Done;
    QString error_;
    // The running step's estimate: handler calls so far against those its table's size predicts.
    Step step_ = Step::ClockSteps;
    int64_t calls_ = 0, expectedCalls_ = 0;
    int lastPercent_ = -2;
};
