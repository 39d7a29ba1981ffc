#pragma once
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <optional>

class IniFile;
struct MessageRecord;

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
// What the refresh sets on the log: the clause, and with events shown every event of the log (the
// term stands outside the clause's parentheses, so the date bounds do not hold for events).
QString filterText(const QString &clause, bool showEvents);

// ---- Rows ------------------------------------------------------------------------------------

// The value column: the table's own rule for events (any Direction with bit 4 is a start).
QString valueCell(const MessageRecord &rec, const QLocale &locale = QLocale());
// A visited record is shown only when dated strictly before the upper bound.
inline bool shown(double date, double upper) { return date < upper; }
// With "Сейчас" the upper bound is two days ahead of the clock.
inline double nowUpper(double now) { return now + 2; }

// ---- Refresh and paging ----------------------------------------------------------------------

// The refresh gate: hidden, busy, or an upper bound before the lower one while the cursor row is
// kept and no paging is pending.
bool refreshSkipped(bool visible, bool busy, double toValue, double fromValue, bool keepSelection,
                    int scrollDirection);

struct PageInput {
    qint64 rc = 0;          // records passing the filter
    int rows = 1;           // R: grid height div default row height
    int position = 0;       // scroll bar at the start of the refresh
    int maximum = 1;
    int cursorRow = 1;      // P
    int scrollDirection = 0;
};
struct PagePlan {
    int maximum = 0;        // scroll bar afterwards
    int position = 0;
    qint64 start = 0;       // S: index of the first record to visit (0 when rc is 0)
    int cursorRow = 1;      // P, possibly moved by the pull-back (clamped later to the rows shown)
};
// The page a refresh visits: the newest R records when the scroll bar is at its end, else from the
// scroll bar's position; a page near the end is pulled back so that it stays full. S stays inside
// [0, RC − 1].
PagePlan planPage(const PageInput &in);

// Cursor row after the grid is filled (rowCount counts the header row).
int cursorAfter(bool keepSelection, int cursorRow, int rowCount, int scrollDirection);

// ---- Scroll bar, keys and wheel --------------------------------------------------------------

struct ScrollResult {
    bool reload = false;                // page from the new position
    int cursorRow = 0;                  // where the cursor goes (unchanged when no move)
    std::optional<int> scrollDirection; // set when the handler changes it
};
// The scroll bar moved from last to position.
ScrollResult scrollChange(int position, int last, int maximum, int cursorRow, int rowCount);

struct NavResult {
    int position = 0;  // scroll bar position to set (unchanged when equal)
    int cursorRow = 0; // cursor row to set
};
// Up (up = true) or Down released in the grid; rows = R.
NavResult keyReleased(bool up, int position, int maximum, int cursorRow, int rows);
// A wheel notch in the grid; rowCount counts the header row.
NavResult wheel(bool down, int position, int maximum, int cursorRow, int rowCount);

// ---- Settings --------------------------------------------------------------------------------

// Section "Filters", shared by every table window of the program.
struct Settings {
    QStringList registers;                       // TableRegisters
    QStringList events;                          // TableEvents, carried through
    QStringList fields = {QStringLiteral("Date"), QStringLiteral("Name"), QStringLiteral("Value")}; // TableFields
    bool showEvents = true;                      // TableShowEvents

    static Settings load(const IniFile &ini);
    bool save(IniFile &ini) const;
};

} // namespace TableLogic
