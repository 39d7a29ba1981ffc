/*
 * Main window of the station. buildUi lays out four tabs, the menus, the play button and the
 * status line, and wires callbacks from the shared Station and its acquisition. FormCreate then
 * runs the numbered start-up: settings, directory lock, store, log IDs, panels, start record,
 * paused question and poll table. It sets created_ last. created_ gates showEvent (which queues
 * FormShow), the timer tick, RequestClose and the stop record. Closing runs closeEvent,
 * FormCloseQuery and FormClose. The destructor deletes every database reader before the station
 * shuts down.
 */
#include "app/TForm1.h"
#include "app/TAboutBox.h"
#include "config/ConfigEditor.h"
#include "config/TSerialParameters.h"
#include "monitor/MonitorPanels.h"
#include "monitor/TCommStatistics.h"
#include "serial/ComPorts.h"
#include "table/TTableView.h"
#include "graph/GraphsTab.h"
#include "graph/TGraphView.h"
#include "history/HistoryTab.h"
#include "central/CentralViewer.h"
#include "historian/HistorianPanel.h"
#include "historian/HistorianSettings.h"
#include "base/IniFile.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "store/MessageLog.h"

#include <QInputDialog>
#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QMenuBar>
#include <QPainter>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QScopeGuard>
#include <QStatusBar>
#include <QVBoxLayout>

namespace {

// Settings section and key that keep the paused state from one run to the next.
const QString kParameters = QStringLiteral("Parameters");
const QString kStop = QStringLiteral("Stop");

// Draws a 20x20 glyph on a transparent pixmap. Kind 0 is a green triangle and kind 1 an amber
// circle. Any other kind gives the grey pause bars.
QIcon playGlyph(int kind)
{
    QPixmap pm(20, 20);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    if (kind == 0) { // running
        p.setBrush(QColor(0, 150, 0));
        p.drawPolygon(QPolygon({QPoint(5, 3), QPoint(17, 10), QPoint(5, 17)}));
    } else if (kind == 1) { // no data
        p.setBrush(QColor(200, 150, 0));
        p.drawEllipse(QRect(4, 4, 12, 12));
    } else { // paused
        p.setBrush(QColor(80, 80, 80));
        p.drawRect(QRect(5, 4, 4, 12));
        p.drawRect(QRect(11, 4, 4, 12));
    }
    return QIcon(pm);
}

} // namespace

// station_ is built from env_'s fields after the move, so env_ must be declared before station_ in
// the class. env_.clock and env_.dialogs must be non-null, because both are dereferenced here.
TForm1::TForm1(AppEnvironment env, QWidget *parent)
    : QMainWindow(parent), env_(std::move(env)),
      station_(std::make_unique<Station>(env_.iniPath, *env_.clock, *env_.dialogs))
{
    // A supplied openUrl is kept. Only a missing one falls back to the desktop's handler.
    if (!env_.openUrl)
        env_.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    buildUi();
}

TForm1::~TForm1()
{
    // The tab's log reader holds the database connection: it goes first.
    delete History;
    History = nullptr;
    // So do the table windows' readers (the windows are owned by the panels and the template slot).
    qDeleteAll(findChildren<TTableView *>());
    // The timer belonged to the deleted history tab. The pointer is cleared so that nothing uses
    // it after this point.
    TimerHistory = nullptr;
    // The station shuts down last, once every holder of its database connection is gone.
    station_->shutdown();
}

void TForm1::buildUi()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromUtf8(Title));
    resize(1024, 700);

    // Tabs are added in the order Monitor, History, Graphs, Settings. Code elsewhere switches
    // between them by widget, not by index.
    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    setCentralWidget(PageControl1);

    MonitorSheet = new QWidget;
    MonitorSheet->setObjectName(QStringLiteral("MonitorSheet"));
    LogSheet = new QWidget;
    LogSheet->setObjectName(QStringLiteral("LogSheet"));
    GraphSheet = new QWidget;
    GraphSheet->setObjectName(QStringLiteral("GraphSheet"));
    SettingsSheet = new QWidget;
    SettingsSheet->setObjectName(QStringLiteral("SettingsSheet"));
    PageControl1->addTab(MonitorSheet, QStringLiteral("Монитор"));
    PageControl1->addTab(LogSheet, QStringLiteral("История"));
    PageControl1->addTab(GraphSheet, QStringLiteral("Графики"));
    PageControl1->addTab(SettingsSheet, QStringLiteral("Настройка"));

    auto *monitorLayout = new QVBoxLayout(MonitorSheet);
    monitorLayout->setContentsMargins(0, 0, 0, 0);
    MonitorScroll = new QScrollArea(MonitorSheet);
    MonitorScroll->setObjectName(QStringLiteral("MonitorScroll"));
    // A resizable scroll widget makes the panel host take the scroll area's width.
    MonitorScroll->setWidgetResizable(true);
    PanelHost = new QWidget;
    PanelHost->setObjectName(QStringLiteral("PanelHost"));
    MonitorScroll->setWidget(PanelHost);
    monitorLayout->addWidget(MonitorScroll);

    // The template the live panels are copied from; it never shows itself.
    MPanel = new QFrame(PanelHost);
    MPanel->setObjectName(QStringLiteral("MPanel"));
    MPanel->setFrameShape(QFrame::StyledPanel);
    MPanel->setGeometry(0, 0, 310, 64);
    // Every field on the template is read-only and never takes focus. In the 310x64 frame, the
    // name spans x 4 to 184, the value 188 to 268 and the units 272 to 306.
    auto addEdit = [this](const char *name, const QString &text, const QRect &r, bool visible) {
        auto *e = new QLineEdit(text, MPanel);
        e->setObjectName(QLatin1String(name));
        e->setGeometry(r);
        e->setReadOnly(true);
        e->setFocusPolicy(Qt::NoFocus);
        e->setVisible(visible);
        return e;
    };
    addEdit("MonitorChannelName", QStringLiteral("Канал"), QRect(4, 4, 180, 21), true);
    QLineEdit *value = addEdit("MonitorValue", QString(), QRect(188, 4, 80, 21), true);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont bold = value->font();
    bold.setBold(true);
    value->setFont(bold);
    // On the template the units field starts hidden.
    addEdit("MonitorUnits", QStringLiteral("Градусов"), QRect(272, 4, 34, 21), false);
    auto *device = new QLabel(QStringLiteral("Прибор"), MPanel);
    device->setObjectName(QStringLiteral("MonitorDeviceLabel"));
    device->setGeometry(58, 42, 194, 18);
    device->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    MonitorPanel::anchorBottom(device);
    auto addButton = [this](const char *name, const QString &hint, QStyle::StandardPixmap glyph, const QRect &r) {
        auto *b = new QToolButton(MPanel);
        b->setObjectName(QLatin1String(name));
        b->setToolTip(hint);
        b->setIcon(style()->standardIcon(glyph));
        b->setAutoRaise(true);
        b->setGeometry(r);
        MonitorPanel::anchorBottom(b);
        return b;
    };
    addButton("GraphBtn", QStringLiteral("График"), QStyle::SP_FileDialogContentsView, QRect(284, 38, 22, 22));
    addButton("TableBtn", QStringLiteral("Таблица"), QStyle::SP_FileDialogDetailedView, QRect(258, 38, 22, 22));
    // More and Less are separate buttons. Less starts hidden, and FormCreate moves it onto More's
    // position so the two swap in one place.
    MoreBtn = addButton("MoreBtn", QStringLiteral("Показать уставки"), QStyle::SP_ArrowDown, QRect(4, 38, 22, 22));
    LessBtn = addButton("LessBtn", QStringLiteral("Скрыть уставки"), QStyle::SP_ArrowUp, QRect(30, 38, 22, 22));
    LessBtn->hide();
    MPanel->hide();
    // The table template does not exist yet. The lambda reads TableViewTemplate at call time, so
    // it returns null until CreateWindows has run.
    Monitor = new MonitorPanels(*station_,
                                {PageControl1, GraphSheet, PanelHost, MPanel, MoreBtn, LessBtn,
                                 [this]() -> QWidget * { return TableViewTemplate; }},
                                this);

    // Glyph indices follow playGlyph's kinds: 0 running, 1 no data, 2 paused.
    PlayImageList = {playGlyph(0), playGlyph(1), playGlyph(2)};
    PlayBtn = new QToolButton(this);
    PlayBtn->setObjectName(QStringLiteral("PlayBtn"));
    PlayBtn->setText(QStringLiteral("Прием данных"));
    PlayBtn->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    PlayBtn->setStyleSheet(QStringLiteral("color: rgb(0,128,0);"));
    // The top row: the graph list (and the never shown add button) left of the play button.
    auto *topRow = new QWidget(this);
    topRow->setObjectName(QStringLiteral("TopRow"));
    auto *topLayout = new QHBoxLayout(topRow);
    topLayout->setContentsMargins(0, 0, 0, 0);
    GraphsList = new QComboBox(topRow);
    GraphsList->setObjectName(QStringLiteral("GraphsList"));
    GraphsList->setAccessibleName(QStringLiteral("Открытые графики"));
    GraphsList->setMinimumWidth(180);
    GraphsList->hide();
    AddGraph = new QPushButton(QStringLiteral("Добавить график"), topRow);
    AddGraph->setObjectName(QStringLiteral("AddGraph"));
    AddGraph->hide();
    topLayout->addWidget(GraphsList);
    topLayout->addWidget(AddGraph);
    topLayout->addWidget(PlayBtn);
    // The row sits in the tab bar's top-right corner, so it stays visible on every tab.
    PageControl1->setCornerWidget(topRow, Qt::TopRightCorner);
    GraphAddList = new QListWidget(GraphSheet);
    GraphAddList->setObjectName(QStringLiteral("GraphAddList"));
    GraphAddList->hide();
    GraphsHintLabel = new QLabel(QStringLiteral("Графики добавляются в окне Монитор"), GraphSheet);
    GraphsHintLabel->setObjectName(QStringLiteral("GraphsHintLabel"));
    // The hint uses a fixed 27-pixel font. adjustSize sizes the label to its text, since no layout
    // manages it.
    QFont hintFont(QStringLiteral("Arial"));
    hintFont.setPixelSize(27);
    GraphsHintLabel->setFont(hintFont);
    GraphsHintLabel->move(20, 20);
    GraphsHintLabel->adjustSize();
    Graphs = new GraphsTab(
        {PageControl1, GraphSheet, MonitorSheet, GraphsList, GraphsHintLabel, AddGraph, GraphAddList},
        [this] {
            // Panels in order, past the template; each panel's windows in its order.
            QList<TGraphView *> out;
            // The template is named exactly MPanel (six characters). Only panels with longer names
            // pass, so the template's windows are never listed.
            for (const auto &panel : Monitor->Panels())
                if (panel && panel->objectName().size() > int(qstrlen("MPanel")))
                    out += Monitor->graphWindows(panel);
            return out;
        },
        this);

    // One-second tick that drives the acquisition through MainTimerTimer. It starts only at the
    // end of FormCreate.
    MainTimer = new QTimer(this);
    MainTimer->setObjectName(QStringLiteral("MainTimer"));
    MainTimer->setInterval(1000);
    connect(MainTimer, &QTimer::timeout, this, &TForm1::MainTimerTimer);
    // What the passes show arrives here from the acquisition's thread, through the event loop.
    station_->acquisition().setView(Monitor);
    // These callbacks run on the UI thread, because Monitor receives what the acquisition passes
    // through the event loop.
    Monitor->onNoData = [this](bool noData) { showNoData(noData); };
    Monitor->onPortState = [this](const QString &port, const QString &why) { showPortState(port, why); };
    Monitor->onError = [this](const QString &text) { dialogs().showError(text); };
    // The status line: the log's warning first, where no other message can replace it; the central
    // archive's state and a conversion's progress go to its right. Each part says whether it is shown,
    // and the line is there while any part is.
    LogWriteStatus = new QLabel(this);
    LogWriteStatus->setObjectName(QStringLiteral("LogWriteStatus"));
    LogWriteStatus->setStyleSheet(QStringLiteral("color: rgb(200,0,0); font-weight: bold;"));
    LogWriteStatus->hide();
    statusBar()->addPermanentWidget(LogWriteStatus);
    connect(statusBar(), &QStatusBar::messageChanged, this, &TForm1::updateStatusBar);
    // An empty error hides the warning. A non-empty one is shown in full and repeated as the
    // tooltip, in case the label is cut short. Either way the bar's visibility is recomputed.
    station_->onLogTrouble = [this](const QString &error) {
        LogWriteStatus->setText(error.isEmpty() ? QString() : QStringLiteral("Журнал не записывается: %1").arg(error));
        LogWriteStatus->setToolTip(LogWriteStatus->text());
        LogWriteStatus->setVisible(!error.isEmpty());
        updateStatusBar();
    };
    // Nothing is shown yet, so this first call hides the status bar.
    updateStatusBar();
    connect(PlayBtn, &QToolButton::clicked, this, &TForm1::PlayBtnClick);
    // The history tab with its grid, filters and the 5-second refresh timer.
    auto *logLayout = new QVBoxLayout(LogSheet);
    logLayout->setContentsMargins(0, 0, 0, 0);
    History = new HistoryTab(*station_, LogSheet);
    logLayout->addWidget(History);
    // An alias to the history tab's timer, so that FormClose can stop it.
    TimerHistory = History->TimerHistory;

    MainMenu1 = menuBar();
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    FileMenu = MainMenu1->addMenu(QStringLiteral("Файл"));
    FileMenu->setObjectName(QStringLiteral("FileMenu"));
    CentralMenu = FileMenu->addAction(QStringLiteral("Центральный архив..."));
    CentralMenu->setObjectName(QStringLiteral("CentralMenu"));
    CentralMenu->setToolTip(QStringLiteral("Журналы всех станций в центральном архиве, только просмотр"));
    FileMenu->addSeparator();
    ExitMenu = FileMenu->addAction(QStringLiteral("Выход"));
    ExitMenu->setObjectName(QStringLiteral("ExitMenu"));
    SetupMenu = MainMenu1->addMenu(QStringLiteral("Настройка"));
    SetupMenu->setObjectName(QStringLiteral("SetupMenu"));
    // SettingsMenu is the Setup menu's own action, not an item inside it.
    SettingsMenu = SetupMenu->menuAction();
    SettingsMenu->setObjectName(QStringLiteral("SettingsMenu"));
    CommStatsMenu = SetupMenu->addAction(QStringLiteral("Статистика связи..."));
    CommStatsMenu->setObjectName(QStringLiteral("CommStatsMenu"));
    QuestionMenu = MainMenu1->addMenu(QStringLiteral("?"));
    QuestionMenu->setObjectName(QStringLiteral("QuestionMenu"));
    QuestionMenu->setToolTip(QStringLiteral("Помощь"));
    QuestionMenu->menuAction()->setToolTip(QStringLiteral("Помощь"));
    MnuHelpCmd = QuestionMenu->addAction(QStringLiteral("Руководство"));
    MnuHelpCmd->setObjectName(QStringLiteral("MnuHelpCmd"));
    HelpMenu = QuestionMenu->addAction(QStringLiteral("О программе..."));
    HelpMenu->setObjectName(QStringLiteral("HelpMenu"));

    connect(ExitMenu, &QAction::triggered, this, &TForm1::ExitMenuClick);
    connect(SettingsMenu, &QAction::triggered, this, &TForm1::SettingsClick);
    // Opening the Setup menu also switches to the Settings tab.
    connect(SetupMenu, &QMenu::aboutToShow, this, &TForm1::SettingsClick);
    connect(CommStatsMenu, &QAction::triggered, this, &TForm1::CommStatsMenuClick);
    connect(CentralMenu, &QAction::triggered, this, &TForm1::CentralMenuClick);
    connect(MnuHelpCmd, &QAction::triggered, this, &TForm1::MnuHelpCmdClick);
    connect(HelpMenu, &QAction::triggered, this, &TForm1::HelpClick);
}

// Returns false when start-up stops before the start record is written. Each later failure is
// shown and start-up continues.
bool TForm1::FormCreate()
{
    Station &st = *station_;
    // 1. The history filter lists belong to the history tab, which starts with them empty.

    // 2. Settings.
    st.ProgramDir = QFileInfo(st.settings().path()).absolutePath() + QLatin1Char('/');
    // A missing key reads as not paused.
    st.Stopped = st.settings().readBool(kParameters, kStop, false);

    // 3. Collapse and expand share one place on every panel.
    st.Closing = false;
    LessBtn->move(MoreBtn->pos());

    // 4, 5. The database and its data sets; nothing after this runs when it cannot be used. A second
    // program on this directory would number its records like this one: it ends before touching anything.
    const Station::DirLock lock = st.lockProgramDir();
    // A second instance on the same directory stops silently when a termination signal has already
    // arrived. Otherwise it tells the user why it stops.
    if (lock == Station::DirLock::TakenByAnother) {
        if (!closeRequested_)
            dialogs().message(QString::fromUtf8(Title), QStringLiteral("Программа уже запущена в этом каталоге."),
                              Dialogs::Icon::Stop, Dialogs::Ok);
        return false;
    }
    QString why;
    // Any lock state other than Held, or a store that cannot be opened, is fatal.
    if (lock != Station::DirLock::Held || !st.openStore(&why)) {
        dialogs().message(QStringLiteral("Фатальная ошибка"),
                          QStringLiteral("Нет базы данных! Не могу продолжить работу!"), Dialogs::Icon::Stop,
                          Dialogs::Ok);
        return false;
    }

    // 6. Continue the log's IDs.
    st.NextMessageID = 1;
    st.FirstLogDate = 0;
    try {
        // An empty log leaves NextMessageID at 1 and FirstLogDate at 0. If the last stored ID is
        // 41, numbering goes on from 42.
        if (const auto b = st.logBounds()) {
            st.FirstLogDate = b->firstDate;
            st.LastRecordDate = b->lastDate;
            st.NextMessageID = b->lastId + 1;
        }
    } catch (const StoreError &e) {
        dialogs().message(QStringLiteral("Фатальная ошибка"),
                          QStringLiteral("Нет базы данных! Не могу продолжить работу!"), Dialogs::Icon::Stop,
                          Dialogs::Ok);
        return false;
    }

    // 7. Panels and ports. A failing read shows its error and start-up goes on, so the start and stop
    // records are written.
    bool panelsBuilt = true;
    // On failure the half-built panels are cleared. panelsBuilt stays false, so step 12 does not
    // schedule polling over them.
    try {
        CreatePanels();
    } catch (const std::exception &e) {
        ClearVariables();
        panelsBuilt = false;
        dialogs().showError(QString::fromUtf8(e.what()));
    }

    // 8. The property panel starts with nothing shown; history browser state.
    if (!Editor) {
        Editor = new ConfigEditor(st, SettingsSheet, PageControl1, SerialParameters);
        Editor->RebuildMonitor = [this] { return RebuildMonitor(); };
    }
    Editor->HideProperties();
    st.HistoryBusy.release();

    // 9. The start event.
    const MessageRecord start = LogRecords::event(LogEvent::Start, LogCode::DirectionStart, clock().tick(),
                                                  clock().now());
    st.AppendRecord(start);
    // A date of 0 means the log was empty, so this start record becomes the first one.
    if (st.FirstLogDate == 0)
        st.FirstLogDate = start.date;

    // 10.
    PlayBtn->setIcon(PlayImageList.value(0));

    // 11. The last run ended paused: ask whether to stay so. A question cut short by a termination
    // signal changes nothing: the program stays paused, as it was left.
    if (st.Stopped) {
        // When a close is already requested, no question is asked and Ok is assumed.
        const auto answer = closeRequested_
                                ? Dialogs::Ok
                                : dialogs().question(QStringLiteral("Останов опроса"),
                                                     QStringLiteral(
                                                         "Опрос приборов был остановлен - продолжать без опроса?"),
                                                     Dialogs::Icon::Warning, QStringLiteral("Продолжить без опроса"),
                                                     QStringLiteral("Возобновить опрос"));
        if (answer == Dialogs::Ok || closeRequested_) {
            ShowPlayLook(PlayLook::Paused);
        } else {
            // Choosing to resume clears the flag and saves it, so the next run does not ask again.
            st.Stopped = false;
            st.settings().writeBool(kParameters, kStop, false);
        }
    }

    // 12, 13. No poll table over panels that could not be built.
    if (panelsBuilt) {
        // If scheduling fails, both the panels and the acquisition's table are cleared, and the
        // error is shown once.
        try {
            Scheduler();
        } catch (const std::exception &e) {
            ClearVariables();
            st.acquisition().clear();
            dialogs().showError(QString::fromUtf8(e.what()));
        }
    }
    // This comes after scheduling, so a paused start has its poll table in place but does not run
    // it.
    if (st.Stopped)
        st.acquisition().startPaused();
    PageControl1->setCurrentWidget(MonitorSheet);
    // The central archive reads the log on its own thread; nothing here waits for it.
    if (!Historian) {
        Historian = new HistorianPanel(st, this, SetupMenu);
        connect(Historian, &HistorianPanel::statusShownChanged, this, &TForm1::updateStatusBar);
        updateStatusBar();
    }
    MainTimer->start();
    // created_ is set last. Only from here on do RequestClose, showEvent, MainTimerTimer and
    // FormClose treat the window as fully started.
    created_ = true;
    return true;
}

void TForm1::RequestClose()
{
    // closeBySignal_ makes the stop record say the program was ended by a signal rather than by
    // the user.
    closeBySignal_ = true;
    if (created_) {
        close();
        return;
    }
    // Before creation, the request is only recorded, and any open modal box is closed so its call
    // in FormCreate returns. FormCreate then checks closeRequested_ and takes the silent or paused
    // path.
    closeRequested_ = true;
    if (QWidget *box = QApplication::activeModalWidget())
        box->close();
}

void TForm1::CreateWindows()
{
    SerialParameters = new TSerialParameters(this);
    GraphViewTemplate = new TGraphView(station_.get(), this);
    TableViewTemplate = new TTableView(*station_, this);
    AboutBox = new TAboutBox(this);
}

void TForm1::ShowPlayLook(PlayLook look)
{
    // The look is stored so that showNoData can skip restyling when nothing changes.
    playLook_ = look;
    switch (look) {
    case PlayLook::Running:
        PlayBtn->setText(QStringLiteral("Прием данных"));
        PlayBtn->setStyleSheet(QStringLiteral("color: rgb(0,128,0);"));
        PlayBtn->setIcon(PlayImageList.value(0));
        break;
    case PlayLook::NoData:
        PlayBtn->setText(QStringLiteral("Нет данных"));
        PlayBtn->setStyleSheet(QStringLiteral("color: rgb(255,0,0);"));
        PlayBtn->setIcon(PlayImageList.value(0));
        break;
    case PlayLook::Paused:
        PlayBtn->setText(QStringLiteral("Опрос приостановлен"));
        PlayBtn->setStyleSheet(QStringLiteral("color: rgb(80,80,80);"));
        PlayBtn->setIcon(PlayImageList.value(2));
        break;
    }
}

void TForm1::showEvent(QShowEvent *e)
{
    QMainWindow::showEvent(e);
    // FormShow is queued only once, and only after a successful FormCreate. The zero-delay timer
    // lets it run after the event loop starts.
    if (!shown_ && created_) {
        shown_ = true;
        // Once the message loop runs and every window exists.
        QTimer::singleShot(0, this, &TForm1::FormShow);
    }
}

void TForm1::FormShow()
{
    Station &st = *station_;
    // Without a configuration there is nothing to convert or reopen.
    if (!st.config())
        return;
    // An older log's conversions run while the window is used; their progress is in the status line.
    st.startLogUpgrade([this](const QString &text) { showLogUpgrade(text); });
    // Records the last run could not store, when nobody was there to be told.
    const QString unsaved = st.settings().readString(kParameters, QStringLiteral("UnsavedRecords"));
    if (!unsaved.isEmpty()) {
        // The key is cleared before the message is shown, so the message appears only once even if
        // this run ends abnormally.
        st.settings().writeString(kParameters, QStringLiteral("UnsavedRecords"), QString());
        dialogs().message(QString::fromUtf8(Title), QStringLiteral("При прошлом завершении работы: %1").arg(unsaved),
                          Dialogs::Icon::Stop, Dialogs::Ok);
    }
    try {
        // Graphs open at the last close are reopened by clicking their panel buttons. A channel
        // with id 7 and GV7/Active true clicks GR7. A missing button is skipped.
        for (const ChannelRow &ch : st.config()->channels()) {
            if (!st.settings().readBool(QStringLiteral("GV%1").arg(ch.id), QStringLiteral("Active"), false))
                continue;
            if (auto *btn = PanelHost->findChild<QToolButton *>(QStringLiteral("GR%1").arg(ch.id)))
                btn->click();
        }
    } catch (const std::exception &e) {
        dialogs().showError(QString::fromStdString(e.what()));
    }
    // Clicking a graph button may switch tabs, so the Monitor tab is selected again at the end.
    PageControl1->setCurrentWidget(MonitorSheet);
}

bool TForm1::FormCloseQuery()
{
    // Closing is never refused. BeginClosing here stops new work before FormClose runs.
    station_->BeginClosing();
    return true;
}

void TForm1::FormClose()
{
    station_->BeginClosing();
    MainTimer->stop();
    // TimerHistory must still point to a live timer, which holds until the destructor runs.
    TimerHistory->stop();
    // Each graph window stores its settings, recording that it was open.
    for (const auto &panel : Monitor->Panels())
        for (TGraphView *gv : Monitor->graphWindows(panel)) {
            bool canClose = true;
            // The canClose result is not used. The call is made only so that each window saves its
            // state.
            gv->FormCloseQuery(canClose);
        }
    // A window that never finished start-up writes no stop record. A signal close passes false.
    if (created_)
        station_->AppendStop(!closeBySignal_);
}

void TForm1::closeEvent(QCloseEvent *e)
{
    if (!FormCloseQuery()) {
        e->ignore();
        return;
    }
    FormClose();
    e->accept();
    // closed is emitted only after the close has been accepted and FormClose has run.
    emit closed();
}

void TForm1::ExitMenuClick() { close(); }

void TForm1::SettingsClick() { PageControl1->setCurrentWidget(SettingsSheet); }

void TForm1::MnuHelpCmdClick()
{
    QString manual;
    // Without configured directories, only the settings file's directory is searched. The first
    // directory that holds manual1.pdf wins.
    const QStringList dirs = env_.manualDirs.isEmpty()
                                 ? QStringList{QFileInfo(station_->settings().path()).absolutePath()}
                                 : env_.manualDirs;
    for (const QString &dir : dirs) {
        const QString candidate = dir + QStringLiteral("/manual1.pdf");
        if (QFileInfo::exists(candidate)) {
            manual = candidate;
            break;
        }
    }
    if (manual.isEmpty()) {
        dialogs().message(QString::fromUtf8(Title), QStringLiteral("Ошибка! Необходимый файл справки не найден."),
                          Dialogs::Icon::None, Dialogs::Ok);
        return;
    }
    // A missing file and a failed open give different messages: the second means no PDF viewer
    // handled the file.
    if (!env_.openUrl(QUrl::fromLocalFile(manual)))
        dialogs().message(QString::fromUtf8(Title),
                          QStringLiteral("Не удалось открыть руководство: нет программы для просмотра PDF."),
                          Dialogs::Icon::Stop, Dialogs::Ok);
}

void TForm1::HelpClick()
{
    // The dialog is created on first use and kept after that. Its OK button only hides it.
    if (!AboutBox)
        AboutBox = new TAboutBox(this);
    AboutBox->show();
    AboutBox->raise();
}

void TForm1::CommStatsMenuClick()
{
    if (!CommStatistics) {
        // The statistics window is created once. Its historian row goes through a QPointer, so a
        // deleted panel yields an empty row instead of a crash.
        CommStatistics = new TCommStatistics(station_->Poll.Stats, this);
        if (Historian)
            CommStatistics->setHistorian(HistorianPanel::statsHeaders(), [panel = QPointer<HistorianPanel>(Historian)] {
                return panel ? panel->statsRow() : QStringList();
            });
    }
    CommStatistics->show();
    CommStatistics->raise();
    CommStatistics->activateWindow();
}

void TForm1::CentralMenuClick()
{
    IniFile &ini = station_->settings();
    bool ok = false;
    const QString connection = QInputDialog::getText(
        this, QStringLiteral("Центральный архив"),
        QStringLiteral("Подключение к центральному архиву (строка libpq или имя службы),\n"
                       "лучше под ролью только для чтения, например: host=сервер dbname=kest user=kest_viewer"),
        QLineEdit::Normal, ini.readString(HistorianSettings::Section, QStringLiteral("ViewConnection")), &ok);
    // Cancel or a blank entry leaves the saved connection unchanged.
    if (!ok || connection.trimmed().isEmpty())
        return;
    // The connection is saved, trimmed, only when a viewer actually opened with it.
    if (OpenCentralViewer(connection))
        ini.writeString(HistorianSettings::Section, QStringLiteral("ViewConnection"), connection.trimmed());
}

CentralViewer *TForm1::OpenCentralViewer(const QString &connection)
{
    // The archive's ownership moves into the viewer. On failure it is destroyed here and null is
    // returned.
    auto archive = std::make_unique<CentralArchive>(connection);
    if (!archive->ok()) {
        dialogs().showError(archive->error());
        return nullptr;
    }
    auto *viewer = new CentralViewer(std::move(archive), dialogs(), this);
    // The Window flag makes the parented viewer a separate top-level window.
    viewer->setWindowFlag(Qt::Window);
    viewer->show();
    return viewer;
}

void TForm1::CreatePanels() { Monitor->CreatePanels(); }

void TForm1::ClearVariables() { Monitor->ClearVariables(); }

void TForm1::Scheduler()
{
    Station &st = *station_;
    // Without a configuration, no poll table is built.
    if (st.config())
        st.acquisition().Scheduler(st.config()->channels(), st.config()->ports(), st.settings());
}

bool TForm1::RebuildMonitor()
{
    // All or nothing: when the configuration cannot be read, no poll table is left running against
    // panels that are gone. Polling stops, the error is shown once, the next good rebuild polls again.
    Acquisition::Hold hold(station_->acquisition());
    // The graph windows open now go with their panels; the same channels' windows open again after.
    QStringList openGraphs;
    for (const auto &panel : Monitor->Panels())
        for (TGraphView *gv : Monitor->graphWindows(panel))
            if (!gv->isHidden()) // open, whether or not its tab is the one shown
                openGraphs << gv->objectName().mid(2);
    ClearVariables();
    try {
        CreatePanels();
        Scheduler();
        // Clicking graph buttons can change the current tab, so the tab shown before is restored.
        QWidget *page = PageControl1->currentWidget();
        for (const QString &id : openGraphs)
            if (auto *btn = PanelHost->findChild<QToolButton *>(QStringLiteral("GR") + id))
                btn->click();
        PageControl1->setCurrentWidget(page);
        return true;
    } catch (const std::exception &e) {
        ClearVariables();
        station_->acquisition().clear();
        dialogs().showError(QString::fromUtf8(e.what()));
        return false;
    }
}

void TForm1::MainTimerTimer()
{
    // Ticks are ignored before start-up completes and once closing has begun.
    if (created_ && !station_->Closing)
        station_->acquisition().tick();
}

void TForm1::showNoData(bool noData)
{
    // A look from a pass that ran before the pause does not undo the paused look.
    if (station_->Stopped || station_->Closing)
        return;
    const PlayLook look = noData ? PlayLook::NoData : PlayLook::Running;
    // The button is restyled only on a change, not on every pass.
    if (playLook_ != look)
        ShowPlayLook(look);
}

void TForm1::showLogUpgrade(const QString &text)
{
    // The label is created on the first progress report. Empty text hides it again.
    if (!LogUpgradeStatus) {
        LogUpgradeStatus = new QLabel(this);
        LogUpgradeStatus->setObjectName(QStringLiteral("LogUpgradeStatus"));
        statusBar()->addPermanentWidget(LogUpgradeStatus);
    }
    LogUpgradeStatus->setText(text);
    LogUpgradeStatus->setVisible(!text.isEmpty());
    updateStatusBar();
}

void TForm1::updateStatusBar()
{
    QStatusBar *bar = statusBar();
    // The bar is shown while there is a temporary message or a direct child label that is visible
    // and has text. With only a hidden LogWriteStatus and no message, it hides.
    bool shown = !bar->currentMessage().isEmpty();
    for (const QLabel *part : bar->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly))
        shown = shown || (!part->isHidden() && !part->text().isEmpty());
    bar->setVisible(shown);
}

void TForm1::showPortState(const QString &portName, const QString &why)
{
    // Clearing affects only this port's message. The trailing space in the prefix keeps COM1 from
    // clearing a message about COM10.
    if (!why.isEmpty())
        statusBar()->showMessage(QStringLiteral("Порт %1 не открывается: %2").arg(portName, why));
    else if (statusBar()->currentMessage().startsWith(QStringLiteral("Порт %1 ").arg(portName)))
        statusBar()->clearMessage();
}

void TForm1::PlayBtnClick()
{
    Station &st = *station_;
    // No toggling once closing has begun.
    if (st.Closing)
        return;
    if (st.Stopped) {
        st.Stopped = false;
        ShowPlayLook(PlayLook::Running);
        st.acquisition().resume();
    } else {
        const auto answer = dialogs().message(QStringLiteral("Останов опроса"),
                                              QStringLiteral("Вы уверены, что хотите остановить опрос приборов?"),
                                              Dialogs::Icon::Warning, Dialogs::Ok | Dialogs::Cancel);
        // Closing is checked again because a close can begin while the question is open.
        if (answer == Dialogs::Ok && !st.Closing) {
            st.Stopped = true;
            ShowPlayLook(PlayLook::Paused);
            st.acquisition().pause();
            // Values are cleared at once instead of waiting for the acquisition to drop them.
            Monitor->clearValues(); // at once; the acquisition closes the held values meanwhile
        }
    }
    // The state is saved on every path, including Cancel, which rewrites the unchanged value.
    st.settings().writeBool(kParameters, kStop, st.Stopped);
}
