#pragma once
#include <QString>
#include <cstdint>

// Plain rows of the configuration tables and of the log. Flags are bools here and 0/1 in the file.

struct PortRow {
    int id = 0;
    QString name;     // as the operator knows it: COM3, or a device path
    QString userName; // written equal to name, never read
    int speed = 9600;
    QString params; // data bits, parity, stop bits and flow: "8,Нет.1;Нет"
};

struct DeviceRow {
    int id = 0;
    QString name;
    int address = 0;
    QString portName;
    int portId = 0;
    int channels = 0; // channel counter
};

struct RegisterRow {
    int id = 0;
    QString name;
    int deviceId = 0;
    int channelNum = 0;
    bool channelMainValue = false;
    int reg = 0; // Modbus register (or bit) number
    int mbType = 0;
    bool status = false; // polled
    int period = 1;
    double multiplier = 0.1;
    int type = 0;
    QString typeName;
    int rwAccess = 0;
    bool graph = true;
    int color = 255;
};

struct ChannelRow {
    int id = 0; // = Registers.ID
    int deviceId = 0;
    int channelNum = 0;
    QString channelName;
    bool channelMainValue = false;
    int reg = 0;
    int mbType = 0;
    bool status = false;
    int period = 1;
    double multiplier = 0.1;
    int type = 0;
    QString typeName;
    int rwAccess = 0;
    bool graph = true;
    int color = 255;
    QString portName;
    int address = 0;
};

// One row of Messages with its sixteen fields.
struct MessageRecord {
    uint32_t id = 0;
    int32_t time = 0;
    double date = 0;
    int32_t value = 0;
    double multiplier = 1;
    QString name;
    int direction = 0;
    QString message = QStringLiteral(" ");
    QString response = QStringLiteral(" ");
    int address = 0;
    int reg = 0;
    int type = 0;
    int status = 0;
    int deviceId = 0;
    int channelNum = 0;
    QString portName;
};

namespace LogCode {
constexpr int StatusReading = 0;
constexpr int StatusNoAnswer = 1;
constexpr int StatusOffline = 2;
constexpr int StatusEvent = 255;
constexpr int DirectionStart = 4; // start and resume
constexpr int DirectionStop = 2;  // stop and pause
constexpr int32_t ValueNoAnswer = -32767;
constexpr int32_t ValueOffline = -32768; // also every event
constexpr int EventDevice = 32767;       // DeviceID and ChannelNum of events
} // namespace LogCode

// Default line settings for a port that has no Ports row.
namespace PortDefaults {
constexpr int Speed = 9600;
inline QString params() { return QStringLiteral("8,Нет.1;Нет"); }
} // namespace PortDefaults
