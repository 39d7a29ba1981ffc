#pragma once
#include "poll/CommStats.h"

#include <QAbstractTableModel>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <vector>

class QLabel;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;
class QTableWidget;
class QTimer;

// The rows of CommStats as a table model; sorting is by CommStatsTable::sortKey (Qt::UserRole).
class CommStatsModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit CommStatsModel(const CommStats &stats, QObject *parent = nullptr);
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // Takes in the current counters (and rows added or dropped by a rebuild).
    void refresh();

private:
    const CommStats &stats_;
    std::vector<int> ids_; // channel IDs, in the order of the model's rows
};

// "Статистика связи": the counters of every poll row by port, device and register, sortable, with the
// per-port totals and a reset. Refreshes itself every second while shown; it only reads the counters.
class TCommStatistics final : public QWidget {
    Q_OBJECT
public:
    explicit TCommStatistics(CommStats &stats, QWidget *parent = nullptr);

    // A row of another channel of the station's data (the central archive's forwarding): its headers
    // and its cells as they are now, none while it is off.
    void setHistorian(const QStringList &headers, std::function<QStringList()> cells);

    void FormShow();
    void Refresh();
    void ResetBtnClick();

    QLabel *SinceLabel = nullptr;
    QTableView *StatsGrid = nullptr;
    QTableWidget *PortTotalsGrid = nullptr;
    QPushButton *ResetBtn = nullptr;
    QLabel *HistorianLabel = nullptr;
    QTableWidget *HistorianGrid = nullptr;
    QTimer *RefreshTimer = nullptr;
    CommStatsModel *model() const { return model_; }
    QSortFilterProxyModel *sorted() const { return sorted_; }

protected:
    void showEvent(QShowEvent *e) override;
    void hideEvent(QHideEvent *e) override;

private:
    CommStats &stats_;
    CommStatsModel *model_ = nullptr;
    QSortFilterProxyModel *sorted_ = nullptr;
    std::function<QStringList()> historianCells_;
};
