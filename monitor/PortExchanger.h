#pragma once
#include "monitor/PollTable.h"

#include <QElapsedTimer>
#include <map>

class ComPort;
class ComPorts;

// The poll pass's exchange over the program's real ports: waits for the transmitter and for
// answer characters in a nested event loop that the port's threads wake. A wait that the
// application's quitting cuts short abandons the exchange.
//
// The request has left when the port's transmitter says so (the driver's queue empty and its wire
// time past); the 50 ms answer window starts there. An exchange that ends without a complete answer of
// its own leaves the line dirty: before the next request on that port the line must have been quiet
// for PollConst::SettleMs, and what arrives meanwhile is discarded and counted (a late answer is
// never taken for the next row's).
//
// A port that was open in this run and was lost (its adapter unplugged, so that the re-open could not
// open it again) is tried again every RetryMs while the poll pass finds it closed, so that polling
// comes back by itself when the device returns.
class PortExchanger final : public PollExchanger {
public:
    static constexpr int RetryMs = 2000;
    // A re-open of the port is waited for this long, so that the other devices of a line whose port is
    // being re-opened for one failing row are still polled in that cycle.
    static constexpr int ReopenWaitMs = 500;

    explicit PortExchanger(ComPorts &ports) : ports_(ports) {}
    bool isOpen(int portIndex) override;
    PollAnswer exchange(int portIndex, const QByteArray &request, int minAnswerLength) override;
    void startReopen(int portIndex) override;

private:
    struct Line {
        bool dirty = false;
        quint64 receivedAtEnd = 0; // the port's received-byte total when the dirty exchange ended
        QElapsedTimer endedAt;
    };
    // Waits until the dirty line has been quiet long enough; false when the application is quitting.
    // Adds the bytes discarded meanwhile to `late`.
    bool settle(ComPort &port, Line &line, int &late);
    void waitForReopen(ComPort &port);

    ComPorts &ports_;
    std::map<const ComPort *, QElapsedTimer> lost_; // ports seen open, with the time of the last retry
    std::map<const ComPort *, Line> lines_;
};
