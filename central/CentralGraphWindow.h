#pragma once
#include "central/StationReaders.h"
#include "graph/GraphChart.h"
#include "graph/GraphModel.h"

#include <QWidget>
#include <memory>
#include <optional>

class Dialogs;
class QCheckBox;
class QComboBox;
class QLabel;
class QTimer;

// A channel's graph over a station's history in the archive, read-only: the graph windows' own load
// pass (GraphLoader) on the station's logs as one source, on the station's chart with its gestures
// (a rectangle drawn left to right zooms, right to left or a double click undoes the zoom, the right
// button pans) and its printing. It follows newly forwarded records; a zoom or pan stops following
// until «Следить» is checked again.
class CentralGraphWindow final : public QWidget, public GraphChartHost {
    Q_OBJECT
public:
    CentralGraphWindow(QSqlDatabase db, const QList<CentralArchive::Log> &logs, const QString &station,
                       const CentralArchive::Channel &channel, Dialogs &dialogs, QWidget *parent = nullptr);
    ~CentralGraphWindow() override;

    // One load pass: reads what the window shows and draws it. False with the error on the status
    // label when the archive could not be read.
    bool Reload();
    void setLogs(const QList<CentralArchive::Log> &logs);
    const GraphLoader &loader() const { return loader_; }
    double windowMin() const { return min_; }
    double windowMax() const { return max_; }
    void setWindow(double min, double max) override; // stops following
    void setFollowing(bool on);
    bool following() const { return following_; }
    bool zoomed() const { return zoomed_; }
    // The value axis in effect.
    std::pair<double, double> values() const;
    GraphChart *chart() const { return chart_; }
    void PrintBtnClick();

    // The chart's gestures, as in the station's graph window.
    bool Chart1AllowScroll(double newMin) const override;
    void panValues(double lower, double upper) override;
    void zoomTo(double x0, double x1, double y0, double y1) override;
    void Chart1Zoom() override;
    void Chart1UndoZoom() override;
    void Chart1Scroll() override;
    void Chart1DblClick() override;
    void refreshChart() override;

private:
    void draw();
    double spanDays() const;

    QSqlDatabase db_;
    std::unique_ptr<StationGraphSource> source_;
    GraphLoader loader_;
    double min_ = 0, max_ = 0;
    bool following_ = true;
    bool drawing_ = false;
    Dialogs &dialogs_;
    double firstDate_ = 0, lastDate_ = 0; // of the station's history, at the last pass
    // Values chosen by a zoom or pan; otherwise the axis fits the data.
    std::optional<std::pair<double, double>> values_;
    bool zoomed_ = false;
    struct Saved {
        double min = 0, max = 0;
        bool following = false;
        std::optional<std::pair<double, double>> values;
    } beforeZoom_;
    GraphChart *chart_ = nullptr;
    QCheckBox *follow_ = nullptr;
    QComboBox *span_ = nullptr;
    QLabel *status_ = nullptr;
    QTimer *timer_ = nullptr;
};
