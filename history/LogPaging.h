#pragma once
#include "store/Rows.h"

#include <QLocale>
#include <QString>
#include <QStringList>

// Paging of a log grid: a grid of R rows (the header included) shows one page of the filtered log,
// and a separate scroll bar whose position is the index of the page's first record. The history grid
// and the channel table windows share this; where they differ, Variant says which rule holds.
namespace LogPaging {

enum class Variant {
    History, // a page visits R - 1 records; the newest page starts at RC - R + 1
    Table,   // a page visits R records; the newest page starts at RC - R; its own pull-back row rule
};

inline int visitCount(int R, Variant v) { return v == Variant::History ? R - 1 : R; }

struct ScrollBar {
    qint64 min = 0, max = 1, pos = 1;
};

struct Placement {
    qint64 start = 0;  // index of the page's first record (0 when RC is 0)
    int cursorRow = 0; // P after the pull-back
};

// Sets the scroll bar's maximum to RC (keeping it at its end when it was there) and finds the page's
// first record; P is the cursor row the refresh began with, direction the last scroll direction.
// The result is always inside [0, RC - 1]: the pull-back near the end can never wrap below 0.
Placement place(ScrollBar &bar, qint64 rc, int R, int P, int direction, Variant v);

// Whether a visited record is shown: the history grid shows from <= date <= upper (upper being the
// upper bound, or now + 2 days), the table window only date < upper.
inline bool shown(double date, double from, double upper, Variant v)
{
    return v == Variant::History ? date >= from && date <= upper : date < upper;
}

// Whether a page of visited records from start reached the end of the log.
inline bool reachedEnd(qint64 start, qint64 visited, qint64 rc) { return start + visited >= rc; }

// The cursor row after a refresh (rowCount includes the header row).
int cursorRow(bool keepSelection, int P, int rowCount, int direction, Variant v);

// The scroll bar's position changed from last (the position of the last refresh) to p.
struct ScrollStep {
    int cursorMove = 0;  // rows to move the cursor (no reload)
    bool reload = false; // load the page starting at p
    bool setDirection = false;
    int direction = 0;
};
ScrollStep scrollChanged(qint64 p, qint64 last, const ScrollBar &bar, int row, int rowCount);

// Keys and wheel in the grid: the scroll bar move they ask for and a cursor move of their own. The
// grid's own one-row cursor move of the key or wheel comes on top (the caller does that).
struct Nav {
    int barMove = 0;
    int cursorMove = 0;
};
enum class Input { KeyUp, KeyDown, WheelUp, WheelDown };
Nav navigate(Input input, int row, int rowCount, int R, const ScrollBar &bar, Variant v);

} // namespace LogPaging

// Cell texts of the log grids.
namespace LogCells {

enum class Kinds {
    History, // -32768 by Direction alone: 4 start, 2 stop, else no link
    Table,   // -32768 by Status 255 and the start bit of Direction, else no link
};

// Value x Multiplier, or the text of a record kind.
QString valueText(const MessageRecord &r, Kinds kinds, const QLocale &locale = QLocale());
// A number in the locale's decimal form with at most 15 significant digits and no digit grouping.
QString number(double v, const QLocale &locale = QLocale());
// "dd/mm/yy hh:nn:ss" with the locale's date and time separators.
QString dateText(double days, const QLocale &locale = QLocale());
// The device's name when 0 <= ID < 32000 and the table knows it, else "".
QString deviceText(int deviceId, const QStringList &deviceNames);
// The cell of a HistoryFields name (any letter case, as everywhere in the settings file): "Date",
// "DeviceID" and "Value" are shown formatted, any other field as its raw value; "" for no field.
QString fieldText(const MessageRecord &r, const QString &name, const QStringList &deviceNames,
                  const QLocale &locale = QLocale());
bool isField(const QString &name);

// The header row for HistoryFields: one column per position up to the last name that is a field (at
// least one), each header renamed by what it contains; "" where the name is no field.
QStringList headers(const QStringList &fields);

} // namespace LogCells
