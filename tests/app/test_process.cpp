// The real program in a program directory of its own: signals and a killed process.
#include "store/Database.h"
#include "support/Fakes.h"

#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

namespace {

struct Installed {
    QTemporaryDir dir;
    QString exe;

    Installed()
    {
        exe = dir.filePath("kestmonitor");
        QFile::copy(QStringLiteral(KEST_MONITOR_BIN), exe);
        QFile::setPermissions(exe, QFile::permissions(exe) | QFile::ExeOwner);
    }

    QStringList responses() const
    {
        QStringList out;
        auto db = Database::open(dir.path());
        if (!db)
            return out;
        QSqlQuery q(db->sql());
        q.exec("SELECT ID, Response FROM Messages ORDER BY ID");
        while (q.next())
            out << q.value(0).toString() + ":" + q.value(1).toString();
        return out;
    }

    void start(QProcess &p)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir.path());
        p.start(exe, {});
        ASSERT_TRUE(p.waitForStarted(10000));
    }
};

} // namespace

TEST(Process, TermAndIntCloseLikeTheCloseBox)
{
    for (int signo : {SIGTERM, SIGINT}) {
        Installed inst;
        ASSERT_TRUE(QFile::exists(inst.exe));
        QProcess p;
        inst.start(p);
        ASSERT_TRUE(waitFor([&] { return inst.responses().size() == 1; }, 20000)) << signo;
        ::kill(pid_t(p.processId()), signo);
        ASSERT_TRUE(p.waitForFinished(20000)) << signo;
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << signo;
        EXPECT_EQ(p.exitCode(), 0) << signo;
        EXPECT_EQ(inst.responses(), QStringList({"1:ZAZUDurazurStart", "2:ZAZUDurazurStop"})) << signo;
    }
}

TEST(Process, RecordSurvivesKillAndTheNextRunContinuesAfterIt)
{
    Installed inst;
    QProcess p;
    inst.start(p);
    ASSERT_TRUE(waitFor([&] { return inst.responses().size() == 1; }, 20000));
    p.kill(); // SIGKILL: no stop record, nothing flushed by the program
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(inst.responses(), QStringList({"1:ZAZUDurazurStart"}));

    QProcess again;
    inst.start(again);
    ASSERT_TRUE(waitFor([&] { return inst.responses().size() == 2; }, 20000));
    ::kill(pid_t(again.processId()), SIGTERM);
    ASSERT_TRUE(again.waitForFinished(20000));
    EXPECT_EQ(inst.responses(), QStringList({"1:ZAZUDurazurStart", "2:ZAZUDurazurStart", "3:ZAZUDurazurStop"}));
}
