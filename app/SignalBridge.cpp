/*
 * Carries SIGTERM and SIGINT into the event loop through a socket pair. The handler writes the
 * signal number as one byte into one end. A socket notifier on the other end reads it on the UI
 * thread and emits terminationRequested. The descriptors are static so the handler, which has no
 * object, can reach them.
 */
#include "app/SignalBridge.h"

#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

int SignalBridge::fds_[2] = {-1, -1};

SignalBridge::SignalBridge(QObject *parent) : QObject(parent)
{
    // If the pair cannot be made, no handler is installed and both signals keep their default
    // action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0)
        return;
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    notifier_ = new QSocketNotifier(fds_[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char signo = 0;
        // The loop drains every pending byte, so two signals arriving before the notifier fires
        // emit twice. The non-blocking read ends the loop once the socket is empty.
        while (::read(fds_[1], &signo, 1) == 1)
            emit terminationRequested(signo);
    });
    struct sigaction sa {};
    sa.sa_handler = &SignalBridge::handler;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls interrupted by the signal resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

SignalBridge::~SignalBridge()
{
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    if (fds_[0] >= 0) {
        ::close(fds_[0]);
        ::close(fds_[1]);
        // Resetting to -1 makes a late signal skip the write in handler.
        fds_[0] = fds_[1] = -1;
    }
}

void SignalBridge::handler(int signo)
{
    // Only async-signal-safe work here: one byte into the pipe.
    const unsigned char b = static_cast<unsigned char>(signo);
    if (fds_[0] >= 0) [[maybe_unused]]
        auto n = ::write(fds_[0], &b, 1);
}
