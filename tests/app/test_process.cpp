// The real program in a program directory of its own: signals and a killed process.
#include "base/IniFile.h"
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

    // The log as the program left it, read without creating or changing anything.
    QStringList responses() const
    {
        QStringList out;
        const QString path = dir.filePath("dirarev.mdb");
        if (!QFile::exists(path))
            return out;
        {
            auto db = QSqlDatabase::addDatabase("QSQLITE", "reader");
            db.setDatabaseName(path);
            db.setConnectOptions("QSQLITE_OPEN_READONLY");
            if (db.open()) {
                QSqlQuery q(db);
                q.exec("SELECT ID, Response FROM Messages ORDER BY ID");
                while (q.next())
                    out << q.value(0).toString() + ":" + q.value(1).toString();
            }
            db.close();
        }
        QSqlDatabase::removeDatabase("reader");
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

TEST(Process, TermDuringTheStartUpQuestionKeepsThePauseAndWritesTheStop)
{
    Installed inst;
    IniFile(inst.dir.filePath("kestmonitor.INI")).writeBool("Parameters", "Stop", true);
    QProcess p;
    inst.start(p);
    // The start record comes before the question, which then waits for a person who never answers.
    ASSERT_TRUE(waitFor([&] { return inst.responses().size() == 1; }, 20000));
    ::kill(pid_t(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(inst.responses(), QStringList({"1:ZAZUDurazurStart", "2:ZAZUDurazurStop"}));
    EXPECT_EQ(IniFile(inst.dir.filePath("kestmonitor.INI")).readString("Parameters", "Stop"), "1");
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
