/*
 * Passes a QCustomPlot's key, mouse and resize events on to its GraphChartHost, and prints the
 * chart. The host's tool handlers see each key and mouse event first, and only events they decline
 * reach the chart's own gestures. A left drag shows a rubber band and on release zooms or undoes a
 * zoom. A right drag pans both axes live and reports its end. Hovering asks the host for a
 * tooltip. paintOverlay is drawn only on screen, after the plot, while draw adds paintOver to
 * every rendering, print included.
 */
#include "graph/GraphChart.h"
#include "base/Dialogs.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPrinter>
#include <QPointer>
#include <QRubberBand>
#include <QToolTip>
#include <cmath>

GraphChart::GraphChart(QWidget *parent, GraphChartHost *host) : QCustomPlot(parent), view_(host)
{
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus); // the cursors' keys
    band_ = new QRubberBand(QRubberBand::Rectangle, this);
}

void GraphChart::paintEvent(QPaintEvent *e)
{
    QCustomPlot::paintEvent(e);
    QPainter p(this);
    view_->paintOverlay(p);
}

void GraphChart::draw(QCPPainter *painter)
{
    QCustomPlot::draw(painter);
    // Save and restore keep the host's pen, brush and transform changes from leaking into the rest
    // of QCustomPlot's painting.
    painter->save();
    view_->paintOver(*painter);
    painter->restore();
}

void GraphChart::keyPressEvent(QKeyEvent *e)
{
    if (!view_->toolKey(e))
        QCustomPlot::keyPressEvent(e);
}

void GraphChart::mousePressEvent(QMouseEvent *e)
{
    if (view_->toolMousePress(e))
        return;
    origin_ = e->pos();
    if (e->button() == Qt::LeftButton) {
        band_->setGeometry(QRect(origin_, QSize()));
        band_->show();
        dragging_ = Drag::Zoom;
    } else if (e->button() == Qt::RightButton) {
        dragging_ = Drag::Pan;
        // The ranges at the press are kept, and each move offsets these rather than the current
        // ranges, so the moves do not add up. Dragging from pixel 100 to 80 makes dx positive and
        // moves the window to later times.
        panStart_ = {xAxis->range().lower, xAxis->range().upper};
        panY_ = {yAxis->range().lower, yAxis->range().upper};
    }
}

void GraphChart::mouseMoveEvent(QMouseEvent *e)
{
    if (view_->toolMouseMove(e))
        return;
    if (dragging_ == Drag::Zoom) {
        band_->setGeometry(QRect(origin_, e->pos()).normalized());
    } else if (dragging_ == Drag::Pan) {
        const double dx = xAxis->pixelToCoord(origin_.x()) - xAxis->pixelToCoord(e->pos().x());
        const double dy = yAxis->pixelToCoord(origin_.y()) - yAxis->pixelToCoord(e->pos().y());
        // Only the time window needs the host's consent; the value axis pans regardless.
        if (view_->Chart1AllowScroll(ChartTime::fromKey(panStart_.first + dx)))
            view_->setWindow(ChartTime::fromKey(panStart_.first + dx), ChartTime::fromKey(panStart_.second + dx));
        view_->panValues(panY_.first + dy, panY_.second + dy);
        replot(QCustomPlot::rpQueuedReplot);
    } else {
        const QString tip = view_->hoverText(e->pos());
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(e->globalPosition().toPoint(), tip, this);
    }
}

void GraphChart::mouseReleaseEvent(QMouseEvent *e)
{
    if (view_->toolMouseRelease(e))
        return;
    const Drag was = dragging_;
    dragging_ = Drag::None;
    band_->hide();
    if (was == Drag::Zoom) {
        const QPoint d = e->pos() - origin_;
        // A drag shorter than 4 pixels on either axis counts as a click and does nothing; the band
        // is already hidden.
        if (std::abs(d.x()) < 4 || std::abs(d.y()) < 4)
            return;
        // Only a rectangle drawn right and down zooms; one drawn right to left undoes the zoom at
        // any height, and one drawn right and up is ignored. For origin (100,50) and release
        // (300,200), y0 comes from pixel 200 (the lower value) and y1 from pixel 50.
        if (d.x() > 0 && d.y() > 0) {
            view_->zoomTo(ChartTime::fromKey(xAxis->pixelToCoord(origin_.x())),
                          ChartTime::fromKey(xAxis->pixelToCoord(e->pos().x())), yAxis->pixelToCoord(e->pos().y()),
                          yAxis->pixelToCoord(origin_.y()));
            view_->Chart1Zoom();
        } else if (d.x() < 0) {
            view_->Chart1UndoZoom();
        }
    } else if (was == Drag::Pan && e->pos() != origin_) {
        view_->Chart1Scroll();
    }
}

void GraphChart::mouseDoubleClickEvent(QMouseEvent *)
{
    // Any drag is cancelled, so the release that follows the double click does nothing.
    dragging_ = Drag::None;
    band_->hide();
    view_->Chart1DblClick();
}

// Ignoring the wheel lets the event pass to the parent widget, and the plot does not zoom on it.
void GraphChart::wheelEvent(QWheelEvent *e) { e->ignore(); }

void GraphChart::resizeEvent(QResizeEvent *e)
{
    // The base handler lays the plot out first; the queued refresh runs after this event, once the
    // new width is in place.
    QCustomPlot::resizeEvent(e);
    // Thinning follows the plot's width.
    QMetaObject::invokeMethod(
        this, [this] { view_->refreshChart(); }, Qt::QueuedConnection);
}

bool GraphChart::printPage(Dialogs &dialogs, const QString &caption, bool *printing)
{
    QPrinter printer(QPrinter::HighResolution);
    // Cancelling the print setup returns false and prints nothing.
    if (!dialogs.printSetup(printer))
        return false;
    printer.setPageOrientation(QPageLayout::Landscape);
    // Laid out in the screen's units: fonts, pens and labels come out as on screen, the chart as large
    // as the page. (At the printer's own resolution the point-sized fonts would be converted twice.)
    printer.setResolution(std::max(72, logicalDpiX()));
    QCPPainter painter;
    if (!painter.begin(&printer)) {
        dialogs.message(window()->windowTitle(), QStringLiteral("Не удалось начать печать"), Dialogs::Icon::Stop,
                        Dialogs::Ok);
        return false;
    }
    painter.setMode(QCPPainter::pmVectorized);
    // Vector output without cached layer pixmaps keeps the lines sharp on paper.
    painter.setMode(QCPPainter::pmNoCaching);
    painter.setFont(parentWidget() ? parentWidget()->font() : font());
    const QRect page = painter.viewport();
    const QFontMetrics fm = painter.fontMetrics();
    painter.drawText(QRect(0, 0, page.width(), fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     fm.elidedText(caption, Qt::ElideRight, page.width()));
    if (printing)
        *printing = true;
    // The chart starts 1.5 caption lines down. With a line height of 20 and a page height of 600,
    // it gets top 30 and 570 pixels of height.
    const int top = fm.height() * 3 / 2;
    painter.translate(0, top);
    toPainter(&painter, page.width(), page.height() - top);
    painter.end();
    if (printing)
        *printing = false;
    // Redraws the screen once the printing flag is cleared, so the on-screen chart shows the
    // normal painting again.
    replot();
    return true;
}
