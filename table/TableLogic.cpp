#include "table/TableLogic.h"

#include "base/DateTime.h"
#include "base/IniFile.h"
#include "graph/GraphNav.h"

#include <algorithm>
#include <cmath>

namespace TableLogic {

// The same lengths as the graph window's step box.
const QList<IntervalItem> &intervals()
{
    static const QList<IntervalItem> items = [] {
        QList<IntervalItem> out;
        const QStringList texts = GraphNav::stepItems();
        for (int i = 0; i < texts.size(); ++i)
            out.append({texts[i], GraphNav::stepDays(i)});
        return out;
    }();
    return items;
}

std::optional<double> intervalLength(const QString &text)
{
    for (const IntervalItem &i : intervals())
        if (i.text == text)
            return i.days;
    return std::nullopt;
}

QString intervalStartText(double days, const QLocale &locale)
{
    // The display form and the milliseconds come from the same rounding to whole milliseconds.
    const QDateTime dt = DayTime::toDateTime(days);
    return DayTime::display(days, locale) + QLatin1Char(',') +
           QStringLiteral("%1").arg(dt.time().msec(), 3, 10, QLatin1Char('0'));
}

std::optional<double> parseBound(const QString &text, double now, const QLocale &locale)
{
    if (text.trimmed().isEmpty())
        return 0.0;
    double v = 0;
    if (!DayTime::parseEntry(text, v, locale) || v < 0)
        return std::nullopt;
    if (v < 1)
        v += std::floor(now);
    return v;
}

namespace {

// A bound in the filter's number form (at most 15 significant digits, "." as decimal point), rounded
// towards the side the bound lets through, so that a record dated exactly at the bound is never lost
// to the last digit (a plain 15-digit rounding of 00:38 lies above 00:38 itself).
QString boundNumber(double v, bool lower)
{
    const QString plain = DayTime::number(v);
    const double back = plain.toDouble();
    if (lower ? back <= v : back >= v)
        return plain;
    const QString e = QString::number(v, 'e', 14); // d.dddddddddddddde±x, the same 15 digits
    const int at = e.indexOf(QLatin1Char('e'));
    qint64 m = QString(e.left(at)).remove(QLatin1Char('.')).remove(QLatin1Char('-')).toLongLong();
    int x = e.mid(at + 1).toInt();
    m += (lower == (v >= 0)) ? -1 : 1;
    if (m < 100000000000000LL) {
        m = 999999999999999LL;
        --x;
    } else if (m > 999999999999999LL) {
        m = 100000000000000LL;
        ++x;
    }
    QString digits = QString::number(m);
    QString text;
    if (x >= 0 && x < 15) {
        const QString whole = digits.left(x + 1);
        QString frac = digits.mid(x + 1);
        while (frac.endsWith(QLatin1Char('0')))
            frac.chop(1);
        text = frac.isEmpty() ? whole : whole + QLatin1Char('.') + frac;
    } else if (x < 0) {
        while (digits.endsWith(QLatin1Char('0')))
            digits.chop(1);
        text = QStringLiteral("0.") + QString(-x - 1, QLatin1Char('0')) + digits;
    } else {
        return QString::number(v, 'g', 17);
    }
    return v < 0 ? QLatin1Char('-') + text : text;
}

} // namespace

QString registerClause(int deviceId, int channelNum, const QStringList &registers, double from,
                       std::optional<double> to)
{
    const QString d = QString::number(deviceId);
    QString clause;
    if (!registers.isEmpty()) {
        QStringList parts;
        for (QString r : registers) {
            // A quote in a hand-edited settings file must not end the value early.
            r.replace(QLatin1Char('\''), QStringLiteral("''"));
            parts << QStringLiteral("([DeviceID]='%1' AND  [Register]='%2')").arg(d, r);
        }
        clause = parts.join(QStringLiteral(" OR "));
    } else {
        clause = QStringLiteral("([DeviceID]='%1' AND [ChannelNum]='%2')").arg(d).arg(channelNum);
    }
    if (from > 0 || to)
        clause = QLatin1Char('(') + clause + QLatin1Char(')');
    if (from > 0)
        clause += QStringLiteral(" AND ([Date]>=") + boundNumber(from, true) + QLatin1Char(')');
    if (to)
        clause += QStringLiteral(" AND ([Date]<=") + boundNumber(*to, false) + QLatin1Char(')');
    return clause;
}

QString filterText(const QString &clause, bool showEvents, double from, std::optional<double> to)
{
    if (!showEvents)
        return clause;
    if (from <= 0 && !to)
        return clause + QStringLiteral(" OR [Status]='255'");
    QString events = QStringLiteral("([Status]='255'");
    if (from > 0)
        events += QStringLiteral(" AND [Date]>=") + boundNumber(from, true);
    if (to)
        events += QStringLiteral(" AND [Date]<=") + boundNumber(*to, false);
    return clause + QStringLiteral(" OR ") + events + QLatin1Char(')');
}

bool refreshSkipped(bool visible, bool busy, double toValue, double fromValue, bool keepSelection, int scrollDirection)
{
    return !visible || busy || (toValue < fromValue && keepSelection && scrollDirection == 0);
}

namespace {
const QString kSection = QStringLiteral("Filters");
}

Settings Settings::load(const IniFile &ini)
{
    Settings s;
    s.registers = CommaText::split(ini.readString(kSection, QStringLiteral("TableRegisters")));
    s.events = CommaText::split(ini.readString(kSection, QStringLiteral("TableEvents")));
    s.fields = CommaText::split(
        ini.readString(kSection, QStringLiteral("TableFields"), QStringLiteral("Date,Name,Value")));
    s.showEvents = ini.readBool(kSection, QStringLiteral("TableShowEvents"), true);
    return s;
}

bool Settings::save(IniFile &ini) const
{
    return ini.writeString(kSection, QStringLiteral("TableRegisters"), CommaText::join(registers)) &&
           ini.writeString(kSection, QStringLiteral("TableEvents"), CommaText::join(events)) &&
           ini.writeString(kSection, QStringLiteral("TableFields"), CommaText::join(fields)) &&
           ini.writeBool(kSection, QStringLiteral("TableShowEvents"), showEvents);
}

} // namespace TableLogic
