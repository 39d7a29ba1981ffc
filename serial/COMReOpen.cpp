/*
 * Runs the port's runReopen on a thread of its own, started in the constructor. The destructor
 * joins that thread, so destroying this object waits for the re-open to end.
 */
#include "serial/COMReOpen.h"

#include "serial/ComPort.h"

#include <pthread.h>
#include <sched.h>

COMReOpen::COMReOpen(ComPort &port)
    : thread_([&port] {
          pthread_setname_np(pthread_self(), "COMRevive");
          sched_param idle{};
          idle.sched_priority = 0;
          (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle); // lowest priority; best effort
          port.runReopen();
      })
{}

COMReOpen::~COMReOpen()
{
    if (thread_.joinable())
        thread_.join();
}
