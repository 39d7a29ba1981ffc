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
// A port that was open in this run and was lost (its adapter unplugged, so that the re-open could not
// open it again) is tried again every RetryMs while the poll pass finds it closed, so that polling
// comes back by itself when the device returns.
class PortExchanger final : public PollExchanger {
public:
    static constexpr int RetryMs = 2000;

    explicit PortExchanger(ComPorts &ports) : ports_(ports) {}
    bool isOpen(int portIndex) override;
    PollAnswer exchange(int portIndex, const QByteArray &request, int minAnswerLength) override;
    void startReopen(int portIndex) override;

private:
    ComPorts &ports_;
    std::map<const ComPort *, QElapsedTimer> lost_; // ports seen open, with the time of the last retry
};
