#pragma once
// A child process for the tests (the pymodbus slave, kestsim), started with fork() and exec().
// Not QProcess: its clone()-based start bypasses ThreadSanitizer's fork handling and leaves the
// sanitizer's view of the parent's mutexes wrong (false data-race reports afterwards).
#include <QByteArray>
#include <QList>
#include <QString>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitFinished(5000);
        }
        closeFd(in_);
        closeFd(out_);
        closeFd(err_);
        closeFd(pidfd_);
    }

    // Starts `program` with `args`; its standard input, output and error are pipes.
    bool start(const QString &program, const QStringList &args)
    {
        int inPipe[2], outPipe[2], errPipe[2];
        if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
            return false;
        std::vector<QByteArray> store;
        store.push_back(program.toLocal8Bit());
        for (const QString &a : args)
            store.push_back(a.toLocal8Bit());
        std::vector<char *> argv;
        for (QByteArray &s : store)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            ::dup2(inPipe[0], 0);
            ::dup2(outPipe[1], 1);
            ::dup2(errPipe[1], 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(inPipe[0]);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        in_ = inPipe[1];
        out_ = outPipe[0];
        err_ = errPipe[0];
        pidfd_ = int(::syscall(SYS_pidfd_open, pid_, 0));
        return pidfd_ >= 0;
    }

    pid_t pid() const { return pid_; }

    // Reads standard output until it holds `marker` or `timeoutMs` passed or the output ended.
    QByteArray readUntil(const QByteArray &marker, int timeoutMs)
    {
        const auto until = deadline(timeoutMs);
        while (!output_.contains(marker)) {
            pollfd p{out_, POLLIN, 0};
            const int left = remaining(until);
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                break;
            char buf[4096];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0)
                break;
            output_.append(buf, n);
        }
        return output_;
    }

    // What the child wrote to its standard error so far (does not wait).
    QByteArray readError()
    {
        QByteArray e;
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(err_, buf, sizeof buf)) > 0)
            e.append(buf, n);
        return e;
    }

    void closeInput() { closeFd(in_); }
    void terminate()
    {
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
    }

    // Waits for the child's end; false on timeout. exitCode()/signalled() describe it.
    bool waitFinished(int timeoutMs)
    {
        if (pid_ <= 0)
            return true;
        pollfd p{pidfd_, POLLIN, 0};
        if (pidfd_ >= 0 && ::poll(&p, 1, timeoutMs) <= 0)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_)
            return false;
        pid_ = 0;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        signalled_ = WIFSIGNALED(status);
        return true;
    }
    int exitCode() const { return exitCode_; }
    bool signalled() const { return signalled_; }

private:
    using TimePoint = long long;
    static TimePoint nowMs()
    {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
    }
    static TimePoint deadline(int ms) { return nowMs() + ms; }
    static int remaining(TimePoint until) { return int(until - nowMs()); }
    static void closeFd(int &fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    pid_t pid_ = 0;
    int in_ = -1, out_ = -1, err_ = -1, pidfd_ = -1;
    QByteArray output_;
    int exitCode_ = -1;
    bool signalled_ = false;
};
