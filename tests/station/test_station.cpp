#include "station/Station.h"
#include "support/Fakes.h"

#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

struct Rig {
    ManualClock clock;
    ScriptedDialogs dialogs;
    Station station{QStringLiteral("/nonexistent/kestmonitor.INI"), clock, dialogs};
    HistoryLock &lock = station.HistoryBusy;
    bool gaveUp = false;

    // Should the wake-up never come, the wait is ended after a deadline and the test fails.
    void watchdog()
    {
        QTimer::singleShot(5000, &lock, [this] {
            gaveUp = true;
            lock.wake();
        });
    }
    bool wait()
    {
        watchdog();
        return lock.waitUntilFree(gaveUp);
    }
};

} // namespace

TEST(HistoryLock, OneReaderAtATime)
{
    Rig r;
    EXPECT_TRUE(r.lock.waitUntilFree(r.station.Closing)); // free: no wait at all
    {
        HistoryLock::Hold first(r.lock);
        ASSERT_TRUE(first.owns());
        HistoryLock::Hold second(r.lock);
        EXPECT_FALSE(second.owns());
        EXPECT_TRUE(r.lock.isHeld());
    }
    EXPECT_FALSE(r.lock.isHeld());
    r.lock.release(); // releasing a free lock changes nothing
    EXPECT_FALSE(r.lock.isHeld());
}

// The waiter runs the message loop, so the holder's work goes on and its release wakes the waiter.
// A reader that takes the lock before the waiter runs again keeps it waiting until that reader is done.
TEST(HistoryLock, WaiterWokenByRelease)
{
    Rig r;
    ASSERT_TRUE(r.lock.tryAcquire());
    int step = 0;
    QTimer::singleShot(0, &r.lock, [&] {
        step = 1;
        r.lock.release();
        ASSERT_TRUE(r.lock.tryAcquire()); // another reader, straight after
        QTimer::singleShot(0, &r.lock, [&] {
            step = 2;
            r.lock.release();
        });
    });
    EXPECT_TRUE(r.wait());
    EXPECT_EQ(step, 2);
    EXPECT_FALSE(r.lock.isHeld());
    EXPECT_FALSE(r.gaveUp);
}

TEST(HistoryLock, ClosingEndsTheWait)
{
    Rig r;
    ASSERT_TRUE(r.lock.tryAcquire());
    QTimer::singleShot(0, &r.lock, [&] { r.station.BeginClosing(); });
    r.watchdog();
    EXPECT_FALSE(r.lock.waitUntilFree(r.station.Closing));
    EXPECT_TRUE(r.station.Closing);
    EXPECT_TRUE(r.lock.isHeld()); // the reader still holds it; the waiter gave up
    EXPECT_FALSE(r.gaveUp);
}

TEST(Station, SecondStationOnOneProgramDirectoryGetsNoDatabaseUntilTheFirstEnds)
{
    QTemporaryDir dir;
    ManualClock clock;
    ScriptedDialogs dialogs;
    auto make = [&] {
        auto st = std::make_unique<Station>(dir.filePath("kestmonitor.INI"), clock, dialogs);
        st->ProgramDir = dir.path();
        return st;
    };
    auto first = make();
    QString why;
    ASSERT_TRUE(first->openStore(&why)) << why.toStdString();
    auto second = make();
    EXPECT_EQ(second->lockProgramDir(), Station::DirLock::TakenByAnother);
    EXPECT_FALSE(second->openStore(&why));
    EXPECT_EQ(why, "Программа уже запущена в этом каталоге.");
    EXPECT_EQ(second->database(), nullptr);
    first.reset();
    EXPECT_TRUE(second->openStore(&why)) << why.toStdString();
}
