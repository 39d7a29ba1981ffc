#pragma once
#include "graph/GraphModel.h"

#include <QLocale>
#include <QString>
#include <QStringList>
#include <optional>

class IniFile;

// The time window and value axis rules of a graph window, apart from its controls.
namespace GraphNav {

constexpr int StepCount = 17;
constexpr int DesignStep = 4;     // "1ч"
constexpr int TrackingOn = 32768; // follow state colours as stored
constexpr int TrackingOff = 8421504;

QStringList stepItems();
// Duration of a step box item in days; no item (typed text) is one minute.
double stepDays(int index);
// The item whose duration differs from the span by less than half a second; -1 when none.
int matchStep(double spanDays);

struct Window {
    double min = 0, max = 0;
    bool operator==(const Window &o) const { return min == o.min && max == o.max; }
};

// The step box changed: the pickers' new bounds, [MaxXEdt - step, MaxXEdt], or the start of the log
// when that would begin before it or leave the pickers out of order.
Window stepChange(double maxXEdt, int index, double firstLogDate);
// The same while the window follows now: it ends no further ahead than a tenth of the new step, so a
// short step taken after a long one still shows the last minutes, not the future.
Window followStep(double maxXEdt, double now, int index, double firstLogDate);
Window moveLeft(Window w, double firstLogDate);
Window moveRight(Window w, double now);
Window scaleUp(Window w);
Window scaleDown(Window w, double firstLogDate, double now);
// Panning of the time axis: refused when the new minimum is before the log or after its newest record.
bool allowScroll(double newMin, double firstLogDate, double lastRecordDate);
// "Обновить": nullopt when the pickers are equal (the change is cancelled); otherwise each brought
// into [firstLogDate, now], and the window they span (unchanged when they end up equal).
std::optional<Window> updateInterval(double a, double b, double firstLogDate, double now, Window current);

// Value axis moves; each leaves both ends fixed (not automatic).
void shiftValue(ValueAxis &axis, double lo, double hi, double fraction);
void scaleValue(ValueAxis &axis, double lo, double hi, double fraction); // +0.2 narrows, -0.2 widens
void autoValue(ValueAxis &axis);

QString numberText(double v, const QLocale &locale = QLocale());
// A bound or step as the value fields show it: seven significant digits, which a field shows whole.
QString fieldText(double v, const QLocale &locale = QLocale());
// A number in the locale's form; a point is taken for the decimal separator too.
std::optional<double> parseNumber(const QString &text, const QLocale &locale = QLocale());

enum class YField { Max, Min, Step };
enum class YEdit { Accepted, Cleared, Refused };
// Enter or leaving one of the value fields. lo/hi: the axis bounds in effect. Cleared: the field is to
// be emptied and the bound made automatic. Refused: a negative grid step; nothing changes.
YEdit applyYEdit(ValueAxis &axis, YField field, const QString &text, double lo, double hi,
                 const QLocale &locale = QLocale());
// The apply step's reading of the three fields: -1 when all were taken, else the field that stopped it.
int applyYFields(ValueAxis &axis, const QString &minText, const QString &maxText, const QString &stepText,
                 const QLocale &locale = QLocale());
extern const char *const NegativeStepMessage;

// The view a window keeps in the settings file.
struct Settings {
    int Tracking = TrackingOn;
    int stepx = DesignStep;
    double maxx = 0, minx = 0;
    QString stepy, minyTxt, maxyTxt;
    int top = 0, left = 0, width = 0, height = 0;
};
// The section the window uses: its own, or "Graph" when its own says GlobalSettings=1.
QString settingsSection(const IniFile &ini, const QString &ownSection);
// Reads over the defaults given; minx defaults to maxx (as read) less one hour.
Settings readSettings(const IniFile &ini, const QString &section, Settings defaults);
bool writeSettings(IniFile &ini, const QString &section, const Settings &s, std::optional<bool> active,
                   const QLocale &locale = QLocale());

} // namespace GraphNav
