#pragma once
// A real file system that runs full: a tiny tmpfs mounted on a temporary directory (needs root, or
// the right to mount). fill() takes every free block; files can still be created, as on a full disk.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

class FullDisk {
public:
    explicit FullDisk(int kilobytes = 256)
    {
        const QByteArray at = QFile::encodeName(dir_.path());
        const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k";
        mounted_ = ::mount("tmpfs", at.constData(), "tmpfs", 0, options.constData()) == 0;
        if (!mounted_)
            why_ = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~FullDisk()
    {
        if (mounted_)
            ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
    }
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    bool mounted() const { return mounted_; }
    // Why it could not be mounted, for the skip message.
    QString why() const { return why_; }
    QString filePath(const QString &name) const { return QDir(dir_.path()).filePath(name); }

    // Writes a filler file until the disk says ENOSPC; true when it did.
    bool fill()
    {
        const int fd = ::open(QFile::encodeName(filePath(".filler")).constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0)
            return false;
        const QByteArray block(4096, 'f');
        // Whole blocks, then single bytes for what a block no longer fits in.
        while (::write(fd, block.constData(), size_t(block.size())) > 0) {
        }
        while (::write(fd, block.constData(), 1) == 1) {
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
    void makeRoom() { QFile::remove(filePath(".filler")); }

private:
    QTemporaryDir dir_;
    bool mounted_ = false;
    QString why_;
};

#define SKIP_UNLESS_MOUNTED(disk)                                                                                      \
    if (!(disk).mounted())                                                                                             \
    GTEST_SKIP() << "a tmpfs cannot be mounted here (" << (disk).why().toStdString()                                   \
                 << "): the full-disk case needs root or the right to mount"
