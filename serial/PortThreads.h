#pragma once
#include "serial/ByteRing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// The two threads of an open port. Both are created, stopped and joined by their
// ComPort; neither frees itself. Each has a stop eventfd that its poll() watches, so a stop takes
// effect at once instead of after the 1000/2000 ms waits of the original.

// Waits for received characters (poll() up to 1000 ms), reads what is there (≤ 2048 bytes per read),
// stamps the time of the read into *lastReadNs (steady clock, before the bytes can be taken) and puts
// them into the receive ring under the receive lock, then calls onBytes with them and the ring's count. A hang-up (POLLHUP,
// POLLERR, read 0 or EIO) is a failed device: onFailed is called once and the thread parks until it
// is stopped — never a busy loop.
class ReadThread {
public:
    struct Callbacks {
        std::function<void(const uint8_t *bytes, int n, int ringCount)> onBytes;
        std::function<void()> onFailed;
        std::atomic<int64_t> *lastReadNs = nullptr;
    };
    ReadThread(int fd, std::mutex &rxLock, ByteRing &rxBuffer, Callbacks callbacks);
    ~ReadThread(); // Stop
    ReadThread(const ReadThread &) = delete;
    ReadThread &operator=(const ReadThread &) = delete;

    bool started() const { return stopFd_ >= 0 && thread_.joinable(); }
    // Asks the thread to stop and waits until it has ended.
    void Stop();

private:
    void run();
    int fd_;
    int stopFd_ = -1;
    std::mutex &rxLock_;
    ByteRing &rx_;
    Callbacks cb_;
    std::thread thread_;
};

// Takes up to 512 queued bytes from the transmit ring under the transmit lock and writes them,
// waiting for writability up to 2000 ms (a write that cannot complete then is dropped, as in the
// original). Sleeps on its wake signal (a condition variable) up to 2000 ms when nothing is queued.
// A written chunk stays in flight until it has left the line: its wire time since the line was free
// has passed and the driver's output queue (TIOCOUTQ) is empty, or 2000 ms beyond the wire time.
// After a chunk has left and the ring is empty it calls onEmptied.
//
// The transmit side shared by a port and its writer; everything guarded by `lock` (the TxLock).
// A sender that finds the line idle may write to the device itself (writeNow): a request then costs
// no thread a wake-up. Those bytes count as `direct` until their wire time has passed and the
// driver's queue is empty, which whoever asks (directPending) finds out; nobody is told.
struct TxSide {
    std::mutex lock;
    ByteRing ring;
    int inFlight = 0;         // bytes taken by the writer and not yet gone out on the line
    int64_t charNs = 1041667; // wire time of one character at the port's speed (9600 8N1)
    unsigned generation = 0;  // bumped by ClearBuffers: the writer drops the rest of its chunk
    bool stream = false;      // a socket: a chunk has left once written (no wire time, no driver queue)
    bool paced = false;       // a device without handshake: its output leaves at the line's speed, never held
    int fd = -1;              // the open device, for writeNow and the driver's queue
    int64_t lineFreeNs = 0;   // steady clock: when the last byte written goes out on the line
    int direct = 0;           // bytes written by writeNow that may not have left yet
    int64_t directLeftNs = 0; // ... when to look at the driver's queue next
    int64_t directGiveUpNs = 0;

    // The line is idle: nothing queued, nothing of the writer's in flight.
    bool idle() const { return ring.count() == 0 && inFlight == 0; }
    // Writes what the device takes at once (never waits); -1 when the device has failed.
    int writeNow(const uint8_t *bytes, int n);
    // The bytes of writeNow not yet gone out on the line (looks at the driver's queue once their
    // wire time has passed).
    int directPending();
    // Forgets what was in flight (a purge, a close).
    void dropAll();
};

class WriteThread {
public:
    struct Callbacks {
        std::function<void()> onEmptied;
        std::function<void()> onFailed;
    };
    WriteThread(int fd, TxSide &tx, Callbacks callbacks);
    ~WriteThread(); // Stop
    WriteThread(const WriteThread &) = delete;
    WriteThread &operator=(const WriteThread &) = delete;

    bool started() const { return stopFd_ >= 0 && thread_.joinable(); }
    // Signals that bytes were queued. Takes the transmit lock.
    void Wake();
    void Stop();

private:
    void run();
    bool writeAll(const uint8_t *p, int n, unsigned generation);
    enum class Left { Yes, Dropped, Stopped };
    Left waitLeft(std::chrono::steady_clock::time_point wireDone, unsigned generation, int64_t charNs);
    bool stream_ = false; // taken with each chunk
    int fd_;
    int stopFd_ = -1;
    TxSide &tx_;
    Callbacks cb_;
    std::condition_variable wake_;
    bool stop_ = false; // guarded by tx_.lock
    std::thread thread_;
};
