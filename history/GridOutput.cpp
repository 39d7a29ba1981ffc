/*
 * Takes a grid's header and rows as text, from a QTableWidget or from a view's model over a row
 * range, and sends them to an export file or to a printer. ExportGrid and PrintGrid each run their
 * dialog first and do nothing on cancel. The QTableWidget overloads only call rows() and pass on
 * to the list overloads, so an export and a printout of the same grid show the same text. print
 * lays the table out: fonts, column widths, the heading and page breaks.
 */
#include "history/GridOutput.h"

#include "base/DateTime.h"
#include "base/Dialogs.h"
#include "history/GridExport.h"

#include <QHeaderView>
#include <QPainter>
#include <QPrinter>
#include <QTableWidget>
#include <algorithm>
#include <numeric>

namespace GridOutput {

QList<QStringList> rows(const QTableWidget &grid)
{
    QList<QStringList> out;
    QStringList header;
    for (int j = 0; j < grid.columnCount(); ++j) {
        const QTableWidgetItem *h = grid.horizontalHeaderItem(j);
        // A column with no header item gets an empty title and a missing cell an empty text, so
        // every row holds columnCount cells.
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

QList<QStringList> rows(const QTableView &view, int first, int last)
{
    QList<QStringList> out;
    const QAbstractItemModel *m = view.model();
    // Without a model the result is empty, not even a header row.
    if (!m)
        return out;
    const int columns = m->columnCount();
    QStringList header;
    for (int j = 0; j < columns; ++j)
        header << m->headerData(j, Qt::Horizontal, Qt::DisplayRole).toString();
    out << header;
    // first below 0 starts at row 0 and last past the model's end stops at its last row; first
    // after last leaves the header row alone.
    for (int i = std::max(first, 0); i <= last && i < m->rowCount(); ++i) {
        QStringList row;
        for (int j = 0; j < columns; ++j)
            row << m->data(m->index(i, j), Qt::DisplayRole).toString();
        out << row;
    }
    return out;
}

bool ExportGrid(const QTableWidget &grid, Dialogs &dialogs, const QString &caption, QString &fileName)
{
    return ExportGrid(rows(grid), grid.columnCount(), dialogs, caption, fileName);
}

bool ExportGrid(const QList<QStringList> &all, int columns, Dialogs &dialogs, const QString &caption, QString &fileName)
{
    const QString chosen = dialogs.saveFileName(caption, fileName, QString());
    if (chosen.isEmpty())
        return false;
    // The chosen name is kept even when the export is then refused or fails, so the next save
    // dialog starts from it.
    fileName = chosen;
    GridExport::Encoding encoding = GridExport::Encoding::Cp1251;
    if (const auto bad = GridExport::firstUnencodable(all)) {
        // The header row is all.first(), so the column's title names the field; a failing cell in
        // the header row itself is named by its own text.
        if (!GridExport::askForUtf8(dialogs, caption, all.first().value(bad->column), *bad))
            return false;
        encoding = GridExport::Encoding::Utf8Bom;
    }
    QString error;
    // The mark, if any, goes before the encoded text; by now every cell encodes in Windows-1251 or
    // the operator chose UTF-8.
    if (!GridExport::write(chosen,
                           GridExport::byteOrderMark(encoding) +
                               GridExport::encode(GridExport::text(all, columns), encoding),
                           &error)) {
        dialogs.message(caption, error, Dialogs::Icon::Stop, Dialogs::Ok);
        return false;
    }
    return true;
}

QString rangeLine(double from, double to)
{
    // A bound of 0 or below is open: from reads as the log's start and to as the present time.
    return QStringLiteral("Период: с %1 по %2")
        .arg(from > 0 ? DayTime::display(from) : QStringLiteral("начала журнала"),
             to > 0 ? DayTime::display(to) : QStringLiteral("настоящее время"));
}

QString printedLine(double now) { return QStringLiteral("Напечатано: %1").arg(DayTime::display(now)); }

bool PrintGrid(const QTableWidget &grid, Dialogs &dialogs, const Heading &heading)
{
    return PrintGrid(rows(grid), grid.columnCount(), grid.font(), dialogs, heading);
}

bool PrintGrid(const QList<QStringList> &cells, int columns, const QFont &font, Dialogs &dialogs,
               const Heading &heading)
{
    // HighResolution gives the printer's own resolution, so every measure below is in the page's
    // device units.
    QPrinter printer(QPrinter::HighResolution);
    printer.setDocName(heading.caption);
    if (!dialogs.printSetup(printer))
        return false;
    // True once the dialog is accepted; print itself reports nothing back.
    print(cells, columns, font, printer, heading);
    return true;
}

namespace {

// Natural column widths of the cells (header row first) in the painter's present font.
QList<double> naturalWidths(const QList<QStringList> &cells, int columns, const QFontMetricsF &fm,
                            const QFontMetricsF &bold, double pad)
{
    QList<double> w(columns, 0.0);
    // The header row (i == 0) is measured bold, as it is printed; each width includes the padding
    // on both sides.
    for (int i = 0; i < cells.size(); ++i)
        for (int j = 0; j < columns; ++j)
            w[j] = std::max(w[j], (i == 0 ? bold : fm).horizontalAdvance(cells.at(i).value(j)) + 2 * pad);
    return w;
}

} // namespace

void print(const QTableWidget &grid, QPrinter &printer, const Heading &heading)
{
    print(rows(grid), grid.columnCount(), grid.font(), printer, heading);
}

void print(const QList<QStringList> &cells, int columns, const QFont &font, QPrinter &printer, const Heading &heading)
{
    QPainter p;
    if (!p.begin(&printer))
        return;
    // The viewport in device units; every coordinate below counts from its top left corner.
    const QRectF page(QPointF(0, 0), QSizeF(p.viewport().size()));

    QFont body = font;
    // A font sized in pixels has no point size (pointSizeF() is -1), so it gets 9 points before
    // the clamp to 8 to 11.
    if (body.pointSizeF() <= 0)
        body.setPointSizeF(9);
    body.setPointSizeF(std::clamp(body.pointSizeF(), 8.0, 11.0));
    QFont head = body;
    head.setBold(true);

    // The columns in the grid's font; set smaller (not below 70 %) when the table is wider than the page.
    QList<double> widths;
    double pad = 0;
    // At most two measurements. Example: a 1400-unit table on a 1000-unit page gives k = 0.714, a
    // 10 pt font drops to about 7.1 pt, and the second round measures again and stops whatever the
    // total.
    for (int round = 0; round < 2; ++round) {
        p.setFont(body);
        const QFontMetricsF fm(body, p.device());
        const QFontMetricsF fb(head, p.device());
        pad = fm.averageCharWidth() * 0.6;
        widths = naturalWidths(cells, columns, fm, fb, pad);
        const double total = std::accumulate(widths.begin(), widths.end(), 0.0);
        if (total <= page.width() || round == 1)
            break;
        // One shrink of at most 30 %, so a very wide table stays readable and is cut to the page
        // afterwards.
        const double k = std::max(0.7, page.width() / total);
        body.setPointSizeF(body.pointSizeF() * k);
        head.setPointSizeF(head.pointSizeF() * k);
    }
    const double total = std::accumulate(widths.begin(), widths.end(), 0.0);
    // Example: 1100 units on a 1000-unit page scale every column by 0.909, and 600 units by 1.667.
    // With a total of 0 the widths stay 0.
    if (total > 0)
        for (double &w : widths)
            w *= page.width() / total; // wider tables cut to the page, narrower widened to it

    // The heading.
    double y = 0;
    QFont title = body;
    title.setBold(true);
    title.setPointSizeF(body.pointSizeF() * 1.4);
    const auto line = [&](const QFont &f, const QString &text) {
        p.setFont(f);
        const QFontMetricsF fm(f, p.device());
        p.drawText(QRectF(0, y, page.width(), fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   fm.elidedText(text, Qt::ElideRight, page.width()));
        // Each heading line takes 1.2 times its font's height; a long line is elided at the page
        // edge, not wrapped.
        y += fm.height() * 1.2;
    };
    if (!heading.caption.isEmpty())
        line(title, heading.caption);
    for (const QString &text : heading.lines)
        line(body, text);
    if (!heading.caption.isEmpty() || !heading.lines.isEmpty())
        y += QFontMetricsF(body, p.device()).height() * 0.5;

    // One height for every row, taken from the bold font plus pad, so header and body rows line
    // up.
    const double rowHeight = QFontMetricsF(head, p.device()).height() + pad;
    const auto drawRow = [&](const QStringList &row, bool header) {
        const QFont &f = header ? head : body;
        p.setFont(f);
        const QFontMetricsF fm(f, p.device());
        double left = 0;
        for (int j = 0; j < columns; ++j) {
            const QRectF cell(left, y, widths[j], rowHeight);
            p.drawRect(cell);
            const QRectF inner = cell.adjusted(pad, 0, -pad, 0);
            p.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter,
                       fm.elidedText(row.value(j), Qt::ElideRight, inner.width()));
            left += widths[j];
        }
        y += rowHeight;
    };
    for (int i = 0; i < cells.size(); ++i) {
        // A body row that would pass the page bottom starts a new page topped by the header row
        // again; the header row itself (i == 0) never breaks, so it stays under the heading.
        if (i > 0 && y + rowHeight > page.height()) {
            printer.newPage();
            y = 0;
            drawRow(cells.at(0), true);
        }
        drawRow(cells.at(i), i == 0);
    }
    // Ending the painter finishes the print job.
    p.end();
}

} // namespace GridOutput
