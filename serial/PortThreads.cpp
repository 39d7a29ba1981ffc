/*
 * Carries one open port's bytes on two threads around transmit state in TxSide, guarded by its
 * lock. WriteThread takes up to 512 bytes from the ring, writes them, then on a serial device
 * waits until the estimated end on the wire and the driver's queue drain (TIOCOUTQ), reporting
 * onEmptied when nothing is left. A generation bump from dropAll makes it abandon the chunk in
 * hand. ReadThread polls the descriptor and appends what it reads to a shared receive ring under
 * its own mutex. Both threads end through an eventfd that Stop writes; WriteThread also checks a
 * stop flag and a condition variable.
 */
#include "serial/PortThreads.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void signalStop(int stopFd)
{
    const uint64_t one = 1;
    // An eventfd write adds 1 to its counter, which makes the stop descriptor readable for every
    // poll that watches it.
    while (::write(stopFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// steady_clock ticks, treated as nanoseconds and turned back into a time point in
// WriteThread::run.
int64_t nowNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

} // namespace

// ---------------------------------------------------------------- TxSide

int TxSide::writeNow(const uint8_t *bytes, int n)
{
    // Writes what the descriptor takes now and stops at EAGAIN, returning the bytes written so
    // far; other errors give -1.
    int done = 0;
    while (done < n) {
        // A socket whose peer has gone must fail the write, not raise SIGPIPE.
        const ssize_t w = stream ? ::send(fd, bytes + done, size_t(n - done), MSG_NOSIGNAL)
                                 : ::write(fd, bytes + done, size_t(n - done));
        if (w > 0) {
            done += int(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return -1;
    }
    if (done > 0 && !stream) {
        const int64_t now = nowNs();
        // The line frees after whatever was already going out: with lineFreeNs 5 ms ahead, charNs
        // 1 ms and 10 bytes, the new estimate is now + 15 ms.
        lineFreeNs = std::max(lineFreeNs, now) + charNs * done;
        direct += done;
        directLeftNs = lineFreeNs;
        // The driver queue is trusted for at most 2 s past the estimate.
        directGiveUpNs = lineFreeNs + int64_t(2000) * 1000000;
    }
    return done;
}

int TxSide::directPending()
{
    if (direct == 0)
        return 0;
    const int64_t now = nowNs();
    // Before the estimate the bytes are taken as still leaving, without asking the driver.
    if (now < directLeftNs)
        return direct;
    int queued = 0;
    // An ioctl failure, an empty queue or the 2 s limit all count the direct bytes as gone.
    if (fd < 0 || ::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0 || now >= directGiveUpNs) {
        direct = 0;
        return 0;
    }
    // Asks again after the time the queued characters need, at least 1 ms.
    directLeftNs = now + std::max<int64_t>(charNs * queued, 1000000);
    return direct;
}

void TxSide::dropAll()
{
    ring.Clear();
    inFlight = 0;
    direct = 0;
    lineFreeNs = 0; // the driver's queue is purged with it
    // Bumping the generation makes writeAll and waitLeft drop the chunk they hold.
    ++generation;
}

// ---------------------------------------------------------------- ReadThread

ReadThread::ReadThread(int fd, std::mutex &rxLock, ByteRing &rxBuffer, Callbacks callbacks)
    : fd_(fd), rxLock_(rxLock), rx_(rxBuffer), cb_(std::move(callbacks))
{
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without an eventfd no thread starts, and Stop does nothing.
    if (stopFd_ >= 0)
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "kest-rx"); // for top -H and the benchmarks
            run();
        });
}

ReadThread::~ReadThread()
{
    Stop();
    if (stopFd_ >= 0)
        ::close(stopFd_);
}

void ReadThread::Stop()
{
    if (!thread_.joinable())
        return;
    signalStop(stopFd_);
    thread_.join();
}

void ReadThread::run()
{
    uint8_t area[2048];
    bool failed = false;
    // Reports the failure once; afterwards the thread only waits for its stop.
    auto fail = [&] {
        if (!failed && cb_.onFailed)
            cb_.onFailed();
        failed = true;
    };
    for (;;) {
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
        // A failed device is no longer watched: the thread only waits for its stop.
        const int r = ::poll(fds, failed ? 1 : 2, failed ? -1 : 1000);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            fail();
            continue;
        }
        // The stop is checked before any data, so it ends the thread even while bytes are waiting.
        if (fds[0].revents)
            return;
        if (r == 0 || failed)
            continue;
        const short ev = fds[1].revents;
        if (ev & POLLIN) {
            for (;;) {
                // A full 2048-byte read may leave more behind, so reading repeats until a short
                // read or EAGAIN.
                const ssize_t n = ::read(fd_, area, sizeof area);
                if (n > 0) {
                    if (cb_.lastReadNs)
                        cb_.lastReadNs->store(nowNs(), std::memory_order_release);
                    int count;
                    {
                        // The ring's count is taken under the lock, and onBytes then runs outside
                        // it.
                        std::lock_guard<std::mutex> lock(rxLock_);
                        rx_.PutBytes(area, int(n));
                        count = rx_.count();
                    }
                    if (cb_.onBytes)
                        cb_.onBytes(area, int(n), count);
                    if (size_t(n) < sizeof area)
                        break;
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                // A zero read is a hang-up; other errors mean the device is gone.
                fail(); // 0: hang-up; EIO and the like: the device is gone
                break;
            }
        } else if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
            fail();
        }
    }
}

// ---------------------------------------------------------------- WriteThread

WriteThread::WriteThread(int fd, TxSide &tx, Callbacks callbacks) : fd_(fd), tx_(tx), cb_(std::move(callbacks))
{
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ >= 0)
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "kest-tx");
            run();
        });
}

WriteThread::~WriteThread()
{
    Stop();
    if (stopFd_ >= 0)
        ::close(stopFd_);
}

void WriteThread::Wake()
{
    // Notifying under the transmit lock keeps a wake from falling between run's predicate check
    // and its wait.
    std::lock_guard<std::mutex> lock(tx_.lock);
    wake_.notify_one();
}

void WriteThread::Stop()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(tx_.lock);
        // The flag wakes the condition waits in run and waitLeft; the eventfd below wakes the poll
        // in writeAll.
        stop_ = true;
        wake_.notify_all();
    }
    signalStop(stopFd_);
    thread_.join();
}

void WriteThread::run()
{
    using Clock = std::chrono::steady_clock;
    uint8_t area[512];
    for (;;) {
        int n = 0;
        unsigned generation = 0;
        int64_t charNs = 0;
        {
            std::unique_lock<std::mutex> lock(tx_.lock);
            // The 2 s limit only loops back; the predicate guards against spurious wakes.
            wake_.wait_for(lock, std::chrono::milliseconds(2000), [&] { return stop_ || tx_.ring.count() > 0; });
            if (stop_)
                return;
            n = tx_.ring.TakeBytes(area, int(sizeof area));
            // inFlight and the generation snapshot are taken under the same lock as the bytes, so
            // a later dropAll is detected.
            tx_.inFlight = n;
            generation = tx_.generation;
            charNs = tx_.charNs;
            stream_ = tx_.stream;
        }
        if (n == 0)
            continue;
        const int64_t started = nowNs();
        if (!writeAll(area, n, generation))
            return; // stopped while waiting for the line
        int64_t lineFree;
        { // when the chunk's final stop bit goes out, after whatever a sender wrote itself
            std::lock_guard<std::mutex> lock(tx_.lock);
            // Starts from the later of the previous estimate and the write's start, so bytes a
            // sender wrote directly count first.
            tx_.lineFreeNs = std::max(tx_.lineFreeNs, started) + charNs * n;
            lineFree = tx_.lineFreeNs;
        }
        // A socket's queue says nothing about the serial side, so a stream does not wait.
        const Left left = stream_ ? Left::Yes
                                  : waitLeft(Clock::time_point(std::chrono::nanoseconds(lineFree)), generation, charNs);
        if (left == Left::Stopped)
            return;
        bool emptied = false;
        {
            std::lock_guard<std::mutex> lock(tx_.lock);
            // A purged queue means the line is free now.
            if (left == Left::Dropped) // ClearBuffers purged the driver's queue
                tx_.lineFreeNs = nowNs();
            // Cleared only when no drop happened; otherwise dropAll already reset them.
            if (tx_.generation == generation) {
                tx_.inFlight = 0;
                tx_.direct = 0; // the driver's queue is empty: what a sender wrote before has left too
            }
            emptied = tx_.idle() && tx_.direct == 0;
        }
        if (emptied && cb_.onEmptied)
            cb_.onEmptied();
    }
}

// Waits until the written chunk has left the line. Never holds the transmit lock across the queue
// query, so Send and TxPending on the UI thread are never held up.
WriteThread::Left WriteThread::waitLeft(std::chrono::steady_clock::time_point wireDone, unsigned generation,
                                        int64_t charNs)
{
    using Clock = std::chrono::steady_clock;
    // The driver queue is trusted for at most 2 s past the estimated end.
    const Clock::time_point giveUp = wireDone + std::chrono::milliseconds(2000);
    for (;;) {
        Clock::time_point until = wireDone;
        // Before the estimate the thread just sleeps until it; afterwards it asks the driver, e.g.
        // 5 queued characters at charNs 1 ms sleep 5 ms.
        if (Clock::now() >= wireDone) {
            int queued = 0;
            if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0 || Clock::now() >= giveUp)
                return Left::Yes;
            until = Clock::now() + std::chrono::nanoseconds(std::max<int64_t>(charNs * queued, 1000000));
        }
        std::unique_lock<std::mutex> lock(tx_.lock);
        if (stop_)
            return Left::Stopped;
        if (tx_.generation != generation)
            return Left::Dropped;
        // Wake and Stop end the wait early, so the stop and generation checks run again after it.
        wake_.wait_until(lock, until);
        if (stop_)
            return Left::Stopped;
        if (tx_.generation != generation)
            return Left::Dropped;
    }
}

// Writes the chunk; a chunk that cannot be written within 2000 ms, or fails, is dropped (true).
// False only when a stop was asked for meanwhile.
bool WriteThread::writeAll(const uint8_t *p, int n, unsigned generation)
{
    int done = 0;
    while (done < n) {
        {
            std::lock_guard<std::mutex> lock(tx_.lock);
            // Checked under the lock before every attempt, so a stop or a drop is noticed between
            // partial writes.
            if (stop_)
                return false;
            if (tx_.generation != generation)
                return true; // ClearBuffers dropped it
        }
        // A socket whose peer has gone must fail the write, not raise SIGPIPE.
        const ssize_t w = stream_ ? ::send(fd_, p + done, size_t(n - done), MSG_NOSIGNAL)
                                  : ::write(fd_, p + done, size_t(n - done));
        if (w > 0) {
            done += int(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waits up to 2 s for room on the descriptor, or for a stop.
            pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd_, POLLOUT, 0}};
            int r;
            do
                r = ::poll(fds, 2, 2000);
            while (r < 0 && errno == EINTR);
            if (r > 0 && fds[0].revents)
                return false;
            if (r > 0 && (fds[1].revents & POLLOUT))
                continue;
            // onFailed only on a hang-up or error; a plain timeout drops the chunk quietly.
            if (r > 0 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) && cb_.onFailed)
                cb_.onFailed();
            return true; // timeout or failure: dropped, the poll pass sees no answer
        }
        if (cb_.onFailed)
            cb_.onFailed(); // EIO and the like
        return true;
    }
    return true;
}
