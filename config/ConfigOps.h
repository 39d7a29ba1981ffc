#pragma once
#include "serial/PortParams.h"
#include "store/Rows.h"

#include <QSqlDatabase>
#include <QString>
#include <functional>
#include <optional>

class ComPorts;
class ConfigStore;
class IniFile;

// What the configuration editor stores and deletes, over the configuration tables only: the rows
// each path writes, the refusals with their messages, and what the window has to do afterwards.
// Every refusal is decided before anything is written; the writes of one operation go into one
// transaction, so a failing database leaves the configuration as it was. Store errors propagate
// (StoreError).

// The serial parameters dialog as an apply reads it.
struct DialogChoice {
    QString speedText;                                    // the selected speed entry; empty when none
    int dataBits = 0, parity = 0, stopBits = 0, flow = 0; // list indexes
    QString portParams;                                   // non-empty once OK was pressed since the last opening
    QString paramsText() const { return FormatPortParams(dataBits, parity, stopBits, flow); }
};

struct DeviceEdit {
    int nodeId = -1;
    bool isNew = false; // added in the tree, not stored yet
    QString name;
    int address = 0;
    QString portText;
    DialogChoice dialog;
};

struct ChannelEdit {
    int nodeId = -1;   // the main-value register's ID (a free ID for a new channel)
    int deviceId = -1; // the parent device node
    QString name;
    bool read = false, write = false;
};

struct RegisterEdit {
    int nodeId = -1;
    int deviceId = -1;         // the grandparent device node
    int parentChannelNum = -1; // the parent channel node's number
    QString name;
    int reg = 0;
    int mbType = 0;    // -1: no kind chosen (a stored kind the list lacks); the stored one stays
    int valueKind = 0; // Type: how the 16 bits read (ValueKind); -1 keeps a stored one the list lacks
    bool polled = false;
    double multiplier = 0.1;
    int period = 1;
    QString typeName;
    bool read = true, write = false;
    bool mainValue = false;
    bool graph = true;
    int color = 255;
};

// Line settings to hand to the live port object of that name.
struct PortChange {
    QString name;
    QString speed;
    LineParams params;
};

struct ConfigOutcome {
    enum Kind { Stored, Refused, Cancelled, Nothing } kind = Nothing;
    QString message; // the refusal, shown in a box
    QString focus;   // control to focus after a refusal
    int selectDevice = -1, selectRegister = -1;
    bool rebuildMonitor = false; // ClearVariables, CreatePanels, Scheduler
    std::optional<PortChange> portChange;
};

namespace ConfigMessages {
inline QString addressTaken() { return QStringLiteral("Прибор с таким адресом уже есть!"); }
inline QString registerTaken() { return QStringLiteral("Такой регистр в приборе уже есть!"); }
inline QString mainValueFixed() { return QStringLiteral("Изменение основного значения пока недоступно!"); }
inline QString deviceNotEmpty() { return QStringLiteral("Удалить можно только пустой прибор!"); }
inline QString channelHasSetPoints() { return QStringLiteral("Сначала удалите уставки канала!"); }
inline QString channelLost() { return QStringLiteral("Ошибка удаления канала!"); }
inline QString setPointLost() { return QStringLiteral("Ошибка удаления уставки!"); }
inline QString isMainValue()
{
    return QStringLiteral("Это главное значение канала! Его можно удалить только удалив весь канал!");
}
inline QString setPointLost2() { return QStringLiteral("Ошибка удаления уставки код-2!"); }
inline QString channelNotStored() { return QStringLiteral("Сначала примените новый канал!"); }
} // namespace ConfigMessages

// The Channels row of a polled register: its fields, and its device's port and address.
ChannelRow ChannelFor(const RegisterRow &reg, const DeviceRow &device);
// The main-value row of a device's first channel and of a new channel.
RegisterRow NewChannelRow(const QString &name, int deviceId, int channelNum, int reg, int rwAccess);

class ConfigOps {
public:
    // `db` (the connection behind `store`) makes every operation one transaction; may be null.
    explicit ConfigOps(ConfigStore &store, QSqlDatabase *db = nullptr) : store_(store), db_(db) {}

    // Called around each operation's writes (with a database): before asks whoever holds the file for
    // long (the log's conversion) to let it go, after lets them go on.
    struct WriteGate {
        std::function<void()> before, after;
    };
    WriteGate gate;

    ConfigOutcome ApplyDevice(const DeviceEdit &e);
    ConfigOutcome ApplyChannel(const ChannelEdit &e);
    ConfigOutcome ApplyRegister(const RegisterEdit &e);

    // `confirm` is asked (with the name of what goes) once every check has passed; false cancels.
    using Confirm = std::function<bool(const QString &question)>;
    ConfigOutcome DeleteDevice(int deviceId, const Confirm &confirm = {});
    ConfigOutcome DeleteChannel(int deviceId, int channelNum, const Confirm &confirm = {});
    ConfigOutcome DeleteRegister(int registerId, const Confirm &confirm = {});

private:
    void updatePollList(const RegisterRow &reg, const DeviceRow &device);
    ConfigStore &store_;
    QSqlDatabase *db_;
};

// Hands new line settings to the live port object of that name (creating it, closed, when there is
// none); an open port is closed and opened again with them.
void UpdateLivePort(ComPorts &ports, const IniFile &ini, const PortChange &change);
