/*
 * Carries out the configuration editor's apply and delete operations against the store. Each
 * operation runs its checks first and returns a refused or cancelled outcome before writing
 * anything. It then opens a Transaction, writes device, port, register and poll-list rows through
 * store_, commits, and fills a ConfigOutcome that tells the window what to select and whether to
 * rebuild the monitor. Any write made before a late early return is rolled back when the
 * Transaction goes out of scope. ApplyRegister ends in updatePollList, which keeps the poll list
 * in step with the register's polled flag. UpdateLivePort passes a stored port change on to the
 * live port objects.
 */
#include "config/ConfigOps.h"
#include "config/ConfigRules.h"
#include "serial/ComPorts.h"
#include "store/ConfigStore.h"
#include "store/Database.h"

#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>

namespace {

// One operation's writes commit together or not at all. The write lock is taken at the start: a
// transaction that read first and wrote later would fail at once, without waiting, whenever the log's
// appender had committed in between.
class Transaction {
public:
    // With no database the object does nothing at all, so a ConfigOps without a connection writes
    // straight through the store. gate.after is called here when BEGIN fails because a constructor
    // that throws never reaches the destructor.
    Transaction(QSqlDatabase *db, const ConfigOps::WriteGate &gate) : db_(db), gate_(gate)
    {
        if (!db_)
            return;
        if (gate_.before)
            gate_.before();
        QString error;
        if (!exec("BEGIN IMMEDIATE", &error)) {
            if (gate_.after)
                gate_.after();
            throw StoreError(("не удалось начать запись конфигурации: " + error).toStdString());
        }
    }
    // Rolls back whenever commit was not reached, whether through an early return or through a
    // StoreError thrown by a store call. It then releases the gate exactly once.
    ~Transaction()
    {
        if (!db_)
            return;
        if (!done_)
            exec("ROLLBACK", nullptr);
        if (gate_.after)
            gate_.after();
    }
    // When COMMIT fails, done_ stays false, so the destructor still issues ROLLBACK as the
    // exception leaves the scope.
    void commit()
    {
        QString error;
        if (db_ && !exec("COMMIT", &error))
            throw StoreError(("не удалось сохранить конфигурацию: " + error).toStdString());
        done_ = true;
    }

private:
    // The error text is filled only when the caller passes a place for it; the destructor's
    // ROLLBACK passes none.
    bool exec(const char *sql, QString *error)
    {
        QSqlQuery q(*db_);
        if (q.exec(QString::fromLatin1(sql)))
            return true;
        if (error)
            *error = q.lastError().text();
        return false;
    }
    QSqlDatabase *db_;
    // A reference to ConfigOps::gate, so a Transaction must not outlive the ConfigOps that made
    // it.
    const ConfigOps::WriteGate &gate_;
    bool done_ = false;
};

// focus is the object name of the control the window should focus after showing the message.
ConfigOutcome refused(const QString &message, const QString &focus = QString())
{
    ConfigOutcome o;
    o.kind = ConfigOutcome::Refused;
    o.message = message;
    o.focus = focus;
    return o;
}

ConfigOutcome cancelled()
{
    ConfigOutcome o;
    o.kind = ConfigOutcome::Cancelled;
    return o;
}

// Selects one channel's main value (main true) or its set-points (main false). For example, (5, 2,
// false) gives [DeviceID]='5' AND [ChannelNum]='2' AND [ChannelMainValue]='0'.
QString filterOf(int deviceId, int channelNum, bool main)
{
    return QStringLiteral("[DeviceID]='%1' AND [ChannelNum]='%2' AND [ChannelMainValue]='%3'")
        .arg(deviceId)
        .arg(channelNum)
        .arg(main ? 1 : 0);
}

} // namespace

// The poll row keeps the register's ID, which is how store_.channel(reg->id) finds the poll row of
// a register.
ChannelRow ChannelFor(const RegisterRow &r, const DeviceRow &d)
{
    ChannelRow c;
    c.id = r.id;
    c.deviceId = r.deviceId;
    c.channelNum = r.channelNum;
    c.channelName = r.name;
    c.channelMainValue = r.channelMainValue;
    c.reg = r.reg;
    c.mbType = r.mbType;
    c.status = r.status;
    c.period = r.period;
    c.multiplier = r.multiplier;
    c.type = r.type;
    c.typeName = r.typeName;
    c.rwAccess = r.rwAccess;
    c.graph = r.graph;
    c.color = r.color;
    c.portName = d.portName;
    c.address = d.address;
    return c;
}

// A new main value is not polled, is graphed, and has period 1, multiplier 0.1, type 0 and the
// default color.
RegisterRow NewChannelRow(const QString &name, int deviceId, int channelNum, int reg, int rwAccess)
{
    RegisterRow r;
    r.name = name;
    r.deviceId = deviceId;
    r.channelNum = channelNum;
    r.channelMainValue = true;
    r.reg = reg;
    r.mbType = 0;
    r.status = false;
    r.period = 1;
    r.multiplier = 0.1;
    r.type = 0;
    r.typeName = QStringLiteral("°C");
    r.rwAccess = rwAccess;
    r.graph = true;
    r.color = ConfigRules::DefaultColor;
    return r;
}

ConfigOutcome ConfigOps::ApplyDevice(const DeviceEdit &e)
{
    // A device's address is unique over all devices, whatever their port.
    for (const DeviceRow &d : store_.devices())
        if (d.address == e.address && (e.isNew || d.id != e.nodeId))
            return refused(ConfigMessages::addressTaken(), QStringLiteral("DeviceAddress"));

    // Taken after the address check, so a refusal writes nothing. From here on, every return
    // without commit rolls back.
    Transaction tx(db_, gate);
    ConfigOutcome out;
    const DialogChoice &dlg = e.dialog;
    int portId = 0;
    // The device takes the stored spelling of a port it matches, so that the poll list, the port
    // objects and the Ports row all name the port alike.
    const QString typed = ConfigRules::TypedPortName(e.portText);
    QString portName = typed;
    if (auto port = store_.portByName(typed)) {
        portId = port->id;
        portName = port->name;
        // An empty speed entry keeps the stored speed. The port row is rewritten only when OK was
        // pressed in the dialog and the parameters or the speed differ, and only then does the
        // outcome carry a PortChange for the live port.
        const int speed = dlg.speedText.isEmpty() ? port->speed : dlg.speedText.toInt();
        if (!dlg.portParams.isEmpty() && (port->params != dlg.portParams || port->speed != speed)) {
            port->speed = speed;
            port->params = dlg.paramsText();
            store_.updatePort(*port);
            out.portChange = PortChange{port->name, QString::number(speed), PortParamsOrDefaults(port->params)};
        }
    } else {
        // An unknown name gets a new port row that uses the typed text as both names, with the
        // default speed when no speed was chosen.
        PortRow row;
        row.name = typed;
        row.userName = typed;
        row.speed = dlg.speedText.isEmpty() ? PortDefaults::Speed : dlg.speedText.toInt();
        row.params = dlg.paramsText();
        portId = store_.insertPort(row);
    }

    DeviceRow device;
    if (!e.isNew) {
        // Returning here leaves tx uncommitted, so a port row written above is rolled back and the
        // outcome kind stays Nothing.
        if (auto d = store_.device(e.nodeId))
            device = *d;
        else
            return ConfigOutcome{}; // the node's row went away; the tree is rebuilt
    }
    device.name = e.name;
    device.address = e.address;
    device.portId = portId;
    device.portName = portName;
    // A new device starts with a counter of 1 and one main-value register: channel 1, register 0,
    // access 0. Its name suffix is the register count plus one; with 4 registers stored, the
    // suffix is 5.
    if (e.isNew) {
        device.channels = 1;
        device.id = store_.insertDevice(device);
        const QString first = QStringLiteral("Температура%1").arg(store_.registers().size() + 1);
        store_.insertRegister(NewChannelRow(first, device.id, 1, 0, 0));
    } else {
        store_.updateDevice(device);
    }
    // The poll list follows the device's port and address at once.
    for (ChannelRow c : store_.channels()) {
        // Only this device's poll rows whose port or address differ are rewritten.
        if (c.deviceId != device.id || (c.portName == device.portName && c.address == device.address))
            continue;
        c.portName = device.portName;
        c.address = device.address;
        store_.updateChannel(c);
    }
    tx.commit();
    out.kind = ConfigOutcome::Stored;
    out.selectDevice = device.id;
    out.rebuildMonitor = true;
    return out;
}

ConfigOutcome ConfigOps::ApplyChannel(const ChannelEdit &e)
{
    // A missing parent device gives a Nothing outcome before any transaction is opened.
    auto device = store_.device(e.deviceId);
    if (!device)
        return ConfigOutcome{};
    Transaction tx(db_, gate);
    ConfigOutcome out;
    // A stored main value only takes the new name, mirrored into its poll row when it has one.
    // Otherwise a new channel is created.
    if (auto reg = store_.reg(e.nodeId)) {
        reg->name = e.name;
        store_.updateRegister(*reg);
        if (auto ch = store_.channel(reg->id)) {
            ch->channelName = e.name;
            store_.updateChannel(*ch);
        }
        out.selectRegister = reg->id;
    } else {
        QList<int> usedRegs, usedChannels;
        for (const RegisterRow &r : store_.registers())
            if (r.deviceId == device->id) {
                usedRegs << r.reg;
                usedChannels << r.channelNum;
            }
        // The number is above both the device's counter and every channel number its registers
        // use: counter 2 with numbers {1, 3} gives 4. The register number is the lowest one this
        // device does not use.
        const int num = ConfigRules::NextChannelNumber(device->channels, usedChannels);
        const RegisterRow row = NewChannelRow(e.name, device->id, num, ConfigRules::FreeRegisterNumber(usedRegs),
                                              ConfigRules::RWAccess(e.read, e.write));
        out.selectRegister = store_.insertRegister(row);
        // The counter counts channels, so it grows with each new main value.
        device->channels += 1;
        store_.updateDevice(*device);
    }
    tx.commit();
    out.kind = ConfigOutcome::Stored;
    out.rebuildMonitor = true;
    return out;
}

// All refusals come before the transaction opens: a register number already used by another row of
// the same device, a change of the main-value flag on a stored row, and a new set-point whose
// parent channel has no number yet.
ConfigOutcome ConfigOps::ApplyRegister(const RegisterEdit &e)
{
    auto device = store_.device(e.deviceId);
    if (!device)
        return ConfigOutcome{};
    const QList<RegisterRow> all = store_.registers();
    const auto existing = store_.reg(e.nodeId);
    for (const RegisterRow &r : all)
        if (r.deviceId == device->id && r.reg == e.reg && (!existing || r.id != existing->id))
            return refused(ConfigMessages::registerTaken(), QStringLiteral("ChannelNum"));

    RegisterRow row;
    if (existing) {
        row = *existing;
        if (row.channelMainValue != e.mainValue)
            return refused(ConfigMessages::mainValueFixed(), QStringLiteral("ChannelNum"));
    } else {
        row.deviceId = device->id;
        if (e.mainValue) {
            QList<int> used;
            for (const RegisterRow &r : all)
                if (r.deviceId == device->id)
                    used << r.channelNum;
            // A new main value opens a new channel, numbered as in ApplyChannel; the device
            // counter is raised after the insert below.
            row.channelNum = ConfigRules::NextChannelNumber(device->channels, used);
        } else if (e.parentChannelNum >= 0) {
            row.channelNum = e.parentChannelNum;
        } else {
            // Stored, it would belong to no channel; refused so the operator keeps the edits.
            return refused(ConfigMessages::channelNotStored());
        }
    }
    row.name = e.name;
    row.reg = e.reg;
    // A kind the list cannot show is not rewritten by an apply that did not choose one.
    if (e.mbType >= 0 || !existing)
        row.mbType = std::max(0, e.mbType);
    if (e.valueKind >= 0 || !existing)
        row.type = std::max(0, e.valueKind);
    row.status = e.polled;
    row.multiplier = e.multiplier;
    row.period = e.period;
    row.typeName = e.typeName;
    row.rwAccess = ConfigRules::RWAccess(e.read, e.write);
    row.channelMainValue = e.mainValue;
    // A main value is always graphed, whatever the check box says.
    row.graph = e.mainValue || e.graph;
    row.color = e.color;

    Transaction tx(db_, gate);
    if (existing) {
        store_.updateRegister(row);
    } else {
        row.id = store_.insertRegister(row);
        if (e.mainValue) {
            device->channels += 1;
            store_.updateDevice(*device);
        }
    }
    // Runs inside the same transaction, so the poll-list changes commit or roll back together with
    // the register.
    updatePollList(row, *device);
    tx.commit();
    ConfigOutcome out;
    out.kind = ConfigOutcome::Stored;
    out.selectRegister = row.id;
    out.rebuildMonitor = true;
    return out;
}

void ConfigOps::updatePollList(const RegisterRow &reg, const DeviceRow &device)
{
    const QList<ChannelRow> channels = store_.channels();
    // listed: this register already has a poll row. mainListed: its channel's main value has one.
    bool listed = false, mainListed = false;
    for (const ChannelRow &c : channels) {
        listed = listed || c.id == reg.id;
        mainListed = mainListed || (c.deviceId == reg.deviceId && c.channelNum == reg.channelNum && c.channelMainValue);
    }
    if (reg.status) {
        // A set-point is polled only alongside its channel's main value.
        if (!listed && (reg.channelMainValue || mainListed))
            store_.insertChannel(ChannelFor(reg, device));
        else if (listed)
            store_.updateChannel(ChannelFor(reg, device));
        return;
    }
    // An unpolled register without a poll row needs nothing.
    if (!listed)
        return;
    // Unpolling a set-point removes only its own poll row.
    if (!reg.channelMainValue) {
        store_.deleteChannel(reg.id);
        return;
    }
    // The whole channel leaves the poll list with its main value.
    for (const ChannelRow &c : channels)
        if (c.deviceId == reg.deviceId && c.channelNum == reg.channelNum)
            store_.deleteChannel(c.id);
}

// Refused while any register still names this device. An ID with no row skips both the question
// and the delete but still returns Stored, with no monitor rebuild.
ConfigOutcome ConfigOps::DeleteDevice(int deviceId, const Confirm &confirm)
{
    for (const RegisterRow &r : store_.registers())
        if (r.deviceId == deviceId)
            return refused(ConfigMessages::deviceNotEmpty());
    const auto device = store_.device(deviceId);
    if (device && confirm && !confirm(QStringLiteral("Удалить прибор «%1»?").arg(device->name)))
        return cancelled();
    Transaction tx(db_, gate);
    if (device)
        store_.deleteDevice(deviceId);
    tx.commit();
    ConfigOutcome out;
    out.kind = ConfigOutcome::Stored;
    return out;
}

// Set-points must be deleted first. The main value is found by filter, and deleting it removes its
// poll row, its register and one from the device's counter, which never drops below zero.
ConfigOutcome ConfigOps::DeleteChannel(int deviceId, int channelNum, const Confirm &confirm)
{
    if (!store_.registers(filterOf(deviceId, channelNum, false)).isEmpty())
        return refused(ConfigMessages::channelHasSetPoints());
    const QList<RegisterRow> mains = store_.registers(filterOf(deviceId, channelNum, true));
    if (mains.isEmpty())
        return refused(ConfigMessages::channelLost());
    const RegisterRow main = mains.first();
    if (confirm && !confirm(QStringLiteral("Удалить канал «%1»?").arg(main.name)))
        return cancelled();

    Transaction tx(db_, gate);
    ConfigOutcome out;
    if (store_.channel(main.id)) {
        store_.deleteChannel(main.id);
        // The monitor is rebuilt only when a polled row actually left the poll list.
        out.rebuildMonitor = true;
    }
    store_.deleteRegister(main.id);
    if (auto device = store_.device(main.deviceId)) {
        if (device->channels > 0)
            device->channels -= 1;
        store_.updateDevice(*device);
    }
    tx.commit();
    out.kind = ConfigOutcome::Stored;
    return out;
}

ConfigOutcome ConfigOps::DeleteRegister(int registerId, const Confirm &confirm)
{
    const auto reg = store_.reg(registerId);
    if (!reg)
        return refused(ConfigMessages::setPointLost());
    // A main value goes only with its channel, through DeleteChannel.
    if (reg->channelMainValue)
        return refused(ConfigMessages::isMainValue());
    if (confirm && !confirm(QStringLiteral("Удалить значение «%1»?").arg(reg->name)))
        return cancelled();
    // The answer to the question let the message loop run.
    if (!store_.reg(registerId))
        return refused(ConfigMessages::setPointLost2());

    Transaction tx(db_, gate);
    ConfigOutcome out;
    store_.deleteRegister(registerId);
    // A polled set-point leaves the poll list with its row.
    if (store_.channel(registerId)) {
        store_.deleteChannel(registerId);
        out.rebuildMonitor = true;
    }
    tx.commit();
    out.kind = ConfigOutcome::Stored;
    return out;
}

// When no port object matches, one is created and configured with the last argument false. An open
// port is configured again under its own name, which may differ from change.name; a closed one
// only takes the line parameters.
void UpdateLivePort(ComPorts &ports, const IniFile &ini, const PortChange &change)
{
    // The port of that line, also when it was opened under another name for the same device.
    ComPort *port = ports.at(ports.indexOfLine(change.name, ini));
    if (!port) {
        port = ports.create(ini);
        port->Configure(change.name, change.speed, change.params.hardwareFlow(), false);
    }
    port->setLineParams(change.params);
    if (port->isOpen()) {
        port->Close();
        port->Configure(port->name(), change.speed, change.params.hardwareFlow(), true);
    }
}
