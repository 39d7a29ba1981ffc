#pragma once
#include <QPair>
#include <QPoint>
#include <qcustomplot.h>

class QRubberBand;
class TGraphView;

// The chart keeps time as seconds of a UTC clock whose wall time is the log's local time, so the
// date-time ticker labels it without a zone shift.
namespace ChartTime {
constexpr double UnixEpochDay = 25569.0;
inline double toKey(double days) { return (days - UnixEpochDay) * 86400.0; }
inline double fromKey(double key) { return key / 86400.0 + UnixEpochDay; }
} // namespace ChartTime

// The graph window's chart: its mouse gestures (zoom by rectangle, undo, pan with the right button,
// hover) and the window's after-draw overlay.
class GraphChart : public QCustomPlot {
public:
    explicit GraphChart(TGraphView *view);

protected:
    void paintEvent(QPaintEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *) override;
    void wheelEvent(QWheelEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    // Paper and pictures: the chart, then the point labels and the cursors as the screen shows them.
    void draw(QCPPainter *painter) override;

private:
    enum class Drag { None, Zoom, Pan };
    TGraphView *view_;
    QRubberBand *band_;
    QPoint origin_;
    Drag dragging_ = Drag::None;
    QPair<double, double> panStart_, panY_;
};
