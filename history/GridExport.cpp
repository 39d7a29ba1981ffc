/*
 * Turns rows of cell text into the lines of a semicolon-separated export file and into its bytes,
 * finds the first cell Windows-1251 cannot hold, asks the operator about UTF-8 and hands the bytes
 * to SafeFile. Text building (lineText, text) is kept apart from encoding (encode, byteOrderMark),
 * so a caller scans with firstUnencodable, picks the encoding, and puts the mark in front once.
 */
#include "history/GridExport.h"

#include "base/Cp1251.h"

#include "base/Dialogs.h"
#include "base/SafeFile.h"

namespace GridExport {

namespace {

// Codes 1 to 32 take in the space, so a cell with a blank, a tab or a line break is quoted, as is
// one holding the separator or a quote; an empty cell needs none.
bool needsQuotes(const QString &cell)
{
    for (QChar c : cell) {
        const char16_t u = c.unicode();
        if ((u >= 1 && u <= 32) || u == u'"' || u == u';')
            return true;
    }
    return false;
}

} // namespace

QByteArray toCp1251(const QString &text) { return Cp1251::encode(text); }

QString lineText(const QStringList &cells, int columns)
{
    QString text;
    for (int j = 0; j < columns; ++j) {
        if (j > 0)
            text += u';';
        const QString cell = cells.value(j);
        if (columns == 1 && cell.isEmpty()) {
            text += QStringLiteral("\"\"");
        } else if (needsQuotes(cell)) {
            QString q = cell;
            // For example the cell x"y is written as "x""y", and a;b as "a;b".
            q.replace(u'"', QStringLiteral("\"\""));
            text += u'"' + q + u'"';
        } else {
            text += cell;
        }
    }
    return text + QStringLiteral("\r\n");
}

QString text(const QList<QStringList> &rows, int columns)
{
    QString out;
    for (const QStringList &row : rows)
        out += lineText(row, columns);
    return out;
}

QByteArray line(const QStringList &cells, int columns) { return toCp1251(lineText(cells, columns)); }

QByteArray bytes(const QList<QStringList> &rows, int columns) { return toCp1251(text(rows, columns)); }

QByteArray encode(const QString &text, Encoding e) { return e == Encoding::Cp1251 ? toCp1251(text) : text.toUtf8(); }

QByteArray byteOrderMark(Encoding e) { return e == Encoding::Utf8Bom ? QByteArray("\xEF\xBB\xBF") : QByteArray(); }

std::optional<Unencodable> firstUnencodable(const QList<QStringList> &rows)
{
    for (int i = 0; i < rows.size(); ++i) {
        for (int j = 0; j < rows[i].size(); ++j) {
            const QString &cell = rows[i][j];
            if (Cp1251::canEncode(cell))
                continue;
            Unencodable u{i, j, cell, {}};
            for (int k = 0; k < cell.size(); ++k) {
                // A pair of surrogates is one character.
                const int n = cell[k].isHighSurrogate() && k + 1 < cell.size() ? 2 : 1;
                const QString c = cell.mid(k, n);
                if (!Cp1251::canEncode(c) && !u.characters.contains(c))
                    u.characters += c;
                // Skips the low half of a pair, so a character outside the basic plane is tested
                // and listed once, whole; a high surrogate at the cell's end is tested alone.
                k += n - 1;
            }
            return u;
        }
    }
    return std::nullopt;
}

bool askForUtf8(Dialogs &dialogs, const QString &caption, const QString &columnName, const Unencodable &bad)
{
    // column is 0-based, so a nameless first column is called «1-е поле».
    const QString field = columnName.isEmpty() ? QStringLiteral("%1-е поле").arg(bad.column + 1)
                                               : QStringLiteral("Поле «%1»").arg(columnName);
    const QString text = QStringLiteral(
                             "%1 содержит знаки, которых нет в кодировке Windows-1251: «%2» (значение «%3»).\n\n"
                             "Сохранить файл в кодировке UTF-8 (с меткой BOM)? Иначе экспорт будет отменён.")
                             .arg(field, bad.characters, bad.cell);
    return dialogs.message(caption, text, Dialogs::Icon::Warning, Dialogs::Yes | Dialogs::No) == Dialogs::Yes;
}

bool write(const QString &path, const QByteArray &data, QString *error) { return SafeFile::replace(path, data, error); }

QString fileNameFrom(const QString &name)
{
    QString out = name;
    // For example «A/B\C» becomes «A_B_C»; every other character is kept as it is.
    for (QChar &c : out)
        if (c == u'/' || c == u'\\' || c.unicode() < 32)
            c = u'_';
    return out;
}

int scale(int printerExtent, int screenExtent)
{
    if (screenExtent <= 0)
        return 1;
    // For example 600 over 96 gives 6, and 50 over 96 gives 0, raised to 1; a screen extent of 0
    // or below also gives 1, with no division.
    return std::max(1, printerExtent / screenExtent);
}

} // namespace GridExport
