// An older log's conversions on their own thread: the appender queues meanwhile, reads stay exact,
// an interrupted conversion leaves the log as it was and is done at the next run.
#include "config/ConfigOps.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "store/LogPageReader.h"
#include "store/LogRecords.h"
#include "store/LogUpgrade.h"
#include "store/LogWriter.h"
#include "store/MessageLog.h"
#include "support/Fakes.h"
#include "support/OldLog.h"

#include <QDir>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

namespace {

constexpr qint64 kRecords = 200000;

QVariant scalar(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    EXPECT_TRUE(q.exec(sql)) << sql.toStdString();
    return q.next() ? q.value(0) : QVariant();
}

// What the history grid shows of a log: per filter the count and the oldest, a middle and the newest
// page, as "ID:Value" lists. The records appended during a test are past every page taken before them.
struct Reads {
    QList<qint64> counts;
    QStringList pages;
    bool operator==(const Reads &) const = default;
};

const QStringList kFilters = {
    QString(),
    QStringLiteral("[Status]<>'255'"),
    QStringLiteral("([DeviceID]='1' AND [ChannelNum]='3') OR [Status]='255'"),
    QStringLiteral("[Date]>='45000.5' AND [Date]<='45001.2' AND [Status]<>'255'"),
};

// ends: the counts whose pages to take (those read before records were appended).
Reads read(QSqlDatabase db, const QList<qint64> &ends = {})
{
    Reads out;
    for (const QString &f : kFilters) {
        LogPageReader r(db);
        EXPECT_TRUE(r.setFilter(f)) << f.toStdString();
        const qint64 n = r.count();
        out.counts << n;
        const qint64 end = ends.isEmpty() ? n : ends.at(out.counts.size() - 1);
        for (qint64 start : {qint64(0), end / 2, std::max<qint64>(0, end - 30)}) {
            QStringList page;
            for (const MessageRecord &m : r.page(start, 30))
                page << QStringLiteral("%1:%2").arg(m.id).arg(m.value);
            out.pages << page.join(QLatin1Char(','));
        }
    }
    return out;
}

struct OldLogDir {
    QTemporaryDir dir;
    QString path() const { return QDir(dir.path()).filePath(QString::fromLatin1(Database::FileName)); }
    OldLogDir()
    {
        const QString e = OldLog::make(dir.path(), kRecords);
        EXPECT_TRUE(e.isEmpty()) << e.toStdString();
    }
};

MessageRecord reading(uint32_t id)
{
    ChannelRow ch;
    ch.deviceId = 1;
    ch.channelNum = 3;
    ch.reg = 19;
    ch.channelName = QStringLiteral("Канал 13");
    MessageRecord r = LogRecords::reading(ch, int32_t(id % 1000), id, OldLog::FirstDate + id / 86400.0);
    r.id = id;
    return r;
}

} // namespace

TEST(LogUpgrade, OldLogIsConvertedWhileRecordsQueueAndReadsStayExact)
{
    OldLogDir old;
    auto db = Database::open(old.dir.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(LogUpgrade::needed(db->sql()));
    const Reads before = read(db->sql());
    ASSERT_EQ(before.counts.first(), kRecords);

    LogWriter writer(old.path());
    ASSERT_TRUE(writer.start(nullptr));
    std::atomic<int> failures{0};
    writer.onFailure = [&](const QString &) { ++failures; };
    LogUpgrade job(old.path());
    job.onHoldWriter = [&] { writer.hold(); };
    job.onReleaseWriter = [&] { writer.release(); };
    std::atomic<int> duringBuild{0}, percentsSeen{0};
    std::atomic<bool> readsEqual{false}, heldBack{false}, risingPercent{true};
    int last = -1;
    LogUpgrade::Step lastStep = LogUpgrade::Step::ClockSteps;
    std::map<LogUpgrade::Step, std::set<int>> percents; // read after the job's thread has ended
    job.onProgress = [&](LogUpgrade::Step step, int percent) {
        percents[step].insert(percent);
        if (step != lastStep)
            last = -1;
        if (percent >= 0 && percent < last)
            risingPercent = false;
        lastStep = step;
        last = percent;
        ++percentsSeen;
        if (step != LogUpgrade::Step::ChannelIndex || percent < 1 || duringBuild++ > 0)
            return;
        // In the middle of the index build, with the write lock held: the appender takes records
        // and keeps them; another connection reads what it read before.
        for (uint32_t id = kRecords + 1; id <= kRecords + 300; ++id)
            writer.append(reading(id));
        // Longer than the appender's wait for a lock: were it trying, it would have failed by now.
        heldBack = !writer.waitWritten(LogWriter::RetryMs + 5500);
        QSqlDatabase other = Database::connectFromThread(old.path(), "reader-during-build", nullptr);
        readsEqual = read(other) == before;
        other.close();
        other = QSqlDatabase();
        QSqlDatabase::removeDatabase("reader-during-build");
    };
    job.start();
    ASSERT_TRUE(job.wait(300000));
    EXPECT_EQ(job.outcome(), LogUpgrade::Outcome::Done) << job.error().toStdString();
    EXPECT_GT(duringBuild.load(), 0);
    EXPECT_TRUE(heldBack);
    EXPECT_TRUE(readsEqual);
    EXPECT_TRUE(risingPercent);
    EXPECT_GT(percentsSeen.load(), 20); // the estimate moves as the work goes on
    // Every step that walks the log says how far it is, from 0 up to near the end.
    for (LogUpgrade::Step step :
         {LogUpgrade::Step::RecordCount, LogUpgrade::Step::ClockSteps, LogUpgrade::Step::ChannelIndex}) {
        const std::set<int> &p = percents[step];
        SCOPED_TRACE(LogUpgrade::text(step, -1).toStdString());
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(*p.begin(), 0);
        EXPECT_GE(*p.rbegin(), 50);
        EXPECT_GT(p.size(), 10u);
    }

    ASSERT_TRUE(writer.waitWritten(20000));
    EXPECT_TRUE(writer.finish(5000).stored);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(LogUpgrade::needed(db->sql()));
    EXPECT_EQ(scalar(db->sql(), R"(SELECT "Records" FROM "MessagesCount")").toLongLong(), kRecords + 300);
    EXPECT_EQ(scalar(db->sql(), R"(SELECT count(*) FROM "Messages")").toLongLong(), kRecords + 300);
    EXPECT_EQ(scalar(db->sql(), R"(SELECT group_concat("ID") FROM "ClockSteps")").toString(),
              QString::number(kRecords / 2 + 1));
    EXPECT_EQ(scalar(db->sql(), R"(SELECT count(*) FROM sqlite_master WHERE name='MessagesDeviceRegister')").toInt(),
              0);
    EXPECT_EQ(scalar(db->sql(), "PRAGMA integrity_check").toString(), "ok");
    // The same pages of the older records, now through the index and the count; the counts grew by
    // the appended readings of channel 1/3.
    const Reads after = read(db->sql(), before.counts);
    EXPECT_EQ(after.pages, before.pages);
    EXPECT_EQ(after.counts, (QList<qint64>{before.counts[0] + 300, before.counts[1] + 300, before.counts[2] + 300,
                                           before.counts[3]}));
}

TEST(LogUpgrade, InterruptedBuildLeavesTheLogAsItWasAndTheNextRunDoesIt)
{
    OldLogDir old;
    auto db = Database::open(old.dir.path());
    ASSERT_TRUE(db);
    const Reads before = read(db->sql());
    LogWriter writer(old.path());
    ASSERT_TRUE(writer.start(nullptr));
    {
        LogUpgrade job(old.path());
        job.onHoldWriter = [&] { writer.hold(); };
        job.onReleaseWriter = [&] { writer.release(); };
        job.onProgress = [&](LogUpgrade::Step step, int percent) {
            if (step == LogUpgrade::Step::ChannelIndex && percent == 5) {
                writer.append(reading(kRecords + 1));
                job.cancel();
            }
        };
        job.start();
        ASSERT_TRUE(job.wait(300000));
        EXPECT_EQ(job.outcome(), LogUpgrade::Outcome::Cancelled);
    }
    // The record handed over during the build is stored once the build is given up.
    ASSERT_TRUE(writer.waitWritten(20000));
    EXPECT_EQ(scalar(db->sql(), "PRAGMA integrity_check").toString(), "ok");
    EXPECT_EQ(scalar(db->sql(), R"(SELECT count(*) FROM sqlite_master WHERE name='MessagesChannelValues')").toInt(), 0);
    EXPECT_EQ(scalar(db->sql(), R"(SELECT count(*) FROM sqlite_master WHERE name='MessagesDeviceRegister')").toInt(),
              1);
    EXPECT_EQ(scalar(db->sql(), R"(SELECT count(*) FROM "Messages")").toLongLong(), kRecords + 1);
    EXPECT_EQ(read(db->sql(), before.counts).pages, before.pages);
    EXPECT_TRUE(LogUpgrade::needed(db->sql()));

    QString why;
    EXPECT_TRUE(LogUpgrade::runNow(old.path(), &why)) << why.toStdString();
    EXPECT_FALSE(LogUpgrade::needed(db->sql()));
    EXPECT_EQ(scalar(db->sql(), R"(SELECT "Records" FROM "MessagesCount")").toLongLong(), kRecords + 1);
    writer.finish(0);
}

TEST(LogUpgrade, AnotherProgramHoldingTheFilePutsItOffAndCancelIsHeardWhileWaiting)
{
    QTemporaryDir dir;
    ASSERT_TRUE(OldLog::make(dir.path(), 1000).isEmpty());
    const QString path = QDir(dir.path()).filePath(QString::fromLatin1(Database::FileName));
    QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other-program");
    other.setDatabaseName(path);
    ASSERT_TRUE(other.open());
    ASSERT_TRUE(QSqlQuery(other).exec("BEGIN IMMEDIATE"));
    {
        // Opening does not wait for the conversions.
        auto db = Database::open(dir.path());
        ASSERT_TRUE(db);
        LogUpgrade job(path);
        job.start();
        ASSERT_TRUE(job.wait(120000));
        EXPECT_EQ(job.outcome(), LogUpgrade::Outcome::Busy);

        LogUpgrade cancelled(path);
        cancelled.start();
        cancelled.cancel();
        ASSERT_TRUE(cancelled.wait(120000));
        EXPECT_EQ(cancelled.outcome(), LogUpgrade::Outcome::Cancelled);
    }
    QSqlQuery(other).exec("ROLLBACK");
    other.close();
    other = QSqlDatabase();
    QSqlDatabase::removeDatabase("other-program");
    QString why;
    EXPECT_TRUE(LogUpgrade::runNow(path, &why)) << why.toStdString();
    auto db = Database::open(dir.path());
    EXPECT_FALSE(LogUpgrade::needed(db->sql()));
}

// What queued behind a held appender (a conversion of minutes) goes in a few commits, not one durable
// commit per record: a reader beside it never sees the records arrive one by one. Each is stored once,
// in order, also the one a commit that reported failure had stored and the one whose ID another
// program took meanwhile.
TEST(LogWriter, RecordsQueuedWhileHeldLandInAFewCommitsInOrderOnceEach)
{
    QTemporaryDir dir;
    auto db = Database::open(dir.path());
    ASSERT_TRUE(db);
    LogWriter writer(db->path());
    ASSERT_TRUE(writer.start(nullptr));
    std::atomic<int> failures{0};
    std::vector<std::pair<uint32_t, uint32_t>> renumbered;
    writer.onFailure = [&](const QString &) { ++failures; };
    writer.onRenumbered = [&](uint32_t from, uint32_t to) { renumbered.emplace_back(from, to); };
    constexpr uint32_t n = 5000, stored = 1234;
    auto rec = [](uint32_t id) {
        MessageRecord r = reading(id);
        r.time = int32_t(id);
        return r;
    };

    writer.hold();
    for (uint32_t id = 1; id <= n; ++id)
        writer.append(rec(id));
    {
        MessageLog other(db->sql());
        ASSERT_TRUE(other.append(rec(stored)));
        MessageRecord foreign = LogRecords::event(LogEvent::Start, LogCode::DirectionStart, 0, OldLog::FirstDate);
        foreign.id = n;
        ASSERT_TRUE(other.append(foreign));
    }

    std::atomic<bool> draining{true};
    std::set<qint64> seen;
    std::thread reader([&] {
        QSqlDatabase c = Database::connectFromThread(db->path(), "reader-beside-writer", nullptr);
        while (draining) {
            QSqlQuery q(c);
            if (q.exec(R"(SELECT count(*) FROM "Messages")") && q.next())
                seen.insert(q.value(0).toLongLong());
        }
        c.close();
        c = QSqlDatabase();
        QSqlDatabase::removeDatabase("reader-beside-writer");
    });
    writer.release();
    const bool written = writer.waitWritten(60000);
    draining = false;
    reader.join();
    ASSERT_TRUE(written);

    // Before, after, and at most one count between each batch of MessageLog::BatchSize.
    EXPECT_LE(seen.size(), 2 + n / MessageLog::BatchSize) << "records came one commit at a time";
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(renumbered.size(), 1u);
    EXPECT_EQ(renumbered[0], std::make_pair(n, n + 1));
    QSqlQuery q(db->sql());
    ASSERT_TRUE(q.exec(R"(SELECT "ID", "Time", "Status" FROM "Messages" ORDER BY "ID")"));
    uint32_t expect = 1;
    while (q.next()) {
        const uint32_t id = q.value(0).toUInt();
        if (id == n) {
            EXPECT_EQ(q.value(2).toInt(), LogCode::StatusEvent); // the other program's record, untouched
            continue;
        }
        EXPECT_EQ(id, expect == n ? n + 1 : expect);
        EXPECT_EQ(q.value(1).toUInt(), expect) << "at ID " << id;
        ++expect;
    }
    EXPECT_EQ(expect, n + 1);
    EXPECT_TRUE(writer.finish(1000).stored);
}

// A configuration save while a conversion holds the file: the conversion gives the file up at once
// (its step rolled back), the save is stored, and the step is done again afterwards. The records
// handed over meanwhile are all stored.
TEST(LogUpgrade, ASaveDuringAStepTakesTheFileAndTheStepIsDoneAgain)
{
    OldLogDir old;
    auto db = Database::open(old.dir.path());
    ASSERT_TRUE(db);
    LogWriter writer(old.path());
    ASSERT_TRUE(writer.start(nullptr));
    LogUpgrade job(old.path());
    job.onHoldWriter = [&] { writer.hold(); };
    job.onReleaseWriter = [&] { writer.release(); };
    std::atomic<bool> inBuild{false}, saved{false};
    std::atomic<int> buildStarts{0};
    job.onProgress = [&](LogUpgrade::Step step, int percent) {
        if (step != LogUpgrade::Step::ChannelIndex)
            return;
        if (percent == 0)
            ++buildStarts;
        else
            inBuild = true;
        // However fast the machine, the build lasts well past the save's wait for a lock (5 s), until
        // the save is over: it is told each percent.
        if (!saved)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    job.start();
    ASSERT_TRUE(waitFor([&] { return inBuild.load(); }, 120000));
    for (uint32_t id = kRecords + 1; id <= kRecords + 50; ++id)
        writer.append(reading(id));

    ConfigStore store(db->sql());
    ConfigOps ops(store, &db->sql());
    bool paused = false;
    ops.gate.before = [&] { paused = job.pause(10000); };
    ops.gate.after = [&] { job.resume(); };
    DeviceEdit e;
    e.isNew = true;
    e.nodeId = store.nextId("Devices");
    e.name = "Печь";
    e.address = 7;
    e.portText = "COM1";
    ConfigOutcome o;
    try {
        o = ops.ApplyDevice(e);
    } catch (const std::exception &x) {
        ADD_FAILURE() << "the save failed: " << x.what();
    }
    saved = true;
    EXPECT_TRUE(paused);
    EXPECT_EQ(o.kind, ConfigOutcome::Stored);
    EXPECT_EQ(store.devices().size(), 1);

    ASSERT_TRUE(job.wait(300000));
    EXPECT_EQ(job.outcome(), LogUpgrade::Outcome::Done) << job.error().toStdString();
    EXPECT_EQ(buildStarts.load(), 2);
    EXPECT_FALSE(LogUpgrade::needed(db->sql()));
    ASSERT_TRUE(writer.waitWritten(20000));
    EXPECT_TRUE(writer.finish(5000).stored);
    EXPECT_EQ(scalar(db->sql(), R"(SELECT count(*) FROM "Messages")").toLongLong(), kRecords + 50);
    EXPECT_EQ(scalar(db->sql(), R"(SELECT "Records" FROM "MessagesCount")").toLongLong(), kRecords + 50);
    EXPECT_EQ(scalar(db->sql(), "PRAGMA integrity_check").toString(), "ok");
}
