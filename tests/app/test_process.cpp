// The real program in a program directory of its own: signals and a killed process.
#include "base/IniFile.h"
#include "store/Database.h"
#include "support/Fakes.h"
#include "support/OldLog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

// A copy of the built program in a directory of its own. Every test makes a new one, so the log
// and settings file it reads belong to that test alone. QTemporaryDir removes the directory when
// the object is destroyed.
struct Installed {
    QTemporaryDir root;
    QDir dir;
    QString exe;

    // The program directory: the temporary directory, or a directory of that name inside it.
    explicit Installed(const QString &name = QString())
    {
        // With no name the program directory is the temporary directory itself. With a name,
        // mkpath creates the subdirectory first, so the copy below has somewhere to go.
        dir = QDir(root.path());
        if (!name.isEmpty()) {
            dir.mkpath(name);
            dir = QDir(root.filePath(name));
        }
        // KEST_MONITOR_BIN is the path of the built program, given at compile time. If the copy
        // fails, QFile::exists(exe) in the tests catches it.
        exe = dir.filePath("kestmonitor");
        QFile::copy(QStringLiteral(KEST_MONITOR_BIN), exe);
        // Adds the owner's execute bit to whatever permissions the copy got, so that QProcess can
        // start it.
        QFile::setPermissions(exe, QFile::permissions(exe) | QFile::ExeOwner);
    }

    // The log as the program left it, read without creating or changing anything.
    QStringList responses() const
    {
        // Returns "ID:Response" pairs in ID order, for example "1:ZAZUDurazurStart". Until the
        // program has created the log the list is empty, so a waitFor on its size just keeps
        // polling.
        QStringList out;
        const QString path = dir.filePath("dirarev.mdb");
        if (!QFile::exists(path))
            return out;
        {
            // The connection lives in this inner scope so that no QSqlDatabase handle to it is
            // left when removeDatabase runs below; Qt reports a connection that is still in use
            // otherwise.
            auto db = QSqlDatabase::addDatabase("QSQLITE", "reader");
            db.setDatabaseName(path);
            // Read-only, so the reader neither creates the file nor takes a write lock that could
            // hold up the program under test.
            db.setConnectOptions("QSQLITE_OPEN_READONLY");
            if (db.open()) {
                QSqlQuery q(db);
                // If the file cannot be opened the list stays empty, which the waiting tests take
                // as "not yet".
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
        // The program gets the test's own environment plus the offscreen platform, so it runs
        // without a display.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir.path());
        p.start(exe, {});
        // A gtest ASSERT inside a helper returns only from the helper, so a start that fails here
        // still lets the calling test go on.
        ASSERT_TRUE(p.waitForStarted(10000));
    }
};

// Whether the process has the file open (a look at its descriptors).
bool holdsOpen(qint64 pid, const QString &path)
{
    // The links under /proc/<pid>/fd point to canonical paths, so the file's path is made
    // canonical before comparing. A missing file gives an empty target, and the check then matches
    // nothing.
    const QString target = QFileInfo(path).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo &fd : fds.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        if (!target.isEmpty() && fd.symLinkTarget() == target)
            return true;
    return false;
}

// True only if chattr finished within 10 s with exit code 0. Where chattr is missing or not
// permitted the result is false, and the callers skip the test.
bool setImmutable(const QStringList &files, bool on)
{
    QProcess p;
    p.start("chattr", QStringList{on ? "+i" : "-i"} + files);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

// Each signal gets a fresh install. The test waits for the start record before signalling, so the
// signal arrives after start-up has written to the log. The program must then end normally with
// code 0 and leave exactly a start record and a stop record.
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

// Stop=true in Parameters makes the program ask at start whether to stay paused. SIGTERM arrives
// while that question is open. The program must still write its stop, and Stop must remain "1".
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

// After SIGKILL only the start record is in the log. The next run continues the IDs: its start is
// 2 and its stop 3.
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

// A second copy started on the same directory must end with exit code 1, without writing a record
// or a settings file, and the first copy keeps running undisturbed.
TEST(Process, SecondProgramOnOneDirectoryEndsWithoutWritingAndTheFirstLosesNothing)
{
    Installed inst;
    QProcess first;
    inst.start(first);
    ASSERT_TRUE(waitFor([&] { return inst.responses().size() == 1; }, 20000));

    QProcess second;
    inst.start(second);
    // It has tried the lock and shows its message, which nobody answers here.
    const QString lock = inst.dir.filePath("dirarev.mdb.lock");
    // The second process holding the lock file open shows it has reached its attempt at the lock;
    // a signal sent any earlier would test only an interrupted start.
    ASSERT_TRUE(waitFor([&] { return holdsOpen(second.processId(), lock); }, 20000));
    ::kill(pid_t(second.processId()), SIGTERM);
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_EQ(inst.responses(), QStringList({"1:ZAZUDurazurStart"}));
    EXPECT_FALSE(QFile::exists(inst.dir.filePath("kestmonitor.INI")));

    ASSERT_EQ(first.state(), QProcess::Running);
    ::kill(pid_t(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(20000));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(inst.responses(), QStringList({"1:ZAZUDurazurStart", "2:ZAZUDurazurStop"}));

    // The directory is free again once the first has ended.
    QProcess third;
    // With the directory free again, the third run writes start 3 and stop 4.
    inst.start(third);
    ASSERT_TRUE(waitFor([&] { return inst.responses().size() == 3; }, 20000));
    ::kill(pid_t(third.processId()), SIGTERM);
    ASSERT_TRUE(third.waitForFinished(20000));
    EXPECT_EQ(inst.responses().last(), "4:ZAZUDurazurStop");
}

// The immutable flag on the database and its WAL file makes the database refuse the stop record.
// The program must still exit with code 0 and write that record to dirarev.unsaved.txt.
TEST(Process, StopRecordTheDatabaseRefusesGoesToTheTextFileBesideIt)
{
    Installed inst;
    QProcess p;
    inst.start(p);
    ASSERT_TRUE(waitFor([&] { return inst.responses().size() == 1; }, 20000));
    const QString db = inst.dir.filePath("dirarev.mdb");
    const QStringList files = {db, db + "-wal"};
    // When chattr is unavailable, the running program is killed before skipping so that it does
    // not outlive the test.
    if (!setImmutable(files, true)) {
        p.kill();
        p.waitForFinished(10000);
        GTEST_SKIP() << "chattr +i is not available here";
    }
    ::kill(pid_t(p.processId()), SIGTERM);
    const bool finished = p.waitForFinished(60000);
    // The flag is cleared before any assertion can end the test, so that a failed wait does not
    // leave behind files the temporary directory cannot delete.
    ASSERT_TRUE(setImmutable(files, false));
    ASSERT_TRUE(finished);
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(inst.responses(), QStringList({"1:ZAZUDurazurStart"}));

    QFile text(inst.dir.filePath("dirarev.unsaved.txt"));
    ASSERT_TRUE(text.open(QIODevice::ReadOnly));
    // The text file holds a header line and one record of 16 tab-separated fields: ID 2, the
    // Response text at index 8 and 255 at index 12.
    const QStringList lines = QString::fromUtf8(text.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith("ID\tTime\tDate\t"));
    const QStringList fields = lines[1].split('\t');
    ASSERT_EQ(fields.size(), 16);
    EXPECT_EQ(fields[0], "2");
    EXPECT_EQ(fields[8], "ZAZUDurazurStop");
    EXPECT_EQ(fields[12], "255");
}

TEST(Process, ProgramDirectoryNamedWithBlanksCyrillicAndPercentSignsWorks)
{
    // The directory names hold blanks, Cyrillic letters, parentheses and QString::arg placeholders
    // such as %1 and %L1. A path that passed through an arg format would come out altered.
    for (const char *name : {"Цех №2 (%1)", "100% %2 %L1"}) {
        Installed inst(QString::fromUtf8(name));
        QProcess p;
        inst.start(p);
        ASSERT_TRUE(waitFor([&] { return inst.responses().size() == 1; }, 20000)) << name;
        ::kill(pid_t(p.processId()), SIGTERM);
        ASSERT_TRUE(p.waitForFinished(20000)) << name;
        EXPECT_EQ(p.exitCode(), 0) << name;
        EXPECT_EQ(inst.responses(), QStringList({"1:ZAZUDurazurStart", "2:ZAZUDurazurStop"})) << name;
    }
}

// A signal while an older log is being converted: the conversion is interrupted, the program ends with
// its stop record, the log is sound, and the next run converts it.
TEST(Process, TermDuringAnOldLogsConversionEndsTheProgramAndTheNextRunConvertsIt)
{
    // A large old log, so the conversion is still at work after start. Whether the signal lands
    // before the index is built depends on the machine, so the test prints this rather than
    // asserting it.
    constexpr qint64 kOld = 250000;
    Installed inst;
    ASSERT_TRUE(OldLog::make(inst.dir.path(), kOld).isEmpty());
    const QString path = inst.dir.filePath("dirarev.mdb");
    // Runs one scalar query on a read-only connection of its own. It returns -1 when the file
    // cannot be opened or the query gives no row, so comparisons in waitFor stay false until the
    // value is really there.
    const auto look = [&](const char *sql) {
        qint64 v = -1;
        {
            auto db = QSqlDatabase::addDatabase("QSQLITE", "looker");
            db.setDatabaseName(path);
            db.setConnectOptions("QSQLITE_OPEN_READONLY");
            if (db.open()) {
                QSqlQuery q(db);
                if (q.exec(QString::fromLatin1(sql)) && q.next())
                    v = q.value(0).toLongLong();
            }
            db.close();
        }
        QSqlDatabase::removeDatabase("looker");
        return v;
    };
    // The old records have IDs of at most kOld, so IDs above it are the ones the program writes;
    // the first of them is its start record.
    const char *kNew = "SELECT count(*) FROM Messages WHERE ID > 250000";
    {
        QProcess p;
        inst.start(p);
        // The start record is written before the window is shown; the conversion starts once it is.
        ASSERT_TRUE(waitFor([&] { return look(kNew) == 1; }, 60000));
        QElapsedTimer t;
        t.start();
        ::kill(pid_t(p.processId()), SIGTERM);
        ASSERT_TRUE(p.waitForFinished(60000));
        const bool midway = look("SELECT count(*) FROM sqlite_master WHERE name='MessagesChannelValues'") == 0;
        std::printf("ended %lld ms after the signal, %s\n", qint64(t.elapsed()),
                    midway ? "the index not built yet" : "the index already built");
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
    }
    // The old records plus one start and one stop; Direction 2 on the last row marks that stop.
    EXPECT_EQ(look("SELECT count(*) FROM Messages"), kOld + 2); // with the start and stop records
    EXPECT_EQ(look("SELECT Direction FROM Messages ORDER BY ID DESC LIMIT 1"), 2);
    {
        QProcess p;
        inst.start(p);
        // The channel index is the last conversion.
        ASSERT_TRUE(
            waitFor([&] { return look("SELECT count(*) FROM sqlite_master WHERE name='MessagesChannelValues'") == 1; },
                    240000));
        ::kill(pid_t(p.processId()), SIGTERM);
        ASSERT_TRUE(p.waitForFinished(60000));
    }
    // The second run adds its own start and stop, giving kOld + 4 rows. The counter in
    // MessagesCount must agree, the channel index must exist, and SQLite's integrity check must
    // pass.
    EXPECT_EQ(look("SELECT count(*) FROM Messages"), kOld + 4);
    EXPECT_EQ(look(R"(SELECT "Records" FROM "MessagesCount")"), kOld + 4);
    EXPECT_EQ(look("SELECT count(*) FROM sqlite_master WHERE name='MessagesChannelValues'"), 1);
    EXPECT_EQ(look("SELECT count(*) FROM ClockSteps"), 1);
    auto db = QSqlDatabase::addDatabase("QSQLITE", "check");
    db.setDatabaseName(path);
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec("PRAGMA integrity_check") && q.next());
    EXPECT_EQ(q.value(0).toString(), "ok");
    q.finish();
    db.close();
}
