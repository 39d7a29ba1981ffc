/*
 * Holds the table window's logic apart from its widgets. It provides the interval list and the
 * parsing of bounds, and it builds the SQL-like clause the page reader filters by: the register or
 * channel match, the date limits, and the event rows added beside them. It also has the rule for
 * skipping a refresh and the window's settings, which are stored under one ini section shared by
 * all table windows.
 */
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
    // Built once on first use, from the graph window's step names and lengths.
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
    // An empty bound is 0, which means no limit.
    if (text.trimmed().isEmpty())
        return 0.0;
    double v = 0;
    // Text that does not parse, or that parses to a negative value, is refused.
    if (!DayTime::parseEntry(text, v, locale) || v < 0)
        return std::nullopt;
    // A value under one day is a time alone and lands on today. For example, 0.5 with now at 100.7
    // gives 100.5.
    if (v < 1)
        v += std::floor(now);
    return v;
}

QString registerClause(int deviceId, int channelNum, const QStringList &registers, double from,
                       std::optional<double> to)
{
    const QString d = QString::number(deviceId);
    QString clause;
    // Selected registers are matched as device and register pairs joined by OR. With none
    // selected, the whole channel of the device is matched.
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
    // The parentheses keep the OR of the register pairs from binding with the date limits added
    // after them.
    if (from > 0 || to)
        clause = QLatin1Char('(') + clause + QLatin1Char(')');
    if (from > 0)
        clause += QStringLiteral(" AND ([Date]>=") + DayTime::boundNumber(from, true) + QLatin1Char(')');
    if (to)
        clause += QStringLiteral(" AND ([Date]<=") + DayTime::boundNumber(*to, false) + QLatin1Char(')');
    return clause;
}

QString filterText(const QString &clause, bool showEvents, double from, std::optional<double> to)
{
    if (!showEvents)
        return clause;
    // Event rows, those with Status '255', take the same date limits as the readings, so events
    // outside the range stay out.
    if (from <= 0 && !to)
        return clause + QStringLiteral(" OR [Status]='255'");
    QString events = QStringLiteral("([Status]='255'");
    if (from > 0)
        events += QStringLiteral(" AND [Date]>=") + DayTime::boundNumber(from, true);
    if (to)
        events += QStringLiteral(" AND [Date]<=") + DayTime::boundNumber(*to, false);
    return clause + QStringLiteral(" OR ") + events + QLatin1Char(')');
}

bool refreshSkipped(bool visible, bool busy, double toValue, double fromValue, bool keepSelection, int scrollDirection)
{
    // Also skips when "To" lies before "From" while the cursor is kept and nothing is scrolling.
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
    // With nothing stored, the fields default to Date, Name and Value, and events are shown.
    s.fields = CommaText::split(
        ini.readString(kSection, QStringLiteral("TableFields"), QStringLiteral("Date,Name,Value")));
    s.showEvents = ini.readBool(kSection, QStringLiteral("TableShowEvents"), true);
    return s;
}

bool Settings::save(IniFile &ini) const
{
    // The && stops at the first write that fails, and the result is false.
    return ini.writeString(kSection, QStringLiteral("TableRegisters"), CommaText::join(registers)) &&
           ini.writeString(kSection, QStringLiteral("TableEvents"), CommaText::join(events)) &&
           ini.writeString(kSection, QStringLiteral("TableFields"), CommaText::join(fields)) &&
           ini.writeBool(kSection, QStringLiteral("TableShowEvents"), showEvents);
}

} // namespace TableLogic
