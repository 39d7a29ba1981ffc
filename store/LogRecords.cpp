/*
 * Builds each kind of log record as a MessageRecord: reading() fills one from a polled channel
 * row, and closingReading(), nonAnswer() and offline() start from reading() and change only its
 * time, value, response or status. event() builds a record that belongs to no channel, with the
 * event device in both DeviceID and ChannelNum. Each takes the tick as Time and the given date as
 * Date; the date counts in days, as the 86400000 ms a day in closingReading() shows.
 */
#include "store/LogRecords.h"

namespace LogRecords {

MessageRecord event(const QString &response, int direction, uint32_t tick, double now)
{
    MessageRecord r;
    r.time = int32_t(tick);
    r.date = now;
    r.value = LogCode::ValueOffline;
    r.multiplier = 1;
    r.name = LogEvent::MonitorName;
    r.direction = direction;
    r.response = response;
    r.address = 0;
    r.reg = 0;
    r.type = 0;
    r.status = LogCode::StatusEvent;
    r.deviceId = LogCode::EventDevice;
    r.channelNum = LogCode::EventDevice;
    r.portName = LogEvent::EventPort;
    return r;
}

MessageRecord reading(const ChannelRow &row, int32_t value, uint32_t tick, double now)
{
    MessageRecord r;
    r.time = int32_t(tick);
    r.date = now;
    r.value = value;
    r.multiplier = row.multiplier;
    r.name = row.channelName;
    r.direction = 0;
    r.response = QStringLiteral(" ");
    r.address = row.address;
    r.reg = row.reg;
    r.type = 0;
    r.status = LogCode::StatusReading;
    r.deviceId = row.deviceId;
    r.channelNum = row.channelNum;
    r.portName = row.portName;
    return r;
}

MessageRecord closingReading(const ChannelRow &row, int32_t value, double seenAt, uint32_t tick, double lastRecordDate)
{
    // reading() puts seenAt in Date, so the record is back-dated; only its tick still has to be
    // moved back below.
    MessageRecord r = reading(row, value, tick, seenAt);
    // The gap between the current tick's date and seenAt, in milliseconds: a gap of 0.001 day
    // gives 86400 ms.
    const double back = (lastRecordDate - seenAt) * 86400000.0;
    // Subtracting as uint32_t wraps the same way the tick does: tick 1000 with a gap of 3000 ms
    // gives 4294965296, stored in int32_t as -2000.
    r.time = int32_t(uint32_t(tick) - uint32_t(qint64(back))); // fraction dropped, wraps like the tick
    return r;
}

MessageRecord nonAnswer(const ChannelRow &row, uint32_t tick, double now)
{
    MessageRecord r = reading(row, LogCode::ValueNoAnswer, tick, now);
    r.response = QStringLiteral("Non-answer");
    r.status = LogCode::StatusNoAnswer;
    return r;
}

MessageRecord offline(const ChannelRow &row, uint32_t tick, double now)
{
    MessageRecord r = reading(row, LogCode::ValueOffline, tick, now);
    r.response = QStringLiteral("OFFLine");
    r.status = LogCode::StatusOffline;
    return r;
}

} // namespace LogRecords
