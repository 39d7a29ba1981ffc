#pragma once
#include "graph/GraphModel.h"
#include "graph/GraphStats.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

class LogRead;
class QComboBox;
class QCPGraph;
class QKeyEvent;
class QMouseEvent;
class QPainter;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QWidget;
class LogView;
class TGraphView;

// The graph window's answers: two cursors with their read-out, the statistics of a range from the
// log's records, the comparison with an earlier period drawn over the window, the export of what is
// shown (the records as the history export writes them, the chart as a PNG) and the units.
class GraphTools : public QObject {
    Q_OBJECT
public:
    GraphTools(TGraphView *view, LogView *log);
    ~GraphTools() override;

    QWidget *toolbar() const { return toolbar_; }
    QPlainTextEdit *Readout = nullptr; // what the cursors and the statistics say
    QPushButton *CursorsBtn = nullptr, *StatsBtn = nullptr, *ExportRecordsBtn = nullptr, *ExportPngBtn = nullptr;
    QComboBox *CompareEdt = nullptr;
    QSpinBox *PngWidthEdt = nullptr, *PngHeightEdt = nullptr; // 0: the chart's size on the screen

    // Cursors, in days.
    bool cursorsOn() const;
    double cursor(int i) const { return cursors_[i]; }
    void setCursor(int i, double days);
    int activeCursor() const { return active_; }
    // Moves the active cursor to the next point of any line on that side (dir -1 or +1).
    void stepCursor(int dir);
    QString readoutText() const;

    // The comparison: seconds of real time back (0 when off) and its lines' points as loaded.
    qint64 compareSeconds() const { return compareSeconds_; }
    bool setCompare(const QString &text); // a list item or a typed interval; false (said) when it does not read
    const GraphLoader &overlay() const { return overlay_; }

    // The units of the channel's registers, by series; the value axis carries the main one's.
    const QStringList &units() const { return units_; }

    // Hooks of the window.
    void channelShown();             // the series were set up
    void afterLoad();                // a load pass ended
    void redraw();                   // the chart's lines were set again
    void paint(QPainter &p);         // cursors, on screen, on paper and in the PNG
    bool mousePress(QMouseEvent *e); // true when a cursor took the press
    bool mouseMove(QMouseEvent *e);
    bool mouseRelease(QMouseEvent *e);
    bool key(QKeyEvent *e);
    QString hoverText(const QPoint &pos) const; // a point of the comparison near pos, at its true time

    // Exports; false when nothing was written (cancelled or failed, said in a box).
    bool ExportRecordsBtnClick();
    bool ExportPngBtnClick();
    // The chart as an image at the given size (0 x 0: the screen's), as shown, marks and cursors included.
    bool savePng(const QString &path, int width, int height, QString *error);

    // Recomputes the read-out now (the window calls it after a load; tests after a change).
    void updateReadout(bool force = false);

private:
    QList<int> regs() const;
    double pixelOf(double days) const;
    void compareChosen();
    void loadOverlay();
    QString seriesName(size_t k) const;
    QString valueText(std::optional<double> v, size_t k) const;

    TGraphView *view_;
    LogView *log_;
    std::unique_ptr<LogRead> logRead_;
    QWidget *toolbar_ = nullptr;
    double cursors_[2] = {0, 0};
    int active_ = 0;
    int dragging_ = -1;
    qint64 compareSeconds_ = 0;
    QString shownCompare_; // the box's text for the comparison in force
    GraphLoader overlay_;
    std::vector<QPointer<QCPGraph>> overlayGraphs_;
    QStringList units_;
    QString readout_;
    struct Key {
        double from = 0, to = 0, c0 = 0, c1 = 0;
        bool cursors = false;
        qint64 lastId = 0;
        qint64 shift = 0;
        size_t series = 0;
        bool operator==(const Key &) const = default;
    };
    std::optional<Key> shown_;
    QElapsedTimer sinceShown_;
};
