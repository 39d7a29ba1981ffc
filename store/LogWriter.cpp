/*
 * Runs the log's appender on a thread of its own. start() spawns run() and blocks until that
 * thread has opened its connection or recorded why it could not. append() only queues under the
 * mutex and wakes the loop; the loop swaps out the whole queue and hands it to MessageLog with the
 * mutex released, so appenders never wait on the database. handed_ and tried_ count records in and
 * out for waitWritten(), and holds_ with storing_ let hold() stop the loop between batches.
 * finish() sets finishing_, joins the thread and returns the outcome the thread recorded after its
 * last retry.
 */
#include "store/LogWriter.h"
#include "store/Database.h"
#include "store/MessageLog.h"

#include <QSqlDatabase>
#include <atomic>

LogWriter::LogWriter(QString databasePath) : path_(std::move(databasePath)) {}

LogWriter::~LogWriter() { finish(0); }

bool LogWriter::start(QString *why)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A second call returns the first call's result and spawns no second thread.
    if (started_)
        return opened_;
    started_ = true;
    thread_ = std::thread([this] { run(); });
    // run() notifies written_ once opened_ is set or openError_ is filled, and it never leaves
    // openError_ empty on failure because it substitutes a default text.
    written_.wait(lock, [this] { return opened_ || !openError_.isEmpty(); });
    if (!opened_ && why)
        *why = openError_;
    return opened_;
}

void LogWriter::append(const MessageRecord &rec)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Before start() or after finish() a record is dropped without a trace, since no thread
        // will store it.
        if (finishing_ || !started_)
            return;
        queue_.push_back(rec);
        ++handed_;
    }
    wake_.notify_one();
}

bool LogWriter::waitWritten(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The target is taken now, so records appended later are not waited for; finished_ also ends
    // the wait, so a writer that never opened does not sit out the whole timeout.
    const uint64_t target = handed_;
    return written_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return tried_ >= target || finished_; });
}

void LogWriter::hold()
{
    std::unique_lock<std::mutex> lock(mutex_);
    ++holds_;
    // The loop reads holds_ before it takes each batch, so once no batch is being stored the
    // database is left alone until release(); finished_ ends the wait when no thread remains.
    written_.wait(lock, [this] { return !storing_ || finished_; });
}

void LogWriter::release()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (holds_ > 0)
            --holds_;
    }
    // Wakes the loop so records queued during the hold go out at once rather than at the next
    // RetryMs tick.
    wake_.notify_one();
}

LogWriter::Outcome LogWriter::finish(int retryMs)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_)
            return {};
        // Only the first call's retryMs is used; later calls, such as the destructor's finish(0),
        // just join and read the same outcome.
        if (!finishing_) {
            finishing_ = true;
            finishRetryMs_ = retryMs;
        }
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return outcome_;
}

void LogWriter::run()
{
    // Connection names are process-wide in Qt, so each writer gets its own serial number.
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("kest-log-writer-%1").arg(serial.fetch_add(1));
    {
        QString why;
        QSqlDatabase db = Database::connectFromThread(path_, name, &why);
        std::unique_ptr<MessageLog> log;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!db.isValid()) {
                openError_ = why.isEmpty() ? QStringLiteral("не удалось открыть %1").arg(path_) : why;
                // Marked finished here so waitWritten() and hold() never wait on a thread that
                // will store nothing.
                finished_ = true;
            } else {
                opened_ = true;
            }
        }
        written_.notify_all();
        if (db.isValid()) {
            log = std::make_unique<MessageLog>(db);
            bool failing = false;
            log->onFailure = [&](const QString &error) {
                failing = true;
                if (onFailure)
                    onFailure(error);
            };
            log->onRenumbered = [this](uint32_t taken, uint32_t stored) {
                if (onRenumbered)
                    onRenumbered(taken, stored);
            };
            // Recovery is told only once MessageLog's own queue has fully drained, not after a
            // single success.
            auto noteRecovered = [&] {
                if (failing && log->pending() == 0) {
                    failing = false;
                    if (onRecovered)
                        onRecovered();
                }
            };
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                // The timed wake lets a quiet loop retry what MessageLog still holds every
                // RetryMs, through the flush branch below.
                wake_.wait_for(lock, std::chrono::milliseconds(RetryMs),
                               [this] { return (!queue_.empty() && holds_ == 0) || finishing_; });
                // A hold blocks the timed retry as well; finishing overrides any hold.
                if (holds_ > 0 && !finishing_)
                    continue;
                std::deque<MessageRecord> batch;
                batch.swap(queue_);
                const bool finishing = finishing_;
                storing_ = true;
                lock.unlock();
                // What queued meanwhile (a hold, a slow disk) goes in a few commits, not one each.
                if (!batch.empty()) {
                    log->appendAll(batch); // retries what is queued before it
                    noteRecovered();
                }
                // Nothing new arrived, so the wake was the timer: retry the queue. This is skipped
                // when finishing, because flushFor() below retries.
                if (batch.empty() && log->pending() > 0 && !finishing) {
                    log->flush();
                    noteRecovered();
                }
                lock.lock();
                storing_ = false;
                // tried_ grows only after the batch has been attempted, which is what
                // waitWritten() waits for.
                tried_ += batch.size();
                written_.notify_all();
                // append() refuses records once finishing_ is set, so the loop ends as soon as the
                // records queued before that point are taken.
                if (finishing && queue_.empty())
                    break;
            }
            const int retryMs = finishRetryMs_;
            lock.unlock();
            Outcome o;
            o.stored = log->flushFor(retryMs);
            o.pending = log->pending();
            if (!o.stored)
                o.file = log->saveUnsent();
            o.besideDb = log->unsavedPath();
            o.spilled = log->spilled();
            o.dropped = log->dropped();
            // The log, whose prepared insert uses the connection, goes before the connection is
            // closed and removed.
            log.reset();
            db.close();
            lock.lock();
            outcome_ = o;
        }
    }
    QSqlDatabase::removeDatabase(name);
    std::lock_guard<std::mutex> lock(mutex_);
    // Set on every path so that any waitWritten() or hold() still waiting returns.
    finished_ = true;
    written_.notify_all();
}
