#pragma once
#include "poll/PollEngine.h"
#include "poll/PortExchanger.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class Clock;
class ComPorts;
class IniFile;
struct PortRow;

// What the acquisition shows. Called on the window's thread, from its event loop, never from inside
// a pass: the pass hands its edits over and goes on.
class AcquisitionView {
public:
    virtual ~AcquisitionView() = default;
    virtual void setColor(int row, EditColor color) = 0;
    virtual void setText(int row, const QString &text) = 0;
    // At the start of every pass: whether the newest answer is older than the "no data" limit.
    virtual void showNoData(bool noData) = 0;
    // A port that does not open (why: device path and the system's reason), or that opened again
    // (why empty). Once per change.
    virtual void showPortState(const QString &portName, const QString &why) = 0;
    // A pass that failed as a whole (an error of the program, not of a device).
    virtual void showError(const QString &text) = 0;
};

// Where the records go; any thread, never waits for the database.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual void appendRecord(const MessageRecord &record) = 0;
};

// The poll passes on threads of their own. The window's timer (or anybody) asks for a pass with
// tick(); the acquisition's thread hands the slot's rows of each port to that port's own thread,
// which exchanges them in row order, waiting for the devices without any event loop, so neither a
// modal box nor a slow window nor a failing log can hold a line up, and no line holds up another: a
// mute device server or a dead device costs only its own line its windows. A tick that finds a
// port still busy with an earlier pass passes that port by, as the timer's tick during a pass always
// did (counted per port as a missed cycle). Pause and resume are carried out between passes, once every port's rows are done, in
// order with the records they close. The window reaches the poll table only while it holds the
// acquisition (Hold): then no pass runs on any port and none starts.
class Acquisition : public QObject {
    Q_OBJECT
public:
    // The longest a row's edit waits for the rest of its port's pass before the window is woken.
    static constexpr int EditBatchMs = 200;
    Acquisition(ComPorts &ports, PollEngine &engine, PollEngine::Times &times, Clock &clock, RecordSink &records,
                std::atomic<bool> &busy, QObject *parent = nullptr);
    ~Acquisition() override;

    void setView(AcquisitionView *view) { view_ = view; }

    // Asks for one pass over the current slot; a tick that finds a pass still running is dropped,
    // as the timer's tick always was. Never waits.
    void tick();
    // Pause: the values held up to it are closed with their closing readings, the pause event is
    // logged after them, the edits are emptied and no pass runs until resume. Never waits.
    void pause();
    // Resume: the resume event is logged and the next reading of every row shows.
    void resume();
    // The run starts paused (the last one ended so): nothing runs until resume; nothing is logged.
    void startPaused() { paused_.store(true, std::memory_order_release); }
    bool paused() const { return paused_.load(std::memory_order_acquire); }

    // Builds the poll table from the poll list and opens the ports it names (no box: a port that
    // does not open is shown through the view and tried again by the passes). Under a hold.
    void Scheduler(const QList<ChannelRow> &channels, const QList<PortRow> &portRows, const IniFile &settings);
    // No table: nothing is polled until the next Scheduler.
    void clear();
    // The answer window of every line (tests of behaviour on a busy machine give it more).
    void setAnswerWindowMs(int ms);

    // While one exists no pass runs: a pass under way is abandoned at its next wait (its row is not
    // judged), which takes a few milliseconds. Nested holds are fine.
    class Hold {
    public:
        explicit Hold(Acquisition &a);
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

    private:
        Acquisition &a_;
    };

    bool held()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return holds_ > 0;
    }

    // The end of the run: abandons the pass under way and ends the thread; nothing is polled or
    // logged by the acquisition afterwards.
    void stop();
    // Waits until no pass runs on any port or is asked for, and every command is done (tests, benchmarks).
    bool waitIdle(int timeoutMs);
    // Passes run since start, and ticks answered (a pass, or none while paused) (tests, benchmarks).
    uint64_t passes() const { return passes_.load(std::memory_order_acquire); }
    uint64_t ticksServed() const { return ticksServed_.load(std::memory_order_acquire); }

signals:
    void passDone();

private:
    class Sink;
    // The thread that exchanges one port's rows.
    struct PortWorker {
        int port = -1;
        bool busy = false; // a slot's rows are being polled (or are about to be)
        int slot = 0;
        std::condition_variable wake;
        std::thread thread;
    };
    void run();
    void runPass(Sink &sink);
    void runPort(PortWorker &w);
    // Under mutex_: gives the slot's rows of a port to its thread; false when it is still busy.
    bool dispatchLocked(int port, int slot);
    bool portsIdleLocked() const;
    void stopWorkers();
    void reportPorts();
    // What the view and the statistics show of the port: whether it is open, where it leads.
    void reportPort(int port);
    void hold();
    void release();
    // Runs onWindow on the window's thread, in order with the others. What is posted while the window
    // has not yet looked goes in the same wake-up. Edits (now false) wake it only once they have
    // waited EditBatchMs, or at flushPosted: a port's rows of a pass cost the window one wake-up,
    // not one a row.
    void post(std::function<void()> onWindow, bool now = true);
    void flushPosted();
    void runPosted();

    ComPorts &ports_;
    PollEngine &engine_;
    PollEngine::Times &times_;
    Clock &clock_;
    RecordSink &records_;
    std::atomic<bool> &busy_;
    AcquisitionView *view_ = nullptr;
    std::atomic<bool> abandon_{false}; // set while held or stopping: every wait of a pass ends at once
    PortExchanger exchanger_;

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void(Sink &)>> commands_;
    std::map<int, std::unique_ptr<PortWorker>> workers_; // by port index; made on a port's first pass
    int busyWorkers_ = 0;
    bool workersEnd_ = false;
    bool passRunning_ = false;
    bool passQueued_ = false; // a pass waits among the commands
    bool running_ = false;    // a pass or a command is being carried out
    int holds_ = 0;
    bool stopping_ = false;
    std::atomic<bool> paused_{false};
    std::atomic<uint64_t> passes_{0};
    std::atomic<uint64_t> ticksServed_{0};
    std::mutex reportLock_;            // around the two maps below; the ports' threads report too
    std::map<int, QString> portState_; // by port index: what was shown last (empty: open)
    struct PortShown {
        QString address, peer;
        uint64_t refused = 0;
    };
    std::map<int, PortShown> portShown_; // by port index (stable for the run): what the statistics were told last
    std::mutex postedLock_;              // around the two below
    std::deque<std::function<void()>> posted_;
    bool postScheduled_ = false; // a runPosted is on its way that will take what is posted now
    int64_t heldSinceNs_ = 0;    // steady clock: the oldest of what is posted and waits for no runPosted
    std::thread thread_;
};
