#pragma once
#include <QPair>
#include <QPoint>
#include <qcustomplot.h>

class Dialogs;
class QRubberBand;

// The chart keeps time as seconds of a UTC clock whose wall time is the log's local time, so the
// date-time ticker labels it without a zone shift.
namespace ChartTime {
constexpr double UnixEpochDay = 25569.0;
inline double toKey(double days) { return (days - UnixEpochDay) * 86400.0; }
inline double fromKey(double key) { return key / 86400.0 + UnixEpochDay; }
} // namespace ChartTime

// What the chart's gestures act on: a graph window (the station's, and the central archive viewer's).
// Times are in days.
class GraphChartHost {
public:
    virtual ~GraphChartHost() = default;
    // Drawn over the chart on screen only (the newest-record overlay).
    virtual void paintOverlay(QPainter &) {}
    // Drawn over the chart on screen, on paper and in pictures (point labels, cursors).
    virtual void paintOver(QPainter &) {}
    // The window's tools see keys and the mouse first; true when they took the event.
    virtual bool toolKey(QKeyEvent *) { return false; }
    virtual bool toolMousePress(QMouseEvent *) { return false; }
    virtual bool toolMouseMove(QMouseEvent *) { return false; }
    virtual bool toolMouseRelease(QMouseEvent *) { return false; }
    virtual QString hoverText(const QPoint &) const { return {}; }

    virtual bool Chart1AllowScroll(double newMin) const = 0;
    // The view moved by a pan, not yet read.
    virtual void setWindow(double min, double max) = 0;
    virtual void panValues(double lower, double upper) = 0;
    // Rectangle zoom in days and values; Chart1Zoom then reads the new view.
    virtual void zoomTo(double x0, double x1, double y0, double y1) = 0;
    virtual void Chart1Zoom() = 0;
    virtual void Chart1UndoZoom() = 0;
    virtual void Chart1Scroll() = 0; // a pan ended
    virtual void Chart1DblClick() = 0;
    // The plot's width changed: thinning follows it.
    virtual void refreshChart() = 0;
};

// The graph window's chart: its mouse gestures (zoom by rectangle drawn left to right, undo by one
// drawn right to left or a double click, pan with the right button, hover) and the window's
// after-draw overlay.
class GraphChart : public QCustomPlot {
public:
    GraphChart(QWidget *parent, GraphChartHost *host);

    // Runs the print dialog; on OK prints the chart on a landscape page under the caption, as on screen
    // (the overlay drawn over it too). *printing is true while the chart is drawn for paper. True when
    // printed.
    bool printPage(Dialogs &dialogs, const QString &caption, bool *printing = nullptr);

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
    GraphChartHost *view_;
    QRubberBand *band_;
    QPoint origin_;
    Drag dragging_ = Drag::None;
    QPair<double, double> panStart_, panY_;
};
