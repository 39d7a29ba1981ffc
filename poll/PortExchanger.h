#pragma once
#include "poll/PollEngine.h"

#include <QElapsedTimer>
#include <QString>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

class ComPort;
class ComPorts;

// The poll pass's exchange over the program's real ports. It runs on the acquisition's own thread
// and blocks it while it waits: the port's threads wake it directly, so no event loop of any window
// is involved and nothing a window does can hold an exchange up. Setting the cancel flag (and waking
// the ports) abandons the wait at once.
//
// The request has left when the port's transmitter says so (the driver's queue empty and its wire
// time past); the answer window starts there. On a line without handshake, which sends at its speed,
// that is the end of the request's wire time, known at the send: the thread does not wake to look,
// and the driver's queue is looked at only before silence is taken for no answer. An answer ends at its LF, after 50 ms of silence, or
// at the exchange's absolute deadline (the window plus the wire time of the longest valid answer at
// the port's speed), so a device that trickles bytes cannot hold the line. The window and the settle
// time are the line's own (ComPort::timing: 50 ms on a serial line, 1000 ms over TCP by default), and
// a line with a minimum gap between frames sends no request before the gap since its last exchange. An exact echo of the
// request (an RS-485 adapter with local echo) is skipped and the answer awaited in the same window.
// An exchange that ends without this row's own answer leaves the line dirty: before the next request
// on that port the line must have been quiet for PollConst::SettleMs, and what arrives meanwhile is
// discarded and counted (a late answer is never taken for the next row's).
//
// Exchanges on different ports may run at once on different threads; one port's are never overlapped
// (the poll pass gives each port's rows to one thread at a time).
//
// A port that is closed (it did not open at start, or was lost when its adapter was unplugged) is
// tried again every RetryMs while the poll pass finds it closed, so that polling comes back by itself
// when the device appears. A TCP line whose connection has dropped is connected again at once (on
// the port's re-open thread), and its exchanges meanwhile end at once without an answer.
class PortExchanger final : public PollExchanger {
public:
    static constexpr int RetryMs = 2000;
    // A re-open of the port is waited for this long, so that the other devices of a line whose port is
    // being re-opened for one failing row are still polled in that cycle.
    static constexpr int ReopenWaitMs = 500;
    // A connection to a device server is waited for this long in the pass that starts it.
    static constexpr int ConnectWaitMs = 500;
    // The longest valid answer to a one-register read, in characters.
    static constexpr int LongestAnswer = 15;

    explicit PortExchanger(ComPorts &ports, const std::atomic<bool> *cancel = nullptr) : ports_(ports), cancel_(cancel)
    {}
    bool isOpen(int portIndex) override;
    PollAnswer exchange(int portIndex, const QByteArray &request, int minAnswerLength) override;
    void startReopen(int portIndex) override;
    QString whyClosed(int portIndex) override;
    int answerWindowMs(int portIndex) override;
    // Forgets the retry times (a new configuration opens its ports at once).
    void reset();
    // One answer window for every line in place of each line's own (0: the line's own); tests of
    // behaviour on a busy machine give it more.
    void setAnswerWindowMs(int ms) { answerWindowMs_ = ms; }

private:
    struct Line {
        bool dirty = false;
        quint64 receivedAtEnd = 0; // the port's received-byte total when the dirty exchange ended
        QElapsedTimer endedAt;
        QElapsedTimer lastExchange; // when the last exchange on the line ended, for the gap
    };
    // What the exchanger keeps of one port; touched only by the thread polling that port.
    struct PortState {
        Line line;
        QElapsedTimer retried; // a closed port: the time of the last try
    };
    PortState &state(const ComPort *p);
    bool cancelled() const { return cancel_ && cancel_->load(std::memory_order_acquire); }
    // Waits until the dirty line has been quiet long enough; false when the wait was cancelled.
    // Adds the bytes discarded meanwhile to `late`.
    bool settle(ComPort &port, Line &line, int settleMs, int &late);
    void waitForReopen(ComPort &port);
    // Waits for a connection under way, up to ConnectWaitMs after it started.
    void waitForConnect(ComPort &port);

    ComPorts &ports_;
    const std::atomic<bool> *cancel_;
    int answerWindowMs_ = 0;
    std::mutex statesLock_; // around the map itself; its entries stay where they are
    std::map<const ComPort *, std::unique_ptr<PortState>> states_;
};
