#include "poll/Acquisition.h"
#include "base/Clock.h"
#include "base/IniFile.h"
#include "serial/ComPorts.h"
#include "store/LogRecords.h"

#include <QMetaObject>
#include <set>

// The pass's view of the world: edits go to the window's thread as they are made, records to the
// log's queue, and every wait of the pass ends as soon as the acquisition is held or stopped.
class Acquisition::Sink final : public PollSink {
public:
    explicit Sink(Acquisition &a) : a_(a) {}
    void setColor(int row, EditColor color) override
    {
        const uint64_t gen = a_.engine_.generation();
        a_.post([a = &a_, gen, row, color] {
            if (a->view_ && gen == a->engine_.generation())
                a->view_->setColor(row, color);
        });
    }
    void setText(int row, const QString &text) override
    {
        const uint64_t gen = a_.engine_.generation();
        a_.post([a = &a_, gen, row, text] {
            if (a->view_ && gen == a->engine_.generation())
                a->view_->setText(row, text);
        });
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
    thread_ = std::thread([this] { run(); });
}

Acquisition::~Acquisition() { stop(); }

void Acquisition::post(std::function<void()> onWindow)
{
    QMetaObject::invokeMethod(this, std::move(onWindow), Qt::QueuedConnection);
}

void Acquisition::tick()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || passRunning_) // the timer's tick during a pass is dropped
            return;
        passAsked_ = true;
    }
    wake_.notify_all();
}

void Acquisition::pause()
{
    paused_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back([this](Sink &sink) {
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
    portState_.clear();
    reportPorts();
}

void Acquisition::clear()
{
    Hold hold(*this);
    engine_.Clear();
}

void Acquisition::reportPorts()
{
    std::set<int> seen;
    for (const PollEntry &e : engine_.rows()) {
        if (e.PortIndex < 0 || !seen.insert(e.PortIndex).second)
            continue;
        ComPort *p = ports_.at(e.PortIndex);
        if (!p)
            continue;
        QString why;
        if (!p->isOpen() && !p->isReopening()) {
            why = exchanger_.whyClosed(e.PortIndex);
            if (why.isEmpty())
                why = QStringLiteral("порт закрыт");
        }
        const auto it = portState_.find(e.PortIndex);
        if (it == portState_.end() ? why.isEmpty() : it->second == why)
            continue;
        portState_[e.PortIndex] = why;
        const QString name = p->name();
        engine_.Stats.setPortState(name, why);
        post([this, name, why] {
            if (view_)
                view_->showPortState(name, why);
        });
    }
}

void Acquisition::runPass(Sink &sink)
{
    busy_.store(true, std::memory_order_release);
    // On the monotonic tick: the wall clock jumps an hour at clock changes.
    // Nothing to poll is no missing data: the monitor's hint says what to set up instead.
    const bool noData = engine_.RowCount() > 0 && times_.NoData(clock_.tick(), engine_.NoDataThresholdSec);
    post([this, noData] {
        if (view_)
            view_->showNoData(noData);
    });
    try {
        if (engine_.RowCount() > 0)
            engine_.RunSlot(
                exchanger_, sink, times_, [this] { return clock_.now(); }, [this] { return clock_.tick(); });
        reportPorts();
    } catch (const std::exception &e) {
        const QString text = QString::fromUtf8(e.what());
        post([this, text] {
            if (view_)
                view_->showError(text);
        });
    }
    busy_.store(false, std::memory_order_release);
    passes_.fetch_add(1, std::memory_order_acq_rel);
    emit passDone();
}

void Acquisition::run()
{
    Sink sink(*this);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || (holds_ == 0 && (!commands_.empty() || passAsked_)); });
        if (stopping_)
            break;
        running_ = true;
        if (!commands_.empty()) {
            auto command = std::move(commands_.front());
            commands_.pop_front();
            lock.unlock();
            command(sink);
            lock.lock();
        } else {
            passAsked_ = false;
            passRunning_ = true;
            lock.unlock();
            if (!paused_.load(std::memory_order_acquire))
                runPass(sink);
            ticksServed_.fetch_add(1, std::memory_order_acq_rel);
            lock.lock();
            passRunning_ = false;
        }
        running_ = false;
        idle_.notify_all();
    }
    // What the operator asked for before the end (a pause and its records) is still carried out.
    while (!commands_.empty()) {
        auto command = std::move(commands_.front());
        commands_.pop_front();
        lock.unlock();
        command(sink);
        lock.lock();
    }
    running_ = false;
    idle_.notify_all();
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
    idle_.wait(lock, [this] { return !running_; });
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
    if (thread_.joinable())
        thread_.join();
}

bool Acquisition::waitIdle(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return !running_ && ((!passAsked_ && commands_.empty()) || stopping_); });
}
