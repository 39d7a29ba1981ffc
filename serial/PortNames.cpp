/*
 * Maps the names an operator types to device paths and per-line timing through the SerialPorts
 * section of an IniFile, and checks typed names. `comNumber` reads n from a COMn name after any
 * leading dots and backslashes; `resolve` and `timingKey` build on it. `CheckPortName` is a
 * separate form check, and `LineSettingsForPort` takes speed and Params from a Ports row.
 */
#include "serial/PortNames.h"

#include "base/IniFile.h"
#include "serial/NetLine.h"
#include "store/Rows.h"

#include <algorithm>

namespace PortNames {

namespace {
// The COM part of a name after an optional run of dots and backslashes; -1 when there is none.
qsizetype comStart(const QString &name)
{
    // Example: "\\.\COM3" skips four characters and returns 4.
    qsizetype i = 0;
    while (i < name.size() && (name[i] == QLatin1Char('.') || name[i] == QLatin1Char('\\')))
        ++i;
    // A remainder shorter than three characters compares unequal and gives -1.
    if (name.mid(i, 3).compare(QLatin1String("COM"), Qt::CaseInsensitive) != 0)
        return -1;
    return i;
}
} // namespace

int comNumber(const QString &name)
{
    const qsizetype start = comStart(name);
    if (start < 0)
        return -1;
    const QString digits = name.mid(start + 3);
    // At most 9 digits keeps toInt within int; "COM007" gives 7 and "COM0" gives 0.
    if (digits.isEmpty() || digits.size() > 9)
        return -1;
    for (QChar c : digits)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
    return digits.toInt();
}

QString resolve(const QString &name, const IniFile *ini)
{
    // Device paths and TCP addresses come back untouched, even a malformed address.
    if (name.startsWith(QLatin1Char('/')) || NetLine::isNetwork(name))
        return name;
    const int n = comNumber(name);
    // COM0 and non-COM names have no device.
    if (n < 1)
        return {};
    if (ini) {
        // The key is rebuilt from the number, so "\\.\com07" looks up "COM7".
        const QString key = QStringLiteral("COM") + QString::number(n);
        const QString mapped = ini->readString(QLatin1String(kSection), key).trimmed();
        if (!mapped.isEmpty())
            return mapped;
    }
    // Numbering shifts by one: COM1 is /dev/ttyS0.
    return QStringLiteral("/dev/ttyS") + QString::number(n - 1);
}

QString timingKey(const QString &name)
{
    const int n = comNumber(name);
    return n >= 1 ? QStringLiteral("COM") + QString::number(n) : name;
}

LineTiming timing(const QString &name, const QString &path, const IniFile *ini)
{
    LineTiming t;
    // Set before reading the file, so a TCP line's longer window is the fallback when no AnswerMs
    // value is given.
    if (NetLine::isNetwork(path))
        t.answerMs = LineTiming::NetworkAnswerMs;
    if (!ini)
        return t;
    const QString key = timingKey(name);
    auto read = [&](const char *suffix, int fallback, int low, int high) {
        bool ok = false;
        const int v = ini->readString(QLatin1String(kSection), key + QLatin1String(suffix)).trimmed().toInt(&ok);
        // An unreadable value keeps the fallback and a readable one is bounded, e.g. AnswerMs=5
        // gives 10.
        return ok ? std::clamp(v, low, high) : fallback;
    };
    t.answerMs = read(".AnswerMs", t.answerMs, 10, 60000);
    t.settleMs = read(".SettleMs", t.settleMs, 0, 10000);
    t.gapMs = read(".GapMs", t.gapMs, 0, 10000);
    return t;
}

} // namespace PortNames

bool CheckPortName(const QString &text)
{
    // A lone "/" is refused.
    if (text.startsWith(QLatin1Char('/')))
        return text.size() > 1;
    if (NetLine::isNetwork(text)) {
        NetLine::Address a;
        return NetLine::parse(text, a);
    }
    if (text.trimmed().size() < 4)
        return false;
    // Everything before the first C must be dots or backslashes; in "\\.\COM12" the C is at index
    // 4.
    const qsizetype c = text.indexOf(QLatin1Char('C'), 0, Qt::CaseInsensitive);
    if (c < 0)
        return false;
    for (qsizetype i = 0; i < c; ++i)
        if (text[i] != QLatin1Char('.') && text[i] != QLatin1Char('\\'))
            return false;
    if (text.mid(c, 3).compare(QLatin1String("COM"), Qt::CaseInsensitive) != 0)
        return false;
    const QString digits = text.mid(c + 3);
    if (digits.isEmpty() || digits.size() > 99)
        return false;
    for (QChar ch : digits)
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9'))
            return false;
    return true;
}

PortLineSettings LineSettingsForPort(const QString &portName, const QList<PortRow> &ports)
{
    // The first row whose name matches exactly, case included, wins.
    for (const PortRow &row : ports) {
        if (row.name == portName)
            return {QString::number(row.speed), PortParamsOrDefaults(row.params), true};
    }
    // No row: the default speed and parameters, with fromRow false.
    return {QString::number(PortDefaults::Speed), PortParamsOrDefaults(PortDefaults::params()), false};
}
