#include "serial/ComPort.h"

#include "serial/COMReOpen.h"
#include "serial/NetLine.h"
#include "serial/PortNames.h"
#include "serial/TermiosLine.h"
#include "serial/WireTime.h"

#include <QMetaMethod>
#include <QSocketNotifier>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

ComPort::ComPort(Resolver resolver, QObject *parent) : QObject(parent), resolver_(std::move(resolver))
{
    if (!resolver_)
        resolver_ = [](const QString &name) { return PortNames::resolve(name, nullptr); };
    notifyFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (notifyFd_ >= 0) {
        notifier_ = new QSocketNotifier(qintptr(notifyFd_), QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &ComPort::deliver);
    }
    pullWakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ComPort::~ComPort()
{
    closing_.store(true, std::memory_order_release);
    {
        std::lock_guard<std::recursive_mutex> lock(use_);
        listener_.reset(); // no connection is offered any more
    }
    {
        std::lock_guard<std::mutex> slot(reopenSlot_);
        reopener_.reset(); // waits for a running re-open
    }
    Close();
    delete notifier_;
    if (notifyFd_ >= 0)
        ::close(notifyFd_);
    if (pullWakeFd_ >= 0)
        ::close(pullWakeFd_);
}

void ComPort::connectNotify(const QMetaMethod &signal)
{
    unsigned event = 0;
    if (signal == QMetaMethod::fromSignal(&ComPort::bytesArrived))
        event = EvBytes;
    else if (signal == QMetaMethod::fromSignal(&ComPort::transmitEmptied))
        event = EvEmptied;
    else if (signal == QMetaMethod::fromSignal(&ComPort::deviceFailed))
        event = EvFailed;
    else if (signal == QMetaMethod::fromSignal(&ComPort::reopenFinished))
        event = EvReopened;
    watched_.fetch_or(event, std::memory_order_acq_rel);
    if ((event & (EvBytes | EvFailed)) && pulling_.load(std::memory_order_acquire)) {
        // Somebody listens for bytes and hang-ups: they must be read as they come, waiter or not.
        std::lock_guard<std::recursive_mutex> use(use_);
        if (pulling_.load(std::memory_order_acquire) && fd_ >= 0) {
            {
                std::lock_guard<std::mutex> lock(rxLock_);
                pullFd_ = -1;
                pulling_.store(false, std::memory_order_release);
            }
            wakeWaiters(); // a waiter polling the line stops
            startReadThreadLocked();
        }
    }
}

void ComPort::post(unsigned events, bool wake)
{
    pending_.fetch_or(events, std::memory_order_acq_rel);
    if (wake)
        wakeWaiters();
    if (notifyFd_ >= 0 && (events & watched_.load(std::memory_order_acquire))) {
        const uint64_t one = 1;
        while (::write(notifyFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

void ComPort::wakeWaiters()
{
    {
        std::lock_guard<std::mutex> lock(wakeLock_);
        wakeSeq_.fetch_add(1, std::memory_order_seq_cst);
    }
    wakeCv_.notify_all();
    // Read after the sequence was bumped; the puller sets it before it looks at the sequence: either
    // it sees the new number and does not sleep, or it is told here.
    if (pullerAsleep_.load(std::memory_order_seq_cst) && pullWakeFd_ >= 0) {
        const uint64_t one = 1;
        while (::write(pullWakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

ComPort::WaitEnd ComPort::waitBlocking(int timeoutMs, const std::function<bool()> &done,
                                       const std::atomic<bool> *cancel)
{
    return waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs)), done,
                     cancel);
}

ComPort::WaitEnd ComPort::waitSent(int timeoutMs, const std::atomic<bool> *cancel)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    for (;;) {
        // The writer wakes us for its chunks; for a request that Send wrote itself nobody does, so
        // we look again when its wire time has passed.
        const Clock::time_point until = std::min(deadline, txLookAgainAt());
        const WaitEnd end = waitUntil(
            until, [this] { return TxPending() == 0; }, cancel);
        if (end != WaitEnd::TimedOut || Clock::now() >= deadline)
            return end;
    }
}

std::chrono::steady_clock::time_point ComPort::txLookAgainAt() const
{
    using Clock = std::chrono::steady_clock;
    std::lock_guard<std::mutex> lock(tx_.lock);
    // Looked at first: a time already past would have the caller look again at once, and again.
    return tx_.directPending() > 0 ? Clock::time_point(std::chrono::nanoseconds(tx_.directLeftNs))
                                   : Clock::time_point::max();
}

std::chrono::steady_clock::time_point ComPort::sentOutAt() const
{
    using Clock = std::chrono::steady_clock;
    std::lock_guard<std::mutex> lock(tx_.lock);
    if (tx_.paced && tx_.direct > 0 && tx_.idle())
        return Clock::time_point(std::chrono::nanoseconds(tx_.lineFreeNs));
    return Clock::time_point::max();
}

ComPort::WaitEnd ComPort::waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()> &done,
                                    const std::atomic<bool> *cancel)
{
    using Clock = std::chrono::steady_clock;
    for (;;) {
        const uint64_t seen = wakeSeq_.load(std::memory_order_seq_cst);
        // Looked at after taking the sequence number: a wake-up between the look and the wait is kept.
        pull();
        if (done())
            return WaitEnd::Done;
        if (cancel && cancel->load(std::memory_order_acquire))
            return WaitEnd::Cancelled;
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return WaitEnd::TimedOut;
        // A line read by its waiters: this thread polls it, unless another one does already.
        const int fd = pullFd();
        if (fd >= 0 && !pullerBusy_.exchange(true, std::memory_order_acq_rel)) {
            short revents = 0;
            pullerAsleep_.store(true, std::memory_order_seq_cst);
            if (wakeSeq_.load(std::memory_order_seq_cst) == seen) {
                const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::min<Clock::duration>(deadline - now, std::chrono::seconds(1)));
                const timespec ts{time_t(left.count() / 1000000000), long(left.count() % 1000000000)};
                pollfd fds[2] = {{fd, POLLIN, 0}, {pullWakeFd_, POLLIN, 0}};
                if (::ppoll(fds, 2, &ts, nullptr) > 0) {
                    revents = fds[0].revents;
                    uint64_t n;
                    if (fds[1].revents)
                        while (::read(pullWakeFd_, &n, sizeof n) < 0 && errno == EINTR) {
                        }
                }
            }
            pullerAsleep_.store(false, std::memory_order_seq_cst);
            pullerBusy_.store(false, std::memory_order_release);
            pull(revents);
            wakeWaiters(); // whoever waits beside this thread takes the line over if it is done
            continue;
        }
        std::unique_lock<std::mutex> lock(wakeLock_);
        wakeCv_.wait_until(lock, deadline, [&] { return wakeSeq_.load(std::memory_order_seq_cst) != seen; });
    }
}

int ComPort::pullFd() const
{
    if (!pulling_.load(std::memory_order_acquire) || lineFailed())
        return -1;
    std::lock_guard<std::mutex> lock(rxLock_);
    return pullFd_;
}

void ComPort::pull(short revents)
{
    if (!pulling_.load(std::memory_order_acquire) || lineFailed())
        return;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (!(revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) &&
        now - drainedNs_.load(std::memory_order_acquire) < DrainedFreshNs)
        return;
    uint8_t area[2048];
    int got = 0;
    bool failed = false;
    {
        // The line is read under the receive lock: a close takes it away under the same lock, so no
        // closed (or reused) handle is ever read, and bytes of two readers never change places.
        std::lock_guard<std::mutex> lock(rxLock_);
        if (pullFd_ < 0)
            return;
        for (;;) {
            const ssize_t n = ::read(pullFd_, area, sizeof area);
            if (n > 0) {
                lastRxNs_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                std::memory_order_release);
                rxBuffer_.PutBytes(area, int(n));
                got += int(n);
                if (size_t(n) < sizeof area) { // all the driver held
                    drainedNs_.store(now, std::memory_order_release);
                    break;
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                drainedNs_.store(now, std::memory_order_release);
                // A hang-up with nothing to read would have the poll return at once, again and again.
                failed = (revents & (POLLHUP | POLLERR | POLLNVAL)) && !(revents & POLLIN);
                break;
            }
            failed = true; // 0: hang-up; EIO and the like: the device is gone
            break;
        }
        if (got > 0)
            rxTotal_.fetch_add(quint64(got), std::memory_order_acq_rel);
    }
    if (got > 0)
        post(EvBytes);
    if (failed)
        markFailed();
}

void ComPort::deliver()
{
    uint64_t n;
    while (::read(notifyFd_, &n, sizeof n) < 0 && errno == EINTR) {
    }
    const unsigned events = pending_.exchange(0, std::memory_order_acq_rel);
    int reopens = reopensDone_.exchange(0, std::memory_order_acq_rel);
    if (events & EvBytes)
        emit bytesArrived();
    if (events & EvEmptied)
        emit transmitEmptied();
    if (events & EvFailed)
        emit deviceFailed();
    while (reopens-- > 0)
        emit reopenFinished(lastReopenOpen_.load(std::memory_order_acquire));
}

void ComPort::markFailed()
{
    if (!lineFailed_.exchange(true, std::memory_order_acq_rel))
        post(EvFailed);
}

// ---------------------------------------------------------------- fields

#define KEST_LOCKED std::lock_guard<std::recursive_mutex> useLock(use_)
// The fields have a lock of their own, held only for a copy: the window reads a port's name while a
// re-open holds the use lock.
#define KEST_FIELDS std::lock_guard<std::mutex> fieldsLock(fields_)

QString ComPort::name() const
{
    KEST_FIELDS;
    return name_;
}
QString ComPort::speed() const
{
    KEST_FIELDS;
    return speed_;
}
bool ComPort::hardwareFlow() const
{
    KEST_FIELDS;
    return hardwareFlow_;
}
bool ComPort::softwareFlow() const
{
    KEST_FIELDS;
    return softwareFlow_;
}
int ComPort::dataBits() const
{
    KEST_FIELDS;
    return dataBits_;
}
int ComPort::parityCode() const
{
    KEST_FIELDS;
    return parityCode_;
}
int ComPort::stopBitsCode() const
{
    KEST_FIELDS;
    return stopBitsCode_;
}
QString ComPort::devicePath() const
{
    KEST_FIELDS;
    return devicePath_;
}
void ComPort::setDataBits(int bits)
{
    KEST_FIELDS;
    dataBits_ = bits;
}
void ComPort::setParityCode(int code)
{
    KEST_FIELDS;
    parityCode_ = code;
}
void ComPort::setStopBitsCode(int code)
{
    KEST_FIELDS;
    stopBitsCode_ = code;
}
void ComPort::setHardwareFlow(bool on)
{
    KEST_FIELDS;
    hardwareFlow_ = on;
}
void ComPort::setSoftwareFlow(bool on)
{
    KEST_FIELDS;
    softwareFlow_ = on;
}

void ComPort::setLineParams(const LineParams &p)
{
    KEST_FIELDS;
    dataBits_ = p.dataBits;
    parityCode_ = p.parityCode;
    stopBitsCode_ = p.stopBitsCode;
    hardwareFlow_ = p.hardwareFlow();
    softwareFlow_ = p.softwareFlow();
}

LineParams ComPort::lineParams() const
{
    KEST_FIELDS;
    LineParams p;
    p.dataBits = dataBits_;
    p.parityCode = parityCode_;
    p.stopBitsCode = stopBitsCode_;
    p.flowCode = hardwareFlow_ ? int(FlowCode::Hardware) : softwareFlow_ ? int(FlowCode::XonXoff) : int(FlowCode::None);
    return p;
}

bool ComPort::writerRunning() const
{
    KEST_LOCKED;
    return writer_ != nullptr;
}

int ComPort::currentBaud() const
{
    KEST_LOCKED;
    return fd_ >= 0 ? TermiosLine::readBaud(fd_) : -1;
}

// ---------------------------------------------------------------- open and close

namespace {

// Opens and configures a device (two attempts). No member is touched, so a re-open runs it
// without holding any lock. -1 when the device cannot be opened or configured.
int openConfigured(const QString &path, int baud, const LineParams &p, bool hardwareFlow, bool softwareFlow,
                   QString *why)
{
    if (path.isEmpty()) {
        *why = QStringLiteral("устройство порта не задано");
        return -1;
    }
    const QByteArray local = path.toLocal8Bit();
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        do
            fd = ::open(local.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        *why = QStringLiteral("%1: %2").arg(path, qt_error_string(errno));
        return -1;
    }
    (void)ioctl(fd, TIOCEXCL); // not shared, as the Windows program opened it
    if (!TermiosLine::apply(fd, baud, p, hardwareFlow, softwareFlow)) {
        *why = QStringLiteral("%1: не удалось настроить линию (%2)").arg(path, qt_error_string(errno));
        (void)ioctl(fd, TIOCNXCL);
        ::close(fd);
        return -1;
    }
    tcflush(fd, TCIFLUSH);
    return fd;
}

// A serial device opened and configured, or a connection to a device server (blocking: never on
// the window's thread).
int openLine(const QString &path, bool network, int baud, const LineParams &p, bool hardwareFlow, bool softwareFlow,
             QString *why, const std::function<bool()> &cancel)
{
    if (network)
        return NetLine::connectTo(path, ComPort::ConnectTimeoutMs, why, cancel);
    return openConfigured(path, baud, p, hardwareFlow, softwareFlow, why);
}

// Closing a serial device waits until the driver has sent its output (Linux: up to 30 s), which with
// hardware handshake and CTS low never happens. Handshake off and unsent output discarded first, so
// the close returns at once.
void closeDevice(int fd)
{
    if (fd < 0)
        return;
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        t.c_cflag &= ~tcflag_t(CRTSCTS);
        t.c_cflag |= CLOCAL;
        t.c_iflag &= ~tcflag_t(IXON | IXOFF);
        (void)tcsetattr(fd, TCSANOW, &t);
    }
    tcflush(fd, TCIOFLUSH);
    (void)ioctl(fd, TIOCNXCL); // the flag outlives this handle while another one keeps the tty open
    ::close(fd);
}

} // namespace

ComPort::OpenSettings ComPort::openSettings(bool resolve) const
{
    OpenSettings o;
    {
        KEST_FIELDS;
        o.name = name_;
        o.baud = TermiosLine::baudOf(speed_);
        o.params.dataBits = dataBits_;
        o.params.parityCode = parityCode_;
        o.params.stopBitsCode = stopBitsCode_;
        o.hardwareFlow = hardwareFlow_;
        o.softwareFlow = softwareFlow_;
    }
    if (resolve) {
        o.path = resolver_(o.name); // may read the settings file: outside the fields' lock
        o.network = NetLine::isNetwork(o.path);
        o.listen = NetLine::isListen(o.path);
        o.timing = timingSource_ ? timingSource_(o.name, o.path) : PortNames::timing(o.name, o.path, nullptr);
    }
    return o;
}

bool ComPort::OpenDevice()
{
    KEST_LOCKED;
    if (isOpen_ || fd_ >= 0)
        closeLocked(); // never leak the handle of an open port
    return openDeviceLocked();
}

bool ComPort::openDeviceLocked()
{
    isOpen_.store(false, std::memory_order_release);
    const OpenSettings o = openSettings();
    {
        KEST_FIELDS;
        devicePath_ = o.path;
        timing_ = o.timing;
        network_ = o.network;
        listen_ = o.listen;
    }
    if (o.listen) {
        // The gateway dials in: the listener takes its connection on its own thread.
        QString why;
        if (!listenLocked(o.path, &why)) {
            setOpenError(why);
            return false;
        }
        QString peer;
        const int fd = takePending(&peer);
        if (fd < 0) {
            setOpenError(QStringLiteral("%1: ожидание входящего соединения").arg(o.path));
            return false;
        }
        setOpenError({});
        installDeviceLocked(fd, o);
        KEST_FIELDS;
        peer_ = peer;
        return true;
    }
    listener_.reset();
    if (o.network) {
        // Resolving and connecting can take seconds: on the re-open thread, never here.
        connectWanted_.store(true, std::memory_order_release);
        startReopen();
        return false;
    }
    QString why;
    const int fd = openConfigured(o.path, o.baud, o.params, o.hardwareFlow, o.softwareFlow, &why);
    setOpenError(why);
    if (fd < 0)
        return false;
    installDeviceLocked(fd, o);
    return true;
}

void ComPort::installDeviceLocked(int fd, const OpenSettings &o)
{
    fd_ = fd;
    lineFailed_.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> lock(tx_.lock);
    tx_.fd = fd;
    tx_.lineFreeNs = 0;
    tx_.stream = o.network;
    tx_.paced = !o.network && !o.hardwareFlow && !o.softwareFlow;
    tx_.charNs = o.network ? 0 : WireTime::charNs(o.baud, o.params);
}

bool ComPort::Open()
{
    KEST_LOCKED;
    if (isOpen_)
        return true;
    {
        KEST_FIELDS;
        if (name_.isEmpty())
            return false;
        if (speed_.isEmpty())
            speed_ = QStringLiteral("9600");
    }
    if (fd_ >= 0)
        closeLocked();
    if (!openDeviceLocked())
        return false;
    return startReaderLocked();
}

bool ComPort::startReaderLocked()
{
    lastRxNs_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    bool listen;
    {
        KEST_FIELDS;
        listen = listen_;
    }
    if (readByWaiter_.load(std::memory_order_acquire) && !listen &&
        !(watched_.load(std::memory_order_acquire) & (EvBytes | EvFailed))) {
        {
            std::lock_guard<std::mutex> lock(rxLock_);
            pullFd_ = fd_;
            drainedNs_.store(0, std::memory_order_release);
            pulling_.store(true, std::memory_order_release);
        }
        isOpen_.store(true, std::memory_order_release);
        return true;
    }
    return startReadThreadLocked();
}

bool ComPort::startReadThreadLocked()
{
    ReadThread::Callbacks callbacks;
    callbacks.lastReadNs = &lastRxNs_; // also tells when a gateway's silent connection is dead
    callbacks.onBytes = [this](const uint8_t *bytes, int n, int ringCount) {
        rxTotal_.fetch_add(quint64(n), std::memory_order_acq_rel);
        const int frameAt = frameWakeAt_.load(std::memory_order_acquire);
        post(EvBytes, frameAt <= 0 || ringCount >= frameAt || std::memchr(bytes, '\n', size_t(n)) != nullptr);
    };
    callbacks.onFailed = [this] { markFailed(); };
    reader_ = std::make_unique<ReadThread>(fd_, rxLock_, rxBuffer_, std::move(callbacks));
    if (!reader_->started()) {
        reader_.reset();
        closeLocked();
        return false;
    }
    isOpen_.store(true, std::memory_order_release);
    return true;
}

void ComPort::Close()
{
    KEST_LOCKED;
    closeLocked();
}

void ComPort::closeLocked()
{
    // Nothing reopens the line behind this close: no listener, no accepted connection waiting, and a
    // connection under way is thrown away when it finishes.
    listener_.reset();
    {
        std::lock_guard<std::mutex> lock(pendingLock_);
        if (pendingFd_ >= 0)
            ::close(pendingFd_);
        pendingFd_ = -1;
    }
    connectWanted_.store(false, std::memory_order_release);
    closeGen_.fetch_add(1, std::memory_order_acq_rel);
    closeDevice(detachLocked());
}

int ComPort::detachLocked()
{
    if (writer_) {
        writer_->Stop();
        writer_.reset();
    }
    if (reader_) {
        reader_->Stop();
        reader_.reset();
    }
    isOpen_.store(false, std::memory_order_release);
    const int fd = fd_;
    fd_ = -1;
    {
        KEST_FIELDS;
        peer_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(rxLock_);
        rxBuffer_.Clear();
        pullFd_ = -1;
        pulling_.store(false, std::memory_order_release);
    }
    wakeWaiters(); // a waiter polling the line lets go of it before it is closed
    {
        std::lock_guard<std::mutex> lock(tx_.lock);
        tx_.dropAll();
        tx_.fd = -1;
    }
    return fd;
}

bool ComPort::Configure(const QString &name, const QString &speed, bool hardwareFlow, bool openNow)
{
    KEST_LOCKED;
    bool same, other;
    {
        KEST_FIELDS;
        same = name == name_ && speed == speed_ && hardwareFlow == hardwareFlow_;
        other = name != name_ || hardwareFlow != hardwareFlow_;
        if (!same && other) {
            name_ = name;
            speed_ = speed;
            hardwareFlow_ = hardwareFlow;
        }
    }
    if (same) {
        if (isOpen_ || !openNow)
            return true;
        return Open();
    }
    if (other) {
        if (isOpen_ && openNow) {
            closeLocked();
            return Open();
        }
    }
    return SetSpeed(speed, openNow);
}

bool ComPort::SetSpeed(const QString &speed, bool openNow)
{
    KEST_LOCKED;
    {
        KEST_FIELDS;
        speed_ = speed;
    }
    if (isOpen() && isNetwork())
        return true; // the device server keeps its own speed
    if (isOpen_) {
        const OpenSettings o = openSettings(false);
        if (!TermiosLine::setBaud(fd_, o.baud)) {
            closeLocked();
            return false;
        }
        std::lock_guard<std::mutex> lock(tx_.lock);
        tx_.charNs = WireTime::charNs(o.baud, o.params);
        return true;
    }
    return openNow ? Open() : true;
}

// ---------------------------------------------------------------- data

void ComPort::startWriterLocked()
{
    WriteThread::Callbacks callbacks;
    callbacks.onEmptied = [this] { post(EvEmptied); };
    callbacks.onFailed = [this] { markFailed(); };
    writer_ = std::make_unique<WriteThread>(fd_, tx_, std::move(callbacks));
    if (!writer_->started())
        writer_.reset();
}

bool ComPort::Send(const char *bytes, int n)
{
    KEST_LOCKED;
    if (!isOpen_)
        return false;
    if (!writer_)
        startWriterLocked();
    if (!writer_)
        return false;
    if (n <= 0)
        return true;
    const auto *p = reinterpret_cast<const uint8_t *>(bytes);
    int written = 0;
    {
        std::lock_guard<std::mutex> lock(tx_.lock);
        // The writer would only be woken to do the same, and then wake the caller again.
        if (tx_.idle() && !(watched_.load(std::memory_order_acquire) & EvEmptied))
            written = tx_.writeNow(p, n);
        if (written >= 0 && written < n)
            tx_.ring.PutBytes(p + written, n - written);
    }
    if (written < 0) { // as the writer does: the request is dropped and the device taken for failed
        markFailed();
        return true;
    }
    if (written < n)
        writer_->Wake();
    return true;
}

bool ComPort::Receive(char *dst, int n)
{
    if (!isOpen() || n < 0)
        return false;
    pull();
    std::lock_guard<std::mutex> lock(rxLock_);
    if (rxBuffer_.count() < n)
        return false;
    rxBuffer_.TakeBytes(reinterpret_cast<uint8_t *>(dst), n);
    return true;
}

int ComPort::ReceiveLine(char *dst, int n)
{
    if (!isOpen() || n <= 0)
        return 0;
    pull();
    std::lock_guard<std::mutex> lock(rxLock_);
    return rxBuffer_.TakeUntil(reinterpret_cast<uint8_t *>(dst), n, '\n');
}

int ComPort::RxCount() const
{
    if (!isOpen())
        return 0;
    // What the driver holds counts (a line read by its waiters); taking it changes no answer of a getter.
    const_cast<ComPort *>(this)->pull();
    std::lock_guard<std::mutex> lock(rxLock_);
    return rxBuffer_.count();
}

int ComPort::TxPending() const
{
    if (!isOpen())
        return 0;
    std::lock_guard<std::mutex> lock(tx_.lock);
    return tx_.ring.count() + tx_.inFlight + tx_.directPending();
}

void ComPort::ClearBuffers()
{
    KEST_LOCKED;
    {
        std::lock_guard<std::mutex> lock(rxLock_);
        rxBuffer_.Clear();
    }
    bool pending = false, stream = false;
    {
        std::lock_guard<std::mutex> lock(tx_.lock);
        pending = tx_.ring.count() > 0 || tx_.inFlight > 0;
        stream = tx_.stream;
        tx_.dropAll();
    }
    // Both driver queues in one call (one per exchange); a socket has none to purge.
    if (fd_ >= 0 && !stream)
        tcflush(fd_, TCIOFLUSH);
    if (writer_ && pending)
        writer_->Wake(); // it stops waiting for the dropped chunk to leave the line
}

// ---------------------------------------------------------------- recovery

bool ComPort::startReopen()
{
    std::lock_guard<std::mutex> slot(reopenSlot_);
    if (reopening_.load(std::memory_order_acquire))
        return false;
    reopener_.reset(); // a finished one: joins at once
    reopening_.store(true, std::memory_order_release);
    reopenStartedNs_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    reopener_ = std::make_unique<COMReOpen>(*this);
    return true;
}

int64_t ComPort::msSinceReopenStarted() const
{
    const auto started = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(reopenStartedNs_.load(std::memory_order_acquire)));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

ComPort::UseLock ComPort::tryLockForUse()
{
    if (isReopening())
        return UseLock(use_, std::defer_lock);
    return UseLock(use_, std::try_to_lock);
}

bool ComPort::reopenNow()
{
    // The use lock is held only between the system calls: closing and opening a device can block, and
    // the window thread takes this lock (the configuration editor's Configure).
    // A closed network port that asked for its connection is opened here too.
    int fd = -1;
    uint64_t gen = 0;
    {
        KEST_LOCKED;
        const bool connect = connectWanted_.exchange(false, std::memory_order_acq_rel);
        if (!isOpen_ && !connect)
            return false;
        // A gateway's connection that is alive is kept: dropping it would leave the line without one
        // until the gateway dials again. Dead ones (closed, reset, found by keep-alive, or silent for
        // long) make way.
        if (isOpen_ && isListening() && !connectionDead())
            return true;
        if (isOpen_)
            fd = detachLocked();
        gen = closeGen_.load(std::memory_order_acquire);
    }
    closeDevice(fd);
    const OpenSettings o = openSettings();
    {
        KEST_FIELDS;
        devicePath_ = o.path;
        timing_ = o.timing;
        network_ = o.network;
        listen_ = o.listen;
    }
    QString why, peer;
    if (o.listen) {
        // The dropped connection is not dialled again: the gateway does that, and its connection
        // (waiting already, or yet to come) is taken here or by the listener's re-open.
        fd = takePending(&peer);
        if (fd < 0)
            why = QStringLiteral("%1: ожидание входящего соединения").arg(o.path);
    } else {
        // A Close meanwhile ends the connection under way and keeps the port closed.
        fd = openLine(o.path, o.network, o.baud, o.params, o.hardwareFlow, o.softwareFlow, &why, [this, gen] {
            return closing_.load(std::memory_order_acquire) || closeGen_.load(std::memory_order_acquire) != gen;
        });
        peer = o.network && fd >= 0 ? NetLine::peerOf(fd) : QString();
    }
    KEST_LOCKED;
    if (closeGen_.load(std::memory_order_acquire) != gen || closing_.load(std::memory_order_acquire)) {
        closeDevice(fd);
        return isOpen_;
    }
    setOpenError(why);
    if (isOpen_ || fd_ >= 0) { // opened meanwhile by a new configuration: that one stays
        closeDevice(fd);
        return isOpen_;
    }
    if (fd < 0)
        return false;
    if (o.listen && !listenLocked(o.path, &why)) { // the address changed meanwhile: not this line's
        closeDevice(fd);
        setOpenError(why);
        return false;
    }
    installDeviceLocked(fd, o);
    {
        KEST_FIELDS;
        peer_ = peer;
    }
    return startReaderLocked();
}

bool ComPort::listenLocked(const QString &path, QString *why)
{
    if (listener_ && listener_->path() == path)
        return true;
    listener_.reset();
    auto l = std::make_unique<NetLine::Listener>(path, [this](int fd, const QString &peer) {
        return offerConnection(fd, peer);
    });
    if (!l->listening()) {
        *why = l->error();
        return false;
    }
    listener_ = std::move(l);
    return true;
}

bool ComPort::offerConnection(int fd, const QString &peer)
{
    if (closing_.load(std::memory_order_acquire))
        return false;
    // A line that is up keeps its connection: another gateway (or a stray client) is turned away.
    if (isOpen() && !connectionDead()) {
        {
            KEST_FIELDS;
            lastRefusedPeer_ = peer;
        }
        refused_.fetch_add(1, std::memory_order_acq_rel);
        post(0);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(pendingLock_);
        if (pendingFd_ >= 0)
            ::close(pendingFd_); // the newest attempt of the gateway is the one that lives
        pendingFd_ = fd;
        pendingPeer_ = peer;
    }
    connectWanted_.store(true, std::memory_order_release);
    startReopen(); // or the re-open under way takes it when it is done (runReopen)
    return true;
}

bool ComPort::connectionDead() const
{
    if (lineFailed())
        return true;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    return now - lastRxNs_.load(std::memory_order_acquire) > int64_t(DeadAfterSilenceMs) * 1000000;
}

int ComPort::takePending(QString *peer)
{
    std::lock_guard<std::mutex> lock(pendingLock_);
    const int fd = pendingFd_;
    pendingFd_ = -1;
    if (peer)
        *peer = pendingPeer_;
    return fd;
}

void ComPort::runReopen()
{
    bool open = reopenNow();
    // A connection asked for while this one ran (an Open, a gateway dialling in) is made now.
    while (!open && !closing_.load(std::memory_order_acquire) && connectWanted_.load(std::memory_order_acquire))
        open = reopenNow();
    lastReopenOpen_.store(open, std::memory_order_release);
    reopensDone_.fetch_add(1, std::memory_order_acq_rel);
    reopening_.store(false, std::memory_order_release);
    post(EvReopened);
}

void ComPort::setOpenError(const QString &why)
{
    KEST_FIELDS;
    openError_ = why;
}

void ComPort::setTimingSource(TimingSource source)
{
    KEST_LOCKED;
    timingSource_ = std::move(source);
}

PortNames::LineTiming ComPort::timing() const
{
    KEST_FIELDS;
    return timing_;
}

bool ComPort::isNetwork() const
{
    KEST_FIELDS;
    return network_;
}

bool ComPort::isListening() const
{
    KEST_FIELDS;
    return listen_;
}

QString ComPort::peer() const
{
    KEST_FIELDS;
    return peer_;
}

QString ComPort::lastRefusedPeer() const
{
    KEST_FIELDS;
    return lastRefusedPeer_;
}

QString ComPort::lastOpenError() const
{
    KEST_FIELDS;
    return openError_;
}
