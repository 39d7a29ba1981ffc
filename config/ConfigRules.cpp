/*
 * Holds the configuration editor's decisions, which need no controls. It decides which panel
 * controls each tree level enables and shows, as comma-separated object names matched by InList.
 * It parses the panel texts into periods, hex register numbers, device addresses and scales, and
 * FirstBadField reports the first bad field, for which LabelOf and ControlOf give the label and
 * control names. It also chooses new channel and register numbers, builds the port list from
 * mapped COM names and present devices, and converts the color table's codes to RGB.
 */
#include "config/ConfigRules.h"
#include "serial/NetLine.h"
#include "base/IniFile.h"
#include "serial/PortNames.h"

#include <QFile>
#include <QLocale>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>
#include <algorithm>
#include <cmath>

namespace ConfigRules {

// The enabled lists name more controls than the visible ones. The buttons, for example, are
// enabled but not listed as shown, and the channel level enables ChannelNum while showing only the
// name. An unknown level gives an empty list that matches nothing.
QString EnabledList(int level)
{
    switch (level) {
    case DeviceLevel:
        return QStringLiteral("NameLabel,PortLabel,DeviceAddressLabel,ApplyBtn,CancelBtn,NameEdt,DevicePort,"
                              "PortParam,DeviceAddress");
    case ChannelLevel: return QStringLiteral("NameLabel,ChannelNumLabel,ApplyBtn,CancelBtn,NameEdt,ChannelNum");
    case RegisterLevel:
        return QStringLiteral("NameLabel,TypeEdtLabel,CheckGraph,ChannelNum,ChannelNumLabel,ScaleLabel,"
                              "ReadPeriodLabel,ApplyBtn,CancelBtn,NameEdt,TypeEdt,Scale,ReadPeriod,CheckMainValue,"
                              "RegType,CheckRead,CheckWrite,ChannelEnabledBox,HEXLabel,ColorBox,RegTypeLabel,"
                              "ValueKindLabel,ValueKindBox,ColorBoxLabel");
    default: return QString();
    }
}

QString VisibleList(int level)
{
    switch (level) {
    case DeviceLevel:
        return QStringLiteral("NameLabel,PortLabel,DeviceAddressLabel,NameEdt,DevicePort,PortParam,DeviceAddress");
    case ChannelLevel: return QStringLiteral("NameLabel,NameEdt");
    case RegisterLevel:
        return QStringLiteral("NameLabel,TypeEdtLabel,ScaleLabel,ChannelNum,ChannelNumLabel,ReadPeriodLabel,NameEdt,"
                              "TypeEdt,Scale,ReadPeriod,CheckMainValue,ChannelEnabledBox,HEXLabel,ColorBox,"
                              "CheckGraph,RegTypeLabel,RegType,ValueKindLabel,ValueKindBox,ColorBoxLabel");
    default: return QString();
    }
}

// Matches whole entries without regard to case. An empty name never matches, even though an empty
// list splits into one empty item.
bool InList(const QString &list, const QString &name)
{
    if (name.isEmpty())
        return false;
    const QStringList items = list.split(QLatin1Char(','));
    for (const QString &item : items)
        if (item.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Digits only, with no sign or spaces. A value too large for int fails toInt, so "99999999999"
// gives nullopt.
std::optional<int> WholeNumber(const QString &text)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return v;
}

// Accepts hex digits; after leading zeros are stripped, at most four digits may remain, so the
// range is 0 to 0xFFFF. "000FFFF" gives 65535, "10000" is refused, and "0000" keeps one "0" and
// gives 0.
std::optional<int> RegisterNumber(const QString &text)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]+$"));
    if (!hex.match(text).hasMatch())
        return std::nullopt;
    // Leading zeros are harmless; the value decides.
    QString t = text;
    while (t.size() > 1 && t.startsWith(QLatin1Char('0')))
        t.remove(0, 1);
    if (t.size() > 4)
        return std::nullopt;
    return t.toInt(nullptr, 16);
}

// Accepts 0 to 255; for example, "256" is refused.
std::optional<int> DeviceAddress(const QString &text)
{
    const auto v = WholeNumber(text);
    if (!v || *v > 255)
        return std::nullopt;
    return v;
}

// Tries the current locale first, then the C locale, so a dot still parses where the locale's
// decimal mark is a comma. Infinity and NaN are refused.
std::optional<double> Scale(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    bool ok = false;
    double v = QLocale().toDouble(t, &ok);
    if (!ok)
        v = QLocale::c().toDouble(t, &ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Shortest text in the current locale with no group separators, so the result parses back through
// Scale.
QString ScaleText(double multiplier)
{
    QLocale loc;
    loc.setNumberOptions(QLocale::OmitGroupSeparator);
    return loc.toString(multiplier, 'g', QLocale::FloatingPointShortest);
}

// Uppercase hex without a prefix, the form RegisterNumber reads back.
QString RegisterText(int reg) { return QString::number(reg, 16).toUpper(); }

// Checks only visible fields, in a fixed order: name, port, period, number, address, scale. A port
// picked from the list is not checked.
Field FirstBadField(const PanelFields &f)
{
    if (f.nameVisible && f.name.trimmed().isEmpty())
        return Field::Name;
    if (f.portVisible && !f.portEntrySelected && !CheckPortName(TypedPortName(f.portText)))
        return Field::Port;
    if (f.periodVisible && !WholeNumber(f.period))
        return Field::Period;
    if (f.numberVisible && !RegisterNumber(f.number))
        return Field::Number;
    if (f.addressVisible && !DeviceAddress(f.address))
        return Field::Address;
    if (f.scaleVisible && !Scale(f.scale))
        return Field::Scale;
    return Field::None;
}

QString LabelOf(Field f)
{
    switch (f) {
    case Field::Name: return QStringLiteral("NameLabel");
    case Field::Port: return QStringLiteral("PortLabel");
    case Field::Period: return QStringLiteral("ReadPeriodLabel");
    case Field::Number: return QStringLiteral("ChannelNumLabel");
    case Field::Address: return QStringLiteral("DeviceAddressLabel");
    case Field::Scale: return QStringLiteral("ScaleLabel");
    case Field::None: break;
    }
    return QString();
}

QString ControlOf(Field f)
{
    switch (f) {
    case Field::Name: return QStringLiteral("NameEdt");
    case Field::Port: return QStringLiteral("DevicePort");
    case Field::Period: return QStringLiteral("ReadPeriod");
    case Field::Number: return QStringLiteral("ChannelNum");
    case Field::Address: return QStringLiteral("DeviceAddress");
    case Field::Scale: return QStringLiteral("Scale");
    case Field::None: break;
    }
    return QString();
}

// A negative counter counts as 0. Counter 0 with no numbers gives 1; counter 1 with {4} gives 5.
int NextChannelNumber(int counter, const QList<int> &numbersInUse)
{
    int top = std::max(counter, 0);
    for (int n : numbersInUse)
        top = std::max(top, n);
    return top + 1;
}

// The lowest non-negative number not in use; {0, 1, 3} gives 2.
int FreeRegisterNumber(const QList<int> &used)
{
    int v = 0;
    while (used.contains(v))
        ++v;
    return v;
}

// Trims the text only for device paths and network lines; any other text comes back as typed,
// spaces included.
QString TypedPortName(const QString &text)
{
    const QString trimmed = text.trimmed();
    return trimmed.startsWith(QLatin1Char('/')) || NetLine::isNetwork(trimmed) ? trimmed : text;
}

// Mapped keys come first, and only those of the form COMn, with each name and each target line
// taken once. Present paths whose line is already listed are skipped. /dev/ttySn becomes COM(n+1),
// so /dev/ttyS0 gives COM1; when that name is taken, the path itself is listed.
QStringList PortListEntries(const QList<QPair<QString, QString>> &mapped, const QStringList &presentPaths)
{
    static const QRegularExpression comName(QStringLiteral("^COM([0-9]+)$"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression ttyS(QStringLiteral("^/dev/ttyS([0-9]+)$"));
    // A by-id link and the raw device it points to are one port: compared by the file they lead to.
    const auto line = [](const QString &path) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        return canonical.isEmpty() ? path : canonical;
    };
    QStringList out;
    QStringList lines;
    for (const auto &[key, value] : mapped) {
        const QString target = line(value.trimmed());
        if (!comName.match(key).hasMatch() || out.contains(key, Qt::CaseInsensitive) || lines.contains(target))
            continue;
        out << key;
        lines << target;
    }
    for (const QString &path : presentPaths) {
        const QString target = line(path);
        if (lines.contains(target))
            continue;
        lines << target;
        const auto m = ttyS.match(path);
        if (m.hasMatch()) {
            const QString com = QStringLiteral("COM%1").arg(m.captured(1).toInt() + 1);
            if (!out.contains(com, Qt::CaseInsensitive)) {
                out << com;
                continue;
            }
        }
        if (!out.contains(path))
            out << path;
    }
    return out;
}

QList<QPair<QString, QString>> IniSectionEntries(const QString &iniPath, const QString &section)
{
    return IniFile(iniPath).entries(section);
}

// Each code holds red in its low byte and blue in its high byte, which ColorRgb swaps.
const QList<NamedColor> &ColorList()
{
    static const QList<NamedColor> list = {
        {QStringLiteral("Красный"), 0x0000FF},   {QStringLiteral("Чёрный"), 0x000000},
        {QStringLiteral("Бордовый"), 0x000080},  {QStringLiteral("Зелёный"), 0x008000},
        {QStringLiteral("Оливковый"), 0x008080}, {QStringLiteral("Тёмно-синий"), 0x800000},
        {QStringLiteral("Пурпурный"), 0x800080}, {QStringLiteral("Бирюзовый"), 0x808000},
        {QStringLiteral("Серый"), 0x808080},     {QStringLiteral("Серебристый"), 0xC0C0C0},
        {QStringLiteral("Салатовый"), 0x00FF00}, {QStringLiteral("Жёлтый"), 0x00FFFF},
        {QStringLiteral("Синий"), 0xFF0000},     {QStringLiteral("Фуксия"), 0xFF00FF},
        {QStringLiteral("Голубой"), 0xFFFF00},   {QStringLiteral("Белый"), 0xFFFFFF},
        {QStringLiteral("Мятный"), 0xC0DCC0},    {QStringLiteral("Небесный"), 0xF0CAA6},
        {QStringLiteral("Кремовый"), 0xF0FBFF},  {QStringLiteral("Средне-серый"), 0xA4A0A0},
    };
    return list;
}

// A code with any bit set in the top byte gives gray 0x808080. Otherwise the low and high bytes
// swap, so 0x0000FF gives 0xFF0000 and 0x008080 gives 0x808000.
unsigned ColorRgb(int code)
{
    const unsigned c = unsigned(code);
    if (c & 0xFF000000u)
        return 0x808080u;
    return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

} // namespace ConfigRules
