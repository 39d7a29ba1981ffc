#pragma once
#include "app/Clock.h"
#include "app/Dialogs.h"
#include "app/IniFile.h"
#include "monitor/PollTable.h"
#include "store/Rows.h"

#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>

class QAction;
class QFrame;
class QMenu;
class QScrollArea;
class QTabWidget;
class QTimer;
class QToolButton;
class QWidget;
class Database;
class ConfigStore;
class MessageLog;
class TAboutBox;
class ComPorts;
class MonitorPanels;
class PortExchanger;
class ConfigEditor;
class TSerialParameters;
class TGraphView;
class TTableView;

// What the main window needs from its surroundings; tests hand it a temporary directory, a clock
// and dialogs they answer.
struct AppEnvironment {
    QString iniPath; // the settings file; its directory is the program directory
    Clock *clock = &SystemClock::instance();
    Dialogs *dialogs = nullptr;
    std::function<bool(const QUrl &)> openUrl; // the desktop's "open"; default QDesktopServices
    QStringList manualDirs; // searched in order for the manual; empty: the program directory
};

// The history browser's filter lists, created at start and living for the whole run.
struct HistoryFilterLists {
    QStringList SelectedChannels, SelectedRegisters, Events;
    QStringList HistoryFields = {QStringLiteral("Date"), QStringLiteral("DeviceID"), QStringLiteral("Name"),
                                 QStringLiteral("Value")};
    QStringList ChannelsF, RegistersF, EventsF, FieldsF;
    QStringList ShownChannelIds, ShownRegisterIds;
};

class TForm1 : public QMainWindow, private PollSink {
    Q_OBJECT
public:
    static constexpr const char *Title = "КЕСТ Монитор";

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

    // The live monitor's steps of start-up and of every configuration change.
    void CreatePanels();
    void ClearVariables();
    void Scheduler();
    void MainTimerTimer();
    void PlayBtnClick();

    // Appends a log record under the next message ID. Nothing is appended after the stop record.
    bool AppendRecord(MessageRecord rec);
    void AppendEvent(const QString &name, int direction);

    // Shared state of the handlers.
    bool Closing = false;
    bool Stopped = false;
    bool PollBusy = false;
    bool HistoryBusy = false;
    uint32_t NextMessageID = 1;
    double FirstLogDate = 0;
    PollEngine::Times Times;
    double &LastRecordDate = Times.LastRecordDate;
    double &LastAnswerTime = Times.LastAnswerTime;
    PollEngine Poll;
    MonitorPanels *Monitor = nullptr;
    QString ProgramDir;
    HistoryFilterLists Filters;
    int HistoryScrollPos = 0;

    IniFile &settings() { return ini_; }
    Dialogs &dialogs() { return *env_.dialogs; }
    Clock &clock() { return *env_.clock; }
    Database *database() { return db_.get(); }
    ConfigStore *config() { return config_.get(); }
    MessageLog *log() { return log_.get(); }
    ComPorts *comPorts() { return comPorts_.get(); }

    // Controls, named as the rest of the program finds them.
    QTabWidget *PageControl1 = nullptr;
    QWidget *MonitorSheet = nullptr, *LogSheet = nullptr, *GraphSheet = nullptr, *SettingsSheet = nullptr;
    QScrollArea *MonitorScroll = nullptr;
    QWidget *PanelHost = nullptr;
    QFrame *MPanel = nullptr; // invisible template of the live panels
    QToolButton *MoreBtn = nullptr, *LessBtn = nullptr;
    QToolButton *PlayBtn = nullptr;
    QTimer *MainTimer = nullptr, *TimerHistory = nullptr;
    QMenuBar *MainMenu1 = nullptr;
    QAction *ExitMenu = nullptr, *SettingsMenu = nullptr, *MnuHelpCmd = nullptr, *HelpMenu = nullptr;
    QMenu *FileMenu = nullptr, *QuestionMenu = nullptr;
    QList<QIcon> PlayImageList;
    QPointer<TAboutBox> AboutBox;
    QPointer<TSerialParameters> SerialParameters;
    QPointer<TGraphView> GraphViewTemplate;
    QPointer<TTableView> TableViewTemplate;
    ConfigEditor *Editor = nullptr;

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
    void waitForHistory();

    // The poll pass's view of the window.
    void setColor(int row, EditColor color) override;
    void setText(int row, const QString &text) override;
    void append(const MessageRecord &record) override;
    bool stillValid() override;

    AppEnvironment env_;
    IniFile ini_;
    std::unique_ptr<Database> db_;
    std::unique_ptr<ConfigStore> config_;
    std::unique_ptr<MessageLog> log_;
    std::unique_ptr<ComPorts> comPorts_;
    std::unique_ptr<PortExchanger> exchanger_;
    PlayLook playLook_ = PlayLook::Running;
    bool created_ = false;
    bool shown_ = false;
    bool stopWritten_ = false;
    bool closeRequested_ = false;
};
