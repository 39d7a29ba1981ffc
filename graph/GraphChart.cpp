#include "graph/GraphChart.h"
#include "graph/TGraphView.h"
#include "graph/GraphTools.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QRubberBand>
#include <QToolTip>
#include <cmath>

GraphChart::GraphChart(TGraphView *view) : QCustomPlot(view), view_(view)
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
    painter->save();
    view_->paintMarks(*painter);
    view_->Tools->paint(*painter);
    painter->restore();
}

void GraphChart::keyPressEvent(QKeyEvent *e)
{
    if (!view_->Tools->key(e))
        QCustomPlot::keyPressEvent(e);
}

void GraphChart::mousePressEvent(QMouseEvent *e)
{
    if (view_->Tools->mousePress(e))
        return;
    origin_ = e->pos();
    if (e->button() == Qt::LeftButton) {
        band_->setGeometry(QRect(origin_, QSize()));
        band_->show();
        dragging_ = Drag::Zoom;
    } else if (e->button() == Qt::RightButton) {
        dragging_ = Drag::Pan;
        panStart_ = {xAxis->range().lower, xAxis->range().upper};
        panY_ = {yAxis->range().lower, yAxis->range().upper};
    }
}

void GraphChart::mouseMoveEvent(QMouseEvent *e)
{
    if (view_->Tools->mouseMove(e))
        return;
    if (dragging_ == Drag::Zoom) {
        band_->setGeometry(QRect(origin_, e->pos()).normalized());
    } else if (dragging_ == Drag::Pan) {
        const double dx = xAxis->pixelToCoord(origin_.x()) - xAxis->pixelToCoord(e->pos().x());
        const double dy = yAxis->pixelToCoord(origin_.y()) - yAxis->pixelToCoord(e->pos().y());
        if (view_->Chart1AllowScroll(ChartTime::fromKey(panStart_.first + dx)))
            view_->setWindow(ChartTime::fromKey(panStart_.first + dx), ChartTime::fromKey(panStart_.second + dx));
        ValueAxis a = view_->valueAxis();
        a = {panY_.first + dy, panY_.second + dy, false, false, a.step};
        view_->axis_ = a;
        view_->applyAxes();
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
    if (view_->Tools->mouseRelease(e))
        return;
    const Drag was = dragging_;
    dragging_ = Drag::None;
    band_->hide();
    if (was == Drag::Zoom) {
        const QPoint d = e->pos() - origin_;
        if (std::abs(d.x()) < 4 || std::abs(d.y()) < 4)
            return;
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
    dragging_ = Drag::None;
    band_->hide();
    view_->Chart1DblClick();
}

void GraphChart::wheelEvent(QWheelEvent *e) { e->ignore(); }

void GraphChart::resizeEvent(QResizeEvent *e)
{
    QCustomPlot::resizeEvent(e);
    // Thinning follows the plot's width.
    QMetaObject::invokeMethod(
        view_,
        [v = QPointer<TGraphView>(view_)] {
            if (v)
                v->refreshChart();
        },
        Qt::QueuedConnection);
}
