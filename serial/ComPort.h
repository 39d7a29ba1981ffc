#pragma once
#include "serial/ByteRing.h"
#include "serial/PortNames.h"
#include "serial/PortParams.h"
#include "serial/PortThreads.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class COMReOpen;
namespace NetLine {
class Listener;
}

// One serial line as the program sees it, over a POSIX termios device or, for a device path
// `tcp://host:port`, over a TCP connection to a serial device server (the same threads on a socket;
// the termios settings are the server's, and the speed only bounds the waits). A connection is never
// made on the calling thread: Open starts it on the re-open thread and returns false, and the port
// is open once it has connected.
//
// For `tcp-listen://[addr]:port` the port listens (from its first Open to its Close) on a thread of
// its own, and the gateway's incoming connection is the line. A connection that comes while the
// port has none, or only a dead one (closed, reset, found dead by keep-alive, or silent for
// DeadAfterSilenceMs), becomes the line (through the re-open thread); one that comes while the line
// is up is refused and counted. A re-open (the poll ladder's) drops only a dead connection: the
// gateway, not the station, dials again.
//
// Threads: the object lives on the UI thread (it needs that thread's event dispatcher); all
// operations may be called from there, and Close/Open also run on the re-open thread.
// Every operation takes the port's use lock (a recursive mutex), so they never interleave with a
// re-open; the poll pass takes it with tryLockForUse() for a whole exchange and skips the port when
// it cannot. A re-open holds it only between its system calls (closing a device can block), and the
// field getters do not take it at all. The reader and writer threads only touch the rings, each under
// its own lock.
//
// Notification: the reader, writer and re-open threads never call Qt. They set a flag and write an
// eventfd; a QSocketNotifier on it wakes the UI thread's event loop (a nested QEventLoop of the
// poll pass included), and the port emits the signals below there, on its own thread. Wake-ups
// that come faster than the UI thread looks are coalesced into one emission.
class ComPort : public QObject {
    Q_OBJECT
public:
    // Resolves the port name to a device path (empty: cannot be opened). Called at every open.
    using Resolver = std::function<QString(const QString &name)>;
    using UseLock = std::unique_lock<std::recursive_mutex>;
    // The timing of the line behind a port name and its device path. Called at every open.
    using TimingSource = std::function<PortNames::LineTiming(const QString &name, const QString &path)>;
    // The longest a connection to a device server is tried for.
    static constexpr int ConnectTimeoutMs = 5000;
    // A gateway's connection that has brought nothing for this long may be replaced by a new one.
    static constexpr int DeadAfterSilenceMs = 30000;

    // Without a resolver, PortNames::resolve without a settings file is used.
    explicit ComPort(Resolver resolver = {}, QObject *parent = nullptr);
    // Waits for a running re-open, then closes the port (stops and joins both threads).
    ~ComPort() override;

    // ---- fields (Name, Speed, HardwareFlow, DataBits, ParityCode, StopBitsCode) ----
    QString name() const;
    QString speed() const;
    bool hardwareFlow() const;
    bool softwareFlow() const;
    int dataBits() const;
    int parityCode() const;
    int stopBitsCode() const;
    // Set by whoever creates the port before the first open; they reach the line at the next
    // OpenDevice (Configure does not compare them).
    void setDataBits(int bits);
    void setParityCode(int code);
    void setStopBitsCode(int code);
    void setHardwareFlow(bool on);
    void setSoftwareFlow(bool on); // XON/XOFF
    // All of the above from a Params reading.
    void setLineParams(const LineParams &params);
    LineParams lineParams() const;
    // The device path used by the last OpenDevice.
    QString devicePath() const;
    // Why the last open failed (the device path and the system's reason); empty after a good open.
    QString lastOpenError() const;
    // Without a source, the defaults of the device path's kind.
    void setTimingSource(TimingSource source);
    // The timing read at the last open.
    PortNames::LineTiming timing() const;
    // The device path of the last open is a device server's address.
    bool isNetwork() const;
    // ... one that the gateway dials in to.
    bool isListening() const;
    // The far end of the current connection of a TCP line ("address:port"); empty when there is none.
    QString peer() const;
    // Incoming connections refused while the line was up, since the port object was made; and the
    // far end of the latest one.
    uint64_t refusedConnections() const { return refused_.load(std::memory_order_acquire); }
    QString lastRefusedPeer() const;

    // ---- operations ----
    // Opens and configures the device (two attempts); no threads.
    bool OpenDevice();
    // Opens if needed and starts the reader. False for an empty name or a device that cannot be
    // opened or configured. An empty speed becomes "9600".
    bool Open();
    // Stops the writer and the reader, closes the device, empties both rings.
    void Close();
    // Takes new settings and (re)opens as needed; the original rules, kept exactly.
    bool Configure(const QString &name, const QString &speed, bool hardwareFlow, bool openNow);
    // Changes the baud rate (of the open line at once), opening if asked.
    bool SetSpeed(const QString &speed, bool openNow);
    // Queues bytes for the writer (started by the first Send after an open). False when closed.
    // On an idle line that nobody watches transmitEmptied on, the calling thread writes them itself
    // (the device takes a request at once), and the writer only takes what does not fit.
    bool Send(const char *bytes, int n);
    bool Send(const QByteArray &bytes) { return Send(bytes.constData(), int(bytes.size())); }
    // Takes n bytes from the receive ring; false when fewer are there or the port is closed.
    bool Receive(char *dst, int n);
    // Takes received bytes up to and including the first LF, at most n; how many were taken.
    int ReceiveLine(char *dst, int n);
    // Bytes received and not yet taken (0 when closed).
    int RxCount() const;
    // The thread that waits on the port (waitBlocking, waitUntil) reads the line itself, and the
    // port has no reader thread: an answer then wakes one thread instead of two. Bytes stay in the
    // driver until somebody waits or looks (RxCount, Receive, ReceiveLine), and a hang-up is seen
    // there. For ports whose bytes only a waiting thread takes (the poll pass's); a line a gateway
    // dials in to keeps its reader (its dead connection must be seen while nobody polls), and so does
    // a port whose bytesArrived or deviceFailed is connected. Takes effect at the next open.
    void setReadByWaiter(bool on) { readByWaiter_.store(on, std::memory_order_release); }
    // The open line is read by its waiters (no reader thread).
    bool readByWaiter() const { return pulling_.load(std::memory_order_acquire); }
    // Bytes queued and not yet gone out on the line: the ring plus the writer's current chunk, which
    // counts until the driver's output queue is empty and at least its wire time at the port's speed
    // has passed since it was written (0 when closed). 0 means the request has left.
    int TxPending() const;
    // Empties both rings and purges both driver queues.
    void ClearBuffers();

    bool isOpen() const { return isOpen_.load(std::memory_order_acquire); }
    // The device hung up or failed while open (an unplugged adapter): the reader has parked and the
    // line carries nothing until the port is closed and opened again. Cleared by a successful open.
    bool lineFailed() const { return lineFailed_.load(std::memory_order_acquire); }
    bool writerRunning() const;
    // Bytes the reader has put into the receive ring since the port object was made (diagnostics).
    quint64 receivedTotal() const { return rxTotal_.load(std::memory_order_acquire); }
    // The baud rate the open device reports (any rate), -1 when closed.
    int currentBaud() const;

    // ---- waiting on a thread of its own ----
    // Blocks the calling thread until done() holds, timeoutMs have passed, or *cancel is set. The
    // port's reader, writer and re-open threads wake it directly: no event loop is involved, so it
    // may be called from any thread that is not the UI thread (the acquisition's). Whoever sets
    // *cancel calls wakeWaiters() afterwards.
    enum class WaitEnd { Done, TimedOut, Cancelled };
    WaitEnd waitBlocking(int timeoutMs, const std::function<bool()> &done, const std::atomic<bool> *cancel = nullptr);
    WaitEnd waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()> &done,
                      const std::atomic<bool> *cancel = nullptr);
    // waitBlocking until TxPending() is 0: also wakes when the wire time of a request written by
    // Send itself has passed.
    WaitEnd waitSent(int timeoutMs, const std::atomic<bool> *cancel = nullptr);
    void wakeWaiters();
    // When to look at TxPending() again for a request that Send wrote itself (nobody is told when it
    // has left), never a time already past; time_point::max() when there is none (the writer's
    // chunks are told of).
    std::chrono::steady_clock::time_point txLookAgainAt() const;
    // When what Send wrote itself is out on the line, where that is known without a look at the
    // driver's queue: a device without handshake sends at its speed, so its last stop bit goes at
    // the end of the bytes' wire time. time_point::max() otherwise (the writer took some, a
    // handshake may hold the line, a socket, nothing written).
    std::chrono::steady_clock::time_point sentOutAt() const;
    // For a thread that waits for a frame: while `count` > 0, received bytes wake waitBlocking only
    // when they bring an LF or the receive ring holds `count` bytes or more (each other read would be
    // a wake-up for nothing). 0 (the default): every read wakes it. Other events always wake it.
    // (A line read by its waiter wakes it for every read: that is the thread reading.)
    void setFrameWake(int count) { frameWakeAt_.store(count, std::memory_order_release); }
    // Steady clock (ns since its epoch) of the latest read that brought bytes, or of the open; set
    // before those bytes can be taken.
    int64_t lastReceivedNs() const { return lastRxNs_.load(std::memory_order_acquire); }

    // ---- recovery ----
    // Starts the background re-open (COMReOpen) unless one is already pending or running for this
    // port (then it returns false: several failing rows of one port give one re-open).
    bool startReopen();
    // True from startReopen until that re-open has finished.
    bool isReopening() const { return reopening_.load(std::memory_order_acquire); }
    // Milliseconds since the latest re-open (or connection) was started.
    int64_t msSinceReopenStarted() const;
    // For the poll pass: the use lock for one exchange, not owned when the port is being re-opened
    // (skip the port then). Never blocks.
    UseLock tryLockForUse();
    // The re-open itself, synchronously: if the port is open, Close and Open it. Returns isOpen().
    bool reopenNow();

protected:
    void connectNotify(const QMetaMethod &signal) override;

signals:
    // The reader has put received bytes into the ring.
    void bytesArrived();
    // The writer has handed everything queued to the driver (TxPending() is 0).
    void transmitEmptied();
    // The device hung up or failed (lineFailed()); once per open.
    void deviceFailed();
    // A re-open has finished (once per re-open); `open` is the port's state then.
    void reopenFinished(bool open);

private:
    friend class COMReOpen;
    enum Event : unsigned { EvBytes = 1, EvEmptied = 2, EvFailed = 4, EvReopened = 8 };
    void post(unsigned events, bool wake = true); // any thread; wake: wake waitBlocking too
    void deliver();                               // UI thread, on the notifier
    void markFailed();                            // any thread
    void setOpenError(const QString &why);
    void runReopen(); // body of the COMReOpen thread
    // A listening line: its listener runs on `path` (started, or moved there); false with *why.
    bool listenLocked(const QString &path, QString *why);
    bool offerConnection(int fd, const QString &peer); // the listener's thread
    int takePending(QString *peer);
    // A listening line's connection is failed, or has brought nothing for DeadAfterSilenceMs.
    bool connectionDead() const;
    struct OpenSettings {
        QString name, path;
        PortNames::LineTiming timing;
        bool network = false, listen = false;
        int baud = 9600;
        LineParams params;
        bool hardwareFlow = false, softwareFlow = false;
    };
    OpenSettings openSettings(bool resolve = true) const; // a copy of the fields, the device path resolved
    void closeLocked();
    int detachLocked(); // stops the threads and empties the rings; returns the handle to close
    bool openDeviceLocked();
    void installDeviceLocked(int fd, const OpenSettings &settings);
    bool startReaderLocked();
    bool startReadThreadLocked();
    // A line read by its waiters: takes what the driver holds into the ring, never waiting.
    // `revents`: what a poll of the line found (a hang-up without bytes is a failed device).
    void pull(short revents = 0);
    // The line for a waiter to poll; -1 when there is none to poll (a reader thread, a failed line).
    int pullFd() const;
    void startWriterLocked();

    Resolver resolver_;
    TimingSource timingSource_;        // set before the first open
    mutable std::recursive_mutex use_; // around every operation; never held across a blocking close or open
    mutable std::mutex fields_;        // the fields below, for copies only; taken inside use_, never around it

    // fields, guarded by fields_
    QString name_;
    QString speed_;
    QString devicePath_;
    QString openError_;
    PortNames::LineTiming timing_;
    bool network_ = false;
    bool listen_ = false;
    QString peer_;
    QString lastRefusedPeer_;
    bool hardwareFlow_ = false;
    bool softwareFlow_ = false;
    int dataBits_ = 8;
    int parityCode_ = 0;
    int stopBitsCode_ = 0;

    int fd_ = -1; // guarded by use_; written only while no reader/writer runs
    std::atomic<bool> isOpen_{false};
    std::atomic<bool> lineFailed_{false};
    std::atomic<quint64> rxTotal_{0};

    mutable std::mutex rxLock_; // the RxLock, around rxBuffer_
    ByteRing rxBuffer_;
    mutable TxSide tx_; // the TxLock with txBuffer, shared with the writer
    std::unique_ptr<ReadThread> reader_;
    std::unique_ptr<WriteThread> writer_;

    std::mutex wakeLock_; // around changes of wakeSeq_, for waitBlocking
    std::condition_variable wakeCv_;
    std::atomic<uint64_t> wakeSeq_{0};

    // A line read by its waiters. One of them at a time polls the line (the puller); the others, if
    // any, sleep on wakeCv_ and are woken by what it reads.
    std::atomic<bool> readByWaiter_{false};
    std::atomic<bool> pulling_{false}; // this open: no reader thread
    int pullFd_ = -1;                  // guarded by rxLock_: the line while it is read by its waiters
    int pullWakeFd_ = -1;              // eventfd: wakeWaiters reaches a puller asleep in poll()
    std::atomic<bool> pullerBusy_{false};
    std::atomic<bool> pullerAsleep_{false};
    // Steady clock (ns) of the latest read that left the driver empty. A look at the line this soon
    // after does not read it again (what came since, a poll of the line finds at once): a read is a
    // system call, and a wait looks at the ring several times a wake-up.
    std::atomic<int64_t> drainedNs_{0};
    static constexpr int64_t DrainedFreshNs = 100000;

    int notifyFd_ = -1; // eventfd the threads write; read by notifier_ on the UI thread
    class QSocketNotifier *notifier_ = nullptr;
    std::atomic<unsigned> pending_{0};
    // The events whose signal somebody has connected to: only those wake the UI thread (a poll pass
    // waits on the port directly, so an exchange costs the window's thread nothing).
    std::atomic<unsigned> watched_{0};
    std::atomic<int> reopensDone_{0};
    std::atomic<bool> lastReopenOpen_{false};

    std::mutex reopenSlot_; // guards reopener_
    std::unique_ptr<COMReOpen> reopener_;
    std::atomic<bool> reopening_{false};
    std::atomic<bool> closing_{false}; // the object is going: a connection under way gives up
    std::atomic<bool> connectWanted_{false};
    std::atomic<int64_t> reopenStartedNs_{0}; // steady clock // the next re-open connects a closed network port
    // Bumped by every Close: a connection that a re-open was making meanwhile is not installed.
    std::atomic<uint64_t> closeGen_{0};

    std::unique_ptr<NetLine::Listener> listener_; // guarded by use_
    std::mutex pendingLock_;                      // around the two below
    int pendingFd_ = -1;                          // an accepted connection the line has not taken yet
    QString pendingPeer_;
    std::atomic<uint64_t> refused_{0};
    std::atomic<int64_t> lastRxNs_{0}; // steady clock: the line's latest bytes, or its start
    std::atomic<int> frameWakeAt_{0};
};
