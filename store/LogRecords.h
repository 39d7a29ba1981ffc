#pragma once
#include "store/Rows.h"

// The records of the log, with the fixed field values its readers rely on.
namespace LogEvent {
inline const QString Start = QStringLiteral("ZAZUDurazurStart");
inline const QString Stop = QStringLiteral("ZAZUDurazurStop");
inline const QString PauseOn = QStringLiteral("ZAZUDurazurPauseON");
inline const QString PauseOff = QStringLiteral("ZAZUDurazurPauseOFF");
inline const QString MonitorName = QStringLiteral("КЕСТМонитор");
inline const QString EventPort = QStringLiteral("COM99");
} // namespace LogEvent

namespace LogRecords {
MessageRecord event(const QString &response, int direction, uint32_t tick, double now);
// The poll pass's records of a polled row.
MessageRecord reading(const ChannelRow &row, int32_t value, uint32_t tick, double now);
// The last value, back-dated to when it was last seen (seenAt); its tick is derived from
// lastRecordDate, the date the current tick belongs to.
MessageRecord closingReading(const ChannelRow &row, int32_t value, double seenAt, uint32_t tick, double lastRecordDate);
MessageRecord nonAnswer(const ChannelRow &row, uint32_t tick, double now);
MessageRecord offline(const ChannelRow &row, uint32_t tick, double now);

// Every field of a record, in the order Database::recordFromRow reads them.
inline constexpr const char
    *Columns = R"("ID","Time","Date","Value","Multiplier","Name","Direction","Message","Response","Address",)"
               R"("Register","Type","Status","DeviceID","ChannelNum","PortName")";
} // namespace LogRecords
