#pragma once
#include "monitor/PollTable.h"

class ComPorts;

// The poll pass's exchange over the program's real ports: waits for the transmitter and for
// answer characters in a nested event loop that the port's threads wake.
class PortExchanger final : public PollExchanger {
public:
    explicit PortExchanger(ComPorts &ports) : ports_(ports) {}
    bool isOpen(int portIndex) override;
    std::optional<QByteArray> exchange(int portIndex, const QByteArray &request, int minAnswerLength) override;
    void startReopen(int portIndex) override;

private:
    ComPorts &ports_;
};
