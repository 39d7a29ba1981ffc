#pragma once
#include "base/LogRead.h"
#include "graph/GraphChart.h"
#include "graph/GraphModel.h"
#include "graph/GraphNav.h"

#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <vector>

class QComboBox;
class QCPGraph;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QRubberBand;
class QTimer;
class QToolButton;
class LogView;
class GraphChart;
class GraphTools;
class GraphReadWorker;
class QCustomPlot;
struct PollEntry;

// A channel's graph window. The first instance, a window of its own, is the template whose size
// and position the per-channel windows copy; those live inside the graphs tab.
class TGraphView : public QWidget, public GraphChartHost {
    Q_OBJECT
public:
    // The log (the station's file, or a station's history in the archive) comes through `log`.
    explicit TGraphView(LogView *log, QWidget *parent = nullptr, bool topLevel = true);
    ~TGraphView() override;

    // Stores the window's settings as it closes; canClose stays true.
    virtual void FormCloseQuery(bool &canClose);

    int ChannelKey = -1; // the main row's Channels ID
    int DeviceID = 0;
    int Register = 0;
    int ChannelNum = 0;
    QStringList ExtraRegisters;
    mutable int PollRow = 0; // 1-based poll table index of the channel; 0 when none
    bool Loading = false;
    bool Printing = false;

    // Handlers, named as the operator's controls.
    void FormCreate();
    void FormShow();
    void Timer1Timer();
    void UpdateChrt();
    void ApplyBtnClick();
    void CancelBtnClick();
    void StpXEdtChange();
    void UpdateIntervalBtnClick();
    void CancelUpdateIntervalBtnClick();
    void XLeftBtnClick();
    void XRightBtnClick();
    void XScaleUpButtonClick();
    void XScaleDownButtonClick();
    void YUpBtnClick();
    void YDownBtnClick();
    void YScaleUpBtnClick();
    void YScaleDownButtonClick();
    void AutoScaleYBtnClick();
    void MaxYEdtExit();
    void MinYEdtExit();
    void StepYEdtExit();
    void TrackBtnClick();
    void LblBtnClick();
    void PrintBtnClick();
    void Chart1Zoom() override;
    void Chart1UndoZoom() override;
    void Chart1Scroll() override;
    void Chart1DblClick() override;
    bool Chart1AllowScroll(double newMin) const override;
    void UpdateEditFields();
    void CheckTracking();
    // The log was replaced under the window (the viewer found a station's logs changed): what was
    // loaded is read again.
    void logChanged();

    // The view, in days.
    double xMin() const { return xMin_; }
    double xMax() const { return xMax_; }
    void setWindow(double min, double max) override;
    const ValueAxis &valueAxis() const { return axis_; }
    // The value axis bounds in effect.
    double yMin() const;
    double yMax() const;
    bool following() const;
    void setFollowing(bool on);
    bool zoomed() const { return zoomed_; }
    // Rectangle zoom in days and values, as a mouse drag does it.
    void zoomTo(double x0, double x1, double y0, double y1) override;
    const GraphLoader &loader() const { return loader_; }
    // The newest-record overlay as last drawn: whether it showed and its time text.
    bool overlayShown() const { return overlayShown_; }
    QString overlayText() const { return overlayText_; }
    QRect overlayBox() const { return overlayBox_; }      // where its time label was drawn
    int marksDrawn() const { return marksDrawn_; }        // point labels drawn at the last paint
    bool overlayFlatLine() const { return overlayFlat_; } // the unchanged value drawn on to now
    // Tool tip text for a point of the chart under the given widget position ("" when none near).
    QString hoverText(const QPoint &chartPos) const override;

    QCustomPlot *Chart1 = nullptr; // the chart with the window's gestures and overlay
    QDateTimeEdit *MinXEdt = nullptr, *MaxXEdt = nullptr;
    QComboBox *StpXEdt = nullptr;
    QLineEdit *MaxYEdt = nullptr, *MinYEdt = nullptr, *StepYEdt = nullptr;
    QToolButton *YUpBtn = nullptr, *YDownBtn = nullptr, *XLeftBtn = nullptr, *XRightBtn = nullptr;
    QPushButton *YScaleUpBtn = nullptr, *YScaleDownButton = nullptr, *AutoScaleYBtn = nullptr;
    QPushButton *XScaleUpButton = nullptr, *XScaleDownButton = nullptr;
    QPushButton *UpdateIntervalBtn = nullptr, *CancelUpdateIntervalBtn = nullptr;
    QPushButton *LblBtn = nullptr, *TrackBtn = nullptr, *PrintBtn = nullptr, *CancelBtn = nullptr, *ApplyBtn = nullptr;
    QLabel *Label2 = nullptr, *Label3 = nullptr;
    QTimer *Timer1 = nullptr;
    GraphTools *Tools = nullptr; // cursors, statistics, comparison, export

    // The chart's gestures.
    void paintOverlay(QPainter &p) override;
    void paintOver(QPainter &p) override;
    bool toolKey(QKeyEvent *e) override;
    bool toolMousePress(QMouseEvent *e) override;
    bool toolMouseMove(QMouseEvent *e) override;
    bool toolMouseRelease(QMouseEvent *e) override;
    void panValues(double lower, double upper) override;
    void refreshChart() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

private:
    void buildUi();
    bool waitForLog(); // false when the window must not go on
    void reload();     // UpdateEditFields, CheckTracking, UpdateChrt
    void finish();     // UpdateEditFields, CheckTracking, apply-and-save, UpdateChrt
    void rebuildSeries();
    int plotColumns() const; // pixel columns of the plot
    // The load pass: planned and applied here; a long read goes to the worker, and its answer is
    // applied when it comes, unless the window moved or was opened afresh meanwhile.
    static bool longRead(const GraphLoader::Plan &plan);
    void postRead(const GraphLoader::Plan &plan, const GraphLoader::Input &in);
    void readArrived(uint64_t serial, const GraphLoader::Plan &plan, const GraphLoader::Input &in,
                     const GraphLoader::Reads &reads, const QString &error);
    bool applyRead(const GraphLoader::Plan &plan, const GraphLoader::Reads &reads, const GraphLoader::Input &in);
    void readFailed();
    void applyAxes();
    void dataExtent(double &lo, double &hi) const;
    const PollEntry *pollEntry() const;
    void yEditActed(GraphNav::YField field);
    GraphNav::Settings currentSettings() const;
    QString settingsSection() const;
    int stepIndex() const;        // the step chosen from the list; -1 when the box holds other text
    void fillParent();            // an embedded window takes its parent's whole area
    void paintMarks(QPainter &p); // the point labels that are switched on, as on screen

    LogView *log_ = nullptr;
    mutable uint64_t pollGeneration_ = 0;
    GraphLoader loader_;
    std::vector<QCPGraph *> graphs_;
    ValueAxis axis_;
    double xMin_ = 0, xMax_ = 0;
    bool following_ = true;
    bool zoomed_ = false;
    bool undoByDblClick_ = false;
    bool needsFormShow_ = true;
    std::unique_ptr<LogRead> logRead_; // none without a station
    std::shared_ptr<GraphReadWorker> worker_;

    uint64_t readSerial_ = 0;
    bool updatePending_ = false;
    bool readAway_ = false; // Loading, with the read on the worker: the window acts meanwhile
    bool passRunning() const { return Loading && !readAway_; }
    bool overlayShown_ = false;
    bool overlayFlat_ = false;
    QString overlayText_;
    QRect overlayBox_;
    int marksDrawn_ = 0;
    struct Saved {
        double xMin, xMax;
        ValueAxis axis;
    } beforeZoom_{};
};
