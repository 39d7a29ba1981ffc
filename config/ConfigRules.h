#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// Plain rules of the configuration editor: reading the property panel's fields, the control lists
// per node level, channel numbering, the port list and the colour list. No widgets, no SQL.

namespace ConfigRules {

enum Level { DeviceLevel = 0, ChannelLevel = 1, RegisterLevel = 2 };

// Panel controls enabled / visible for a node level; empty for any other level.
QString EnabledList(int level);
QString VisibleList(int level);
// Whether `name` is in a comma-separated control list (letter case ignored).
bool InList(const QString &list, const QString &name);

// ---- fields ----
// A whole number of at least 0 in decimal ("1.5", "-1", "" are not).
std::optional<int> WholeNumber(const QString &text);
// Bare hexadecimal digits (no "0x", no sign) giving a register number 0..FFFF: a request carries the
// register in four hex digits.
std::optional<int> RegisterNumber(const QString &text);
// A Modbus address 0..255 in decimal: the frame carries it in two hex digits.
std::optional<int> DeviceAddress(const QString &text);
// A finite floating-point number with the locale's decimal separator (a "." is taken too).
std::optional<double> Scale(const QString &text);
// A multiplier as the panel shows it: shortest form, locale decimal separator, no grouping.
QString ScaleText(double multiplier);
// A register number as the panel shows it: upper-case hex without leading zeros.
QString RegisterText(int reg);

// The visible fields of the panel as typed, in the order they are checked.
struct PanelFields {
    bool nameVisible = false, portVisible = false, periodVisible = false, numberVisible = false, addressVisible = false,
         scaleVisible = false;
    QString name, portText, period, number, address, scale;
    bool portEntrySelected = false; // a list entry of DevicePort is chosen (not a typed name)
};
enum class Field { None, Name, Port, Period, Number, Address, Scale };
// The first visible field that fails, in the order name, port, period, number, address, scale.
Field FirstBadField(const PanelFields &f);
// The label painted red for a failed field, and the control that gets the focus.
QString LabelOf(Field f);
QString ControlOf(Field f);

// ---- channels ----
// Number of a new channel: one more than the larger of the device's counter and the highest number
// in use, so a number is never given twice after a lower channel was deleted.
int NextChannelNumber(int counter, const QList<int> &numbersInUse);
// The lowest register number from 0 up not in `used`.
int FreeRegisterNumber(const QList<int> &used);
// RWAccess of the read/write boxes.
inline int RWAccess(bool read, bool write) { return (write ? 2 : 0) + (read ? 1 : 0); }

// ---- port list ----
// A typed port entry as it is checked and stored: a device path without the blanks around it; a COMn
// name as typed (a blank before it fails the name check).
QString TypedPortName(const QString &text);

// Entries of the device panel's port list, one per physical port: the COMn names mapped in the
// settings file (in file order; a later name for a port already listed is left out), then for each
// port present: COM(k+1) for /dev/ttyS<k> unless that name is mapped elsewhere, else its device path,
// unless a mapped name already leads there. Paths are compared by the file they lead to, so a
// /dev/serial/by-id link and the /dev/ttyUSB<n> it points to are one port.
QStringList PortListEntries(const QList<QPair<QString, QString>> &mapped, const QStringList &presentPaths);
// Keys and values of one section of a settings file, in file order (empty when there is none).
QList<QPair<QString, QString>> IniSectionEntries(const QString &iniPath, const QString &section);

// ---- colours ----
// Colour codes as stored in Registers.Color: blue, green, red from the high to the low byte.
struct NamedColor {
    QString name;
    int code;
};
const QList<NamedColor> &ColorList(); // red first: the default
constexpr int DefaultColor = 255;
// The on-screen colour of a code (system colour codes map to a neutral grey).
unsigned ColorRgb(int code); // 0xRRGGBB

} // namespace ConfigRules
