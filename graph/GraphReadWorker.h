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

// Long graph reads away from the window thread: one thread with a connection of its own to the log,
// shared by the graph windows of one log (a station's file, or a station's history in the archive).
// A job's read runs there; its answer runs back on the thread that posted it, and only while the
// job's owner is still there.
class GraphReadWorker final : public QObject {
public:
    // Opens the worker's connection on its thread under the given name (not open, with the reason,
    // when it failed) and sets interrupt, when it can, to what stops a statement under way from
    // another thread.
    using Opener = std::function<QSqlDatabase(const QString &name, QString *why, std::function<void()> *interrupt)>;

    // The worker known by `key` (windows of one log share it), made with `open` when no window holds one.
    static std::shared_ptr<GraphReadWorker> forKey(const QString &key, Opener open);
    ~GraphReadWorker() override;

    // read() runs on the worker with its connection and may throw; done() gets "" or what it threw.
    void post(QObject *owner, std::function<void(QSqlDatabase)> read, std::function<void(const QString &error)> done);

private:
    explicit GraphReadWorker(Opener open);
    void run();

    struct Job {
        QPointer<QObject> owner;
        std::function<void(QSqlDatabase)> read;
        std::function<void(const QString &)> done;
    };
    Opener open_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stop_ = false;
    std::function<void()> interrupt_; // under mutex_
    std::thread thread_;
};
