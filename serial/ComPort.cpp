#include "serial/ComPort.h"

#include "serial/COMReOpener.h"
#include "serial/PortNames.h"
#include "serial/TermiosLine.h"

#include <QSocketNotifier>
#include <cerrno>
#include <fcntl.h>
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
}

ComPort::~ComPort()
{
    {
        std::lock_guard<std::mutex> slot(reopenSlot_);
        reopener_.reset(); // waits for a running re-open
    }
    Close();
    delete notifier_;
    if (notifyFd_ >= 0)
        ::close(notifyFd_);
}

void ComPort::post(unsigned events)
{
    pending_.fetch_or(events, std::memory_order_acq_rel);
    if (notifyFd_ >= 0) {
        const uint64_t one = 1;
        while (::write(notifyFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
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

QString ComPort::name() const { KEST_LOCKED; return name_; }
QString ComPort::speed() const { KEST_LOCKED; return speed_; }
bool ComPort::hardwareFlow() const { KEST_LOCKED; return hardwareFlow_; }
bool ComPort::softwareFlow() const { KEST_LOCKED; return softwareFlow_; }
int ComPort::dataBits() const { KEST_LOCKED; return dataBits_; }
int ComPort::parityCode() const { KEST_LOCKED; return parityCode_; }
int ComPort::stopBitsCode() const { KEST_LOCKED; return stopBitsCode_; }
QString ComPort::devicePath() const { KEST_LOCKED; return devicePath_; }
void ComPort::setDataBits(int bits) { KEST_LOCKED; dataBits_ = bits; }
void ComPort::setParityCode(int code) { KEST_LOCKED; parityCode_ = code; }
void ComPort::setStopBitsCode(int code) { KEST_LOCKED; stopBitsCode_ = code; }
void ComPort::setHardwareFlow(bool on) { KEST_LOCKED; hardwareFlow_ = on; }
void ComPort::setSoftwareFlow(bool on) { KEST_LOCKED; softwareFlow_ = on; }

void ComPort::setLineParams(const LineParams &p)
{
    KEST_LOCKED;
    dataBits_ = p.dataBits;
    parityCode_ = p.parityCode;
    stopBitsCode_ = p.stopBitsCode;
    hardwareFlow_ = p.hardwareFlow();
    softwareFlow_ = p.softwareFlow();
}

LineParams ComPort::lineParams() const
{
    KEST_LOCKED;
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
    devicePath_ = resolver_(name_);
    if (devicePath_.isEmpty())
        return false;
    const QByteArray path = devicePath_.toLocal8Bit();
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        do
            fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0)
        return false;
    (void)ioctl(fd, TIOCEXCL); // not shared, as the Windows program opened it

    LineParams p;
    p.dataBits = dataBits_;
    p.parityCode = parityCode_;
    p.stopBitsCode = stopBitsCode_;
    if (!TermiosLine::apply(fd, TermiosLine::baudOf(speed_), p, hardwareFlow_, softwareFlow_)) {
        (void)ioctl(fd, TIOCNXCL);
        ::close(fd);
        return false;
    }
    tcflush(fd, TCIFLUSH);
    fd_ = fd;
    lineFailed_.store(false, std::memory_order_release);
    return true;
}

bool ComPort::Open()
{
    KEST_LOCKED;
    if (isOpen_)
        return true;
    if (name_.isEmpty())
        return false;
    if (speed_.isEmpty())
        speed_ = QStringLiteral("9600");
    if (fd_ >= 0)
        closeLocked();
    if (!openDeviceLocked())
        return false;
    ReadThread::Callbacks callbacks;
    callbacks.onBytes = [this](int n) {
        rxTotal_.fetch_add(quint64(n), std::memory_order_acq_rel);
        post(EvBytes);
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
    if (writer_) {
        writer_->Stop();
        writer_.reset();
    }
    if (reader_) {
        reader_->Stop();
        reader_.reset();
    }
    isOpen_.store(false, std::memory_order_release);
    if (fd_ >= 0) {
        (void)ioctl(fd_, TIOCNXCL); // the flag outlives this handle while another one keeps the tty open
        ::close(fd_);
        fd_ = -1;
    }
    {
        std::lock_guard<std::mutex> lock(rxLock_);
        rxBuffer_.Clear();
    }
    {
        std::lock_guard<std::mutex> lock(tx_.lock);
        tx_.ring.Clear();
        tx_.inFlight = 0;
        ++tx_.generation;
    }
}

bool ComPort::Configure(const QString &name, const QString &speed, bool hardwareFlow, bool openNow)
{
    KEST_LOCKED;
    if (name == name_ && speed == speed_ && hardwareFlow == hardwareFlow_) {
        if (isOpen_ || !openNow)
            return true;
        return Open();
    }
    if (name != name_ || hardwareFlow != hardwareFlow_) {
        name_ = name;
        speed_ = speed;
        hardwareFlow_ = hardwareFlow;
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
    speed_ = speed;
    if (isOpen_) {
        if (!TermiosLine::setBaud(fd_, TermiosLine::baudOf(speed_))) {
            closeLocked();
            return false;
        }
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
    {
        std::lock_guard<std::mutex> lock(tx_.lock);
        tx_.ring.PutBytes(reinterpret_cast<const uint8_t *>(bytes), n);
    }
    writer_->Wake();
    return true;
}

bool ComPort::Receive(char *dst, int n)
{
    if (!isOpen() || n < 0)
        return false;
    std::lock_guard<std::mutex> lock(rxLock_);
    if (rxBuffer_.count() < n)
        return false;
    rxBuffer_.TakeBytes(reinterpret_cast<uint8_t *>(dst), n);
    return true;
}

int ComPort::RxCount() const
{
    if (!isOpen())
        return 0;
    std::lock_guard<std::mutex> lock(rxLock_);
    return rxBuffer_.count();
}

int ComPort::TxPending() const
{
    if (!isOpen())
        return 0;
    std::lock_guard<std::mutex> lock(tx_.lock);
    return tx_.ring.count() + tx_.inFlight;
}

void ComPort::ClearBuffers()
{
    KEST_LOCKED;
    {
        std::lock_guard<std::mutex> lock(rxLock_);
        rxBuffer_.Clear();
    }
    if (fd_ >= 0)
        tcflush(fd_, TCIFLUSH);
    {
        std::lock_guard<std::mutex> lock(tx_.lock);
        tx_.ring.Clear();
        tx_.inFlight = 0;
        ++tx_.generation;
    }
    if (fd_ >= 0)
        tcflush(fd_, TCOFLUSH);
}

// ---------------------------------------------------------------- recovery

bool ComPort::startReopen()
{
    std::lock_guard<std::mutex> slot(reopenSlot_);
    if (reopening_.load(std::memory_order_acquire))
        return false;
    reopener_.reset(); // a finished one: joins at once
    reopening_.store(true, std::memory_order_release);
    reopener_ = std::make_unique<COMReOpen>(*this);
    return true;
}

ComPort::UseLock ComPort::tryLockForUse()
{
    if (isReopening())
        return UseLock(use_, std::defer_lock);
    return UseLock(use_, std::try_to_lock);
}

bool ComPort::reopenNow()
{
    KEST_LOCKED;
    if (isOpen_) {
        closeLocked();
        Open();
    }
    return isOpen_;
}

void ComPort::runReopen()
{
    const bool open = reopenNow();
    lastReopenOpen_.store(open, std::memory_order_release);
    reopensDone_.fetch_add(1, std::memory_order_acq_rel);
    reopening_.store(false, std::memory_order_release);
    post(0);
}
