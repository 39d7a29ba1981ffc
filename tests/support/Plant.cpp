/*
 * Builds a test plant in a temporary directory. configure writes ports, devices, registers and
 * channels into the directory's database and mirrors each register on a simulated device of a
 * SimLine. start opens the main window on the directory's ini file, and PollOnce drives one timer
 * pass to completion. records and events read the log back after waiting for pending writes.
 */
#include "support/Plant.h"
#include "monitor/MonitorPanels.h"
#include "station/Station.h"
#include "store/ConfigStore.h"
#include "store/Database.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QSqlQuery>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

bool PollOnce(TForm1 &form, int timeoutMs)
{
    Station &st = form.station();
    Acquisition &a = st.acquisition();
    // A tick while an earlier pass still runs is dropped, and that pass's end would pass for this one's.
    if (!waitFor([&] { return a.waitIdle(0) || st.Closing; }, timeoutMs))
        return false;
    // The count served before the tick tells this pass's end apart from any earlier one. A closing
    // station ends each wait early.
    const uint64_t before = a.ticksServed();
    form.MainTimerTimer();
    if (!waitFor([&] { return a.ticksServed() > before || st.Closing; }, timeoutMs))
        return false;
    // Commands the window gave during the pass (a pause) run right after it.
    if (!waitFor([&] { return a.waitIdle(0); }, timeoutMs))
        return false;
    // Waiting for the log write makes the pass's records visible to a query right after. A closing
    // station skips this wait.
    if (!st.Closing && !st.waitLogWritten(timeoutMs))
        return false;
    // Posted and pending events are delivered before returning, so the window shows the pass's
    // edits.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return true;
}

Plant::Plant() { line = std::make_unique<SimLine>(dir.filePath("com1")); }

void Plant::mapPort(const QString &port, const QString &path) { IniFile(ini()).writeString("SerialPorts", port, path); }

void Plant::configure(const QList<QPair<int, QList<Reg>>> &devices, const QString &portName, SimLine *onLine)
{
    // onLine wins when given. Otherwise only COM1 gets this plant's line, and another port with no
    // line is left unmapped and gets no simulated devices.
    SimLine *simLine = onLine ? onLine : (portName == "COM1" ? line.get() : nullptr);
    if (simLine)
        mapPort(portName, simLine->portPath());
    auto db = Database::open(dir.path());
    ASSERT_TRUE(db);
    ConfigStore store(db->sql());
    // A port row is inserted only when none with that name exists, so configure may be called
    // again for the same port.
    if (!store.portByName(portName)) {
        PortRow port;
        port.name = port.userName = portName;
        port.speed = 9600;
        port.params = "8,Нет.1;Нет";
        store.insertPort(port);
    }
    // Channels are numbered from 1 in the order of regs. Each register row also gets a channel row
    // under the register's id. Every register, main or set-point, starts at 0 on the simulated
    // device.
    for (const auto &[address, regs] : devices) {
        DeviceRow d;
        d.name = QStringLiteral("Прибор %1").arg(address);
        d.address = address;
        d.portName = portName;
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
                c.portName = portName;
                c.address = address;
                store.insertChannel(c);
                sim.inputRegisters[reg] = 0;
            };
            // With setPointsFirst the set-point rows are inserted first and so get lower IDs than
            // the main row. Set-points always get period 1 and multiplier 1.
            if (!r.setPointsFirst)
                add(r.reg, true, r.period, r.multiplier);
            for (int sp : r.setPoints)
                add(sp, false, 1, 1);
            if (r.setPointsFirst)
                add(r.reg, true, r.period, r.multiplier);
        }
        if (simLine)
            simLine->addDevice(sim);
    }
}

TForm1 &Plant::start(bool timer)
{
    AppEnvironment env;
    env.iniPath = ini();
    env.dialogs = &dialogs;
    // A clock set by the test replaces the environment's default.
    if (clock)
        env.clock = clock;
    form = std::make_unique<TForm1>(env);
    // The answer window is set on the acquisition before FormCreate and CreateWindows run.
    form->station().acquisition().setAnswerWindowMs(answerWindowMs);
    EXPECT_TRUE(form->FormCreate());
    form->CreateWindows();
    if (!timer)
        form->MainTimer->stop(); // the test runs the passes itself
    form->show();
    return *form;
}

QLineEdit *Plant::edit(const QString &name) const { return form->PanelHost->findChild<QLineEdit *>(name); }

QToolButton *Plant::button(const QString &name) const { return form->PanelHost->findChild<QToolButton *>(name); }

QStringList Plant::records(const QString &where) const
{
    form->station().waitLogWritten();
    QStringList out;
    QSqlQuery q(form->station().database()->sql());
    // where is pasted into the SQL as given. Each row reads as status:value@register in ID order,
    // for example 0:250@12.
    q.exec("SELECT Status, Value, Register FROM Messages WHERE " + where + " ORDER BY ID");
    while (q.next())
        out << QStringLiteral("%1:%2@%3").arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString());
    return out;
}

QStringList Plant::events() const
{
    form->station().waitLogWritten();
    QStringList out;
    QSqlQuery q(form->station().database()->sql());
    q.exec("SELECT Response FROM Messages WHERE Status=255 ORDER BY ID");
    while (q.next())
        out << q.value(0).toString();
    return out;
}
