/*
 * Simulates a serial line full of Modbus devices on a pseudo-terminal. The port under test opens
 * the slave side or a symlink to it. A worker thread reads the master side, cuts frames with
 * SimFramer, answers each through Sim::answer, and writes the replies back, either at once or
 * paced per character. mutex_ guards the pty handles, paths, device list, request log and
 * last-answer time. The constructor, unplug and replug stop the thread before closing anything, so
 * it never works on a closed descriptor; the counters are atomics the thread updates without the
 * lock.
 */
#include "sim/SimLine.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// The thread is started only when the pty and its link exist. Otherwise ok() stays false and
// error() says why.
SimLine::SimLine(QString linkPath) : linkPath_(std::move(linkPath))
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (openPty())
        startThread();
}

SimLine::~SimLine()
{
    // The thread is joined before mutex_ is taken. handleFrame takes mutex_, so joining while
    // holding it could wait forever on a thread that is itself waiting for the lock.
    stopThread();
    std::lock_guard<std::mutex> lock(mutex_);
    closePty();
    unlinkOwn();
}

bool SimLine::ok() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return masterFd_ >= 0;
}

bool SimLine::plugged() const { return ok(); }

QString SimLine::error() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

QString SimLine::slavePath() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return slavePath_;
}

// The link path when one was given, otherwise the pty's own device name.
QString SimLine::portPath() const { return linkPath_.isEmpty() ? slavePath() : linkPath_; }

bool SimLine::openPty()
{
    // Cleared on every attempt, so a successful replug reports no earlier error.
    error_.clear();
    int master = -1, slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        error_ = QStringLiteral("cannot create a pseudo-terminal: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    termios t{};
    // Puts the slave side in raw 9600 mode before anyone opens it. If the settings cannot be read,
    // the slave keeps its defaults.
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        tcsetattr(slave, TCSANOW, &t);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // The master is non-blocking, so writeAll sees EAGAIN instead of hanging. This line keeps the
    // slave handle open, so the master gets no hang-up when the port under test closes.
    masterFd_ = master;
    slaveFd_ = slave;
    slavePath_ = QString::fromLocal8Bit(name);
    // A failed link closes the new pty again, so ok() reports false.
    if (!relink()) {
        closePty();
        return false;
    }
    return true;
}

void SimLine::closePty()
{
    if (masterFd_ >= 0)
        ::close(masterFd_);
    if (slaveFd_ >= 0)
        ::close(slaveFd_);
    masterFd_ = slaveFd_ = -1;
}

bool SimLine::relink()
{
    if (linkPath_.isEmpty())
        return true;
    const QByteArray link = QFile::encodeName(linkPath_);
    const QByteArray target = QFile::encodeName(slavePath_);
    auto failed = [&](const char *what) {
        error_ = QStringLiteral("cannot make the link %1: %2").arg(linkPath_, QString::fromLocal8Bit(what));
        return false;
    };
    // symlink() never replaces: an existing path is looked at, and only a symlink is removed.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Up to three rounds: an existing symlink at the path is removed and creation is tried
        // again.
        if (::symlink(target.constData(), link.constData()) == 0) {
            linked_ = true;
            return true;
        }
        if (errno != EEXIST)
            return failed(std::strerror(errno));
        struct stat st {};
        // The path vanished between symlink() and lstat(): try again.
        if (::lstat(link.constData(), &st) != 0)
            continue; // gone in the meantime
        if (!S_ISLNK(st.st_mode))
            return failed("the path exists and is not a symbolic link; it is left alone");
        // ENOENT means someone else removed it first, which is just as good.
        if (::unlink(link.constData()) != 0 && errno != ENOENT)
            return failed(std::strerror(errno));
    }
    return failed("the path keeps coming back");
}

void SimLine::unlinkOwn()
{
    if (!linked_)
        return;
    // Cleared first, so the second call after unplug and destructor does nothing.
    linked_ = false;
    // Only while it still names this line's pty: whatever was put there since stays.
    const QByteArray link = QFile::encodeName(linkPath_);
    char buf[4096];
    // readlink writes no terminating NUL, so only the first n bytes are compared.
    const ssize_t n = ::readlink(link.constData(), buf, sizeof buf);
    if (n > 0 && QByteArray(buf, n) == QFile::encodeName(slavePath_))
        ::unlink(link.constData());
}

void SimLine::startThread()
{
    // The stop counter that run() polls beside the master. The thread gets its own copy of the
    // master descriptor and never reads masterFd_ itself.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int master = masterFd_;
    thread_ = std::thread([this, master] { run(master); });
}

void SimLine::stopThread()
{
    if (!thread_.joinable())
        return;
    const uint64_t one = 1;
    // Retried on EINTR. Any nonzero count wakes the thread's poll.
    while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // The stop descriptor is closed only after the join, while no poll can still be watching it.
    thread_.join();
    ::close(stopFd_);
    stopFd_ = -1;
}

void SimLine::unplug()
{
    // The pty and the link are gone but the device list stays, so replug brings back the same
    // devices.
    stopThread();
    std::lock_guard<std::mutex> lock(mutex_);
    closePty();
    unlinkOwn();
}

bool SimLine::replug()
{
    // The new pty may have a different slave name. relink points the link at it.
    stopThread();
    std::lock_guard<std::mutex> lock(mutex_);
    closePty();
    if (!openPty())
        return false;
    startThread();
    return true;
}

void SimLine::addDevice(const SimDevice &device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.push_back(device);
}

// change runs under mutex_, so the thread sees the device list either entirely before or entirely
// after it.
void SimLine::update(const std::function<void(std::vector<SimDevice> &)> &change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    change(devices_);
}

void SimLine::setInputRegister(int address, int reg, uint16_t value)
{
    // Every device with that address is changed. If no device has it, nothing happens.
    update([&](std::vector<SimDevice> &ds) {
        for (auto &d : ds)
            if (d.address == address)
                d.inputRegisters[reg] = value;
    });
}

void SimLine::setHoldingRegister(int address, int reg, uint16_t value)
{
    update([&](std::vector<SimDevice> &ds) {
        for (auto &d : ds)
            if (d.address == address)
                d.holdingRegisters[reg] = value;
    });
}

void SimLine::setFault(int address, SimDevice::Fault fault)
{
    update([&](std::vector<SimDevice> &ds) {
        for (auto &d : ds)
            if (d.address == address)
                d.fault = fault;
    });
}

// Wire time of a 10-bit character, rounded up: 9600 gives 1041667 ns. A rate of 0 or less stores
// 0, which turns pacing off.
void SimLine::setBaud(int baud) { charNs_.store(baud > 0 ? (int64_t(10) * 1000000000 + baud - 1) / baud : 0); }

bool SimLine::inject(const QByteArray &bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Writes straight to the master, as if devices had sent it. Holding mutex_ keeps closePty from
    // closing the descriptor during the write.
    return masterFd_ >= 0 && writeAll(masterFd_, bytes);
}

QList<QByteArray> SimLine::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requestLog_;
}

SimLine::Clock::time_point SimLine::lastAnswerAt() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastAnswerAt_;
}

// Continues after partial writes and EINTR. On EAGAIN it waits up to 200 ms for room. A timeout or
// any other error returns false, possibly after part of the bytes went out.
bool SimLine::writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (w > 0) {
            done += w;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 200) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

void SimLine::handleFrame(int masterFd, const QByteArray &frame, Clock::time_point receivedAt,
                          std::vector<Pending> &pending)
{
    // Counts every frame, including the ones no device answers.
    requests_.fetch_add(1);
    if (echo_.load())
        writeAll(masterFd, frame);
    QByteArray reply;
    int delayMs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requestLog_ << frame;
        // The log keeps at most 10000 frames, dropping the oldest.
        if (requestLog_.size() > 10000)
            requestLog_.removeFirst();
        // An invalid frame gives -1. The first device with a matching address answers and the rest
        // are ignored.
        const int address = Sim::requestAddress(frame);
        for (const SimDevice &d : devices_) {
            if (d.address == address) {
                reply = Sim::answer(d, frame);
                delayMs = d.answerDelayMs;
                break;
            }
        }
    }
    if (reply.isEmpty())
        return;
    const Clock::duration perChar = std::chrono::nanoseconds(charNs_.load());
    // Delayed or paced replies are queued. Each starts no earlier than the request's arrival plus
    // the delay, and no earlier than the end of every queued reply. For example, a 20-byte reply
    // due at t with 1 ms per character holds the next one back until t + 20 ms.
    if (delayMs > 0 || perChar.count() > 0) {
        Clock::time_point start = receivedAt + std::chrono::milliseconds(delayMs);
        for (const Pending &p : pending) // one talker at a time on the line
            start = std::max<Clock::time_point>(start, p.due + p.perChar * p.bytes.size());
        pending.push_back({start, reply, 0, perChar});
        return;
    }
    const auto at = Clock::now(); // before the write: a reader can never see the LF before its time is set
    std::unique_lock<std::mutex> lock(mutex_);
    const auto previous = lastAnswerAt_;
    lastAnswerAt_ = at;
    lock.unlock();
    if (writeAll(masterFd, reply)) {
        answers_.fetch_add(1);
    } else {
        // A failed write puts the previous time back, so lastAnswerAt never names an answer that
        // was not delivered.
        lock.lock();
        lastAnswerAt_ = previous;
    }
}

void SimLine::run(int masterFd)
{
    // Lives as long as the thread, so a frame split over several reads is joined.
    SimFramer framer;
    std::vector<Pending> pending;
    Clock::time_point rxFree{}; // when the last received character has fully arrived (slow line)
    char buf[1024];
    for (;;) {
        // Idle wake-up every 1000 ms. With replies queued, the wait lasts until the earliest
        // nextAt().
        int timeout = 1000;
        if (!pending.empty()) {
            auto first = pending.front().nextAt();
            for (const Pending &p : pending)
                first = std::min(first, p.nextAt());
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(first - Clock::now()).count();
            // Rounded up to whole milliseconds and never negative, so 1500 µs left gives 2 ms.
            timeout = int(std::max<long long>(0, (left + 999) / 1000));
        }
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {masterFd, POLLIN, 0}};
        const int r = ::poll(fds, 2, timeout);
        // Any poll error other than EINTR ends the thread. After EINTR, r < 0 skips the reads and
        // only the queue is served.
        if (r < 0 && errno != EINTR)
            return;
        // A stop request ends the thread even when data is waiting.
        if (r > 0 && fds[0].revents)
            return;
        if (r > 0 && (fds[1].revents & POLLIN)) {
            const ssize_t n = ::read(masterFd, buf, sizeof buf);
            if (n > 0) {
                const auto perChar = std::chrono::nanoseconds(charNs_.load());
                const auto arrived = Clock::now();
                // Byte by byte so that a frame ends when its LF would have come over the wire.
                for (ssize_t i = 0; i < n; ++i) {
                    // Each byte arrives one character time after the later of the read time and
                    // the previous byte. At 9600, the LF of a 17-byte frame read at once counts as
                    // arriving about 17.7 ms after the read; without pacing, it is the read time.
                    rxFree = std::max(rxFree, arrived) + perChar;
                    framer.feed(buf + i, 1,
                                [&](const QByteArray &frame) { handleFrame(masterFd, frame, rxFree, pending); });
                }
            }
        } else if (r > 0 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
            // Cannot happen while the line holds its own slave handle; do not spin if it does.
            pollfd stop{stopFd_, POLLIN, 0};
            ::poll(&stop, 1, -1);
            // Parks until stopped instead of polling the dead master in a loop.
            return;
        }
        const auto now = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            Pending &p = *it;
            qsizetype due = p.bytes.size();
            // With pacing, due counts the characters whose time has passed since p.due; 3.5
            // characters' time gives 3. Without pacing the whole reply becomes due at once.
            if (p.perChar.count() > 0)
                due = now < p.due ? 0 : std::min<qsizetype>(p.bytes.size(), (now - p.due) / p.perChar);
            else if (now < p.due)
                due = 0;
            // Only the characters not yet written go out, so a reply leaves in paced pieces.
            if (due > p.written) {
                // Stamped before the write: a reader can never see the LF before its time is set.
                const auto at = Clock::now();
                const auto previous = lastAnswerAt();
                // The answer time is stamped only when the last character, the LF, goes out.
                if (due == p.bytes.size()) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    lastAnswerAt_ = at;
                }
                // A failed write drops the rest of the reply and restores the previous answer
                // time.
                if (!writeAll(masterFd, p.bytes.mid(p.written, due - p.written))) {
                    if (due == p.bytes.size()) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        lastAnswerAt_ = previous;
                    }
                    it = pending.erase(it);
                    continue;
                }
                p.written = due;
            }
            // Counted as answered only once every byte has been written.
            if (p.written == p.bytes.size()) {
                answers_.fetch_add(1);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
}
