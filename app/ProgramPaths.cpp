/*
 * Decides where the program keeps its files. The executable's own directory is used when it is
 * writable and is not /usr, under /usr/, /bin or /sbin; otherwise the per-user data directory is
 * used. programDir applies that rule to facts it is given. resolve supplies the real writability
 * test and creates the chosen directory. iniPath and manualDirs build further paths from the
 * result.
 */
#include "app/ProgramPaths.h"
#include "base/IniFile.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <unistd.h>

namespace ProgramPaths {

bool isSystemDir(const QString &dir)
{
    // The path is cleaned first, so "/usr/" and "/usr/./lib" compare in canonical form. The
    // "/usr/" prefix keeps "/usr2" out. "/bin" and "/sbin" match only exactly.
    const QString d = QDir::cleanPath(dir);
    return d == QLatin1String("/usr") || d.startsWith(QLatin1String("/usr/")) || d == QLatin1String("/bin") ||
           d == QLatin1String("/sbin");
}

QString programDir(const QString &executablePath, bool exeDirWritable, const QString &userDataDir)
{
    const QString exeDir = QFileInfo(executablePath).absolutePath();
    if (exeDirWritable && !isSystemDir(exeDir))
        return exeDir;
    return QDir::cleanPath(userDataDir);
}

QString userDataDir()
{
    // GenericDataLocation honours XDG_DATA_HOME; the application and organisation names stay out of it.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') +
           QLatin1String(AppDirName);
}

QString iniPath(const QString &executablePath, const QString &programDir)
{
    // The settings path is named after the executable as if it lay in the program directory. For
    // /opt/k/kest with program directory /home/u/d, it is whatever IniFile::pathForExecutable
    // gives for /home/u/d/kest.
    return IniFile::pathForExecutable(QDir(programDir).filePath(QFileInfo(executablePath).fileName()));
}

QString resolve(const QString &executablePath, QString *error)
{
    const QString exeDir = QFileInfo(executablePath).absolutePath();
    // access() tests write permission for the real user, not for the effective one.
    const bool writable = ::access(QFile::encodeName(exeDir).constData(), W_OK) == 0;
    const QString dir = programDir(executablePath, writable, userDataDir());
    // mkpath also succeeds when the directory already exists, so the error path is taken only when
    // the directory cannot be created.
    if (!QDir().mkpath(dir)) {
        if (error)
            *error = QStringLiteral("Не удалось создать каталог программы %1").arg(QDir::toNativeSeparators(dir));
        return QString();
    }
    return dir;
}

QStringList manualDirs(const QString &executablePath, const QString &programDir)
{
    const QString exeDir = QFileInfo(executablePath).absolutePath();
    QStringList dirs{exeDir};
    const QString prog = QDir::cleanPath(programDir);
    // A portable run has program directory equal to the executable's directory, and that directory
    // is listed only once.
    if (prog != exeDir)
        dirs << prog;
    // For /usr/bin/kest this gives /usr/share/doc/kestmonitor.
    dirs << QDir::cleanPath(exeDir + QStringLiteral("/../share/doc/") + QLatin1String(AppDirName));
    return dirs;
}

} // namespace ProgramPaths
