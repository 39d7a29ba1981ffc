#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// A log grid's export file: one line per grid row (the header row first), cells separated by ";",
// every line ending in CR LF, Windows-1251 bytes and no byte-order mark (or UTF-8 with one, when asked).
// Shared by the history grid and the channel table windows.
class Dialogs;

namespace GridExport {

// Windows-1251 unless a cell holds a character the code page lacks and the operator chose UTF-8
// (with a byte-order mark, so that spreadsheet programs read it as such). Nothing is ever replaced.
enum class Encoding { Cp1251, Utf8Bom };

// A cell holding a blank, a control character (1 to 32), a double quote or ";" is enclosed in double
// quotes with inner quotes doubled. In a one-column grid an empty cell is written as "" so that the
// line is not empty. lineText ends in CR LF; line is its Windows-1251 bytes (for text known to encode).
QString lineText(const QStringList &cells, int columns);
QString text(const QList<QStringList> &rows, int columns);
QByteArray line(const QStringList &cells, int columns);
QByteArray bytes(const QList<QStringList> &rows, int columns);

// Windows-1251; a character the code page lacks becomes "?" (tests and readers of known text only).
QByteArray toCp1251(const QString &text);

// The file's bytes for the text; the mark comes first in the file, once.
QByteArray encode(const QString &text, Encoding e);
QByteArray byteOrderMark(Encoding e);

// The first cell, in row order, holding characters Windows-1251 lacks; nullopt when every cell encodes.
struct Unencodable {
    int row = 0, column = 0;
    QString cell;
    QString characters; // those of the cell that do not encode, each once
};
std::optional<Unencodable> firstUnencodable(const QList<QStringList> &rows);

// Says which field cannot be written in Windows-1251 and offers UTF-8. True with e set to Utf8Bom when
// the operator takes it; false means the export is given up.
bool askForUtf8(Dialogs &dialogs, const QString &caption, const QString &columnName, const Unencodable &bad);

// Replaces the file's contents whole through SafeFile: a failed write (a full disk) leaves the old
// file as it was. False, with the Russian reason in error, when it cannot be written.
bool write(const QString &path, const QByteArray &data, QString *error = nullptr);

// A default export file name made from a name shown to the operator (a channel's): a path separator or
// a control character in it becomes "_", so that the name never points into a directory.
QString fileNameFrom(const QString &name);

// Printer-to-screen scale: the integer quotient, at least 1 (a printer measuring smaller than the
// screen would otherwise collapse every cell to nothing).
int scale(int printerExtent, int screenExtent);

} // namespace GridExport
