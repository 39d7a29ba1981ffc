#pragma once
#include <thread>

class ComPort;

// The background re-open of a port whose device keeps failing.
// Started by ComPort::startReopen (fire and forget for the poll pass). It runs at idle priority
// under the thread name "COMRevive": takes the port's use lock (so it never overlaps the poll pass's
// exchange or another re-open of the port) and, if the port is open, closes and opens it again.
// Unlike the original it does not free itself: its port owns it and joins it.
class COMReOpen {
public:
    explicit COMReOpen(ComPort &port); // starts at once
    ~COMReOpen();                      // joins
    COMReOpen(const COMReOpen &) = delete;
    COMReOpen &operator=(const COMReOpen &) = delete;

private:
    std::thread thread_;
};
