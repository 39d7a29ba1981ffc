#include "history/GridOutput.h"

#include "base/Dialogs.h"
#include "history/GridExport.h"

#include <QHeaderView>
#include <QPainter>
#include <QPrinter>
#include <QTableWidget>

namespace GridOutput {

QList<QStringList> rows(const QTableWidget &grid)
{
    QList<QStringList> out;
    QStringList header;
    for (int j = 0; j < grid.columnCount(); ++j) {
        const QTableWidgetItem *h = grid.horizontalHeaderItem(j);
        header << (h ? h->text() : QString());
    }
    out << header;
    for (int i = 0; i < grid.rowCount(); ++i) {
        QStringList row;
        for (int j = 0; j < grid.columnCount(); ++j) {
            const QTableWidgetItem *it = grid.item(i, j);
            row << (it ? it->text() : QString());
        }
        out << row;
    }
    return out;
}

bool ExportGrid(const QTableWidget &grid, Dialogs &dialogs, const QString &caption, QString &fileName)
{
    const QString chosen = dialogs.saveFileName(caption, fileName, QString());
    if (chosen.isEmpty())
        return false;
    fileName = chosen;
    const QList<QStringList> all = rows(grid);
    GridExport::Encoding encoding = GridExport::Encoding::Cp1251;
    if (const auto bad = GridExport::firstUnencodable(all)) {
        if (!GridExport::askForUtf8(dialogs, caption, all.first().value(bad->column), *bad))
            return false;
        encoding = GridExport::Encoding::Utf8Bom;
    }
    QString error;
    if (!GridExport::write(chosen,
                           GridExport::byteOrderMark(encoding) +
                               GridExport::encode(GridExport::text(all, grid.columnCount()), encoding),
                           &error)) {
        dialogs.message(caption, error, Dialogs::Icon::Stop, Dialogs::Ok);
        return false;
    }
    return true;
}

bool PrintGrid(const QTableWidget &grid, Dialogs &dialogs, const QString &caption)
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setDocName(caption);
    if (!dialogs.printSetup(printer))
        return false;
    print(grid, printer);
    return true;
}

void print(const QTableWidget &grid, QPrinter &printer)
{
    QPainter p;
    if (!p.begin(&printer))
        return;
    static const QString tall = QStringLiteral("#,|`'ФЙЩ;");
    static const QString wide = QStringLiteral("WWWWWWWWW");
    const QFontMetrics screen(grid.font());
    // Measured with the printer's own font, before it takes the grid font's size and style.
    const QFontMetrics paper = p.fontMetrics();
    const int kv = GridExport::scale(paper.boundingRect(tall).height(), screen.boundingRect(tall).height());
    const int kh = GridExport::scale(paper.horizontalAdvance(wide), screen.horizontalAdvance(wide));

    QFont f = p.font();
    const QFont &g = grid.font();
    if (g.pointSizeF() > 0)
        f.setPointSizeF(g.pointSizeF());
    f.setBold(g.bold());
    f.setItalic(g.italic());
    f.setUnderline(g.underline());
    f.setStrikeOut(g.strikeOut());
    p.setFont(f);
    const int ascent = p.fontMetrics().ascent();

    const QList<QStringList> cells = rows(grid);
    const int pageHeight = printer.height();
    int top = 0, bottom = 0;
    for (int i = 0; i < cells.size(); ++i) {
        const int h = i == 0 ? (grid.horizontalHeader()->isVisible() ? grid.horizontalHeader()->height()
                                                                     : grid.verticalHeader()->defaultSectionSize())
                             : grid.rowHeight(i - 1);
        top = i == 0 ? 0 : bottom;
        bottom = int(h * kv + top);
        if (bottom > pageHeight && i > 0) {
            printer.newPage();
            top = 0;
            bottom = h * kv;
        }
        int right = 0;
        for (int j = 0; j < grid.columnCount(); ++j) {
            const int left = j == 0 ? 0 : right;
            right = grid.columnWidth(j) * kh + left;
            p.drawRect(QRect(left, top, right - left, bottom - top));
            p.drawText(QPoint(left + 2 * kh, top + 2 * kv + ascent), cells.at(i).value(j));
        }
    }
    p.end();
}

} // namespace GridOutput
