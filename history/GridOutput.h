#pragma once
#include <QList>
#include <QString>
#include <QStringList>

class Dialogs;
class QFont;
class QPrinter;
class QTableView;
class QTableWidget;

// Export and printing of a log grid's current page (the header row and the rows shown, never the
// whole filtered log). The history tab and the channel table windows both use these; the save and
// print dialogs go through Dialogs.
namespace GridOutput {

// The grid's rows as text, the header row first.
QList<QStringList> rows(const QTableWidget &grid);
// A view's rows first..last (0-based, inclusive) as its model gives them, the header row first: the
// page of a grid whose model holds more than it shows.
QList<QStringList> rows(const QTableView &view, int first, int last);

// Runs the save dialog with fileName as the default name; on a chosen name writes the export file
// (replacing any file of that name whole) and keeps the name in fileName for the next export. A cell
// that Windows-1251 cannot hold is named and UTF-8 offered; a file that cannot be written is said and
// the old one kept. Cancel writes nothing. True when the file was written.
bool ExportGrid(const QTableWidget &grid, Dialogs &dialogs, const QString &caption, QString &fileName);
// The same for rows already taken (the header row first) of a grid of that many columns.
bool ExportGrid(const QList<QStringList> &rows, int columns, Dialogs &dialogs, const QString &caption,
                QString &fileName);

// What a printout says above the table: the caption (bold) and lines such as the filter, the range
// and when it was printed.
struct Heading {
    QString caption;
    QStringList lines;
};

// The heading's lines of the time range (0 = open: the log's start, now) and of the print time.
QString rangeLine(double from, double to);
QString printedLine(double now);

// Runs the print dialog; on OK prints the grid under its heading (caption as the document's name).
// True when printed.
bool PrintGrid(const QTableWidget &grid, Dialogs &dialogs, const Heading &heading);
bool PrintGrid(const QList<QStringList> &rows, int columns, const QFont &font, Dialogs &dialogs,
               const Heading &heading);
inline bool PrintGrid(const QTableWidget &grid, Dialogs &dialogs, const QString &caption)
{
    return PrintGrid(grid, dialogs, Heading{caption, {}});
}

// The printing itself, on A4-sized or any page: the heading, then the table in the grid's font with
// every column as wide as its longest text; a table wider than the page is set smaller (down to 70 %)
// and then cut to the page, each cell's text elided, never running into its neighbour. A narrower one
// is widened to the page. The column header is repeated on every page.
void print(const QTableWidget &grid, QPrinter &printer, const Heading &heading);
void print(const QList<QStringList> &rows, int columns, const QFont &font, QPrinter &printer, const Heading &heading);

} // namespace GridOutput
