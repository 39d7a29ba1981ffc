#include "app/ProgramPaths.h"
#include "app/TForm1.h"
#include "support/Fakes.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Points the user's data directory at a scratch directory for one test.
struct ScratchHome {
    QTemporaryDir dir;
    QByteArray saved = qgetenv("XDG_DATA_HOME");
    ScratchHome() { qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath("data"))); }
    ~ScratchHome() { saved.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", saved); }
    QString dataDir() const { return dir.filePath("data/kestmonitor"); }
};

void touch(const QString &path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write("%PDF-1.4\n");
}

} // namespace

TEST(ProgramDir, BesideAWritableExecutableElseTheUsersDataDirectory)
{
    const QString data = "/home/op/.local/share/kestmonitor";
    struct Case {
        const char *exe;
        bool writable;
        QString expected;
    };
    const Case cases[] = {
        {"/home/op/kest/kestmonitor", true, "/home/op/kest"}, // copied, portable
        {"/home/op/kest/kestmonitor", false, data},           // copied onto a read-only medium
        {"/opt/kest/kestmonitor", true, "/opt/kest"},
        {"/opt/kest/kestmonitor", false, data},
        {"/usr/bin/kestmonitor", false, data}, // installed by the package
        {"/usr/bin/kestmonitor", true, data},  // installed, started by root
        {"/usr/local/bin/kestmonitor", true, data},
        {"/usr/local/../bin/kestmonitor", true, data},
        {"/usrdata/kest/kestmonitor", true, "/usrdata/kest"}, // only /usr itself is the system's
    };
    for (const Case &c : cases)
        EXPECT_EQ(ProgramPaths::programDir(c.exe, c.writable, data), c.expected) << c.exe << " " << c.writable;

    EXPECT_EQ(ProgramPaths::iniPath("/usr/bin/kestmonitor", data), data + "/kestmonitor.INI");
    EXPECT_EQ(ProgramPaths::iniPath("/opt/kest/kestmonitor", "/opt/kest"), "/opt/kest/kestmonitor.INI");
}

TEST(ProgramDir, ResolvedOnTheFileSystemTheDataDirectoryIsCreatedOnFirstStart)
{
    ScratchHome home;
    EXPECT_EQ(ProgramPaths::userDataDir(), home.dataDir());

    // A copied program in a directory it may write keeps its files there, and creates nothing else.
    QTemporaryDir portable;
    const QString exe = portable.filePath("kestmonitor");
    EXPECT_EQ(ProgramPaths::resolve(exe), QFileInfo(exe).absolutePath());
    EXPECT_FALSE(QFileInfo::exists(home.dataDir()));

    // Installed: the data directory is made, and found again at the next start.
    for (int start = 0; start < 2; ++start) {
        EXPECT_EQ(ProgramPaths::resolve("/usr/bin/kestmonitor"), home.dataDir());
        EXPECT_TRUE(QFileInfo(home.dataDir()).isDir());
    }

    // A read-only copy (root may write anywhere, so only another user sees the difference).
    if (::geteuid() != 0) {
        QTemporaryDir ro;
        ASSERT_EQ(::chmod(QFile::encodeName(ro.path()).constData(), 0555), 0);
        EXPECT_EQ(ProgramPaths::resolve(ro.filePath("kestmonitor")), home.dataDir());
        ::chmod(QFile::encodeName(ro.path()).constData(), 0755);
    }

    // A data directory that cannot be made is an error, not a silent fallback.
    QTemporaryDir blocked;
    touch(blocked.filePath("file"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(blocked.filePath("file")));
    QString error;
    EXPECT_TRUE(ProgramPaths::resolve("/usr/bin/kestmonitor", &error).isEmpty());
    EXPECT_TRUE(error.contains("Не удалось создать каталог программы")) << error.toStdString();
}

TEST(ProgramDir, ManualIsFoundBesideTheExecutableOrInTheDocumentationDirectory)
{
    EXPECT_EQ(ProgramPaths::manualDirs("/usr/bin/kestmonitor", "/home/op/.local/share/kestmonitor"),
              QStringList({"/usr/bin", "/home/op/.local/share/kestmonitor", "/usr/share/doc/kestmonitor"}));
    EXPECT_EQ(ProgramPaths::manualDirs("/opt/kest/kestmonitor", "/opt/kest"),
              QStringList({"/opt/kest", "/opt/share/doc/kestmonitor"}));

    // An installed layout in a scratch prefix: the help menu opens the packaged manual.
    QTemporaryDir prefix;
    ASSERT_TRUE(QDir(prefix.path()).mkpath("bin") && QDir(prefix.path()).mkpath("share/doc/kestmonitor") &&
                QDir(prefix.path()).mkpath("data"));
    const QString exe = prefix.filePath("bin/kestmonitor");
    const QString data = prefix.filePath("data");
    ScriptedDialogs dialogs;
    QList<QUrl> opened;
    AppEnvironment env;
    env.iniPath = ProgramPaths::iniPath(exe, data);
    env.dialogs = &dialogs;
    env.openUrl = [&](const QUrl &u) {
        opened << u;
        return true;
    };
    env.manualDirs = ProgramPaths::manualDirs(exe, data);
    TForm1 form(env);
    form.MnuHelpCmd->trigger();
    EXPECT_EQ(dialogs.count("Ошибка! Необходимый файл справки не найден."), 1);
    touch(prefix.filePath("share/doc/kestmonitor/manual1.pdf"));
    form.MnuHelpCmd->trigger();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(prefix.filePath("share/doc/kestmonitor/manual1.pdf")));
    // One beside the executable comes first.
    touch(prefix.filePath("bin/manual1.pdf"));
    form.MnuHelpCmd->trigger();
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[1], QUrl::fromLocalFile(prefix.filePath("bin/manual1.pdf")));
}
