// The ladder as the real 50 ms answer window times it: the main window offscreen, real ports on
// pseudo-terminals, simulated devices. Run with nothing beside it (a swamped machine can make a
// simulated device miss the window).
#include "app/TForm1.h"
#include "monitor/MonitorPanels.h"
#include "serial/ComPorts.h"
#include "sim/SimLine.h"
#include "station/Station.h"
#include "support/Fakes.h"
#include "support/Plant.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

TEST(Monitor, SilentDeviceGoesOfflineAndPollingResumes)
{
    Plant plant;
    plant.answerWindowMs = PollConst::WaitMs;
    plant.configure({{1, {{0}}}});
    plant.line->setInputRegister(1, 0, 9);
    TForm1 &f = plant.start();
    int reopened = 0;
    QObject::connect(f.station().comPorts()->at(0), &ComPort::reopenFinished, [&](bool) { ++reopened; });
    plant.pass();
    plant.line->setFault(1, SimDevice::Fault::Silent);
    for (int i = 0; i < 10; ++i)
        plant.pass();
    ASSERT_TRUE(waitFor([&] { return reopened == 1; }));
    // The reading, then one non-answer and one off-line record over the ten silent cycles.
    EXPECT_EQ(plant.records(), QStringList({"0:9@0", "1:-32767@0", "2:-32768@0"}));
    EXPECT_EQ(plant.edit("MonitorValue0")->property("pollColor").toInt(), int(EditColor::Red));
    plant.line->setFault(1, SimDevice::Fault::None);
    plant.line->setInputRegister(1, 0, 10);
    plant.pass();
    EXPECT_EQ(plant.records().last(), "0:10@0");
    EXPECT_EQ(plant.edit("MonitorValue0")->property("pollColor").toInt(), int(EditColor::Normal));
}

TEST(Monitor, NineCharacterAnswerIsGarbledLoggedAndForcesAReopen)
{
    Plant plant;
    plant.answerWindowMs = PollConst::WaitMs;
    plant.configure({{1, {{0}}}});
    plant.line->setInputRegister(1, 0, 4);
    TForm1 &f = plant.start();
    int reopened = 0;
    QObject::connect(f.station().comPorts()->at(0), &ComPort::reopenFinished, [&](bool) { ++reopened; });
    plant.pass();
    plant.line->setFault(1, SimDevice::Fault::Silent);
    // The device's only reply is nine characters, LF included, sent while the pass waits.
    QTimer::singleShot(10, &f, [&] { plant.line->inject(":0104020\n"); });
    plant.pass();
    // Garbled, but quick: yellow until the failures have lasted 200 ms; logged as any failed poll.
    EXPECT_EQ(plant.edit("MonitorValue0")->property("pollColor").toInt(), int(EditColor::Yellow));
    EXPECT_EQ(f.station().Poll.row(0).FailCount, 1);
    const int requests = plant.line->requestCount();
    plant.pass(); // the next due poll only re-opens the port
    EXPECT_EQ(plant.line->requestCount(), requests);
    ASSERT_TRUE(waitFor([&] { return reopened == 1; }));
    plant.line->setFault(1, SimDevice::Fault::None);
    plant.line->setInputRegister(1, 0, 5);
    plant.pass();
    EXPECT_EQ(plant.edit("MonitorValue0")->text(), "0,5");
    EXPECT_EQ(plant.edit("MonitorValue0")->property("pollColor").toInt(), int(EditColor::Normal));
    EXPECT_EQ(plant.records(), QStringList({"0:4@0", "1:-32767@0", "0:5@0"}));
}

TEST(Monitor, ATricklingDeviceNeitherHoldsUpOtherLinesNorGoesUnlogged)
{
    Plant plant;
    plant.answerWindowMs = PollConst::WaitMs;
    SimLine second(plant.dir.filePath("com2"));
    plant.configure({{1, {{0}}}});
    plant.configure({{2, {{0}}}}, "COM2", &second);
    plant.line->setFault(1, SimDevice::Fault::Silent);
    second.setInputRegister(2, 0, 7);
    TForm1 &f = plant.start();
    // A byte every 40 ms, never an LF: the old answer window, restarted by every byte, never ended.
    std::atomic<bool> trickling{true};
    std::thread babbler([&] {
        while (trickling) {
            plant.line->inject("0");
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < 6; ++i)
        plant.pass();
    const qint64 elapsed = wall.elapsed();
    trickling = false;
    babbler.join();
    EXPECT_EQ(second.requestCount(), 6);
    EXPECT_LT(elapsed, 6 * 3000) << "a pass waited for the trickle";
    // The ladder: a non-answer record, then off-line at the fourth failed poll.
    const QStringList first = plant.records("Status<>255 AND DeviceID=0");
    EXPECT_EQ(first, QStringList({"1:-32767@0", "2:-32768@0"}));
    EXPECT_EQ(plant.edit("MonitorValue0")->property("pollColor").toInt(), int(EditColor::Red));
    (void)f;
}
