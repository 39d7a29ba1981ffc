/*
 * Holds the archive viewer's main window and the history panel it embeds. CentralHistoryPanel
 * wraps a CentralHistoryModel in a grid, with a filter box, a follow checkbox, and export and
 * print of the visible rows or of everything the filter passes. CentralViewer lists the archive's
 * stations. Selecting one fills the channel list and builds a new history panel, and graph and
 * table windows open through a CentralLogView kept per station. A five-second timer runs
 * RefreshStations, which rewrites the station table and compares the selected station's logs to
 * decide whether panels and graph windows take new logs or just count again. It then passes the
 * logs on to every log view. windows_ holds QPointers, so a window already deleted reads as null.
 */
#include "central/CentralViewer.h"
#include "base/Clock.h"
#include "base/DateTime.h"
#include "base/Dialogs.h"
#include "central/CentralLogView.h"
#include "graph/TGraphView.h"
#include "history/ExportAll.h"
#include "history/GridOutput.h"
#include "history/HistoryFilter.h"
#include "table/TTableView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <limits>
#include <stdexcept>

// db_ keeps a database handle for the separate reader that ExportAllBtnClick builds.
CentralHistoryPanel::CentralHistoryPanel(QSqlDatabase db, QStringList fields, QStringList deviceNames,
                                         const QString &fixedFilter, Dialogs &dialogs, const QString &caption,
                                         QWidget *parent)
    : QWidget(parent), db_(db), fields_(fields), deviceNames_(deviceNames), dialogs_(dialogs), caption_(caption),
      reader_(std::move(db))
{
    model_ = new CentralHistoryModel(reader_, std::move(fields), std::move(deviceNames), this);
    grid_ = new QTableView(this);
    grid_->setObjectName(QStringLiteral("CentralGrid"));
    grid_->setAccessibleName(QStringLiteral("Журнал"));
    grid_->setModel(model_);
    grid_->verticalHeader()->hide();
    grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid_->horizontalHeader()->setDefaultSectionSize(120);
    follow_ = new QCheckBox(QStringLiteral("Следить"), this);
    follow_->setChecked(true);
    follow_->setToolTip(QStringLiteral("Показывать новые записи по мере их поступления в архив"));
    status_ = new QLabel(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *bar = new QHBoxLayout;
    // A null fixedFilter gives the user a filter box. Any non-null text, even an empty one, fixes
    // the filter instead and shows no box.
    if (fixedFilter.isNull()) {
        filter_ = new QLineEdit(this);
        filter_->setObjectName(QStringLiteral("CentralFilter"));
        filter_->setPlaceholderText(QStringLiteral("Фильтр, например [DeviceID]='1' AND [ChannelNum]='2'"));
        auto *apply = new QPushButton(QStringLiteral("Применить"), this);
        bar->addWidget(new QLabel(QStringLiteral("Фильтр:"), this));
        bar->addWidget(filter_, 1);
        bar->addWidget(apply);
        connect(apply, &QPushButton::clicked, this, [this] { applyFilter(filter_->text()); });
        connect(filter_, &QLineEdit::returnPressed, this, [this] { applyFilter(filter_->text()); });
    } else {
        reader_.setFilter(fixedFilter);
    }
    bar->addWidget(follow_);
    // The status label takes the spare width only when no filter box does.
    bar->addWidget(status_, fixedFilter.isNull() ? 0 : 1);
    // This helper adds a named button to the bar and connects its click to a member handler.
    const auto button = [&](const char *name, const QString &text, void (CentralHistoryPanel::*handler)()) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(QLatin1String(name));
        bar->addWidget(b);
        connect(b, &QPushButton::clicked, this, handler);
    };
    button("SaveToFileBtn", QStringLiteral("Экспорт..."), &CentralHistoryPanel::SaveToFileBtnClick);
    button("ExportAllBtn", QStringLiteral("Экспорт всего..."), &CentralHistoryPanel::ExportAllBtnClick);
    button("HistPrintBtn", QStringLiteral("Печать..."), &CentralHistoryPanel::HistPrintBtnClick);
    layout->addLayout(bar);
    layout->addWidget(grid_, 1);
    // Ticking the box jumps to the newest row at once. Unticking leaves the grid where it is.
    connect(follow_, &QCheckBox::toggled, this, [this](bool on) {
        if (on)
            grid_->scrollToBottom();
    });
}

void CentralHistoryPanel::setLogs(const QList<CentralArchive::Log> &logs)
{
    logs_ = logs;
    model_->setLogs(logs);
    // The count shown is the model's rowCount, which is capped at INT_MAX.
    status_->setText(QStringLiteral("Записей: %1").arg(model_->rowCount()));
    if (follow_->isChecked())
        grid_->scrollToBottom();
}

void CentralHistoryPanel::refresh()
{
    model_->refresh();
    status_->setText(QStringLiteral("Записей: %1").arg(model_->rowCount()));
    if (follow_->isChecked())
        grid_->scrollToBottom();
}

bool CentralHistoryPanel::applyFilter(const QString &text)
{
    try {
        // The reader can reject the text itself, reported through error(), or a read can throw.
        // Either way, false is returned with the message on the status label.
        if (!model_->setFilter(text)) {
            status_->setText(reader_.error());
            return false;
        }
    } catch (const std::exception &e) {
        status_->setText(QString::fromUtf8(e.what()));
        return false;
    }
    status_->setText(QStringLiteral("Записей: %1").arg(model_->rowCount()));
    if (follow_->isChecked())
        grid_->scrollToBottom();
    return true;
}

std::pair<int, int> CentralHistoryPanel::rowsInView() const
{
    // This returns the first and last rows on screen, with {0, -1} for an empty grid. rowAt gives
    // -1 when no row is under the point: at the top this becomes row 0, and at the bottom (the
    // rows end above the viewport's edge) it becomes the last row. With 500 rows and rows 120 to
    // 145 visible, the result is {120, 145}.
    const int rows = model_->rowCount();
    if (rows == 0)
        return {0, -1};
    const int first = std::max(grid_->rowAt(0), 0);
    const int last = grid_->rowAt(grid_->viewport()->height() - 1);
    return {first, last < 0 ? rows - 1 : last};
}

void CentralHistoryPanel::SaveToFileBtnClick()
{
    const auto [first, last] = rowsInView();
    // Only the rows currently visible are exported; the Export all button covers the whole
    // history.
    GridOutput::ExportGrid(GridOutput::rows(*grid_, first, last), model_->columnCount(), dialogs_,
                           QStringLiteral("Экспорт"), SaveName);
}

void CentralHistoryPanel::HistPrintBtnClick()
{
    const auto [first, last] = rowsInView();
    GridOutput::Heading heading{caption_, {}};
    // The heading is the caption, the filter (or «все записи» when it is blank), and the time of
    // printing by the system clock.
    heading.lines << QStringLiteral("Фильтр: %1")
                         .arg(reader_.filter().trimmed().isEmpty() ? QStringLiteral("все записи") : reader_.filter());
    heading.lines << GridOutput::printedLine(SystemClock::instance().now());
    GridOutput::PrintGrid(GridOutput::rows(*grid_, first, last), model_->columnCount(), grid_->font(), dialogs_,
                          heading);
}

void CentralHistoryPanel::ExportAllBtnClick()
{
    ExportAll::Job job;
    // An empty name means the dialog was cancelled. The chosen name is remembered in SaveName for
    // the next save dialog.
    const QString name = dialogs_.saveFileName(job.caption, SaveName, QString());
    if (name.isEmpty())
        return;
    SaveName = name;
    job.fileName = name;
    job.fields = fields_;
    job.deviceNames = deviceNames_;
    // Every record the filter passes: the filter holds any date bounds.
    job.from = std::numeric_limits<double>::lowest();
    job.upper = std::numeric_limits<double>::max();
    // A reader of its own, so that the grid pages on meanwhile.
    StationPageReader all(db_);
    try {
        all.setLogs(logs_);
        if (!all.setFilter(reader_.filter()))
            throw std::runtime_error(all.error().toStdString());
        // Each part carries the reader the count was made with, its last seen ID and its count.
        for (const StationPageReader::Counted &c : all.counted())
            job.parts << ExportAll::Part{c.reader, c.reader->lastSeenId(), c.count};
    } catch (const std::exception &e) {
        dialogs_.showError(QString::fromUtf8(e.what()));
        return;
    }
    ExportAll::run(this, dialogs_, job);
}

CentralViewer::CentralViewer(std::unique_ptr<CentralArchive> archive, Dialogs &dialogs, QWidget *parent)
    : QMainWindow(parent), archive_(std::move(archive)), dialogs_(dialogs), clock_(&SystemClock::instance()),
      settingsPath_(defaultSettingsPath())
{
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("CentralViewer"));
    setWindowTitle(QStringLiteral("КЕСТ Монитор — центральный архив"));
    resize(1200, 700);

    auto *file = menuBar()->addMenu(QStringLiteral("Файл"));
    connect(file->addAction(QStringLiteral("Обновить")), &QAction::triggered, this, [this] { RefreshStations(); });
    connect(file->addAction(QStringLiteral("Закрыть")), &QAction::triggered, this, &QWidget::close);

    stations_ = new QTableWidget(0, 4, this);
    stations_->setObjectName(QStringLiteral("CentralStations"));
    stations_->setAccessibleName(QStringLiteral("Станции"));
    stations_->setHorizontalHeaderLabels({QStringLiteral("Станция"), QStringLiteral("Последняя запись"),
                                          QStringLiteral("Отставание"), QStringLiteral("Журналов")});
    stations_->verticalHeader()->hide();
    stations_->setSelectionBehavior(QAbstractItemView::SelectRows);
    stations_->setSelectionMode(QAbstractItemView::SingleSelection);
    stations_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    stations_->horizontalHeader()->setStretchLastSection(true);
    // A selected row opens the station named in column 0. RefreshStations blocks signals while it
    // rewrites the table, so reselecting the current station does not reach SelectStation.
    connect(stations_, &QTableWidget::itemSelectionChanged, this, [this] {
        const auto rows = stations_->selectionModel()->selectedRows();
        if (!rows.isEmpty())
            SelectStation(stations_->item(rows.first().row(), 0)->text());
    });

    stationPane_ = new QWidget(this);
    title_ = new QLabel(QStringLiteral("Выберите станцию"), stationPane_);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    channelBox_ = new QComboBox(stationPane_);
    channelBox_->setAccessibleName(QStringLiteral("Канал"));
    auto *graph = new QPushButton(QStringLiteral("График…"), stationPane_);
    auto *table = new QPushButton(QStringLiteral("Таблица…"), stationPane_);
    connect(graph, &QPushButton::clicked, this, [this] { OpenGraph(channelBox_->currentIndex()); });
    connect(table, &QPushButton::clicked, this, [this] { OpenTable(channelBox_->currentIndex()); });
    auto *paneLayout = new QVBoxLayout(stationPane_);
    auto *bar = new QHBoxLayout;
    bar->addWidget(title_, 1);
    bar->addWidget(new QLabel(QStringLiteral("Канал:"), stationPane_));
    bar->addWidget(channelBox_);
    bar->addWidget(graph);
    bar->addWidget(table);
    paneLayout->addLayout(bar);

    auto *split = new QSplitter(this);
    split->addWidget(stations_);
    split->addWidget(stationPane_);
    split->setStretchFactor(1, 3);
    setCentralWidget(split);
    statusBar()->showMessage(QStringLiteral("Только просмотр: %1").arg(archive_->connection()));

    // The station list and the open windows are brought up to date every five seconds.
    timer_ = new QTimer(this);
    timer_->setInterval(5000);
    connect(timer_, &QTimer::timeout, this, [this] { RefreshStations(); });
    timer_->start();
    // The first refresh runs at once, so the list is filled before the window shows.
    RefreshStations();
}

CentralViewer::~CentralViewer()
{
    // A window waiting for the read lock gives up; the windows read through this viewer's connection
    // and their log views, so they go first.
    for (auto &[name, view] : views_)
        view->close();
    // A window the user already closed has deleted itself and reads as null here, and deleting
    // null does nothing.
    for (const QPointer<QWidget> &w : windows_)
        delete w.data();
    delete history_;
}

QString CentralViewer::defaultSettingsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/kestmonitor/central.INI");
}

CentralLogView &CentralViewer::logView(const QString &station)
{
    // The view is made on first use and kept for the viewer's lifetime, so all windows of a
    // station share one view.
    auto &view = views_[station];
    if (!view)
        view = std::make_unique<CentralLogView>(*archive_, station, *clock_, dialogs_, settingsPath_);
    return *view;
}

QString CentralViewer::lagText(double seconds)
{
    // Examples: -1 gives «—», 45 gives «45 с», 125 gives «2 мин», 5400 gives «1 ч 30 мин», 7200
    // gives «2 ч», and 200000 gives «2 сут».
    if (seconds < 0)
        return QStringLiteral("—");
    const qint64 s = qint64(seconds);
    if (s < 60)
        return QStringLiteral("%1 с").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 мин").arg(s / 60);
    if (s < 86400)
        return s % 3600 / 60 ? QStringLiteral("%1 ч %2 мин").arg(s / 3600).arg(s % 3600 / 60)
                             : QStringLiteral("%1 ч").arg(s / 3600);
    return QStringLiteral("%1 сут").arg(s / 86400);
}

void CentralViewer::showError(const QString &text) { statusBar()->showMessage(text); }

void CentralViewer::RefreshStations()
{
    try {
        const QList<CentralArchive::Station> list = archive_->stations();
        // Signals stay off while cells are rewritten and the current station is reselected, so
        // SelectStation is not called.
        stations_->blockSignals(true);
        // Existing items are reused and only missing ones are created; rows past the new count are
        // dropped.
        stations_->setRowCount(int(list.size()));
        for (int i = 0; i < list.size(); ++i) {
            const CentralArchive::Station &s = list.at(i);
            const QStringList cells = {s.name, s.lastDate > 0 ? DayTime::display(s.lastDate) : QStringLiteral("—"),
                                       lagText(s.lagSeconds), QString::number(s.logs)};
            for (int c = 0; c < cells.size(); ++c) {
                auto *item = stations_->item(i, c);
                if (!item)
                    stations_->setItem(i, c, item = new QTableWidgetItem);
                item->setText(cells.at(c));
            }
            if (s.name == station_)
                stations_->selectRow(i);
        }
        stations_->blockSignals(false);
        if (!station_.isEmpty()) {
            const QList<CentralArchive::Log> logs = archive_->logs(station_);
            // Only a different count, or a log whose (logId, fromId) pair is new, counts as a
            // change. A log that merely grew is handled by refresh counting again.
            const bool changed = logs.size() != logs_.size() ||
                                 std::any_of(logs.begin(), logs.end(), [&](const CentralArchive::Log &l) {
                                     return std::none_of(logs_.begin(), logs_.end(), [&](const CentralArchive::Log &o) {
                                         return o.logId == l.logId && o.fromId == l.fromId;
                                     });
                                 });
            logs_ = logs;
            if (changed)
                history_->setLogs(logs_);
            else
                history_->refresh();
            for (const QPointer<QWidget> &w : windows_) {
                // A history panel inside a window either takes the new logs or counts again. A
                // graph window is told only on a change, and only when its station property
                // matches the selected station.
                if (auto *panel = w ? w->findChild<CentralHistoryPanel *>() : nullptr)
                    changed ? panel->setLogs(logs_) : panel->refresh();
                else if (auto *graph = qobject_cast<TGraphView *>(w.data());
                         graph && changed && graph->property("station").toString() == station_)
                    graph->logChanged();
            }
        }
        // The windows of every station opened here follow its logs (their own timers read them).
        for (auto &[name, view] : views_)
            name == station_ ? view->setLogs(logs_) : view->reloadLogs();
        statusBar()->showMessage(QStringLiteral("Только просмотр: %1").arg(archive_->connection()));
    } catch (const std::exception &e) {
        showError(QString::fromUtf8(e.what()));
    }
}

void CentralViewer::SelectStation(const QString &name)
{
    // Choosing the station already shown does nothing, which keeps its panel and scroll position.
    if (name == station_)
        return;
    try {
        station_ = name;
        title_->setText(name);
        logs_ = archive_->logs(name);
        channels_ = archive_->channels(name);
        channelBox_->clear();
        for (const CentralArchive::Channel &c : channels_)
            channelBox_->addItem(
                QStringLiteral("%1 (устройство %2, регистр %3)").arg(c.name).arg(c.deviceId).arg(c.reg));
        // The old panel is replaced by one for this station. Its null fixedFilter gives it a
        // filter box.
        delete history_;
        history_ = new CentralHistoryPanel(archive_->database(), HistoryFilter::Lists::defaultFields(),
                                           archive_->deviceNames(name), QString(), dialogs_,
                                           QStringLiteral("История — %1").arg(name), stationPane_);
        history_->setObjectName(QStringLiteral("CentralHistory"));
        stationPane_->layout()->addWidget(history_);
        history_->setLogs(logs_);
    } catch (const std::exception &e) {
        showError(QString::fromUtf8(e.what()));
    }
}

TGraphView *CentralViewer::OpenGraph(int channel)
{
    // This also covers -1 from an empty channel list, which happens before the station's settings
    // reach the archive.
    if (channel < 0 || channel >= channels_.size()) {
        showError(QStringLiteral("Нет канала: настройка станции ещё не передана в архив."));
        return nullptr;
    }
    const CentralArchive::Channel &c = channels_.at(channel);
    CentralLogView &view = logView(station_);
    // The station's graph window of the channel, keyed by its main row as the station keys it.
    int key = c.id, reg = c.reg;
    try {
        for (const ChannelRow &row : view.channels())
            if (row.deviceId == c.deviceId && row.channelNum == c.channelNum && row.channelMainValue) {
                key = row.id;
                reg = row.reg;
            }
    } catch (const std::exception &e) {
        showError(QString::fromUtf8(e.what()));
        return nullptr;
    }
    // Each call opens a new graph window. The station property lets RefreshStations pass
    // logChanged to the right ones.
    auto *gv = new TGraphView(&view, this, true);
    gv->setAttribute(Qt::WA_DeleteOnClose);
    gv->setObjectName(QStringLiteral("GV%1").arg(key));
    gv->setProperty("station", station_);
    gv->ChannelKey = key;
    gv->DeviceID = c.deviceId;
    gv->Register = reg;
    gv->ChannelNum = c.channelNum;
    gv->setWindowTitle(QStringLiteral("%1 — %2 (центральный архив)").arg(station_, c.name));
    gv->setAccessibleName(gv->windowTitle());
    windows_ << gv;
    gv->show();
    gv->raise();
    return gv;
}

TTableView *CentralViewer::OpenTable(int channel)
{
    if (channel < 0 || channel >= channels_.size()) {
        showError(QStringLiteral("Нет канала: настройка станции ещё не передана в архив."));
        return nullptr;
    }
    const CentralArchive::Channel &c = channels_.at(channel);
    // Table windows are reused: one per channel id and station. Calling again re-points and raises
    // the existing window.
    const QString name = QStringLiteral("TV%1").arg(c.id);
    CentralLogView &view = logView(station_);
    TTableView *tv = nullptr;
    for (const QPointer<QWidget> &w : windows_)
        if (auto *t = qobject_cast<TTableView *>(w.data());
            t && t->objectName() == name && t->property("station").toString() == station_)
            tv = t;
    if (!tv) {
        tv = new TTableView(view, this);
        tv->setObjectName(name);
        tv->setProperty("station", station_);
        windows_ << tv;
    }
    // The channel fields are set on every open, so a reused window follows the current channel
    // entry.
    tv->ChannelKey = c.id;
    tv->DeviceID = c.deviceId;
    tv->Register = c.reg;
    tv->ChannelNum = c.channelNum;
    tv->ChannelName = c.name;
    tv->setWindowTitle(QStringLiteral("Табличный просмотр - %1 (%2, центральный архив)").arg(c.name, station_));
    tv->setAccessibleName(tv->windowTitle());
    tv->KeepSelection = false;
    tv->show();
    tv->raise();
    return tv;
}
