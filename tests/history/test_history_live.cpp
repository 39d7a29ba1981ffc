// The history tab of the main window following a log that the monitor fills from a simulated device
// on a pseudo-terminal.
#include "app/TForm1.h"
#include "station/Station.h"
#include "history/LogPaging.h"
#include "history/HistoryTab.h"
#include "sim/SimLine.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "support/Fakes.h"
#include "support/Plant.h"

#include <QFile>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

TEST(HistoryLive, TheTabFollowsTheMonitorAndPagesBack)
{
    QTemporaryDir dir;
    SimLine line(dir.filePath("com1"));
    ASSERT_TRUE(line.ok()) << line.error().toStdString();
    const QString ini = dir.filePath("kestmonitor.INI");
    IniFile(ini).writeString("SerialPorts", "COM1", line.portPath());
    {
        auto db = Database::open(dir.path());
        ASSERT_TRUE(db);
        ConfigStore store(db->sql());
        PortRow port;
        port.name = port.userName = "COM1";
        port.params = "8,Нет.1;Нет";
        store.insertPort(port);
        DeviceRow d;
        d.name = "Котёл";
        d.address = 1;
        d.portName = "COM1";
        d.channels = 1;
        const int deviceId = store.insertDevice(d);
        RegisterRow r;
        r.name = "Температура";
        r.deviceId = deviceId;
        r.channelNum = 1;
        r.channelMainValue = true;
        r.reg = 0x10;
        r.status = true;
        r.multiplier = 0.1;
        r.id = store.insertRegister(r);
        ChannelRow c;
        c.id = r.id;
        c.deviceId = deviceId;
        c.channelNum = 1;
        c.channelName = r.name;
        c.channelMainValue = true;
        c.reg = r.reg;
        c.status = true;
        c.multiplier = 0.1;
        c.portName = "COM1";
        c.address = 1;
        store.insertChannel(c);
        SimDevice sim;
        sim.address = 1;
        sim.inputRegisters[0x10] = 0;
        line.addDevice(sim);
    }
    ScriptedDialogs dialogs;
    AppEnvironment env;
    env.iniPath = ini;
    env.dialogs = &dialogs;
    TForm1 form(env);
    form.station().acquisition().setAnswerWindowMs(500); // a busy machine may miss the real 50 ms
    ASSERT_TRUE(form.FormCreate());
    form.CreateWindows();
    form.MainTimer->stop(); // the test runs the passes itself
    form.resize(1000, 500);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QCoreApplication::processEvents(); // FormShow, which opens on the monitor tab
    HistoryTab *tab = form.LogSheet->findChild<HistoryTab *>();
    ASSERT_TRUE(tab);
    ASSERT_TRUE(form.TimerHistory);
    form.PageControl1->setCurrentWidget(form.LogSheet);
    auto lastValue = [&] {
        QTableWidget *g = tab->EventsGrid;
        const QTableWidgetItem *it = g->item(g->rowCount() - 1, 3);
        return it ? it->text() : QString();
    };
    ASSERT_TRUE(waitFor([&] { return lastValue() == "Монитор пуск"; }));
    const int visit = tab->pageRows() - 1;
    ASSERT_GT(visit, 3);

    // Each poll pass logs a changed value; each tick of the tab's timer shows it on the newest row. A
    // pass is over only after its record shows (the tab reads the log meanwhile): a tick before then
    // would be dropped, so each pass is waited out.
    form.TimerHistory->setInterval(20);
    const int passes = visit + 5;
    for (int i = 1; i <= passes; ++i) {
        line.setInputRegister(1, 0x10, uint16_t(100 + i));
        ASSERT_TRUE(PollOnce(form)) << "pass " << i;
        const QString want = LogCells::number((100 + i) * 0.1);
        ASSERT_TRUE(waitFor([&] { return lastValue() == want; })) << "pass " << i << ": " << lastValue().toStdString();
        EXPECT_EQ(tab->EventsGrid->currentRow(), tab->EventsGrid->rowCount() - 1);
    }
    EXPECT_EQ(tab->EventsGrid->rowCount(), visit);
    EXPECT_EQ(tab->HistoryScrollBar->maximum(), passes + 1);
    EXPECT_EQ(tab->EventsGrid->item(0, 1)->text(), "Котёл");
    EXPECT_EQ(tab->EventsGrid->item(0, 2)->text(), "Температура");

    // Paging back to the first page keeps it while the monitor goes on; the end of the log follows again.
    tab->EventsGrid->setCurrentCell(0, 0);
    tab->EventsGridEnter();
    tab->HistoryScrollBar->setValue(0);
    EXPECT_EQ(tab->EventsGrid->item(0, 3)->text(), "Монитор пуск");
    line.setInputRegister(1, 0x10, 999);
    ASSERT_TRUE(PollOnce(form));
    tab->TimerHistoryTimer();
    EXPECT_EQ(tab->EventsGrid->item(0, 3)->text(), "Монитор пуск");
    EXPECT_EQ(tab->HistoryScrollBar->maximum(), passes + 2);
    tab->HistoryScrollBar->setValue(tab->HistoryScrollBar->maximum());
    tab->EventsGrid->setCurrentCell(tab->EventsGrid->rowCount() - 1, 0);
    tab->UpdHist->click();
    EXPECT_EQ(lastValue(), "99,9");
    EXPECT_FALSE(tab->KeepSelection); // the end reached with the cursor on the last row: following again
    line.setInputRegister(1, 0x10, 7);
    ASSERT_TRUE(PollOnce(form));
    ASSERT_TRUE(waitFor([&] { return lastValue() == "0,7"; }));
    EXPECT_EQ(tab->EventsGrid->currentRow(), tab->EventsGrid->rowCount() - 1);
    EXPECT_FALSE(form.station().HistoryBusy.isHeld());
    form.close();
}
