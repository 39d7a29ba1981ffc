// The live monitor end to end: the main window offscreen, real ports on pseudo-terminals, and
// simulated devices answering on them.
#include "app/TForm1.h"
#include "graph/TGraphView.h"
#include "monitor/MonitorPanels.h"
#include "serial/ComPorts.h"
#include "sim/SimLine.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "support/Fakes.h"
#include "support/Print.h"
#include "table/TTableView.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A program directory with one simulated line on COM1 and the configuration written into its database.
struct Plant {
    QTemporaryDir dir;
    std::unique_ptr<SimLine> line;
    ScriptedDialogs dialogs;
    std::unique_ptr<TForm1> form;

    Plant() { line = std::make_unique<SimLine>(dir.filePath("com1")); }

    QString ini() const { return dir.filePath("kestmonitor.INI"); }

    // Device at `address` with channels; each channel is (register, period, multiplier, set-points).
    struct Reg { int reg; int period = 1; double multiplier = 0.1; QList<int> setPoints = {}; };
    void configure(const QList<QPair<int, QList<Reg>>> &devices)
    {
        IniFile(ini()).writeString("SerialPorts", "COM1", line->portPath());
        auto db = Database::open(dir.path());
        ASSERT_TRUE(db);
        ConfigStore store(db->sql());
        PortRow port;
        port.name = port.userName = "COM1";
        port.speed = 9600;
        port.params = "8,Нет.1;Нет";
        store.insertPort(port);
        for (const auto &[address, regs] : devices) {
            DeviceRow d;
            d.name = QStringLiteral("Прибор %1").arg(address);
            d.address = address;
            d.portName = "COM1";
            d.channels = int(regs.size());
            const int deviceId = store.insertDevice(d);
            SimDevice sim;
            sim.address = address;
            int channel = 0;
            for (const Reg &r : regs) {
                ++channel;
                auto add = [&](int reg, bool main, int period, double mult) {
                    RegisterRow rr;
                    rr.name = main ? QStringLiteral("Температура%1").arg(reg) : QStringLiteral("Уставка%1").arg(reg);
                    rr.deviceId = deviceId;
                    rr.channelNum = channel;
                    rr.channelMainValue = main;
                    rr.reg = reg;
                    rr.status = true;
                    rr.period = period;
                    rr.multiplier = mult;
                    rr.typeName = "°C";
                    const int id = store.insertRegister(rr);
                    ChannelRow c;
                    c.id = id;
                    c.deviceId = deviceId;
                    c.channelNum = channel;
                    c.channelName = rr.name;
                    c.channelMainValue = main;
                    c.reg = reg;
                    c.status = true;
                    c.period = period;
                    c.multiplier = mult;
                    c.typeName = "°C";
                    c.portName = "COM1";
                    c.address = address;
                    store.insertChannel(c);
                    sim.inputRegisters[reg] = 0;
                };
                add(r.reg, true, r.period, r.multiplier);
                for (int sp : r.setPoints)
                    add(sp, false, 1, 1);
            }
            line->addDevice(sim);
        }
    }

    TForm1 &start()
    {
        AppEnvironment env;
        env.iniPath = ini();
        env.dialogs = &dialogs;
        form = std::make_unique<TForm1>(env);
        EXPECT_TRUE(form->FormCreate());
        form->CreateWindows();
        form->MainTimer->stop(); // the test runs the passes itself
        form->show();
        return *form;
    }

    QLineEdit *edit(const QString &name) const { return form->PanelHost->findChild<QLineEdit *>(name); }
    QToolButton *button(const QString &name) const { return form->PanelHost->findChild<QToolButton *>(name); }

    QStringList records(const QString &where = "Status<>255") const
    {
        QStringList out;
        QSqlQuery q(form->database()->sql());
        q.exec("SELECT Status, Value, Register FROM Messages WHERE " + where + " ORDER BY ID");
        while (q.next())
            out << QStringLiteral("%1:%2@%3").arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString());
        return out;
    }
    QStringList events() const
    {
        QStringList out;
        QSqlQuery q(form->database()->sql());
        q.exec("SELECT Response FROM Messages WHERE Status=255 ORDER BY ID");
        while (q.next())
            out << q.value(0).toString();
        return out;
    }
};

} // namespace

TEST(Monitor, LiveValuesAreScaledAndLoggedOnChange)
{
    Plant plant;
    plant.configure({{1, {{0x10, 1, 0.1}, {0x11, 1, 2.0}}}, {2, {{0x20, 1, 1.0}}}});
    plant.line->setInputRegister(1, 0x10, 250);
    plant.line->setInputRegister(1, 0x11, 7);
    plant.line->setInputRegister(2, 0x20, 3);
    TForm1 &f = plant.start();
    EXPECT_TRUE(plant.dialogs.shown.empty());
    EXPECT_EQ(f.comPorts()->count(), 1);
    ASSERT_TRUE(f.comPorts()->at(0)->isOpen());

    f.MainTimerTimer();
    EXPECT_EQ(f.PlayBtn->text(), "Нет данных"); // no answer yet when the pass began
    EXPECT_EQ(plant.edit("MonitorValue0")->text(), "25");
    EXPECT_EQ(plant.edit("MonitorValue1")->text(), "14");
    EXPECT_EQ(plant.edit("MonitorValue2")->text(), "3");
    plant.line->setInputRegister(2, 0x20, 40000);
    f.MainTimerTimer();
    EXPECT_EQ(f.PlayBtn->text(), "Прием данных");
    EXPECT_EQ(plant.edit("MonitorValue2")->text(), "32766");
    plant.line->setInputRegister(1, 0x10, 251);
    f.MainTimerTimer();
    EXPECT_EQ(plant.edit("MonitorValue0")->text(), "25,1");
    EXPECT_EQ(plant.records(), QStringList({"0:250@16", "0:7@17", "0:3@32", "0:32766@32", "0:250@16", "0:251@16"}));
    EXPECT_EQ(plant.edit("MonitorValue0")->property("pollColor").toInt(), int(EditColor::Normal));
}

TEST(Monitor, PanelsLayOutThreePerRowAndExpand)
{
    Plant plant;
    plant.configure({{1, {{0, 1, 0.1, {1, 2}}, {3}, {4}, {5}}}});
    TForm1 &f = plant.start();
    ASSERT_EQ(f.Monitor->PanelCount(), 4);
    const auto &p = f.Monitor->Panels();
    const int w = p[0]->width(), h = p[0]->height();
    EXPECT_EQ(p[0]->pos(), QPoint(0, 0));
    EXPECT_EQ(p[1]->pos(), QPoint(w + 10, 0));
    EXPECT_EQ(p[2]->pos(), QPoint(2 * (w + 10), 0));
    EXPECT_EQ(p[3]->pos(), QPoint(0, h + 10));
    EXPECT_EQ(p[0]->objectName(), "MPanel0");
    EXPECT_EQ(plant.form->PanelHost->findChild<QLabel *>("MonitorDeviceName0")->text(), "Прибор 1");
    EXPECT_EQ(plant.edit("MBRegName1")->y(), 31);
    EXPECT_EQ(plant.edit("MBRegName2")->y(), 62);
    EXPECT_FALSE(plant.edit("MBRegName1")->isVisible());

    plant.button("MR0")->click();
    EXPECT_EQ(p[0]->height(), 3 * h);
    EXPECT_TRUE(plant.edit("MBRegName1")->isVisible());
    EXPECT_TRUE(plant.edit("MBRegValue2")->isVisible());
    EXPECT_FALSE(plant.edit("MBRegUnits2")->isVisible());
    EXPECT_TRUE(plant.button("LS0")->isVisible());
    EXPECT_FALSE(plant.button("MR0")->isVisible());
    EXPECT_EQ(p[3]->pos(), QPoint(0, 3 * h + 10)); // the second row starts below the tallest panel
    EXPECT_EQ(plant.button("LS0")->y(), 3 * h - (h - plant.form->LessBtn->y()));

    // A set-point line added while the panel is expanded shows at once, units included.
    {
        ConfigStore store(f.database()->sql());
        RegisterRow rr;
        rr.name = "Уставка9";
        rr.deviceId = 0;
        rr.channelNum = 1;
        rr.reg = 9;
        rr.status = true;
        const int id = store.insertRegister(rr);
        ChannelRow c;
        c.id = id;
        c.channelNum = 1;
        c.channelName = rr.name;
        c.reg = 9;
        c.portName = "COM1";
        c.address = 1;
        store.insertChannel(c);
        f.Monitor->AddVariable(id);
        EXPECT_TRUE(plant.edit(QStringLiteral("MBRegUnits%1").arg(id))->isVisible());
        EXPECT_EQ(plant.edit(QStringLiteral("MBRegName%1").arg(id))->y(), 93);
    }

    plant.button("LS0")->click();
    EXPECT_EQ(p[0]->height(), (3 * h) / 4); // the grown panel is divided by its four lines now
    EXPECT_FALSE(plant.edit("MBRegName1")->isVisible());
    EXPECT_TRUE(plant.button("MR0")->isVisible());

    // The graph and table buttons open one window each per channel, owned by its panel.
    plant.button("GR3")->click();
    plant.button("GR3")->click();
    EXPECT_EQ(f.GraphSheet->findChildren<TGraphView *>("GV3").size(), 1);
    EXPECT_EQ(f.PageControl1->currentWidget(), f.GraphSheet);
    plant.button("TB3")->click();
    auto *tv = p[1]->findChild<TTableView *>("TV3");
    ASSERT_TRUE(tv);
    EXPECT_EQ(tv->windowTitle(), "Табличный просмотр - Температура3");
    EXPECT_TRUE(tv->isWindow());
    f.ClearVariables();
    EXPECT_EQ(f.Monitor->PanelCount(), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(f.GraphSheet->findChildren<TGraphView *>("GV3").isEmpty());
}

TEST(Monitor, PauseAndResume)
{
    for (const auto answer : {Dialogs::Cancel, Dialogs::Ok}) {
        Plant plant;
        plant.configure({{1, {{0}}}});
        plant.line->setInputRegister(1, 0, 5);
        TForm1 &f = plant.start();
        f.MainTimerTimer();
        f.MainTimerTimer(); // 5 seen again: pending as unchanged
        plant.dialogs.answers.push_back(answer);
        f.PlayBtn->click();
        EXPECT_EQ(plant.dialogs.shown.back().text, "Вы уверены, что хотите остановить опрос приборов?");
        if (answer == Dialogs::Cancel) {
            EXPECT_FALSE(f.Stopped);
            EXPECT_EQ(plant.events(), QStringList({"ZAZUDurazurStart"}));
            EXPECT_EQ(IniFile(plant.ini()).readString("Parameters", "Stop"), "0");
            continue;
        }
        EXPECT_TRUE(f.Stopped);
        EXPECT_EQ(f.PlayBtn->text(), "Опрос приостановлен");
        EXPECT_EQ(plant.edit("MonitorValue0")->text(), "");
        EXPECT_TRUE(IniFile(plant.ini()).readBool("Parameters", "Stop", false));
        const int requests = plant.line->requestCount();
        f.MainTimerTimer();
        EXPECT_EQ(plant.line->requestCount(), requests);

        f.PlayBtn->click(); // resume asks nothing
        EXPECT_FALSE(f.Stopped);
        EXPECT_EQ(f.PlayBtn->text(), "Прием данных");
        EXPECT_FALSE(IniFile(plant.ini()).readBool("Parameters", "Stop", true));
        plant.line->setInputRegister(1, 0, 6);
        f.MainTimerTimer();
        // The constant 5 before the pause is not closed by a back-dated reading.
        EXPECT_EQ(plant.records(), QStringList({"0:5@0", "0:6@0"}));
        EXPECT_EQ(plant.events(), QStringList({"ZAZUDurazurStart", "ZAZUDurazurPauseON", "ZAZUDurazurPauseOFF"}));
    }
}

TEST(Monitor, SilentDeviceGoesOfflineAndPollingResumes)
{
    Plant plant;
    plant.configure({{1, {{0}}}});
    plant.line->setInputRegister(1, 0, 9);
    TForm1 &f = plant.start();
    int reopened = 0;
    QObject::connect(f.comPorts()->at(0), &ComPort::reopenFinished, [&](bool) { ++reopened; });
    f.MainTimerTimer();
    plant.line->setFault(1, SimDevice::Fault::Silent);
    for (int i = 0; i < 10; ++i)
        f.MainTimerTimer();
    ASSERT_TRUE(waitFor([&] { return reopened == 1; }));
    // The reading, its last sighting closed by the first failure, one non-answer, one off-line.
    EXPECT_EQ(plant.records(), QStringList({"0:9@0", "1:-32767@0", "2:-32768@0"}));
    EXPECT_EQ(plant.edit("MonitorValue0")->property("pollColor").toInt(), int(EditColor::Red));
    plant.line->setFault(1, SimDevice::Fault::None);
    plant.line->setInputRegister(1, 0, 10);
    f.MainTimerTimer();
    EXPECT_EQ(plant.records().last(), "0:10@0");
    EXPECT_EQ(plant.edit("MonitorValue0")->property("pollColor").toInt(), int(EditColor::Normal));
}

TEST(Monitor, UnpluggedDeviceRecoversWithoutSpinning)
{
    Plant plant;
    plant.configure({{1, {{0}}}});
    plant.line->setInputRegister(1, 0, 1);
    TForm1 &f = plant.start();
    f.MainTimerTimer();
    plant.line->unplug();
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < 12; ++i) { // failures, off-line and a re-open attempt on a missing device
        f.MainTimerTimer();
        waitFor([] { return false; }, 100);
    }
    const double busy = (cpuSeconds() - cpu0) / (wall.elapsed() / 1000.0);
    EXPECT_LT(busy, 0.5) << "a thread spins while the device is gone";
    ASSERT_TRUE(plant.line->replug());
    plant.line->setInputRegister(1, 0, 2);
    bool back = false;
    for (int i = 0; i < 60 && !back; ++i) {
        f.MainTimerTimer();
        back = plant.edit("MonitorValue0")->text() == "0,2";
        if (!back)
            waitFor([] { return false; }, 100);
    }
    EXPECT_TRUE(back) << plant.records().join(' ').toStdString();
}

TEST(Monitor, PauseDuringAPassTakesEffectAtTheNextTick)
{
    Plant plant;
    plant.configure({{1, {{0}, {1}}}});
    plant.line->update([](std::vector<SimDevice> &devices) { devices[0].answerDelayMs = 30; });
    TForm1 &f = plant.start();
    plant.dialogs.answers.push_back(Dialogs::Ok);
    QTimer::singleShot(5, &f, [&f] { f.PlayBtn->click(); }); // while the first row's answer is awaited
    f.MainTimerTimer();
    EXPECT_TRUE(f.Stopped);
    EXPECT_EQ(plant.line->requestCount(), 2); // the slot's rows were still polled
    EXPECT_FALSE(f.PollBusy);
    f.MainTimerTimer();
    EXPECT_EQ(plant.line->requestCount(), 2);
    EXPECT_EQ(plant.events(), QStringList({"ZAZUDurazurStart", "ZAZUDurazurPauseON"}));
}

TEST(Monitor, NothingIsLoggedAfterTheStopRecord)
{
    Plant plant;
    plant.configure({{1, {{0}, {1}}}});
    plant.line->update([](std::vector<SimDevice> &devices) { devices[0].answerDelayMs = 30; });
    plant.line->setInputRegister(1, 0, 3);
    plant.line->setInputRegister(1, 1, 4);
    TForm1 &f = plant.start();
    QTimer::singleShot(5, &f, [&f] { f.close(); }); // the window closes while a pass waits
    f.MainTimerTimer();
    EXPECT_EQ(plant.events().last(), "ZAZUDurazurStop");
    QSqlQuery q(f.database()->sql());
    q.exec("SELECT max(ID) FROM Messages WHERE Status<>255");
    q.next();
    QSqlQuery stop(f.database()->sql());
    stop.exec("SELECT ID FROM Messages WHERE Response='ZAZUDurazurStop'");
    stop.next();
    EXPECT_TRUE(q.value(0).isNull() || q.value(0).toInt() < stop.value(0).toInt());
    EXPECT_FALSE(f.PollBusy);
}

TEST(Monitor, NineCharacterAnswerIsGarbledAndForcesAReopen)
{
    Plant plant;
    plant.configure({{1, {{0}}}});
    plant.line->setInputRegister(1, 0, 4);
    TForm1 &f = plant.start();
    int reopened = 0;
    QObject::connect(f.comPorts()->at(0), &ComPort::reopenFinished, [&](bool) { ++reopened; });
    f.MainTimerTimer();
    plant.line->setFault(1, SimDevice::Fault::Silent);
    // The device's only reply is nine characters, LF included, sent while the pass waits.
    QTimer::singleShot(10, &f, [&] { plant.line->inject(":0104020\n"); });
    f.MainTimerTimer();
    // Garbled, but quick: yellow until the failures have lasted 200 ms.
    EXPECT_EQ(plant.edit("MonitorValue0")->property("pollColor").toInt(), int(EditColor::Yellow));
    EXPECT_EQ(f.Poll.row(0).FailCount, 256);
    f.MainTimerTimer(); // the next due poll only re-opens the port
    EXPECT_EQ(f.Poll.row(0).FailCount, 0);
    ASSERT_TRUE(waitFor([&] { return reopened == 1; }));
    plant.line->setFault(1, SimDevice::Fault::None);
    plant.line->setInputRegister(1, 0, 5);
    f.MainTimerTimer();
    EXPECT_EQ(plant.edit("MonitorValue0")->text(), "0,5");
    EXPECT_EQ(plant.edit("MonitorValue0")->property("pollColor").toInt(), int(EditColor::Normal));
    // Nothing is logged for the garbled answer: no reading, and no non-answer either (the series
    // starts at 256, not 1).
    EXPECT_EQ(plant.records(), QStringList({"0:4@0", "0:5@0"}));
}
