#pragma once
#include <QObject>
#include <QPointer>
#include <QSqlDatabase>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct sqlite3;

// Long graph reads away from the window thread: one thread with a connection of its own to the log,
// shared by the graph windows of one log file. A job's read runs there; its answer runs back on the
// thread that posted it, and only while the job's owner is still there.
class GraphReadWorker final : public QObject {
public:
    // The worker of the log at `path`, made when no window holds one.
    static std::shared_ptr<GraphReadWorker> forLog(const QString &path);
    ~GraphReadWorker() override;

    // read() runs on the worker with its connection and may throw; done() gets "" or what it threw.
    void post(QObject *owner, std::function<void(QSqlDatabase)> read, std::function<void(const QString &error)> done);

private:
    explicit GraphReadWorker(const QString &path);
    void run();

    struct Job {
        QPointer<QObject> owner;
        std::function<void(QSqlDatabase)> read;
        std::function<void(const QString &)> done;
    };
    QString path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stop_ = false;
    sqlite3 *handle_ = nullptr; // under mutex_
    std::thread thread_;
};
