#include "store/ProgramLock.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

std::unique_ptr<ProgramLock> ProgramLock::acquire(const QString &programDir)
{
    std::unique_ptr<ProgramLock> lock(new ProgramLock);
    lock->path_ = QDir(programDir).filePath(QString::fromLatin1(FileName));
    const QByteArray name = QFile::encodeName(lock->path_);
    lock->fd_ = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock->fd_ < 0) {
        lock->error_ = QString::fromLocal8Bit(std::strerror(errno));
        return lock;
    }
    int rc;
    do
        rc = ::flock(lock->fd_, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        lock->result_ = Result::Held;
    } else if (errno == EWOULDBLOCK) {
        lock->result_ = Result::TakenByAnother;
    } else {
        lock->error_ = QString::fromLocal8Bit(std::strerror(errno));
    }
    return lock;
}

ProgramLock::~ProgramLock()
{
    // Closing the file releases the lock; the file itself stays, so that the next program locks the
    // same inode rather than racing to remove and re-create it.
    if (fd_ >= 0)
        ::close(fd_);
}
