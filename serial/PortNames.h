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
// /dev/ttyS(n-1). A name that starts with "/" is a device path, used as is; so is a name that starts
// with "tcp://" (a serial device server's address) or "tcp-listen://" (a gateway dials in; see NetLine).
//
// The same section holds a line's timing, under the COMn key (or the port name as it stands) with a
// suffix: COM5.AnswerMs, COM5.SettleMs, COM5.GapMs.
namespace PortNames {

constexpr const char *kSection = "SerialPorts";

// n of a COMn name (n ≥ 0), else -1.
int comNumber(const QString &name);
// The device path of a port name; `ini` may be null (no mapping). Empty for a name that is neither
// COMn (n ≥ 1) nor a device path: such a port cannot be opened.
QString resolve(const QString &name, const IniFile *ini);

// The timing of a line's exchanges.
struct LineTiming {
    // The answer window: from the request having left to the answer's first character, and the
    // longest silence inside an answer. A network adds delay a serial line does not have.
    int answerMs = 50;
    // After an exchange without a complete answer, the quiet the line needs before the next request.
    int settleMs = 100;
    // The least time between the end of one exchange and the next request (a turnaround pause that
    // some RS-485 converters and devices need).
    int gapMs = 0;
    static constexpr int SerialAnswerMs = 50;
    static constexpr int NetworkAnswerMs = 1000;
    bool operator==(const LineTiming &) const = default;
};
// The timing of port `name` whose device path is `path`: the settings file's values, each bounded
// (answer 10-60000 ms, settle and gap 0-10000 ms), else the defaults (a TCP line's answer window
// is NetworkAnswerMs). `ini` may be null.
LineTiming timing(const QString &name, const QString &path, const IniFile *ini);
// The key prefix of a port's timing values ("COM5" for any spelling of COM5, else the name).
QString timingKey(const QString &name);

} // namespace PortNames

// The form check of a typed port name: COMn in any letter case,
// optionally preceded by dots and backslashes ("\\.\COM12"), n a whole number of at most 99 digits;
// and, on this system, any name that starts with "/" (a device path), "tcp://" or "tcp-listen://"
// (a well-formed address of a TCP line).
bool CheckPortName(const QString &text);

// Line settings for a port: its `Ports` row (the first whose Name equals the port name exactly) or,
// when it has none, the defaults 9600 and "8,Нет.1;Нет".
struct PortLineSettings {
    QString speed; // decimal text, as ComPort keeps it
    LineParams params;
    bool fromRow = false;
};
PortLineSettings LineSettingsForPort(const QString &portName, const QList<PortRow> &ports);
