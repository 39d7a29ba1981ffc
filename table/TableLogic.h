#pragma once
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <optional>

class IniFile;

// The channel table window's decisions, kept apart from its widgets.
namespace TableLogic {

// ---- Range -----------------------------------------------------------------------------------

struct IntervalItem {
    QString text;
    double days; // subtracted from now to give the start
};
// "5 мин" … "1г", in the order the list shows them. "6мес" and "1г" are 90 and 120 days, as the
// operators know them.
const QList<IntervalItem> &intervals();
// Length of the item whose text is exactly this; nullopt for any other text.
std::optional<double> intervalLength(const QString &text);

// "dd/mm/yy hh:nn:ss,zzz" with the locale's date and time separators (23.09.20 14:05:07,123);
// reads back through parseBound to the same millisecond.
QString intervalStartText(double days, const QLocale &locale = QLocale());

// A range combo's text: empty (after trimming) is no bound (0); a date, a date and time, or a time
// alone (that time today) gives the day number; anything else is nullopt and the apply stops there.
std::optional<double> parseBound(const QString &text, double now, const QLocale &locale = QLocale());

// ---- Filter text -----------------------------------------------------------------------------

// The base filter text of the window: the selected registers of the channel's device, or the whole
// channel when none is selected, then the date bounds (0 / nullopt: none). Registers are written as
// they stand in the selection.
QString registerClause(int deviceId, int channelNum, const QStringList &registers, double from,
                       std::optional<double> to);
// What the refresh sets on the log: the clause, and with events shown the events. Without bounds given
// every event of the log (the term stands outside the clause's parentheses); the window gives the
// clause's bounds, so that a year's table does not list the starts and stops of years before it.
QString filterText(const QString &clause, bool showEvents, double from = 0, std::optional<double> to = {});

// ---- Rows and refresh ------------------------------------------------------------------------
// (Paging, cursor, scroll, the shown-record test and cell texts are the log grids' shared rules:
// LogPaging and LogCells with their Table variants.)

// With "Сейчас" the upper bound is two days ahead of the clock.
inline double nowUpper(double now) { return now + 2; }

// The refresh gate: hidden, busy, or an upper bound before the lower one while the cursor row is
// kept and no paging is pending.
bool refreshSkipped(bool visible, bool busy, double toValue, double fromValue, bool keepSelection, int scrollDirection);

// ---- Settings --------------------------------------------------------------------------------

// Section "Filters", shared by every table window of the program.
struct Settings {
    QStringList registers; // TableRegisters
    QStringList events;    // TableEvents, carried through
    QStringList fields = {QStringLiteral("Date"), QStringLiteral("Name"), QStringLiteral("Value")}; // TableFields
    bool showEvents = true;                                                                         // TableShowEvents

    static Settings load(const IniFile &ini);
    bool save(IniFile &ini) const;
};

} // namespace TableLogic
