#pragma once
#include <QList>
#include <QString>
#include <QStringList>

class Dialogs;
class QPrinter;
class QTableWidget;

// Export and printing of a log grid's current page (the header row and the rows shown, never the
// whole filtered log). The history tab and the channel table windows both use these; the save and
// print dialogs go through Dialogs.
namespace GridOutput {

// The grid's rows as text, the header row first.
QList<QStringList> rows(const QTableWidget &grid);

// Runs the save dialog with fileName as the default name; on a chosen name writes the export file
// (replacing any file of that name whole) and keeps the name in fileName for the next export. A cell
// that Windows-1251 cannot hold is named and UTF-8 offered; a file that cannot be written is said and
// the old one kept. Cancel writes nothing. True when the file was written.
bool ExportGrid(const QTableWidget &grid, Dialogs &dialogs, const QString &caption, QString &fileName);

// Runs the print dialog; on OK prints the grid (caption as the document's name). True when printed.
bool PrintGrid(const QTableWidget &grid, Dialogs &dialogs, const QString &caption);

// The printing itself: cells as rectangles with their text, sized by the printer-to-screen scale of
// the grid's font (at least 1), a new page for a row that would pass the page's bottom.
void print(const QTableWidget &grid, QPrinter &printer);

} // namespace GridOutput
