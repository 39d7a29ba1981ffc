#pragma once
#include "sim/SimDevice.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// Cuts the byte stream a line receives into request frames: a ':' always starts a new frame, which
// ends with LF; bytes outside a frame are ignored, and a frame longer than kMaxFrame is dropped as
// junk (the next ':' starts over).
class SimFramer {
public:
    static constexpr qsizetype kMaxFrame = 600;
    template <class OnFrame> void feed(const char *bytes, qsizetype n, OnFrame &&onFrame)
    {
        for (qsizetype i = 0; i < n; ++i) {
            const char c = bytes[i];
            if (c == ':') {
                frame_ = QByteArray(1, ':');
                inFrame_ = true;
                continue;
            }
            if (!inFrame_)
                continue;
            frame_ += c;
            if (c == '\n') {
                inFrame_ = false;
                const QByteArray done = std::exchange(frame_, QByteArray());
                onFrame(done);
            } else if (frame_.size() > kMaxFrame) {
                inFrame_ = false;
                frame_.clear();
            }
        }
    }

private:
    QByteArray frame_;
    bool inFrame_ = false;
};

// One simulated serial line: a pseudo-terminal whose far end (the slave, /dev/pts/N) the monitor
// opens as its port, with the devices of that line answering on the near end (the master) from a
// thread of the line's own. The line keeps a handle of its own on the slave, so a port may close and
// open again without the line seeing a hang-up; the slave starts in raw 8N1 (a pty carries neither
// 7-bit characters nor parity).
//
// Optionally a symlink (`linkPath`) names the line, so that a settings file can map COMn to a stable
// path; unplug() and replug() then act like pulling and re-inserting a USB adapter: the port sees a
// hang-up, and after replug the same link names a new pty. A symlink already at that path (left by
// an earlier run) is replaced; anything else there is left alone and the line does not start
// (ok() false, error() says why), as when the link cannot be made at all. Nothing is written
// anywhere but the link path, and the line removes only a link it made itself.
class SimLine {
public:
    using Clock = std::chrono::steady_clock;

    explicit SimLine(QString linkPath = QString());
    ~SimLine(); // stops the thread, closes the pty, removes the link
    SimLine(const SimLine &) = delete;
    SimLine &operator=(const SimLine &) = delete;

    bool ok() const;
    QString error() const;     // why the line or its link could not be made
    QString slavePath() const; // /dev/pts/N of the current pty
    QString linkPath() const { return linkPath_; }
    // What a port should open: the link when there is one, else the slave path.
    QString portPath() const;

    // Devices; changes take effect for the next request.
    void addDevice(const SimDevice &device);
    void update(const std::function<void(std::vector<SimDevice> &)> &change);
    void setInputRegister(int address, int reg, uint16_t value);
    void setHoldingRegister(int address, int reg, uint16_t value);
    void setFault(int address, SimDevice::Fault fault);

    // Slow line emulation: characters take their wire time at `baud` (10 bits each, 8N1) in both
    // directions. A request counts as received when its last character would have arrived, and an
    // answer goes out one character at a time at that pace. 0 (the default): everything at once.
    void setBaud(int baud);

    // An RS-485 adapter with local echo: every request comes back on the line before any answer.
    void setEcho(bool on) { echo_.store(on); }

    // Writes raw bytes from the device side (floods, junk, partial answers).
    bool inject(const QByteArray &bytes);

    // Closes the pty (the port sees a hang-up) and removes the link.
    void unplug();
    // A new pty in place of the old one; the link names it. False when no pty could be made.
    bool replug();
    bool plugged() const;

    // What the line saw and did.
    int requestCount() const { return requests_.load(); }
    int answerCount() const { return answers_.load(); }
    QList<QByteArray> requests() const; // every complete frame received (":" … LF), oldest first
    // When the LF of the latest answer was handed to the pty (stamped just before the write).
    Clock::time_point lastAnswerAt() const;

private:
    struct Pending {
        Clock::time_point due; // when the first character starts
        QByteArray bytes;
        qsizetype written = 0;
        Clock::duration perChar{}; // 0: all at once
        Clock::time_point nextAt() const { return due + perChar * (written + 1); }
    };
    bool openPty();  // with mutex_ held
    void closePty(); // with mutex_ held
    void startThread();
    void stopThread();
    void run(int masterFd);
    void handleFrame(int masterFd, const QByteArray &frame, Clock::time_point receivedAt,
                     std::vector<Pending> &pending);
    static bool writeAll(int fd, const QByteArray &bytes);
    bool relink();    // with mutex_ held
    void unlinkOwn(); // with mutex_ held

    const QString linkPath_;
    mutable std::mutex mutex_; // devices_, requestLog_, slavePath_, lastAnswerAt_, the fds
    std::vector<SimDevice> devices_;
    QList<QByteArray> requestLog_;
    QString slavePath_;
    QString error_;
    bool linked_ = false; // linkPath_ is a symlink this line made
    Clock::time_point lastAnswerAt_{};
    int masterFd_ = -1;
    int slaveFd_ = -1;
    int stopFd_ = -1;
    std::thread thread_;
    std::atomic<int> requests_{0};
    std::atomic<int> answers_{0};
    std::atomic<int64_t> charNs_{0};
    std::atomic<bool> echo_{false};
};
