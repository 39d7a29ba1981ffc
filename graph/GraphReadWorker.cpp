/*
 * Runs database reads for graph windows on one background thread per key, shared through a table
 * of weak pointers. A window posts a read job and a completion callback. The thread opens its own
 * named connection, runs the jobs in queue order, and queues each callback back onto the worker
 * object's thread with any error text. Destruction stops the loop, drops waiting jobs, interrupts
 * a read under way and joins the thread.
 */
#include "graph/GraphReadWorker.h"

#include <QHash>
#include <exception>

std::shared_ptr<GraphReadWorker> GraphReadWorker::forKey(const QString &key, Opener open)
{
    // Windows are made and closed on one thread: the table needs no lock.
    static QHash<QString, std::weak_ptr<GraphReadWorker>> workers;
    // A key whose worker has expired gets a new worker under the same key.
    if (auto w = workers.value(key).lock())
        return w;
    std::shared_ptr<GraphReadWorker> w(new GraphReadWorker(std::move(open)));
    workers.insert(key, w);
    return w;
}

GraphReadWorker::GraphReadWorker(Opener open) : open_(std::move(open))
{
    thread_ = std::thread([this] { run(); });
}

GraphReadWorker::~GraphReadWorker()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        // Dropped jobs never get their done callback.
        jobs_.clear();
        // A read under way ends at its next step.
        if (interrupt_)
            interrupt_();
    }
    wake_.notify_all();
    thread_.join();
}

void GraphReadWorker::post(QObject *owner, std::function<void(QSqlDatabase)> read,
                           std::function<void(const QString &)> done)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back({owner, std::move(read), std::move(done)});
    }
    wake_.notify_one();
}

void GraphReadWorker::run()
{
    // The object's address makes the connection name unique among live workers.
    const QString name = QStringLiteral("graph-reads-%1").arg(quintptr(this));
    {
        QString why;
        std::function<void()> interrupt;
        QSqlDatabase db = open_(name, &why, &interrupt);
        // If the connection failed, every job reports the error without being run.
        if (!db.isOpen() && why.isEmpty())
            why = QStringLiteral("соединение не открыто");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The interrupt is stored under the lock so that the destructor can call it from its
            // own thread.
            interrupt_ = std::move(interrupt);
        }
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Stop is tested first, so queued jobs are abandoned once stopping starts.
                wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
                if (stop_)
                    break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            QString error = why.isEmpty() ? QString() : QStringLiteral("нет соединения с журналом: %1").arg(why);
            if (error.isEmpty()) {
                try {
                    job.read(db);
                } catch (const std::exception &e) {
                    error = QString::fromUtf8(e.what());
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Once stopping, the result of the job just finished is not posted.
                if (stop_)
                    break;
            }
            // Back on this object's thread; the owner may have gone meanwhile.
            QMetaObject::invokeMethod(
                this,
                [owner = job.owner, done = std::move(job.done), error] {
                    if (owner)
                        done(error);
                },
                Qt::QueuedConnection);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The interrupt is cleared before the connection closes, so the destructor cannot call
            // it afterwards.
            interrupt_ = nullptr;
        }
        db.close();
    }
    // The connection name is removed only after the database handle has left its scope, as Qt
    // requires.
    QSqlDatabase::removeDatabase(name);
}
