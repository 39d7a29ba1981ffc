#pragma once
#include <functional>

class ComPort;

// Waiting "with the message loop running" for the poll pass and for tests: a nested
// QEventLoop that the port's threads wake (through its notifier and the signals bytesArrived,
// transmitEmptied, deviceFailed, reopenFinished), plus a precise timer for the deadline. No spinning:
// between wake-ups the UI thread sleeps in the event dispatcher. Other events (timers, input, paint)
// are handled meanwhile, so a caller must re-check what it works on after the wait.
//
// `done()` is checked before the first wait and after every wake-up. Once the application has been
// told to quit, every nested exec() returns at once: the wait then ends with Quitting instead of
// looking again until its deadline. Call on a thread with an event dispatcher (the UI thread).
enum class PortWaitResult { Done, TimedOut, Quitting };
PortWaitResult WaitOnPortFor(ComPort &port, int timeoutMs, const std::function<bool()> &done);

// True as soon as `done()` holds, false when `timeoutMs` passed first or the application is quitting.
inline bool WaitOnPort(ComPort &port, int timeoutMs, const std::function<bool()> &done)
{
    return WaitOnPortFor(port, timeoutMs, done) == PortWaitResult::Done;
}
