#include "history/GridExport.h"

#include "base/Cp1251.h"

#include <QSaveFile>

namespace GridExport {

namespace {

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
