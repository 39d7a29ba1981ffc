/*
 * Replaces files through a uniquely named temporary file beside the target. open() creates it
 * exclusively, write() fills it, and commit() syncs, closes and renames it into place. Every
 * failing step goes through fail(), which keeps the first error text and calls cancel() to close
 * and remove the temporary file. Test failures are injected through file-scope state shared by
 * every SafeFile in the process.
 */
#include "base/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One-shot injection: injected() clears it, so only the first matching step fails.
std::optional<SafeFile::Step> g_failStep;
int g_failErr = 0;

// True (and errno set) when a test asked this step to fail.
bool injected(SafeFile::Step step)
{
    if (!g_failStep || *g_failStep != step)
        return false;
    g_failStep.reset();
    errno = g_failErr;
    return true;
}

QByteArray native(const QString &path) { return QFile::encodeName(path); }

} // namespace

void SafeFile::failNextForTest(std::optional<Step> step, int err)
{
    g_failStep = step;
    g_failErr = err;
}

QString SafeFile::reason(int err)
{
    switch (err) {
    case ENOSPC: return QStringLiteral("нет места на диске");
    case EDQUOT: return QStringLiteral("превышена дисковая квота");
    case EFBIG: return QStringLiteral("файл слишком велик");
    case EROFS: return QStringLiteral("диск доступен только для чтения");
    case EACCES:
    case EPERM: return QStringLiteral("нет права записи");
    case ENOENT:
    case ENOTDIR: return QStringLiteral("нет такого каталога");
    case EISDIR: return QStringLiteral("это каталог");
    case EIO: return QStringLiteral("ошибка ввода-вывода");
    default: return QStringLiteral("ошибка %1 (%2)").arg(err).arg(QString::fromLocal8Bit(std::strerror(err)));
    }
}

SafeFile::SafeFile(QString path) : path_(std::move(path)) {}

SafeFile::~SafeFile() { cancel(); }

bool SafeFile::fail(Step step, int err)
{
    // Only the first failure is described. The Open step says the file could not be created, every
    // later step that it could not be written.
    if (error_.isEmpty()) {
        const QString what = step == Step::Open ? QStringLiteral("Не удалось создать файл %1: %2")
                                                : QStringLiteral("Не удалось записать файл %1: %2");
        error_ = what.arg(QDir::toNativeSeparators(path_), reason(err));
    }
    cancel();
    return false;
}

bool SafeFile::open()
{
    // A second open() discards any earlier uncommitted temporary file and error.
    cancel();
    error_.clear();
    // A link is followed, so the file it names is replaced and the link stays.
    const QFileInfo fi(path_);
    target_ = fi.isSymLink() ? fi.symLinkTarget() : fi.absoluteFilePath();
    if (QFileInfo(target_).isDir())
        return fail(Step::Open, EISDIR);
    struct stat old {};
    // Checked before the temporary file exists, so the mode can be copied onto it. A new target
    // keeps the default mode.
    const bool existed = ::stat(native(target_).constData(), &old) == 0;
    // The suffix is eight hex digits, for example "x.ini.0a1b2c3d.tmp". O_EXCL makes an existing
    // name fail with EEXIST, and another name is then tried. After 100 collisions open() gives up
    // with EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_ = target_ +
                QStringLiteral(".%1.tmp").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        if (injected(Step::Open))
            return fail(Step::Open, errno);
        // 0666 less the umask, as any new file; an existing file's mode is copied below.
        fd_ = ::open(native(temp_).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0)
            break;
        // temp_ is cleared so that cancel() never unlinks a file this object did not create.
        if (errno != EEXIST) {
            const int err = errno;
            temp_.clear();
            return fail(Step::Open, err);
        }
    }
    if (fd_ < 0) {
        temp_.clear();
        return fail(Step::Open, EEXIST);
    }
    // The permission bits and the setuid, setgid and sticky bits are copied; a failure here is
    // ignored.
    if (existed)
        (void)::fchmod(fd_, old.st_mode & 07777);
    return true;
}

bool SafeFile::write(const QByteArray &data)
{
    if (fd_ < 0)
        return false;
    const char *p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        if (injected(Step::Write))
            return fail(Step::Write, errno);
        // Writes at most 1 MiB (1 << 20) per call, so a 3 MiB buffer takes at least three calls,
        // and partial writes advance p.
        const ssize_t n = ::write(fd_, p, size_t(std::min<qint64>(left, 1 << 20)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(Step::Write, errno);
        }
        // A write of zero bytes is treated as a full disk; otherwise the loop would spin.
        if (n == 0)
            return fail(Step::Write, ENOSPC);
        p += n;
        left -= n;
    }
    return true;
}

bool SafeFile::commit()
{
    if (fd_ < 0)
        return false;
    // Some file systems report a full disk only when the data is flushed, or when the file is closed.
    if (injected(Step::Sync) || ::fsync(fd_) != 0)
        return fail(Step::Sync, errno);
    // fd_ is reset before close(), so a failing close is never followed by a second close in
    // cancel().
    const int fd = fd_;
    fd_ = -1;
    // errno is taken right after close(), before injected() can change it.
    int closed = ::close(fd), err = errno;
    if (injected(Step::Close)) {
        closed = -1;
        err = errno;
    }
    if (closed != 0) {
        ::unlink(native(temp_).constData());
        temp_.clear();
        return fail(Step::Close, err);
    }
    // The temporary file sits in the target's directory, so the rename stays on one file system
    // and replaces the target in one step.
    if (injected(Step::Rename) || ::rename(native(temp_).constData(), native(target_).constData()) != 0) {
        // Saved before unlink() can overwrite errno.
        const int renameErr = errno;
        ::unlink(native(temp_).constData());
        temp_.clear();
        return fail(Step::Rename, renameErr);
    }
    temp_.clear();
    // The new name itself survives a power cut once the directory is synced.
    const int dir = ::open(native(QFileInfo(target_).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The directory sync is best effort: a failure here does not make commit() return false.
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return true;
}

void SafeFile::cancel()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.isEmpty()) {
        ::unlink(native(temp_).constData());
        temp_.clear();
    }
}

bool SafeFile::replace(const QString &path, const QByteArray &data, QString *error)
{
    SafeFile f(path);
    // Short-circuits: a failed open skips write and commit. The destructor cancels whatever is
    // left.
    const bool ok = f.open() && f.write(data) && f.commit();
    if (error)
        *error = f.errorString();
    return ok;
}
