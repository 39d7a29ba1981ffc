#pragma once
#include "store/Rows.h"

#include <QList>
#include <QSqlDatabase>
#include <optional>

class QSqlQuery;

// The columns of Devices, Registers and Channels in the order the row makers read them. The central
// archive's snapshots of a station's configuration keep the same names.
namespace ConfigRows {
extern const char *const DeviceCols;
extern const char *const RegisterCols;
extern const char *const ChannelCols;
DeviceRow device(const QSqlQuery &q);
RegisterRow reg(const QSqlQuery &q);
ChannelRow channel(const QSqlQuery &q);
} // namespace ConfigRows

// The configuration tables Ports, Devices, Registers and Channels. IDs are the program's: one more
// than the table's last ID, or 0 for an empty table. Lists come in ID order (the table order).
// Failures throw StoreError.
class ConfigStore {
public:
    explicit ConfigStore(QSqlDatabase db) : db_(std::move(db)) {}

    int nextId(const QString &table) const;

    QList<PortRow> ports() const;
    std::optional<PortRow> portByName(const QString &name) const; // case-insensitive, like a locate
    int insertPort(PortRow row);                                  // assigns the ID; returns it
    void updatePort(const PortRow &row);

    QList<DeviceRow> devices() const;
    std::optional<DeviceRow> device(int id) const;
    int insertDevice(DeviceRow row);
    void updateDevice(const DeviceRow &row);
    void deleteDevice(int id);

    QList<RegisterRow> registers() const;
    // Rows chosen by a record filter text such as "[DeviceID]='3' AND [ChannelMainValue]='1'".
    // Throws StoreError for a malformed filter.
    QList<RegisterRow> registers(const QString &filterText) const;
    std::optional<RegisterRow> reg(int id) const;
    int insertRegister(RegisterRow row);
    void updateRegister(const RegisterRow &row);
    void deleteRegister(int id);

    QList<ChannelRow> channels() const;
    std::optional<ChannelRow> channel(int id) const;
    void insertChannel(const ChannelRow &row); // keeps the register's ID
    void updateChannel(const ChannelRow &row);
    void deleteChannel(int id);

private:
    QSqlDatabase db_;
};
