// The live monitor end to end: the main window offscreen, real ports on pseudo-terminals, and
// simulated devices answering on them.
#include "app/TForm1.h"
#include "graph/TGraphView.h"
#include "monitor/MonitorPanels.h"
#include "monitor/TCommStatistics.h"
#include "poll/PortExchanger.h"
#include "station/Station.h"
#include "serial/ComPorts.h"
#include "serial/ModbusFrame.h"
#include "sim/SimLine.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "support/Fakes.h"
#include "support/Plant.h"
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
#include <QToolTip>
#include <QHelpEvent>
#include <QTableView>
#include <QTableWidget>
#include <QPushButton>
#include <QMessageBox>
#include <qcustomplot.h>
#include <QStatusBar>
#include <QProcess>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <atomic>
#include <thread>

namespace {

// The font colour a stylesheet gave a widget.
QColor fontColor(QWidget *w)
{
    w->ensurePolished();
    return w->palette().color(QPalette::ButtonText);
}

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The exchanger of the poll pass on one port, opened on a simulated line with device 1.
struct LinePort {
    QTemporaryDir dir;
    SimLine line;
    ComPorts ports;
    ScriptedDialogs dialogs;
    std::atomic<bool> cancel{false};
    PortExchanger exchanger{ports, &cancel};
    const QByteArray request = Modbus::MakeReadRequest(0, 1, 0x10);

    // On a thread of its own, as the acquisition runs it; the test's event loop runs meanwhile.
    PollAnswer exchange(int minLength)
    {
        PollAnswer a;
        std::atomic<bool> done{false};
        std::thread t([&] {
            a = exchanger.exchange(0, request, minLength);
            done = true;
        });
        waitFor([&] { return done.load(); }, 20000);
        t.join();
        return a;
    }

    LinePort()
    {
        SimDevice d;
        d.address = 1;
        d.inputRegisters[0x10] = 250;
        line.addDevice(d);
        PortRow row;
        row.name = line.portPath(); // a path: used as is
        row.params = PortDefaults::params();
        ports.openForChannel(row.name, {row}, IniFile(dir.filePath("kestmonitor.INI")), dialogs);
    }
};

} // namespace

TEST(PortExchanger, CutOffAnswersAreNoAnswerAndOverlongOnesAreGarbled)
{
    using Fault = SimDevice::Fault;
    using Kind = PollAnswer::Kind;
    const QByteArray overlong = ":01040200FAFF" + QByteArray(256 - 13, '0'); // a full buffer
    struct Case {
        Fault fault;
        QByteArray inject;
        int minLength;
        Kind kind;
        QByteArray text;
    };
    const Case cases[] = {
        {Fault::None, {}, 11, Kind::Text, ":01040200FAFF\r\n"},
        // Cut off before its LF, but longer than the row's minimum: no answer at all.
        {Fault::NoLf, {}, 11, Kind::Text, ""},
        {Fault::NoLf, {}, 4, Kind::Text, ""},
        // Seven characters without LF stay for a register row, which takes them as garbled; for a bit
        // row they are more than its minimum, so no answer.
        {Fault::Garbled, {}, 11, Kind::Text, ":0104020"},
        {Fault::Garbled, {}, 4, Kind::Text, ""},
        // More than the buffer holds, without LF: garbled, however its first characters look.
        {Fault::Silent, overlong, 4, Kind::Garbled, overlong},
        {Fault::Silent, overlong, 11, Kind::Garbled, overlong},
    };
    LinePort lp;
    ASSERT_TRUE(lp.ports.at(0) && lp.ports.at(0)->isOpen());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.left(20).toStdString() + " min " + std::to_string(c.minLength));
        lp.line.setFault(1, c.fault);
        QTimer inject; // from the device side, once the exchange has sent its request
        const int requests = lp.line.requestCount();
        QObject::connect(&inject, &QTimer::timeout, [&] {
            if (lp.line.requestCount() > requests) {
                inject.stop();
                lp.line.inject(c.inject);
            }
        });
        if (!c.inject.isEmpty())
            inject.start(1);
        const PollAnswer a = lp.exchange(c.minLength);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.text, c.text);
    }
}

TEST(PortExchanger, AStoppedAcquisitionAbandonsTheWait)
{
    LinePort lp;
    ASSERT_TRUE(lp.ports.at(0) && lp.ports.at(0)->isOpen());
    lp.line.setFault(1, SimDevice::Fault::Silent);
    QTimer::singleShot(10, [&] { // while the silent device's answer is awaited
        lp.cancel = true;
        lp.ports.at(0)->wakeWaiters();
    });
    EXPECT_EQ(lp.exchange(11).kind, PollAnswer::Kind::Abandoned);
}

// The answer window starts when the request has left the line, which on a line without handshake is
// the end of its wire time, known at the send: a device answering later than the window after the
// send, but within it after the request's last character, is heard, and its answer time counts
// from that character.
TEST(PortExchanger, TheWindowStartsAtTheEndOfTheRequestsWireTime)
{
    LinePort lp;
    ComPort *port = lp.ports.at(0);
    ASSERT_TRUE(port && port->isOpen());
    ASSERT_TRUE(port->SetSpeed("600", false)); // 17 characters: 283 ms on the line
    lp.line.setBaud(600);
    lp.exchanger.setAnswerWindowMs(1000);
    lp.line.update([](std::vector<SimDevice> &ds) { ds.at(0).answerDelayMs = 800; });
    QElapsedTimer took;
    took.start();
    const PollAnswer a = lp.exchange(11);
    const double tookMs = double(took.nsecsElapsed()) / 1e6;
    EXPECT_EQ(a.text, ":01040200FAFF\r\n");
    EXPECT_GE(a.answerMs, 700.0);
    EXPECT_LE(a.answerMs, tookMs - 250.0); // not from the send
}

TEST(Monitor, LiveValuesAreScaledAndLoggedOnChange)
{
    Plant plant;
    // Device 3's set-point 0x31 gets ID 3, below its main row 0x30 with ID 4.
    plant.configure(
        {{1, {{0x10, 1, 0.1}, {0x11, 1, 2.0}}}, {2, {{0x20, 1, 1.0}}}, {3, {{0x30, 1, 1.0, {0x31}, true}}}});
    plant.line->setInputRegister(1, 0x10, 250);
    plant.line->setInputRegister(1, 0x11, 7);
    plant.line->setInputRegister(2, 0x20, 3);
    plant.line->setInputRegister(3, 0x30, 40);
    plant.line->setInputRegister(3, 0x31, 12);
    TForm1 &f = plant.start();
    // The main row has its panel, built before the set-point line is put on it; there is no second one.
    ASSERT_EQ(f.Monitor->PanelCount(), 4);
    EXPECT_EQ(f.Monitor->Panels()[3]->objectName(), "MPanel4");
    EXPECT_FALSE(plant.form->PanelHost->findChild<QFrame *>("MPanel3"));
    ASSERT_TRUE(plant.edit("MBRegValue3"));
    EXPECT_EQ(plant.edit("MBRegValue3")->parentWidget(), f.Monitor->Panels()[3]);
    EXPECT_EQ(plant.edit("MonitorChannelName4")->text(), "Температура48");
    EXPECT_TRUE(plant.dialogs.shown.empty());
    EXPECT_EQ(f.station().comPorts()->count(), 1);
    ASSERT_TRUE(f.station().comPorts()->at(0)->isOpen());

    plant.pass();
    EXPECT_EQ(f.PlayBtn->text(), "Нет данных"); // no answer yet when the pass began
    EXPECT_EQ(plant.edit("MonitorValue0")->text(), "25");
    EXPECT_EQ(plant.edit("MonitorValue1")->text(), "14");
    EXPECT_EQ(plant.edit("MonitorValue2")->text(), "3");
    EXPECT_EQ(plant.edit("MonitorValue4")->text(), "40");
    EXPECT_EQ(plant.edit("MBRegValue3")->text(), "12");
    plant.line->setInputRegister(2, 0x20, 40000);
    plant.pass();
    EXPECT_EQ(f.PlayBtn->text(), "Прием данных");
    EXPECT_EQ(plant.edit("MonitorValue2")->text(), "32766");
    plant.line->setInputRegister(1, 0x10, 251);
    plant.pass();
    EXPECT_EQ(plant.edit("MonitorValue0")->text(), "25,1");
    EXPECT_EQ(plant.records(), QStringList({"0:250@16", "0:7@17", "0:3@32", "0:12@49", "0:40@48", "0:32766@32",
                                            "0:250@16", "0:251@16"}));
    EXPECT_EQ(plant.edit("MonitorValue0")->property("pollColor").toInt(), int(EditColor::Normal));
}

// A pass's edits reach the window together, not one wake-up a row; none is lost.
TEST(Monitor, APassWakesTheWindowOnceNotOnceARow)
{
    constexpr int kRows = 12;
    Plant plant;
    QList<Plant::Reg> regs;
    for (int r = 0; r < kRows; ++r)
        regs << Plant::Reg{0x10 + r, 1, 1.0};
    plant.configure({{1, regs}});
    for (int r = 0; r < kRows; ++r)
        plant.line->setInputRegister(1, 0x10 + r, 100 + r);
    plant.line->setBaud(9600); // the devices take the line's time: ~35 ms an exchange
    TForm1 &f = plant.start();
    struct Count : QObject {
        int wakes = 0;
        bool eventFilter(QObject *, QEvent *e) override
        {
            wakes += e->type() == QEvent::MetaCall;
            return false;
        }
    } count;
    f.station().acquisition().installEventFilter(&count);
    QElapsedTimer took;
    took.start();
    plant.pass();
    const qint64 tookMs = took.elapsed();
    for (int r = 0; r < kRows; ++r)
        EXPECT_EQ(plant.edit(QStringLiteral("MonitorValue%1").arg(r))->text(), QString::number(100 + r)) << r;
    // One for the pass, and one more for each EditBatchMs it lasted (a slow machine's pass is long).
    EXPECT_LE(count.wakes, 2 + int(tookMs / Acquisition::EditBatchMs)) << tookMs << " ms";
    EXPECT_GE(count.wakes, 1);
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
        ConfigStore store(f.station().database()->sql());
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
    auto *gv = f.GraphSheet->findChild<TGraphView *>("GV3");
    ASSERT_TRUE(gv);
    EXPECT_EQ(f.PageControl1->currentWidget(), f.GraphSheet);
    EXPECT_EQ(gv->parentWidget(), f.GraphSheet);
    EXPECT_EQ(gv->geometry(), QRect(0, 0, f.GraphSheet->width() - 2, f.GraphSheet->height() - 2));
    EXPECT_TRUE(gv->isVisible());
    // A second click brings back the same window, even one hidden from another tab.
    gv->close();
    f.PageControl1->setCurrentWidget(f.MonitorSheet);
    plant.button("GR3")->click();
    EXPECT_EQ(f.GraphSheet->findChildren<TGraphView *>("GV3"), QList<TGraphView *>({gv}));
    EXPECT_EQ(f.PageControl1->currentWidget(), f.GraphSheet);
    EXPECT_TRUE(gv->isVisible());

    plant.button("TB3")->click();
    auto *tv = p[1]->findChild<TTableView *>("TV3");
    ASSERT_TRUE(tv);
    EXPECT_EQ(tv->windowTitle(), "Табличный просмотр - Температура3");
    EXPECT_TRUE(tv->isWindow());
    EXPECT_TRUE(tv->isVisible());
    tv->close();
    plant.button("TB3")->click();
    EXPECT_EQ(p[1]->findChildren<TTableView *>(), QList<TTableView *>({tv}));
    EXPECT_TRUE(tv->isVisible());
    f.ClearVariables();
    EXPECT_EQ(f.Monitor->PanelCount(), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(f.GraphSheet->findChildren<TGraphView *>("GV3").isEmpty());
}

TEST(Monitor, PauseAndResume)
{
    for (const auto answer : {Dialogs::Cancel, Dialogs::Ok}) {
        Plant plant;
        plant.configure({{1, {{0}, {1}}}});
        plant.line->setInputRegister(1, 0, 5);
        plant.line->setInputRegister(1, 1, 7);
        TForm1 &f = plant.start();
        plant.pass();
        plant.pass(); // 5 and 7 seen again: pending as unchanged
        plant.dialogs.answers.push_back(answer);
        f.PlayBtn->click();
        ASSERT_EQ(plant.dialogs.shown.size(), 1u);
        const auto &box = plant.dialogs.shown.back();
        EXPECT_EQ(box.caption, "Останов опроса");
        EXPECT_EQ(box.text, "Вы уверены, что хотите остановить опрос приборов?");
        EXPECT_EQ(box.icon, Dialogs::Icon::Warning);
        EXPECT_EQ(box.buttons, Dialogs::Ok | Dialogs::Cancel);
        if (answer == Dialogs::Cancel) {
            EXPECT_FALSE(f.station().Stopped);
            EXPECT_EQ(f.PlayBtn->text(), "Прием данных");
            EXPECT_EQ(plant.edit("MonitorValue0")->text(), "0,5");
            EXPECT_EQ(plant.events(), QStringList({"ZAZUDurazurStart"}));
            EXPECT_EQ(IniFile(plant.ini()).readString("Parameters", "Stop"), "0");
            continue;
        }
        EXPECT_TRUE(f.station().Stopped);
        EXPECT_EQ(f.PlayBtn->text(), "Опрос приостановлен");
        EXPECT_EQ(fontColor(f.PlayBtn), QColor(80, 80, 80));
        EXPECT_EQ(plant.edit("MonitorValue0")->text(), "");
        EXPECT_EQ(plant.edit("MonitorValue1")->text(), "");
        EXPECT_TRUE(IniFile(plant.ini()).readBool("Parameters", "Stop", false));
        const int requests = plant.line->requestCount();
        plant.pass();
        EXPECT_EQ(plant.line->requestCount(), requests);

        f.PlayBtn->click(); // resume asks nothing
        EXPECT_EQ(plant.dialogs.shown.size(), 1u);
        EXPECT_FALSE(f.station().Stopped);
        EXPECT_EQ(f.PlayBtn->text(), "Прием данных");
        EXPECT_EQ(fontColor(f.PlayBtn), QColor(0, 128, 0));
        EXPECT_FALSE(IniFile(plant.ini()).readBool("Parameters", "Stop", true));
        plant.line->setInputRegister(1, 1, 8);
        plant.pass();
        // The first reading after the resume shows, changed or not; only the changed one is logged.
        // The constants held up to the pause were closed by their back-dated readings before it.
        EXPECT_EQ(plant.edit("MonitorValue0")->text(), "0,5");
        EXPECT_EQ(plant.edit("MonitorValue1")->text(), "0,8");
        EXPECT_EQ(plant.records(), QStringList({"0:5@0", "0:7@1", "0:5@0", "0:7@1", "0:8@1"}));
        EXPECT_EQ(plant.records("1=1"), QStringList({"255:-32768@0", "0:5@0", "0:7@1", "0:5@0", "0:7@1", "255:-32768@0",
                                                     "255:-32768@0", "0:8@1"}));
        EXPECT_EQ(plant.events(), QStringList({"ZAZUDurazurStart", "ZAZUDurazurPauseON", "ZAZUDurazurPauseOFF"}));
        plant.pass(); // unchanged and already shown: stays
        EXPECT_EQ(plant.edit("MonitorValue0")->text(), "0,5");
        EXPECT_EQ(plant.records().size(), 5);
    }
}

TEST(Monitor, PlayBtnShowsNoDataOnceTheLastAnswerIsOlderThanTheThreshold)
{
    const QColor green(0, 128, 0), red(255, 0, 0);
    struct Case {
        QList<Plant::Reg> channels;
        int thresholdSec;
    };
    for (const Case &c : {Case{{{0}}, 2}, Case{{{0}, {1, 10}}, 20}}) {
        SCOPED_TRACE(c.thresholdSec);
        Plant plant;
        ManualClock clock;
        plant.clock = &clock;
        plant.configure({{1, c.channels}});
        plant.line->setInputRegister(1, 0, 5);
        TForm1 &f = plant.start();
        EXPECT_DOUBLE_EQ(f.station().Poll.NoDataThresholdSec, c.thresholdSec);
        auto look = [&] { return std::make_pair(f.PlayBtn->text(), fontColor(f.PlayBtn)); };

        plant.pass(); // nothing answered yet when the pass begins
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Нет данных"), red));
        plant.pass();
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Прием данных"), green));
        clock.advanceMs(c.thresholdSec * 1000 - 500);
        plant.pass();
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Прием данных"), green));
        clock.advanceMs(c.thresholdSec * 1000 + 500); // the device answers, but too late for this tick
        plant.pass();
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Нет данных"), red));
        plant.pass();
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Прием данных"), green));

        // After a long pause, the resumed button looks running until a tick finds the answers old.
        f.PlayBtn->click();
        ASSERT_TRUE(f.station().Stopped);
        clock.advanceMs(60000);
        f.PlayBtn->click();
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Прием данных"), green));
        plant.pass();
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Нет данных"), red));
        plant.pass();
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Прием данных"), green));

        // The autumn clock change: local time goes back an hour while the device falls silent. The
        // limit runs on the tick, so the look turns as it would on any other day.
        plant.line->setFault(1, SimDevice::Fault::Silent);
        clock.day -= 1.0 / 24;
        clock.advanceMs(c.thresholdSec * 1000 + 500);
        plant.pass();
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Нет данных"), red));
    }
}

TEST(Monitor, CommunicationStatisticsInTheValueTooltipAndTheirWindow)
{
    Plant plant;
    plant.configure({{1, {{0}, {1}}}, {2, {{2}}}});
    plant.line->setInputRegister(1, 0, 5);
    plant.line->update([](std::vector<SimDevice> &devices) { devices[0].inputRegisters.erase(1); }); // exception 02
    TForm1 &f = plant.start();
    for (int i = 0; i < 2; ++i)
        plant.pass();

    // The value field's tooltip is made from its row's counters when it is asked for.
    QLineEdit *second = plant.edit("MonitorValue1");
    ASSERT_TRUE(second);
    QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), second->mapToGlobal(QPoint(2, 2)));
    QCoreApplication::sendEvent(second, &help);
    EXPECT_TRUE(QToolTip::text().contains("Запросов: 2")) << QToolTip::text().toStdString();
    EXPECT_TRUE(QToolTip::text().contains("Исключений: 2"));
    EXPECT_TRUE(QToolTip::text().contains("02 (недопустимый адрес данных)"));

    f.CommStatsMenu->trigger();
    TCommStatistics *w = f.CommStatistics;
    ASSERT_TRUE(w);
    QAbstractItemModel *m = w->StatsGrid->model();
    ASSERT_EQ(m->rowCount(), 3);
    auto cell = [&](int row, int column) { return m->index(row, column).data().toString(); };
    // Sorted by exceptions, most first: the failing register on top.
    w->StatsGrid->sortByColumn(CommStatsTable::Exceptions, Qt::DescendingOrder);
    EXPECT_EQ(cell(0, CommStatsTable::Register), "0x0001");
    EXPECT_EQ(cell(0, CommStatsTable::Exceptions), "2");
    EXPECT_EQ(cell(0, CommStatsTable::Answers), "0");
    EXPECT_EQ(cell(0, CommStatsTable::LastException), "02 (недопустимый адрес данных)");
    w->StatsGrid->sortByColumn(CommStatsTable::Address, Qt::DescendingOrder);
    EXPECT_EQ(cell(0, CommStatsTable::Address), "2");
    EXPECT_EQ(cell(0, CommStatsTable::Answers), "2");
    EXPECT_EQ(cell(0, CommStatsTable::Port), "COM1");
    ASSERT_EQ(w->PortTotalsGrid->rowCount(), 1);
    EXPECT_EQ(w->PortTotalsGrid->item(0, CommStatsTable::TRequests)->text(), "6");
    EXPECT_EQ(w->PortTotalsGrid->item(0, CommStatsTable::TAnswers)->text(), "4");
    EXPECT_EQ(w->PortTotalsGrid->item(0, CommStatsTable::TFailures)->text(), "2");
    EXPECT_EQ(w->SinceLabel->text(), "Счётчики с запуска программы");

    w->ResetBtn->click();
    EXPECT_EQ(w->PortTotalsGrid->item(0, CommStatsTable::TRequests)->text(), "0");
    EXPECT_EQ(cell(0, CommStatsTable::Answers), "0");
    EXPECT_TRUE(w->SinceLabel->text().startsWith("Счётчики с "));
    plant.pass();
    w->Refresh();
    EXPECT_EQ(w->PortTotalsGrid->item(0, CommStatsTable::TRequests)->text(), "3");
}

TEST(Monitor, UnpluggedDeviceRecoversWithoutSpinning)
{
    Plant plant;
    plant.configure({{1, {{0}}}});
    plant.line->setInputRegister(1, 0, 1);
    TForm1 &f = plant.start();
    plant.pass();
    int ticks = 0;
    QObject::connect(f.MainTimer, &QTimer::timeout, [&] { ++ticks; });
    f.MainTimer->start(100); // passes ten times faster than in service, from the timer as in service
    plant.line->unplug();
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    // Twelve passes with the device gone: the port's hang-up and the retries of a missing device.
    ASSERT_TRUE(waitFor([&] { return ticks >= 12; }));
    EXPECT_FALSE(f.station().comPorts()->at(0)->isOpen());
    const double busy = (cpuSeconds() - cpu0) / (wall.elapsed() / 1000.0);
    EXPECT_LT(busy, 0.5) << "a thread spins while the device is gone";
    ASSERT_TRUE(plant.line->replug());
    plant.line->setInputRegister(1, 0, 2);
    EXPECT_TRUE(waitFor([&] { return plant.edit("MonitorValue0")->text() == "0,2"; }, 8000))
        << plant.records().join(' ').toStdString();
}

TEST(Monitor, PauseDuringAPassTakesEffectAtTheNextTick)
{
    Plant plant;
    plant.configure({{1, {{0}, {1}}}});
    plant.line->update([](std::vector<SimDevice> &devices) { devices[0].answerDelayMs = 30; });
    TForm1 &f = plant.start();
    plant.dialogs.answers.push_back(Dialogs::Ok);
    QTimer::singleShot(5, &f, [&f] { f.PlayBtn->click(); }); // while the first row's answer is awaited
    plant.pass();
    EXPECT_TRUE(f.station().Stopped);
    EXPECT_EQ(plant.line->requestCount(), 2); // the slot's rows were still polled
    EXPECT_FALSE(f.station().PollBusy);
    plant.pass();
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
    plant.pass();
    EXPECT_EQ(plant.events().last(), "ZAZUDurazurStop");
    QSqlQuery q(f.station().database()->sql());
    q.exec("SELECT max(ID) FROM Messages WHERE Status<>255");
    q.next();
    QSqlQuery stop(f.station().database()->sql());
    stop.exec("SELECT ID FROM Messages WHERE Response='ZAZUDurazurStop'");
    stop.next();
    EXPECT_TRUE(q.value(0).isNull() || q.value(0).toInt() < stop.value(0).toInt());
    EXPECT_FALSE(f.station().PollBusy);
}

TEST(Monitor, ALineWithLocalEchoLogsTheAnswersNotTheEchoes)
{
    Plant plant;
    // 0x205: the echo's register high byte reads as a byte count of 2; 5 and 6: an echo taken late
    // would give the next row the previous row's value.
    plant.configure({{1, {{0x205, 1, 1.0}, {5, 1, 1.0}, {6, 1, 1.0}}}});
    plant.line->setInputRegister(1, 0x205, 1234);
    plant.line->setInputRegister(1, 5, 55);
    plant.line->setInputRegister(1, 6, 66);
    plant.line->setEcho(true);
    TForm1 &f = plant.start();
    plant.pass();
    plant.pass();
    EXPECT_EQ(plant.records(), QStringList({"0:1234@517", "0:55@5", "0:66@6"}));
    const auto lock = f.station().Poll.Stats.lock();
    const RowStats *first = f.station().Poll.Stats.find(f.station().Poll.row(0).Row.id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->echoes, 2u);
    EXPECT_EQ(first->answers, 2u);
}

TEST(Monitor, AModalBoxOpenForTenSecondsStopsNoLine)
{
    Plant plant;
    SimLine second(plant.dir.filePath("com2"));
    plant.configure({{1, {{0}}}});
    plant.configure({{2, {{0}}}}, "COM2", &second);
    TForm1 &f = plant.start(true); // the window's timer, as in service
    ASSERT_TRUE(waitFor([&] { return plant.line->requestCount() > 0 && second.requestCount() > 0; }));
    int during1 = -1, during2 = -1;
    QTimer::singleShot(300, &f, [&] {
        const int a = plant.line->requestCount(), b = second.requestCount();
        QMessageBox box(QMessageBox::Question, "Останов опроса", "Открыт на десять секунд", QMessageBox::Ok, &f);
        QTimer::singleShot(10000, &box, [&box] { box.accept(); });
        box.exec(); // its own modal loop, as a file dialog or a question has
        during1 = plant.line->requestCount() - a;
        during2 = second.requestCount() - b;
    });
    ASSERT_TRUE(waitFor([&] { return during1 >= 0; }, 30000));
    // One request a second on each line; a busy machine may lose a few ticks, never most of them.
    EXPECT_GE(during1, 6);
    EXPECT_GE(during2, 6);
}

TEST(Monitor, ALogLockedByAnotherProgramHoldsUpNeitherPollingNorTheWindow)
{
    Plant plant;
    plant.configure({{1, {{0, 1, 1.0}}}});
    TForm1 &f = plant.start(true);
    uint16_t value = 1;
    plant.line->setInputRegister(1, 0, value);
    ASSERT_TRUE(waitFor([&] { return plant.edit("MonitorValue0")->text() == "1"; }));
    // Another program takes the database's write lock for 20 s.
    QProcess holder;
    holder.setProgram("python3");
    holder.setArguments({"-c",
                         "import sqlite3,sys,time\n"
                         "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                         "c.execute('BEGIN IMMEDIATE')\n"
                         "print('locked',flush=True)\n"
                         "time.sleep(20)\n"
                         "c.execute('COMMIT')\n",
                         plant.dir.filePath("dirarev.mdb")});
    holder.start();
    ASSERT_TRUE(holder.waitForReadyRead(10000)) << holder.readAllStandardError().toStdString();
    // Meanwhile the device's value changes every second and the window must show every change at once.
    QElapsedTimer sinceLocked;
    sinceLocked.start();
    qint64 longestGap = 0;
    QElapsedTimer gap;
    gap.start();
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] { longestGap = std::max(longestGap, gap.restart()); });
    beat.start(50);
    int shown = 0;
    while (sinceLocked.elapsed() < 15000) {
        ++value;
        plant.line->setInputRegister(1, 0, value);
        if (waitFor([&] { return plant.edit("MonitorValue0")->text() == QString::number(value); }, 5000))
            ++shown;
    }
    beat.stop();
    EXPECT_GE(shown, int(value) - 3) << "polling stopped while the log was locked";
    EXPECT_LT(longestGap, 2000) << "the window froze";
    ASSERT_TRUE(holder.waitForFinished(30000));
    ASSERT_TRUE(f.station().waitLogWritten(30000));
    // Every reading landed once, in order, under consecutive IDs.
    ASSERT_TRUE(waitFor([&] { return plant.records().size() >= shown; }, 20000));
    QSqlQuery q(f.station().database()->sql());
    // Readings only: a device answer that a swamped machine delayed past the window is a non-answer.
    ASSERT_TRUE(q.exec("SELECT ID, Value FROM Messages WHERE Status=0 ORDER BY ID"));
    int last = 0;
    QList<int> values;
    while (q.next()) {
        values << q.value(1).toInt();
        EXPECT_GT(q.value(1).toInt(), last);
        last = q.value(1).toInt();
    }
    EXPECT_GE(values.size(), shown);
    QSqlQuery ids(f.station().database()->sql());
    ASSERT_TRUE(ids.exec("SELECT count(*), min(ID), max(ID) FROM Messages"));
    ASSERT_TRUE(ids.next());
    EXPECT_EQ(ids.value(0).toInt(), ids.value(2).toInt() - ids.value(1).toInt() + 1);
}

TEST(Monitor, APortMissingAtStartIsShownLoggedRetriedAndRecovers)
{
    Plant plant;
    plant.configure({{1, {{0, 1, 1.0}}}});
    plant.line->setInputRegister(1, 0, 3);
    // COM2 leads to an adapter that is not plugged in yet.
    const QString missing = plant.dir.filePath("com2");
    plant.mapPort("COM2", missing);
    plant.configure({{2, {{0, 1, 1.0}}}}, "COM2");
    TForm1 &f = plant.start();
    // No box on the way up: the start record is written and the healthy line is polled.
    EXPECT_TRUE(plant.dialogs.shown.empty());
    plant.pass();
    EXPECT_EQ(plant.events(), QStringList({"ZAZUDurazurStart"}));
    EXPECT_EQ(plant.edit("MonitorValue0")->text(), "3");
    const QString status = f.statusBar()->currentMessage();
    EXPECT_TRUE(status.contains("COM2") && status.contains(missing)) << status.toStdString();
    const int row2 = 1;
    QLineEdit *value2 = f.Monitor->ValueEdit(row2);
    ASSERT_TRUE(value2);
    EXPECT_TRUE(value2->property("portState").toString().contains(missing));
    EXPECT_EQ(value2->property("pollColor").toInt(), int(EditColor::Red));
    for (int i = 0; i < 4; ++i)
        plant.pass();
    // Its device gets the ladder's records like any silent one.
    EXPECT_EQ(plant.records("Status<>255 AND DeviceID=1"), QStringList({"1:-32767@0", "2:-32768@0"}));
    {
        const auto lock = f.station().Poll.Stats.lock();
        bool shownInTotals = false;
        for (const PortTotals &t : f.station().Poll.Stats.portTotals())
            shownInTotals |= t.portName == "COM2" && t.state.contains(missing);
        EXPECT_TRUE(shownInTotals);
    }

    // The adapter appears: the line comes back by itself, with no restart.
    SimLine second(missing);
    SimDevice d;
    d.address = 2;
    d.inputRegisters[0] = 9;
    second.addDevice(d);
    // Each line reports its state after its own rows, so the value may show a pass before the state.
    EXPECT_TRUE(waitFor(
        [&] {
            PollOnce(f);
            return value2->text() == "9" && value2->property("portState").toString().isEmpty();
        },
        20000))
        << value2->text().toStdString() << " / " << value2->property("portState").toString().toStdString();
    EXPECT_TRUE(plant.dialogs.shown.empty());
}

// A graph window open when the monitor last ended opens again at start and shows the log while the
// lines are polled (its one-second pass used to be skipped whenever a poll pass ran).
TEST(Monitor, AGraphWindowRestoredAtStartShowsItsDataWhilePollingRuns)
{
    Plant plant;
    plant.configure({{1, {{0, 1, 1.0}}}});
    plant.line->setInputRegister(1, 0, 5);
    IniFile(plant.ini()).writeBool("GV0", "Active", true);
    TForm1 &f = plant.start(true); // the window's timer polls as in service
    TGraphView *gv = nullptr;
    ASSERT_TRUE(waitFor([&] { return (gv = f.GraphSheet->findChild<TGraphView *>("GV0")) != nullptr; }));
    f.PageControl1->setCurrentWidget(f.GraphSheet); // the operator looks at it
    uint16_t value = 5;
    // The device's value moves while the window follows: every reading reaches the chart.
    EXPECT_TRUE(waitFor(
        [&] {
            if (f.station().acquisition().passes() % 2 == 0)
                plant.line->setInputRegister(1, 0, ++value);
            return gv->loader().LoadMark >= 4 && gv->Chart1->graph(0)->data()->size() >= 3;
        },
        20000))
        << gv->loader().LoadMark;
    EXPECT_TRUE(f.station().acquisition().passes() >= 3);
}

// A configuration change rebuilds the panels, and with them their graph windows: the windows that
// were open are open again afterwards, on the page the operator was on.
TEST(Monitor, GraphWindowsStayOpenAcrossAConfigurationChange)
{
    Plant plant;
    plant.configure({{1, {{0}, {1}}}});
    TForm1 &f = plant.start();
    plant.button("GR0")->click();
    ASSERT_TRUE(f.GraphSheet->findChild<TGraphView *>("GV0"));
    f.PageControl1->setCurrentWidget(f.SettingsSheet);
    ASSERT_TRUE(f.RebuildMonitor());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QList<TGraphView *> windows = f.GraphSheet->findChildren<TGraphView *>();
    ASSERT_EQ(windows.size(), 1);
    EXPECT_EQ(windows[0]->objectName(), "GV0");
    EXPECT_FALSE(windows[0]->isHidden());
    EXPECT_FALSE(f.GraphSheet->findChild<TGraphView *>("GV1"));
    EXPECT_EQ(f.PageControl1->currentWidget(), f.SettingsSheet);
}
