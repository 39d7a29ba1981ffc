/*
 * Reads and writes the configuration tables Ports, Devices, Registers and Channels through one
 * connection, throwing StoreError through execOrThrow with a Russian context. Each table has one
 * column string that drives its SELECT list, its INSERT placeholders and its UPDATE assignments.
 * The row readers and the values() lists follow the same column positions, so the string, its
 * reader and its values() must change together. New ports, devices and registers get the highest
 * ID plus one, while channels keep the ID the caller gives.
 */
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "store/RecordFilter.h"

#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

namespace ConfigRows {

// The positions here are the indexes device() reads, and the order values(DeviceRow) binds.
const char *const DeviceCols = R"("ID","Name","Address","PortName","PortID","Channels")";
const char *const RegisterCols =
    R"("ID","Name","DeviceID","ChannelNum","ChannelMainValue","Register","MBType","Status","Period","Multiplier","Type","TypeName","RWAccess","Graph","Color")";
const char *const ChannelCols =
    R"("ID","DeviceID","ChannelNum","ChannelName","ChannelMainValue","Register","MBType","Status","Period","Multiplier","Type","TypeName","RWAccess","Graph","Color","PortName","Address")";

// The query must have been selected with DeviceCols, because fields are read by position 0 to 5.
DeviceRow device(const QSqlQuery &q)
{
    DeviceRow r;
    r.id = q.value(0).toInt();
    r.name = q.value(1).toString();
    r.address = q.value(2).toInt();
    r.portName = q.value(3).toString();
    r.portId = q.value(4).toInt();
    r.channels = q.value(5).toInt();
    return r;
}

RegisterRow reg(const QSqlQuery &q)
{
    RegisterRow r;
    r.id = q.value(0).toInt();
    r.name = q.value(1).toString();
    r.deviceId = q.value(2).toInt();
    r.channelNum = q.value(3).toInt();
    // Flags are stored as integers, and any nonzero value reads as true.
    r.channelMainValue = q.value(4).toInt() != 0;
    r.reg = q.value(5).toInt();
    r.mbType = q.value(6).toInt();
    r.status = q.value(7).toInt() != 0;
    r.period = q.value(8).toInt();
    r.multiplier = q.value(9).toDouble();
    r.type = q.value(10).toInt();
    r.typeName = q.value(11).toString();
    r.rwAccess = q.value(12).toInt();
    r.graph = q.value(13).toInt() != 0;
    r.color = q.value(14).toInt();
    return r;
}

// This matches RegisterCols up to position 14, with ChannelName in place of Name and PortName and
// Address added at 15 and 16.
ChannelRow channel(const QSqlQuery &q)
{
    ChannelRow r;
    r.id = q.value(0).toInt();
    r.deviceId = q.value(1).toInt();
    r.channelNum = q.value(2).toInt();
    r.channelName = q.value(3).toString();
    r.channelMainValue = q.value(4).toInt() != 0;
    r.reg = q.value(5).toInt();
    r.mbType = q.value(6).toInt();
    r.status = q.value(7).toInt() != 0;
    r.period = q.value(8).toInt();
    r.multiplier = q.value(9).toDouble();
    r.type = q.value(10).toInt();
    r.typeName = q.value(11).toString();
    r.rwAccess = q.value(12).toInt();
    r.graph = q.value(13).toInt() != 0;
    r.color = q.value(14).toInt();
    r.portName = q.value(15).toString();
    r.address = q.value(16).toInt();
    return r;
}

} // namespace ConfigRows

namespace {

const char *const kPortCols = R"("ID","Name","UserName","Speed","Params")";
const char *const kDeviceCols = ConfigRows::DeviceCols;
const char *const kRegisterCols = ConfigRows::RegisterCols;
const char *const kChannelCols = ConfigRows::ChannelCols;

QString placeholders(const char *cols)
{
    // The placeholder count is the comma count plus one. For kPortCols, 4 commas give "?,?,?,?,?".
    // This relies on no column name containing a comma.
    const int n = QString::fromLatin1(cols).count(QLatin1Char(',')) + 1;
    QStringList marks;
    for (int i = 0; i < n; ++i)
        marks << QStringLiteral("?");
    return marks.join(QLatin1Char(','));
}

QString assignments(const char *cols)
{
    QStringList parts = QString::fromLatin1(cols).split(QLatin1Char(','));
    // The first column is taken to be the ID. For kPortCols the result is
    // "Name"=?,"UserName"=?,"Speed"=?,"Params"=?.
    parts.removeFirst(); // the ID
    for (QString &p : parts)
        p += QStringLiteral("=?");
    return parts.join(QLatin1Char(','));
}

int flag(bool b) { return b ? 1 : 0; } // stored 0/1: the filters compare with '1' and '0'
// A null QString would be bound as NULL; text columns hold "" instead.
QString text(const QString &s) { return s.isNull() ? QStringLiteral("") : s; }

PortRow portFrom(const QSqlQuery &q)
{
    PortRow r;
    r.id = q.value(0).toInt();
    r.name = q.value(1).toString();
    r.userName = q.value(2).toString();
    r.speed = q.value(3).toInt();
    r.params = q.value(4).toString();
    return r;
}

// The order must follow kPortCols, because values are bound by position.
QVariantList values(const PortRow &r) { return {r.id, text(r.name), text(r.userName), r.speed, text(r.params)}; }
QVariantList values(const DeviceRow &r)
{
    return {r.id, text(r.name), r.address, text(r.portName), r.portId, r.channels};
}
QVariantList values(const RegisterRow &r)
{
    return {r.id,   text(r.name),     r.deviceId,     r.channelNum,  flag(r.channelMainValue),
            r.reg,  r.mbType,         flag(r.status), r.period,      r.multiplier,
            r.type, text(r.typeName), r.rwAccess,     flag(r.graph), r.color};
}
QVariantList values(const ChannelRow &r)
{
    return {r.id,
            r.deviceId,
            r.channelNum,
            text(r.channelName),
            flag(r.channelMainValue),
            r.reg,
            r.mbType,
            flag(r.status),
            r.period,
            r.multiplier,
            r.type,
            text(r.typeName),
            r.rwAccess,
            flag(r.graph),
            r.color,
            text(r.portName),
            r.address};
}

// The query is forward-only because each row is read once. binds fill the ? marks in order.
template <typename Row, typename Make>
QList<Row> select(const QSqlDatabase &db, const QString &sql, const QVariantList &binds, Make make)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(sql);
    for (const QVariant &v : binds)
        q.addBindValue(v);
    execOrThrow(q, "чтение конфигурации");
    QList<Row> rows;
    while (q.next())
        rows << make(q);
    return rows;
}

template <typename Row> void insertRow(const QSqlDatabase &db, const char *table, const char *cols, const Row &row)
{
    QSqlQuery q(db);
    // Table and column names are spliced into the SQL text, while the row's values are bound.
    q.prepare(QStringLiteral("INSERT INTO \"%1\" (%2) VALUES (%3)")
                  .arg(QLatin1String(table), QLatin1String(cols), placeholders(cols)));
    for (const QVariant &v : values(row))
        q.addBindValue(v);
    execOrThrow(q, "запись конфигурации");
}

template <typename Row> void updateRow(const QSqlDatabase &db, const char *table, const char *cols, const Row &row)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE \"%1\" SET %2 WHERE \"ID\"=?").arg(QLatin1String(table), assignments(cols)));
    QVariantList v = values(row);
    // The first value is the ID. It is dropped from the SET list and bound last, for the WHERE
    // clause.
    v.removeFirst();
    for (const QVariant &x : v)
        q.addBindValue(x);
    q.addBindValue(row.id);
    execOrThrow(q, "запись конфигурации");
}

void deleteRow(const QSqlDatabase &db, const char *table, int id)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("DELETE FROM \"%1\" WHERE \"ID\"=?").arg(QLatin1String(table)));
    q.addBindValue(id);
    execOrThrow(q, "удаление из конфигурации");
}

QString selectAll(const char *table, const char *cols)
{
    return QStringLiteral("SELECT %1 FROM \"%2\"").arg(QLatin1String(cols), QLatin1String(table));
}

template <typename Row, typename Make>
std::optional<Row> byId(const QSqlDatabase &db, const char *table, const char *cols, int id, Make make)
{
    // If several rows match the ID, the first is returned; if none match, the result is nullopt.
    const auto rows = select<Row>(db, selectAll(table, cols) + QStringLiteral(" WHERE \"ID\"=?"), {id}, make);
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first();
}

const QString kOrder = QStringLiteral(" ORDER BY \"ID\"");

} // namespace

int ConfigStore::nextId(const QString &table) const
{
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("SELECT \"ID\" FROM \"%1\" ORDER BY \"ID\" DESC LIMIT 1").arg(table));
    execOrThrow(q, "чтение конфигурации");
    // The result is the highest ID plus one, and 0 for an empty table. With IDs 0, 3 and 7 it is
    // 8: gaps are never reused, but deleting the highest row frees its ID for the next insert.
    return q.next() ? q.value(0).toInt() + 1 : 0;
}

QList<PortRow> ConfigStore::ports() const
{
    return select<PortRow>(db_, selectAll("Ports", kPortCols) + kOrder, {}, portFrom);
}

std::optional<PortRow> ConfigStore::portByName(const QString &name) const
{
    // Names are compared without regard to case, over every port in ID order, and the first match
    // wins.
    for (const PortRow &p : ports())
        if (p.name.compare(name, Qt::CaseInsensitive) == 0)
            return p;
    return std::nullopt;
}

int ConfigStore::insertPort(PortRow row)
{
    // The ID in the given row is replaced, and the new one is returned.
    row.id = nextId(QStringLiteral("Ports"));
    insertRow(db_, "Ports", kPortCols, row);
    return row.id;
}

void ConfigStore::updatePort(const PortRow &row) { updateRow(db_, "Ports", kPortCols, row); }

QList<DeviceRow> ConfigStore::devices() const
{
    return select<DeviceRow>(db_, selectAll("Devices", kDeviceCols) + kOrder, {}, ConfigRows::device);
}

std::optional<DeviceRow> ConfigStore::device(int id) const
{
    return byId<DeviceRow>(db_, "Devices", kDeviceCols, id, ConfigRows::device);
}

int ConfigStore::insertDevice(DeviceRow row)
{
    row.id = nextId(QStringLiteral("Devices"));
    insertRow(db_, "Devices", kDeviceCols, row);
    return row.id;
}

void ConfigStore::updateDevice(const DeviceRow &row) { updateRow(db_, "Devices", kDeviceCols, row); }
void ConfigStore::deleteDevice(int id) { deleteRow(db_, "Devices", id); }

QList<RegisterRow> ConfigStore::registers() const
{
    return select<RegisterRow>(db_, selectAll("Registers", kRegisterCols) + kOrder, {}, ConfigRows::reg);
}

QList<RegisterRow> ConfigStore::registers(const QString &filterText) const
{
    // The filter is compiled against the registers' own catalogue, and a text that does not
    // compile is thrown as StoreError. An empty where clause selects every register.
    const RecordFilter::Sql f = RecordFilter::compile(filterText, RecordFilter::registersCatalogue());
    if (!f.ok())
        throw StoreError(f.error.toStdString());
    QString sql = selectAll("Registers", kRegisterCols);
    if (!f.where.isEmpty())
        sql += QStringLiteral(" WHERE ") + f.where;
    return select<RegisterRow>(db_, sql + kOrder, f.binds, ConfigRows::reg);
}

std::optional<RegisterRow> ConfigStore::reg(int id) const
{
    return byId<RegisterRow>(db_, "Registers", kRegisterCols, id, ConfigRows::reg);
}

int ConfigStore::insertRegister(RegisterRow row)
{
    row.id = nextId(QStringLiteral("Registers"));
    insertRow(db_, "Registers", kRegisterCols, row);
    return row.id;
}

void ConfigStore::updateRegister(const RegisterRow &row) { updateRow(db_, "Registers", kRegisterCols, row); }
void ConfigStore::deleteRegister(int id) { deleteRow(db_, "Registers", id); }

QList<ChannelRow> ConfigStore::channels() const
{
    return select<ChannelRow>(db_, selectAll("Channels", kChannelCols) + kOrder, {}, ConfigRows::channel);
}

std::optional<ChannelRow> ConfigStore::channel(int id) const
{
    return byId<ChannelRow>(db_, "Channels", kChannelCols, id, ConfigRows::channel);
}

// Unlike the other inserts, this one stores the caller's row.id as given, without calling nextId.
void ConfigStore::insertChannel(const ChannelRow &row) { insertRow(db_, "Channels", kChannelCols, row); }
void ConfigStore::updateChannel(const ChannelRow &row) { updateRow(db_, "Channels", kChannelCols, row); }
void ConfigStore::deleteChannel(int id) { deleteRow(db_, "Channels", id); }
