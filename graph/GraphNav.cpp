/*
 * Supplies the rules that the graph window's controls apply to its state. They pick the time
 * window from a fixed list of step durations, move and scale that window within the log's start
 * and now, and edit the value axis from typed or stepped input. Numbers are written and parsed in
 * the user's locale, and the view is stored in an ini section. Every function here is free and
 * stateless: each takes the current window or axis and returns, or writes into, the new one.
 */
#include "graph/GraphNav.h"

#include <algorithm>
#include "base/IniFile.h"

#include <cmath>

namespace GraphNav {

namespace {
constexpr double kMinute = 1.0 / 1440;
constexpr double kHour = 1.0 / 24;
// A step box item: its label and its duration in days.
struct StepItem {
    const char *text;
    double days;
};
// "6мес" and "1г" are 90 and 120 days: longer windows hold more points than a pass should read.
const StepItem kSteps[StepCount] = {
    {"5 мин", 5 * kMinute},
    {"10 мин", 10 * kMinute},
    {"15 мин", 15 * kMinute},
    {"30 мин", 30 * kMinute},
    {"1ч", kHour},
    {"2ч", 2 * kHour},
    {"6ч", 6 * kHour},
    {"12ч", 12 * kHour},
    {"1д", 1},
    {"2д", 2},
    {"3д", 3},
    {"1нед", 7},
    {"1/2 мес", 15},
    {"1мес", 30},
    {"2мес", 60},
    {"6мес", 90},
    {"1г", 120},
};
} // namespace

const char *const NegativeStepMessage = "Шаг линий сетки не может быть отрицательным";

QStringList stepItems()
{
    QStringList out;
    for (const StepItem &s : kSteps)
        out << QString::fromUtf8(s.text);
    return out;
}

// An index outside the list, such as -1 for typed text, falls back to one minute.
double stepDays(int index) { return index >= 0 && index < StepCount ? kSteps[index].days : kMinute; }

// The day difference times 86400 is in seconds. A span of 0.0416667 days differs from 1/24 by
// about 0.03 s, so it matches index 4.
int matchStep(double spanDays)
{
    for (int i = 0; i < StepCount; ++i)
        if (std::abs(kSteps[i].days - spanDays) * 86400.0 < 0.5)
            return i;
    return -1;
}

Window followStep(double maxXEdt, double now, int index, double firstLogDate)
{
    // The end is held to at most a tenth of the new step past now. With a one hour step and
    // maxXEdt a day ahead, the window ends six minutes after now.
    return stepChange(std::min(maxXEdt, now + 0.1 * stepDays(index)), index, firstLogDate);
}

Window stepChange(double maxXEdt, int index, double firstLogDate)
{
    const double step = stepDays(index);
    Window w{maxXEdt - step, maxXEdt};
    // The fallback window starts at the log's first date and keeps the step's width.
    if (w.min < firstLogDate || w.min >= w.max)
        w = {firstLogDate, firstLogDate + step};
    return w;
}

// A window that already starts before the log (or after now) stays where it is: a limit never turns a
// move into one the other way, nor a widening into a narrowing with the bounds crossed.
Window moveLeft(Window w, double firstLogDate)
{
    // The window moves by a fifth of its width, cut so that its minimum stops at the log start.
    // For [10, 15] with the log starting at 9.5, d drops from 1 to 0.5, giving [9.5, 14.5]. The
    // max with 0 keeps a window already before the log from moving right.
    double d = 0.2 * (w.max - w.min);
    if (w.min - d < firstLogDate)
        d = std::max(0.0, w.min - firstLogDate);
    return {w.min - d, w.max - d};
}

Window moveRight(Window w, double now)
{
    double d = 0.2 * (w.max - w.min);
    // Only the minimum is tested against now, so the maximum may end up past now.
    if (w.min + d > now)
        d = std::max(0.0, now - w.min);
    return {w.min + d, w.max + d};
}

Window scaleUp(Window w)
{
    // Each side comes in by a fifth: [0, 10] becomes [2, 8], which is 60% of the width.
    const double d = 0.2 * (w.max - w.min);
    return {w.min + d, w.max - d};
}

Window scaleDown(Window w, double firstLogDate, double now)
{
    double d = 0.2 * (w.max - w.min);
    // Each limit can only lower d, so d ends as the smallest of the fifth, now - min and min -
    // firstLogDate. It is then floored at 0, and both ends move out by the same d.
    if (w.min + d > now)
        d = now - w.min;
    if (w.min - d < firstLogDate)
        d = w.min - firstLogDate;
    d = std::max(0.0, d);
    return {w.min - d, w.max + d};
}

bool allowScroll(double newMin, double firstLogDate, double lastRecordDate)
{
    // Both limits are inclusive.
    return !(newMin < firstLogDate || newMin > lastRecordDate);
}

std::optional<Window> updateInterval(double a, double b, double firstLogDate, double now, Window current)
{
    if (a == b)
        return std::nullopt;
    // The order of a and b does not matter. If both are clamped to the same limit, for example
    // both before the log, the current window is kept.
    auto clamp = [&](double v) { return v < firstLogDate ? firstLogDate : v > now ? now : v; };
    a = clamp(a);
    b = clamp(b);
    if (a == b)
        return current;
    return Window{std::min(a, b), std::max(a, b)};
}

void shiftValue(ValueAxis &axis, double lo, double hi, double fraction)
{
    // The sign of fraction gives the direction: lo 0, hi 10 and fraction 0.2 give [2, 12].
    const double d = fraction * (hi - lo);
    axis.min = lo + d;
    axis.max = hi + d;
    axis.autoMin = axis.autoMax = false;
}

void scaleValue(ValueAxis &axis, double lo, double hi, double fraction)
{
    // With lo 0 and hi 10, a fraction of 0.2 gives [2, 8] and -0.2 gives [-2, 12].
    const double d = fraction * (hi - lo);
    axis.min = lo + d;
    axis.max = hi - d;
    axis.autoMin = axis.autoMax = false;
}

void autoValue(ValueAxis &axis)
{
    // min and max keep their values, but effMin and effMax ignore them while the axis is
    // automatic.
    axis.autoMin = axis.autoMax = true;
    axis.step = 0;
}

QString numberText(double v, const QLocale &locale)
{
    QLocale l = locale;
    l.setNumberOptions(QLocale::OmitGroupSeparator);
    // Group separators are left out so that parseNumber, which rejects them, can read the text
    // back.
    return l.toString(v, 'g', 15);
}

QString fieldText(double v, const QLocale &locale)
{
    QLocale l = locale;
    l.setNumberOptions(QLocale::OmitGroupSeparator);
    return l.toString(v, 'g', 7);
}

std::optional<double> parseNumber(const QString &text, const QLocale &locale)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    QLocale l = locale;
    l.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    double v = l.toDouble(t, &ok);
    // Falling back to the C locale lets "1.5" parse in a locale whose decimal separator is a
    // comma. Infinite and NaN results are refused.
    if (!ok)
        v = QLocale::c().toDouble(t, &ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

YEdit applyYEdit(ValueAxis &axis, YField field, const QString &text, double lo, double hi, const QLocale &locale)
{
    const auto v = parseNumber(text, locale);
    switch (field) {
    case YField::Max:
        // A maximum is taken only above the lower bound in effect. Empty, unparsable or too low
        // text makes the bound automatic; for example, "-5" with lo 0 returns Cleared.
        if (v && *v > lo) {
            axis.max = *v;
            axis.autoMax = false;
            return YEdit::Accepted;
        }
        axis.autoMax = true;
        return YEdit::Cleared;
    case YField::Min:
        if (v && *v < hi) {
            axis.min = *v;
            axis.autoMin = false;
            return YEdit::Accepted;
        }
        axis.autoMin = true;
        return YEdit::Cleared;
    case YField::Step:
        // A negative step is refused before any other test. A step of at least the span hi - lo,
        // or unparsable text, resets the step to automatic 0.
        if (v && *v < 0)
            return YEdit::Refused;
        if (v && *v < hi - lo) {
            axis.step = *v;
            return YEdit::Accepted;
        }
        axis.step = 0;
        return YEdit::Cleared;
    }
    return YEdit::Cleared;
}

int applyYFields(ValueAxis &axis, const QString &minText, const QString &maxText, const QString &stepText,
                 const QLocale &locale)
{
    // Unlike applyYEdit, the bounds are not checked against each other. An empty field makes its
    // bound automatic. On an unparsable field the function returns at once, and any bound before
    // it stays applied.
    const QString texts[2] = {minText, maxText};
    for (int f = 0; f < 2; ++f) {
        bool &isAuto = f == 0 ? axis.autoMin : axis.autoMax;
        double &bound = f == 0 ? axis.min : axis.max;
        if (texts[f].trimmed().isEmpty()) {
            isAuto = true;
            continue;
        }
        const auto v = parseNumber(texts[f], locale);
        if (!v)
            return f == 0 ? int(YField::Min) : int(YField::Max);
        bound = *v;
        isAuto = false;
    }
    if (stepText.trimmed().isEmpty()) {
        axis.step = 0;
        return -1;
    }
    const auto v = parseNumber(stepText, locale);
    // A bad or negative step is reset to 0 but is still reported as the field that stopped the
    // apply.
    if (!v || *v < 0) {
        axis.step = 0;
        return int(YField::Step);
    }
    axis.step = *v;
    return -1;
}

QString settingsSection(const IniFile &ini, const QString &ownSection)
{
    // The GlobalSettings switch is always read from the window's own section.
    return ini.readBool(ownSection, QStringLiteral("GlobalSettings"), false) ? QStringLiteral("Graph") : ownSection;
}

Settings readSettings(const IniFile &ini, const QString &section, Settings d)
{
    Settings s;
    s.Tracking = ini.readInteger(section, QStringLiteral("Tracking"), d.Tracking);
    s.stepx = ini.readInteger(section, QStringLiteral("stepx"), d.stepx);
    s.maxx = ini.readFloat(section, QStringLiteral("maxx"), d.maxx);
    // The default uses the maxx just read, not the minx passed in.
    s.minx = ini.readFloat(section, QStringLiteral("minx"), s.maxx - kHour);
    s.stepy = ini.readString(section, QStringLiteral("stepy"), d.stepy);
    s.minyTxt = ini.readString(section, QStringLiteral("minyTxt"), d.minyTxt);
    s.maxyTxt = ini.readString(section, QStringLiteral("maxyTxt"), d.maxyTxt);
    s.top = ini.readInteger(section, QStringLiteral("top"), d.top);
    s.left = ini.readInteger(section, QStringLiteral("left"), d.left);
    s.width = ini.readInteger(section, QStringLiteral("width"), d.width);
    s.height = ini.readInteger(section, QStringLiteral("height"), d.height);
    return s;
}

bool writeSettings(IniFile &ini, const QString &section, const Settings &s, std::optional<bool> active,
                   const QLocale &locale)
{
    // Each write runs even after an earlier one fails, because it sits left of &&; ok ends false
    // if any write failed.
    bool ok = ini.writeInteger(section, QStringLiteral("Tracking"), s.Tracking);
    ok = ini.writeInteger(section, QStringLiteral("stepx"), s.stepx) && ok;
    ok = ini.writeString(section, QStringLiteral("maxx"), numberText(s.maxx, locale)) && ok;
    ok = ini.writeString(section, QStringLiteral("minx"), numberText(s.minx, locale)) && ok;
    ok = ini.writeString(section, QStringLiteral("stepy"), IniFile::oneLine(s.stepy)) && ok;
    ok = ini.writeString(section, QStringLiteral("minyTxt"), IniFile::oneLine(s.minyTxt)) && ok;
    ok = ini.writeString(section, QStringLiteral("maxyTxt"), IniFile::oneLine(s.maxyTxt)) && ok;
    ok = ini.writeInteger(section, QStringLiteral("top"), s.top) && ok;
    ok = ini.writeInteger(section, QStringLiteral("left"), s.left) && ok;
    ok = ini.writeInteger(section, QStringLiteral("width"), s.width) && ok;
    ok = ini.writeInteger(section, QStringLiteral("height"), s.height) && ok;
    if (active)
        ok = ini.writeBool(section, QStringLiteral("Active"), *active) && ok;
    return ok;
}

} // namespace GraphNav
