#include "history/GridExport.h"

#include <QSaveFile>

namespace GridExport {

namespace {

// Unicode of the bytes 0x80..0xFF; 0 where the code page has no character.
const char16_t kHigh[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

char encode(char16_t c)
{
    if (c < 0x80)
        return char(c);
    if (c >= 0x0410 && c <= 0x044F)
        return char(0xC0 + (c - 0x0410));
    for (int i = 0; i < 128; ++i)
        if (kHigh[i] == c && c != 0)
            return char(0x80 + i);
    return '?';
}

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

QByteArray toCp1251(const QString &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (QChar c : text)
        out += encode(c.unicode());
    return out;
}

QByteArray line(const QStringList &cells, int columns)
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
            q.replace(u'"', QStringLiteral("\"\""));
            text += u'"' + q + u'"';
        } else {
            text += cell;
        }
    }
    return toCp1251(text) + "\r\n";
}

QByteArray bytes(const QList<QStringList> &rows, int columns)
{
    QByteArray out;
    for (const QStringList &row : rows)
        out += line(row, columns);
    return out;
}

bool write(const QString &path, const QByteArray &data)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    if (f.write(data) != data.size()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

int scale(int printerExtent, int screenExtent)
{
    if (screenExtent <= 0)
        return 1;
    return std::max(1, printerExtent / screenExtent);
}

} // namespace GridExport
