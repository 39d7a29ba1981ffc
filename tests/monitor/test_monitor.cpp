// The live monitor end to end: the main window offscreen, real ports on pseudo-terminals, and
// simulated devices answering on them.
#include "app/TForm1.h"
#include "graph/TGraphView.h"
#include "monitor/MonitorPanels.h"
#include "monitor/TCommStatistics.h"
#include "monitor/PortExchanger.h"
#include "serial/ComPorts.h"
#include "serial/ModbusFrame.h"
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
#include <QToolTip>
#include <QHelpEvent>
#include <QTableView>
#include <QTableWidget>
#include <QPushButton>
#include <gtest/gtest.h>
#include <sys/resource.h>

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

// A program directory with one simulated line on COM1 and the configuration written into its database.
struct Plant {
    QTemporaryDir dir;
    std::unique_ptr<SimLine> line;
    ScriptedDialogs dialogs;
    Clock *clock = nullptr; // the system clock unless a test sets one
    std::unique_ptr<TForm1> form;

    Plant() { line = std::make_unique<SimLine>(dir.filePath("com1")); }

    QString ini() const { return dir.filePath("kestmonitor.INI"); }

    // Device at `address` with channels; each channel is (register, period, multiplier, set-points);
    // a channel may have its set-points written before its main row, so that they get the lower IDs.
    struct Reg {
        int reg;
        int period = 1;
        double multiplier = 0.1;
        QList<int> setPoints = {};
        bool setPointsFirst = false;
    };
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
                if (!r.setPointsFirst)
                    add(r.reg, true, r.period, r.multiplier);
                for (int sp : r.setPoints)
                    add(sp, false, 1, 1);
                if (r.setPointsFirst)
                    add(r.reg, true, r.period, r.multiplier);
            }
            line->addDevice(sim);
        }
    }

    TForm1 &start()
    {
        AppEnvironment env;
        env.iniPath = ini();
        env.dialogs = &dialogs;
        if (clock)
            env.clock = clock;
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
        QSqlQuery q(form->station().database()->sql());
        q.exec("SELECT Status, Value, Register FROM Messages WHERE " + where + " ORDER BY ID");
        while (q.next())
            out << QStringLiteral("%1:%2@%3").arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString());
        return out;
    }
    QStringList events() const
    {
        QStringList out;
        QSqlQuery q(form->station().database()->sql());
        q.exec("SELECT Response FROM Messages WHERE Status=255 ORDER BY ID");
        while (q.next())
            out << q.value(0).toString();
        return out;
    }
};

// The exchanger of the poll pass on one port, opened on a simulated line with device 1.
struct LinePort {
    QTemporaryDir dir;
    SimLine line;
    ComPorts ports;
    ScriptedDialogs dialogs;
    PortExchanger exchanger{ports};
    const QByteArray request = Modbus::MakeReadRequest(0, 1, 0x10);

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
        const PollAnswer a = lp.exchanger.exchange(0, lp.request, c.minLength);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.text, c.text);
    }
}

TEST(PortExchanger, AQuittingApplicationAbandonsTheWait)
{
    LinePort lp;
    ASSERT_TRUE(lp.ports.at(0) && lp.ports.at(0)->isOpen());
    lp.line.setFault(1, SimDevice::Fault::Silent);
    PollAnswer result{PollAnswer::Kind::Text, "not run"};
    QTimer quit, guard; // local timers: none may fire into a later test
    quit.setSingleShot(true);
    guard.setSingleShot(true);
    QObject::connect(&quit, &QTimer::timeout, [] { QCoreApplication::quit(); });
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    QTimer::singleShot(0, &quit, [&] {
        quit.start(10); // while the silent device's answer is awaited
        result = lp.exchanger.exchange(0, lp.request, 11);
    });
    guard.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(result.kind, PollAnswer::Kind::Abandoned);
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

    f.MainTimerTimer();
    EXPECT_EQ(f.PlayBtn->text(), "Нет данных"); // no answer yet when the pass began
    EXPECT_EQ(plant.edit("MonitorValue0")->text(), "25");
    EXPECT_EQ(plant.edit("MonitorValue1")->text(), "14");
    EXPECT_EQ(plant.edit("MonitorValue2")->text(), "3");
    EXPECT_EQ(plant.edit("MonitorValue4")->text(), "40");
    EXPECT_EQ(plant.edit("MBRegValue3")->text(), "12");
    plant.line->setInputRegister(2, 0x20, 40000);
    f.MainTimerTimer();
    EXPECT_EQ(f.PlayBtn->text(), "Прием данных");
    EXPECT_EQ(plant.edit("MonitorValue2")->text(), "32766");
    plant.line->setInputRegister(1, 0x10, 251);
    f.MainTimerTimer();
    EXPECT_EQ(plant.edit("MonitorValue0")->text(), "25,1");
    EXPECT_EQ(plant.records(), QStringList({"0:250@16", "0:7@17", "0:3@32", "0:12@49", "0:40@48", "0:32766@32",
                                            "0:250@16", "0:251@16"}));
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
        f.MainTimerTimer();
        f.MainTimerTimer(); // 5 and 7 seen again: pending as unchanged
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
        f.MainTimerTimer();
        EXPECT_EQ(plant.line->requestCount(), requests);

        f.PlayBtn->click(); // resume asks nothing
        EXPECT_EQ(plant.dialogs.shown.size(), 1u);
        EXPECT_FALSE(f.station().Stopped);
        EXPECT_EQ(f.PlayBtn->text(), "Прием данных");
        EXPECT_EQ(fontColor(f.PlayBtn), QColor(0, 128, 0));
        EXPECT_FALSE(IniFile(plant.ini()).readBool("Parameters", "Stop", true));
        plant.line->setInputRegister(1, 1, 8);
        f.MainTimerTimer();
        // The first reading after the resume shows, changed or not; only the changed one is logged.
        // The constants held up to the pause were closed by their back-dated readings before it.
        EXPECT_EQ(plant.edit("MonitorValue0")->text(), "0,5");
        EXPECT_EQ(plant.edit("MonitorValue1")->text(), "0,8");
        EXPECT_EQ(plant.records(), QStringList({"0:5@0", "0:7@1", "0:5@0", "0:7@1", "0:8@1"}));
        EXPECT_EQ(plant.records("1=1"), QStringList({"255:-32768@0", "0:5@0", "0:7@1", "0:5@0", "0:7@1", "255:-32768@0",
                                                     "255:-32768@0", "0:8@1"}));
        EXPECT_EQ(plant.events(), QStringList({"ZAZUDurazurStart", "ZAZUDurazurPauseON", "ZAZUDurazurPauseOFF"}));
        f.MainTimerTimer(); // unchanged and already shown: stays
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

        f.MainTimerTimer(); // nothing answered yet when the pass begins
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Нет данных"), red));
        f.MainTimerTimer();
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Прием данных"), green));
        clock.advanceMs(c.thresholdSec * 1000 - 500);
        f.MainTimerTimer();
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Прием данных"), green));
        clock.advanceMs(c.thresholdSec * 1000 + 500); // the device answers, but too late for this tick
        f.MainTimerTimer();
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Нет данных"), red));
        f.MainTimerTimer();
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Прием данных"), green));

        // After a long pause, the resumed button looks running until a tick finds the answers old.
        f.PlayBtn->click();
        ASSERT_TRUE(f.station().Stopped);
        clock.advanceMs(60000);
        f.PlayBtn->click();
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Прием данных"), green));
        f.MainTimerTimer();
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Нет данных"), red));
        f.MainTimerTimer();
        EXPECT_EQ(look(), std::make_pair(QStringLiteral("Прием данных"), green));

        // The autumn clock change: local time goes back an hour while the device falls silent. The
        // limit runs on the tick, so the look turns as it would on any other day.
        plant.line->setFault(1, SimDevice::Fault::Silent);
        clock.day -= 1.0 / 24;
        clock.advanceMs(c.thresholdSec * 1000 + 500);
        f.MainTimerTimer();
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
        f.MainTimerTimer();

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
    f.MainTimerTimer();
    w->Refresh();
    EXPECT_EQ(w->PortTotalsGrid->item(0, CommStatsTable::TRequests)->text(), "3");
}

TEST(Monitor, SilentDeviceGoesOfflineAndPollingResumes)
{
    Plant plant;
    plant.configure({{1, {{0}}}});
    plant.line->setInputRegister(1, 0, 9);
    TForm1 &f = plant.start();
    int reopened = 0;
    QObject::connect(f.station().comPorts()->at(0), &ComPort::reopenFinished, [&](bool) { ++reopened; });
    f.MainTimerTimer();
    plant.line->setFault(1, SimDevice::Fault::Silent);
    for (int i = 0; i < 10; ++i)
        f.MainTimerTimer();
    ASSERT_TRUE(waitFor([&] { return reopened == 1; }));
    // The reading, then one non-answer and one off-line record over the ten silent cycles.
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
    f.MainTimerTimer();
    EXPECT_TRUE(f.station().Stopped);
    EXPECT_EQ(plant.line->requestCount(), 2); // the slot's rows were still polled
    EXPECT_FALSE(f.station().PollBusy);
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
    QSqlQuery q(f.station().database()->sql());
    q.exec("SELECT max(ID) FROM Messages WHERE Status<>255");
    q.next();
    QSqlQuery stop(f.station().database()->sql());
    stop.exec("SELECT ID FROM Messages WHERE Response='ZAZUDurazurStop'");
    stop.next();
    EXPECT_TRUE(q.value(0).isNull() || q.value(0).toInt() < stop.value(0).toInt());
    EXPECT_FALSE(f.station().PollBusy);
}

TEST(Monitor, NineCharacterAnswerIsGarbledAndForcesAReopen)
{
    Plant plant;
    plant.configure({{1, {{0}}}});
    plant.line->setInputRegister(1, 0, 4);
    TForm1 &f = plant.start();
    int reopened = 0;
    QObject::connect(f.station().comPorts()->at(0), &ComPort::reopenFinished, [&](bool) { ++reopened; });
    f.MainTimerTimer();
    plant.line->setFault(1, SimDevice::Fault::Silent);
    // The device's only reply is nine characters, LF included, sent while the pass waits.
    QTimer::singleShot(10, &f, [&] { plant.line->inject(":0104020\n"); });
    f.MainTimerTimer();
    // Garbled, but quick: yellow until the failures have lasted 200 ms.
    EXPECT_EQ(plant.edit("MonitorValue0")->property("pollColor").toInt(), int(EditColor::Yellow));
    EXPECT_EQ(f.station().Poll.row(0).FailCount, 256);
    f.MainTimerTimer(); // the next due poll only re-opens the port
    EXPECT_EQ(f.station().Poll.row(0).FailCount, 0);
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
