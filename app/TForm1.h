#pragma once
#include "base/Clock.h"
#include "base/Dialogs.h"
#include "station/Station.h"

#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>

class CentralViewer;
class QAction;
class QFrame;
class QMenu;
class QScrollArea;
class QTabWidget;
class QTimer;
class QToolButton;
class QWidget;
class TAboutBox;
class MonitorPanels;
class ConfigEditor;
class TSerialParameters;
class TGraphView;
class GraphsTab;
class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;
class TTableView;
class TCommStatistics;
class HistoryTab;
class HistorianPanel;

// What the main window needs from its surroundings; tests hand it a temporary directory, a clock
// and dialogs they answer.
struct AppEnvironment {
    QString iniPath; // the settings file; its directory is the program directory
    Clock *clock = &SystemClock::instance();
    Dialogs *dialogs = nullptr;
    std::function<bool(const QUrl &)> openUrl; // the desktop's "open"; default QDesktopServices
    QStringList manualDirs;                    // searched in order for the manual; empty: the program directory
};

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char *Title = Dialogs::ProgramTitle;

    explicit TForm1(AppEnvironment env, QWidget *parent = nullptr);
    ~TForm1() override;

    // Start-up; false when the database cannot be used (the fatal message has been shown and the
    // program must end).
    bool FormCreate();
    // The other four windows of the program, in their order; after FormCreate.
    void CreateWindows();
    void FormShow();
    bool FormCloseQuery();
    void FormClose();
    // A termination signal: closes as the close box does, or, while the window is still being created,
    // ends an open box unanswered and closes as soon as creation is over.
    void RequestClose();
    bool closeRequested() const { return closeRequested_; }

    void ExitMenuClick();
    void SettingsClick();
    void MnuHelpCmdClick();
    void HelpClick();
    // "Настройка → Статистика связи": the communication counters of the poll rows.
    void CommStatsMenuClick();
    void CentralMenuClick();
    // Opens the viewer of the central archive on the connection; nullptr (the error shown) when it
    // cannot be opened. The station's own log is not touched by it.
    CentralViewer *OpenCentralViewer(const QString &connection);

    // The live monitor's steps of start-up and of every configuration change.
    void CreatePanels();
    void ClearVariables();
    void Scheduler();
    void MainTimerTimer();
    void PlayBtnClick();
    // After a configuration change: panels and poll table anew, with the acquisition held. False
    // when the configuration could not be read: polling has stopped and the error has been shown.
    bool RebuildMonitor();

    // The run's shared state and services, handed to every window.
    Station &station() { return *station_; }
    MonitorPanels *Monitor = nullptr;

    Dialogs &dialogs() { return station_->dialogs(); }
    Clock &clock() { return station_->clock(); }

    // Controls, named as the rest of the program finds them.
    QTabWidget *PageControl1 = nullptr;
    QWidget *MonitorSheet = nullptr, *LogSheet = nullptr, *GraphSheet = nullptr, *SettingsSheet = nullptr;
    QScrollArea *MonitorScroll = nullptr;
    QWidget *PanelHost = nullptr;
    QFrame *MPanel = nullptr; // invisible template of the live panels
    QToolButton *MoreBtn = nullptr, *LessBtn = nullptr;
    QToolButton *PlayBtn = nullptr;
    QComboBox *GraphsList = nullptr;
    QLabel *GraphsHintLabel = nullptr;
    QPushButton *AddGraph = nullptr;
    QListWidget *GraphAddList = nullptr;
    GraphsTab *Graphs = nullptr;
    QTimer *MainTimer = nullptr, *TimerHistory = nullptr;
    QMenuBar *MainMenu1 = nullptr;
    QAction *ExitMenu = nullptr, *SettingsMenu = nullptr, *MnuHelpCmd = nullptr, *HelpMenu = nullptr;
    QMenu *FileMenu = nullptr, *QuestionMenu = nullptr;
    QMenu *SetupMenu = nullptr; // "Настройка": opening it shows the settings tab, as a click on it always did
    QAction *CommStatsMenu = nullptr;
    QAction *CentralMenu = nullptr; // "Файл → Центральный архив…"
    QPointer<TCommStatistics> CommStatistics;
    QList<QIcon> PlayImageList;
    QPointer<TAboutBox> AboutBox;
    QPointer<TSerialParameters> SerialParameters;
    QPointer<TGraphView> GraphViewTemplate;
    QPointer<TTableView> TableViewTemplate;
    ConfigEditor *Editor = nullptr;
    HistoryTab *History = nullptr;       // the widget of LogSheet
    HistorianPanel *Historian = nullptr; // the central archive: menu item, status line, forwarder
    QLabel *LogUpgradeStatus = nullptr;  // an older log's conversions, while they run
    QLabel *LogWriteStatus = nullptr; // «Журнал не записывается: …», while records cannot be stored

    // Acquisition looks of the play button.
    enum class PlayLook { Running, NoData, Paused };
    void ShowPlayLook(PlayLook look);
    PlayLook playLook() const { return playLook_; }

signals:
    void closed();

protected:
    void closeEvent(QCloseEvent *e) override;
    void showEvent(QShowEvent *e) override;

private:
    void buildUi();

    // The acquisition's view of the window beyond the panels.
    void showNoData(bool noData);
    void showPortState(const QString &portName, const QString &why);
    void showLogUpgrade(const QString &text);
    // The status line is shown while any of its parts has something to say.
    void updateStatusBar();

    AppEnvironment env_;
    std::unique_ptr<Station> station_;
    PlayLook playLook_ = PlayLook::Running;
    bool created_ = false;
    bool shown_ = false;
    bool closeRequested_ = false;
    bool closeBySignal_ = false;
};
