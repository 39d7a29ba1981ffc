#pragma once
#include <QList>
#include <QString>

#include "serial/PortParams.h"

class IniFile;
struct PortRow;

// Port names as the operator knows them (COM3) and the devices behind them on this system.
//
// A name of the form COMn (letters in any case, optionally after the "\\.\" device-namespace prefix
// the Windows program accepted) resolves to the value of key COMn in the settings file's section
// `SerialPorts` (COM3=/dev/ttyUSB0, or a /dev/serial/by-id/... link) when there is one, else to
// /dev/ttyS(n-1). A name that starts with "/" is a device path, used as is.
namespace PortNames {

constexpr const char *kSection = "SerialPorts";

// n of a COMn name (n ≥ 0), else -1.
int comNumber(const QString &name);
// The device path of a port name; `ini` may be null (no mapping). Empty for a name that is neither
// COMn (n ≥ 1) nor a device path: such a port cannot be opened.
QString resolve(const QString &name, const IniFile *ini);

} // namespace PortNames

// The form check of a typed port name: COMn in any letter case,
// optionally preceded by dots and backslashes ("\\.\COM12"), n a whole number of at most 99 digits;
// and, on this system, any name that starts with "/" (a device path).
bool CheckPortName(const QString &text);

// Line settings for a port: its `Ports` row (the first whose Name equals the port name exactly) or,
// when it has none, the defaults 9600 and "8,Нет.1;Нет".
struct PortLineSettings {
    QString speed; // decimal text, as ComPort keeps it
    LineParams params;
    bool fromRow = false;
};
PortLineSettings LineSettingsForPort(const QString &portName, const QList<PortRow> &ports);
