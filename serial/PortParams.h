#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The port parameter text `Params` and the line settings it gives a port object. Shared by the
// start-up opening of the ports and the serial parameters dialog, so both read a stored text the
// same way.
//
//   data bits + "," + parity + "." + stop bits + ";" + flow        e.g. 8,Нет.1;Нет  7,Чет.1,5;Аппаратное
//
// Every code is the index of the entry in the dialog's list. The parity pairing is kept on purpose
// (stored port settings depend on it): "Чет" is code 1 and gives ODD parity on the line, "Нечет" is
// code 2 and gives EVEN parity (the Win32 driver's codes 1 = odd, 2 = even). The third flow entry
// "XON/XOFF" is read back as itself (code 2) on every path and switches software flow control on.

enum class ParityCode : int { None = 0, Odd = 1, Even = 2 }; // the line parity of each code
enum class StopBitsCode : int { One = 0, OneAndHalf = 1, Two = 2 };
enum class FlowCode : int { None = 0, Hardware = 1, XonXoff = 2 };

struct LineParams {
    int dataBits = 8;
    int parityCode = 0;   // 0 "Нет" none, 1 "Чет" → odd, 2 "Нечет" → even
    int stopBitsCode = 0; // 0 "1", 1 "1,5", 2 "2"
    int flowCode = 0;     // 0 "Нет", 1 "Аппаратное", 2 "XON/XOFF"

    bool hardwareFlow() const { return flowCode == int(FlowCode::Hardware); }
    bool softwareFlow() const { return flowCode == int(FlowCode::XonXoff); }
    bool operator==(const LineParams &) const = default;
};

namespace PortParamsText {
// Entries of the dialog's lists, in order; an entry's index is its code.
QStringList speedEntries();    // "115200" … "1200"
QStringList dataBitsEntries(); // "8", "7"
QStringList parityEntries();   // "Нет", "Чет", "Нечет"
QStringList stopBitsEntries(); // "1", "1,5", "2"
QStringList flowEntries();     // "Нет", "Аппаратное", "XON/XOFF"

// Exact, case-sensitive mapping of one piece; any other text gives 0.
int parityCode(const QString &text);
int stopBitsCode(const QString &text);
int flowCode(const QString &text);

QString defaultText(); // "8,Нет.1;Нет"
} // namespace PortParamsText

// Reads a Params text piece by piece, each cut at the first occurrence of its own separator after
// the previous pieces were removed (so the comma of "1,5" does no harm). Empty when the text cannot
// be read: a separator is missing, or the data-bits piece is not a whole number.
std::optional<LineParams> ParsePortParams(const QString &text);
// The settings a port object takes from a stored text: ParsePortParams, or the defaults (8 data
// bits, no parity, one stop bit, no flow control) when the text cannot be read.
LineParams PortParamsOrDefaults(const QString &text);
// The text of the given settings: the data bits in decimal and the entry texts of the codes (a code
// outside its list is written as its first entry).
QString FormatPortParams(const LineParams &params);
// The text the dialog writes for its list selections (indexes into the entry lists).
QString FormatPortParams(int dataBitsIndex, int parityIndex, int stopBitsIndex, int flowIndex);
