#pragma once
#include "central/StationReaders.h"
#include "graph/GraphModel.h"

#include <QWidget>
#include <memory>

class QCheckBox;
class QComboBox;
class QCustomPlot;
class QLabel;
class QTimer;

// A channel's graph over a station's history in the archive, read-only: the graph windows' own load
// pass (GraphLoader) on the station's logs as one source. It follows newly forwarded records, and a
// zoom or pan with the mouse stops following until «Следить» is checked again.
class CentralGraphWindow final : public QWidget {
    Q_OBJECT
public:
    CentralGraphWindow(QSqlDatabase db, const QList<CentralArchive::Log> &logs, const QString &station,
                       const CentralArchive::Channel &channel, QWidget *parent = nullptr);
    ~CentralGraphWindow() override;

    // One load pass: reads what the window shows and draws it. False with the error on the status
    // label when the archive could not be read.
    bool Reload();
    void setLogs(const QList<CentralArchive::Log> &logs);
    const GraphLoader &loader() const { return loader_; }
    double windowMin() const { return min_; }
    double windowMax() const { return max_; }
    void setWindow(double min, double max); // stops following
    void setFollowing(bool on);

private:
    void draw();
    double spanDays() const;

    QSqlDatabase db_;
    std::unique_ptr<StationGraphSource> source_;
    GraphLoader loader_;
    double min_ = 0, max_ = 0;
    bool following_ = true;
    bool drawing_ = false;
    QCustomPlot *chart_ = nullptr;
    QCheckBox *follow_ = nullptr;
    QComboBox *span_ = nullptr;
    QLabel *status_ = nullptr;
    QTimer *timer_ = nullptr;
};
