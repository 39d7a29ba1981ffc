#include "poll/Acquisition.h"
#include "base/Clock.h"
#include "base/IniFile.h"
#include "serial/ComPorts.h"
#include "store/LogRecords.h"

#include <QMetaObject>
#include <pthread.h>
#include <chrono>
#include <set>

// The pass's view of the world: edits go to the window's thread as they are made, records to the
// log's queue, and every wait of the pass ends as soon as the acquisition is held or stopped.
class Acquisition::Sink final : public PollSink {
public:
    explicit Sink(Acquisition &a) : a_(a) {}
    void setColor(int row, EditColor color) override
    {
        const uint64_t gen = a_.engine_.generation();
        a_.post(
            [a = &a_, gen, row, color] {
                if (a->view_ && gen == a->engine_.generation())
                    a->view_->setColor(row, color);
            },
            false);
    }
    void setText(int row, const QString &text) override
    {
        const uint64_t gen = a_.engine_.generation();
        a_.post(
            [a = &a_, gen, row, text] {
                if (a->view_ && gen == a->engine_.generation())
                    a->view_->setText(row, text);
            },
            false);
    }
    void append(const MessageRecord &record) override { a_.records_.appendRecord(record); }
    bool stillValid() override { return !a_.abandon_.load(std::memory_order_acquire); }

private:
    Acquisition &a_;
};

Acquisition::Acquisition(ComPorts &ports, PollEngine &engine, PollEngine::Times &times, Clock &clock,
                         RecordSink &records, std::atomic<bool> &busy, QObject *parent)
    : QObject(parent), ports_(ports), engine_(engine), times_(times), clock_(clock), records_(records), busy_(busy),
      exchanger_(ports, &abandon_)
{
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "kest-pass"); // for top -H and the benchmarks
        run();
    });
}

Acquisition::~Acquisition() { stop(); }

void Acquisition::post(std::function<void()> onWindow, bool now)
{
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(postedLock_);
        posted_.push_back(std::move(onWindow));
        if (postScheduled_)
            return;
        const int64_t t = std::chrono::steady_clock::now().time_since_epoch().count();
        if (heldSinceNs_ == 0)
            heldSinceNs_ = t;
        if (now || t - heldSinceNs_ >= int64_t(EditBatchMs) * 1000000) {
            schedule = postScheduled_ = true;
            heldSinceNs_ = 0;
        }
    }
    if (schedule)
        QMetaObject::invokeMethod(this, &Acquisition::runPosted, Qt::QueuedConnection);
}

void Acquisition::flushPosted()
{
    {
        std::lock_guard<std::mutex> lock(postedLock_);
        if (posted_.empty() || postScheduled_)
            return;
        postScheduled_ = true;
        heldSinceNs_ = 0;
    }
    QMetaObject::invokeMethod(this, &Acquisition::runPosted, Qt::QueuedConnection);
}

void Acquisition::runPosted()
{
    for (;;) {
        std::function<void()> f;
        {
            std::lock_guard<std::mutex> lock(postedLock_);
            if (posted_.empty()) {
                heldSinceNs_ = 0;
                return;
            }
            f = std::move(posted_.front());
            posted_.pop_front();
            // What comes while f runs gets a run of its own: f may be a modal box, whose event loop
            // then shows it (in order: that run takes what is queued before it too).
            postScheduled_ = false;
        }
        f();
    }
}

void Acquisition::tick()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The timer's tick during a pass is dropped; one pass waits at most. In order with the
        // commands: a pause asked after the tick comes after its pass.
        if (stopping_ || passRunning_ || passQueued_)
            return;
        passQueued_ = true;
        commands_.push_back(nullptr);
    }
    wake_.notify_all();
}

void Acquisition::pause()
{
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back([this](Sink &sink) {
        paused_.store(true, std::memory_order_release);
        const uint32_t t = clock_.tick();
        // The values held up to the pause are closed first, so the log stays in time order.
        engine_.ClearForPause(sink, times_, t);
        records_.appendRecord(LogRecords::event(LogEvent::PauseOn, LogCode::DirectionStop, t, clock_.now()));
    });
    wake_.notify_all();
}

void Acquisition::resume()
{
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back([this](Sink &) {
        records_.appendRecord(
            LogRecords::event(LogEvent::PauseOff, LogCode::DirectionStart, clock_.tick(), clock_.now()));
        engine_.ShowNextReadings(); // the edits emptied by the pause fill again at once
        paused_.store(false, std::memory_order_release);
    });
    wake_.notify_all();
}

void Acquisition::Scheduler(const QList<ChannelRow> &channels, const QList<PortRow> &portRows, const IniFile &settings)
{
    Hold hold(*this);
    exchanger_.reset();
    for (const ChannelRow &ch : channels)
        ports_.openForChannel(ch.portName, portRows, settings);
    // Rows that name one line differently (a mapped COMn and its raw device) share its port.
    engine_.Scheduler(channels, [&](const QString &name) { return ports_.indexOfLine(name, settings); });
    {
        // The totals of a port gather its rows under whatever name each row gives it.
        const auto lock = engine_.Stats.lock();
        for (const PollEntry &e : engine_.rows())
            if (e.Stats)
                e.Stats->line = ports_.at(e.PortIndex) ? ports_.at(e.PortIndex)->name() : e.Row.portName;
    }
    {
        std::lock_guard<std::mutex> lock(reportLock_);
        portState_.clear();
    }
    reportPorts();
}

void Acquisition::setAnswerWindowMs(int ms)
{
    Hold hold(*this);
    exchanger_.setAnswerWindowMs(ms);
}

void Acquisition::clear()
{
    Hold hold(*this);
    engine_.Clear();
}

void Acquisition::reportPorts()
{
    std::set<int> seen;
    for (const PollEntry &e : engine_.rows())
        if (e.PortIndex >= 0 && seen.insert(e.PortIndex).second)
            reportPort(e.PortIndex);
}

void Acquisition::reportPort(int port)
{
    ComPort *p = ports_.at(port);
    if (!p)
        return;
    std::lock_guard<std::mutex> lock(reportLock_);
    const QString name = p->name();
    PortShown now;
    now.address = p->devicePath();
    now.peer = p->peer();
    now.refused = p->refusedConnections();
    PortShown &was = portShown_[port];
    if (now.address != was.address || now.peer != was.peer || now.refused != was.refused) {
        engine_.Stats.setPortLine(name, now.address, now.peer);
        if (now.refused > was.refused)
            engine_.Stats.addRefused(name, now.refused - was.refused, p->lastRefusedPeer());
        was = now;
    }
    QString why;
    if (!p->isOpen() && !p->isReopening()) {
        why = exchanger_.whyClosed(port);
        if (why.isEmpty())
            why = QStringLiteral("порт закрыт");
    }
    const auto it = portState_.find(port);
    if (it == portState_.end() ? why.isEmpty() : it->second == why)
        return;
    portState_[port] = why;
    engine_.Stats.setPortState(name, why);
    post([this, name, why] {
        if (view_)
            view_->showPortState(name, why);
    });
}

void Acquisition::runPass(Sink &sink)
{
    // On the monotonic tick: the wall clock jumps an hour at clock changes.
    // Nothing to poll is no missing data: the monitor's hint says what to set up instead.
    bool noData;
    {
        const auto judging = engine_.lockJudging();
        noData = engine_.RowCount() > 0 && times_.NoData(clock_.tick(), engine_.NoDataThresholdSec);
    }
    post(
        [this, noData] {
            if (view_)
                view_->showNoData(noData);
        },
        false);
    bool dispatched = false; // a port's thread shows what is posted here with its own rows
    try {
        if (engine_.RowCount() > 0) {
            const int slot = engine_.CurrentSlot;
            for (const int port : engine_.PortsOfSlot(slot)) {
                if (port < 0) { // rows without a port only turn red: nothing to wait for
                    engine_.RunPortSlot(
                        slot, port, exchanger_, sink, times_, [this] { return clock_.now(); },
                        [this] { return clock_.tick(); });
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                dispatched = dispatchLocked(port, slot) || dispatched;
            }
            engine_.NextSlot();
        }
    } catch (const std::exception &e) {
        const QString text = QString::fromUtf8(e.what());
        post([this, text] {
            if (view_)
                view_->showError(text);
        });
    }
    if (!dispatched)
        flushPosted();
    passes_.fetch_add(1, std::memory_order_acq_rel);
    emit passDone();
}

bool Acquisition::dispatchLocked(int port, int slot)
{
    std::unique_ptr<PortWorker> &w = workers_[port];
    if (!w) {
        w = std::make_unique<PortWorker>();
        w->port = port;
        PortWorker *worker = w.get();
        w->thread = std::thread([this, worker] {
            pthread_setname_np(pthread_self(), "kest-port");
            runPort(*worker);
        });
    }
    if (w->busy) {
        // The line is still busy with an earlier pass: this one passes it by, as the timer's tick
        // during a pass always did.
        if (ComPort *p = ports_.at(port))
            engine_.Stats.countMissedCycle(p->name());
        return false;
    }
    w->busy = true;
    w->slot = slot;
    ++busyWorkers_;
    busy_.store(true, std::memory_order_release);
    w->wake.notify_one();
    return true;
}

void Acquisition::runPort(PortWorker &w)
{
    Sink sink(*this);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        w.wake.wait(lock, [&] { return workersEnd_ || w.busy; });
        if (workersEnd_)
            break;
        const int slot = w.slot;
        lock.unlock();
        if (!abandon_.load(std::memory_order_acquire)) {
            try {
                engine_.RunPortSlot(
                    slot, w.port, exchanger_, sink, times_, [this] { return clock_.now(); },
                    [this] { return clock_.tick(); });
                reportPort(w.port);
            } catch (const std::exception &e) {
                const QString text = QString::fromUtf8(e.what());
                post([this, text] {
                    if (view_)
                        view_->showError(text);
                });
            }
        }
        flushPosted(); // the port's rows of this pass, shown in one go
        lock.lock();
        w.busy = false;
        if (--busyWorkers_ == 0 && !running_)
            busy_.store(false, std::memory_order_release);
        idle_.notify_all();
    }
}

bool Acquisition::portsIdleLocked() const { return busyWorkers_ == 0; }

void Acquisition::run()
{
    Sink sink(*this);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || (holds_ == 0 && !commands_.empty()); });
        if (stopping_)
            break;
        running_ = true;
        auto command = std::move(commands_.front());
        commands_.pop_front();
        if (command) {
            // Pause and resume come between passes: every port's rows of the passes before are done.
            idle_.wait(lock, [this] { return portsIdleLocked() || stopping_; });
            lock.unlock();
            command(sink);
            flushPosted();
            lock.lock();
        } else { // a pass
            passQueued_ = false;
            passRunning_ = true;
            lock.unlock();
            if (!paused_.load(std::memory_order_acquire)) {
                busy_.store(true, std::memory_order_release);
                runPass(sink);
            }
            ticksServed_.fetch_add(1, std::memory_order_acq_rel);
            lock.lock();
            passRunning_ = false;
        }
        running_ = false;
        if (busyWorkers_ == 0)
            busy_.store(false, std::memory_order_release);
        idle_.notify_all();
    }
    // The ports' rows under way end at their next wait (abandoned); what the operator asked for before
    // the end (a pause and its records) is still carried out; no pass runs any more.
    idle_.wait(lock, [this] { return portsIdleLocked(); });
    while (!commands_.empty()) {
        auto command = std::move(commands_.front());
        commands_.pop_front();
        if (!command)
            continue;
        lock.unlock();
        command(sink);
        flushPosted();
        lock.lock();
    }
    passQueued_ = false;
    running_ = false;
    lock.unlock();
    stopWorkers();
    lock.lock();
    idle_.notify_all();
}

void Acquisition::stopWorkers()
{
    std::map<int, std::unique_ptr<PortWorker>> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workersEnd_ = true;
        for (auto &[port, w] : workers_)
            w->wake.notify_all();
        workers.swap(workers_);
    }
    for (auto &[port, w] : workers)
        if (w->thread.joinable())
            w->thread.join();
}

void Acquisition::hold()
{
    std::unique_lock<std::mutex> lock(mutex_);
    ++holds_;
    abandon_.store(true, std::memory_order_release);
    lock.unlock();
    for (int i = 0; i < ports_.count(); ++i)
        if (ComPort *p = ports_.at(i))
            p->wakeWaiters();
    lock.lock();
    idle_.wait(lock, [this] { return !running_ && portsIdleLocked(); });
}

void Acquisition::release()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--holds_ == 0 && !stopping_)
            abandon_.store(false, std::memory_order_release);
    }
    wake_.notify_all();
}

Acquisition::Hold::Hold(Acquisition &a) : a_(a) { a_.hold(); }

Acquisition::Hold::~Hold() { a_.release(); }

void Acquisition::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        abandon_.store(true, std::memory_order_release);
    }
    for (int i = 0; i < ports_.count(); ++i)
        if (ComPort *p = ports_.at(i))
            p->wakeWaiters();
    wake_.notify_all();
    idle_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool Acquisition::waitIdle(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return !running_ && portsIdleLocked() && (commands_.empty() || stopping_); });
}
