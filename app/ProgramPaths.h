#pragma once
#include <QString>
#include <QStringList>

// Where the program keeps its files. A copied (portable) installation keeps the database and the
// settings file beside its executable, as long as it may write there. An installed one — the
// executable in a system directory (/usr/bin) or in a directory the user cannot write — keeps them
// in the user's data directory for the program (XDG: ~/.local/share/kestmonitor), so every user of
// the machine has a station of their own and removing the package leaves them alone.
namespace ProgramPaths {

inline constexpr const char *AppDirName = "kestmonitor";
inline constexpr const char *ManualName = "manual1.pdf";

// The executable lies in a directory that belongs to the system, whoever may write it.
bool isSystemDir(const QString &dir);

// The rule itself, on given facts: the program directory for an executable whose directory is or is
// not writable, with userDataDir as the installed alternative.
QString programDir(const QString &executablePath, bool exeDirWritable, const QString &userDataDir);

// $XDG_DATA_HOME/kestmonitor, by default ~/.local/share/kestmonitor.
QString userDataDir();

// The settings file of the executable in its program directory (named after the executable).
QString iniPath(const QString &executablePath, const QString &programDir);

// The rule on the real file system: decides, and creates the user's data directory when it is the
// one chosen. Returns the program directory; empty with *error when it cannot be created.
QString resolve(const QString &executablePath, QString *error = nullptr);

// Directories searched for the manual, in order: beside the executable, the program directory, the
// documentation directory of the installation prefix (<prefix>/share/doc/kestmonitor).
QStringList manualDirs(const QString &executablePath, const QString &programDir);

} // namespace ProgramPaths
