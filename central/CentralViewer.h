#pragma once
#include "central/CentralArchive.h"
#include "central/CentralHistoryModel.h"

#include <QMainWindow>
#include <QPointer>
#include <map>
#include <memory>

class CentralLogView;
class Clock;
class Dialogs;
class TTableView;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QTableView;
class QTableWidget;
class QTimer;
class TGraphView;

// A filtered history grid over one station's logs in the archive: the station's history tab (a fixed
// filter hides the filter line). It follows newly forwarded records. Export and printing are
// the station's: «Экспорт…» and «Печать…» take the rows the grid shows, «Экспорт всего…» every record
// the filter passes, in the same file format.
class CentralHistoryPanel final : public QWidget {
    Q_OBJECT
public:
    // fixedFilter: a filter the operator cannot change (no filter line); null for the history tab. caption
    // heads printouts.
    CentralHistoryPanel(QSqlDatabase db, QStringList fields, QStringList deviceNames, const QString &fixedFilter,
                        Dialogs &dialogs, const QString &caption, QWidget *parent = nullptr);

    void setLogs(const QList<CentralArchive::Log> &logs);
    // Counts again; when following, shows the newest row.
    void refresh();
    bool applyFilter(const QString &text);
    CentralHistoryModel &model() { return *model_; }
    QTableView *grid() const { return grid_; }
    QLineEdit *filterEdit() const { return filter_; }

    // Handlers, as on the station's history tab.
    void SaveToFileBtnClick();
    void ExportAllBtnClick();
    void HistPrintBtnClick();
    QString SaveName = QStringLiteral("История.csv");
    // The grid's rows in view (0-based, inclusive): the page that «Экспорт…» and «Печать…» take.
    std::pair<int, int> rowsInView() const;

private:
    QSqlDatabase db_;
    QStringList fields_, deviceNames_;
    QList<CentralArchive::Log> logs_;
    Dialogs &dialogs_;
    QString caption_;
    StationPageReader reader_;
    CentralHistoryModel *model_ = nullptr;
    QTableView *grid_ = nullptr;
    QLineEdit *filter_ = nullptr;
    QCheckBox *follow_ = nullptr;
    QLabel *status_ = nullptr;
};

// The viewer of the central archive (kestmonitor --central, «Файл → Центральный архив…»): the
// stations with their newest record and forwarding lag, and for the chosen one its history, graph
// windows and table windows. It reads only: the session is read-only, no local log is opened.
class CentralViewer final : public QMainWindow {
    Q_OBJECT
public:
    CentralViewer(std::unique_ptr<CentralArchive> archive, Dialogs &dialogs, QWidget *parent = nullptr);
    ~CentralViewer() override;

    // Reads the station list again (and the chosen station's logs and rows).
    void RefreshStations();
    void SelectStation(const QString &name);
    const QString &station() const { return station_; }
    CentralHistoryPanel *history() const { return history_; }
    QTableWidget *stationList() const { return stations_; }
    // A graph or table window for the channel at index of the channel list.
    TGraphView *OpenGraph(int channel);
    // The station's own table window, on the chosen station's logs; one per channel, shown again.
    TTableView *OpenTable(int channel);

    // The station's logs as its windows see a log (made when first asked for).
    CentralLogView &logView(const QString &station);
    // The desk's clock (the windows' "now" while a station has no record), and the file the windows'
    // settings are kept in (by default the user's configuration directory, never a station's file).
    // Set before the first window opens.
    void setClock(Clock &clock) { clock_ = &clock; }
    void setSettingsPath(const QString &path) { settingsPath_ = path; }
    static QString defaultSettingsPath();

    // Lag in words: "3 с", "5 мин", "2 ч 10 мин", "4 сут".
    static QString lagText(double seconds);

private:
    void showError(const QString &text);

    std::unique_ptr<CentralArchive> archive_;
    Dialogs &dialogs_;
    QString station_;
    QList<CentralArchive::Log> logs_;
    QList<CentralArchive::Channel> channels_;
    QTableWidget *stations_ = nullptr;
    QLabel *title_ = nullptr;
    QComboBox *channelBox_ = nullptr;
    QWidget *stationPane_ = nullptr;
    CentralHistoryPanel *history_ = nullptr;
    QList<QPointer<QWidget>> windows_;
    QTimer *timer_ = nullptr;
    Clock *clock_;
    QString settingsPath_;
    std::map<QString, std::unique_ptr<CentralLogView>> views_;
};
