#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// A log grid's export file: one line per grid row (the header row first), cells separated by ";",
// every line ending in CR LF, Windows-1251 bytes, no byte-order mark. Shared by the history grid and
// the channel table windows.
namespace GridExport {

// A cell holding a blank, a control character (1 to 32), a double quote or ";" is enclosed in double
// quotes with inner quotes doubled. In a one-column grid an empty cell is written as "" so that the
// line is not empty.
QByteArray line(const QStringList &cells, int columns);
QByteArray bytes(const QList<QStringList> &rows, int columns);

// Windows-1251; a character the code page lacks becomes "?".
QByteArray toCp1251(const QString &text);

// Replaces the file's contents whole (written aside and renamed into place, so an old longer file
// leaves no trace and a failed write leaves the old file as it was). False when it cannot be written.
bool write(const QString &path, const QByteArray &data);

// Printer-to-screen scale: the integer quotient, at least 1 (a printer measuring smaller than the
// screen would otherwise collapse every cell to nothing).
int scale(int printerExtent, int screenExtent);

} // namespace GridExport
