#pragma once
#include <functional>

class ComPort;

// Waiting "with the message loop running" for the poll pass and for tests: a nested
// QEventLoop that the port's threads wake (through its notifier and the signals bytesArrived,
// transmitEmptied, deviceFailed, reopenFinished), plus a precise timer for the deadline. No spinning: between wake-ups the UI thread
// sleeps in the event dispatcher. Other events (timers, input, paint) are handled meanwhile, so a
// caller must re-check what it works on after the wait.
//
// Returns true as soon as `done()` holds (checked before the first wait and after every wake-up),
// false when `timeoutMs` passed first. Call on a thread with an event dispatcher (the UI thread).
bool WaitOnPort(ComPort &port, int timeoutMs, const std::function<bool()> &done);
