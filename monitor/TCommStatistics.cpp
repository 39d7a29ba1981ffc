/*
 * Shows the communication counters in a window: one sortable row per channel, a table of per-port
 * totals, an optional single row from a historian, and a button that resets the counters.
 * CommStatsModel keeps only the channel ids and reads each cell from CommStats under its lock
 * whenever the view asks. A proxy sorts the rows by each column's sort key. While the window is
 * shown, a one-second timer calls Refresh, which updates the model, the totals, the historian row
 * and the since label; hiding the window stops the timer.
 */
#include "monitor/TCommStatistics.h"

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

CommStatsModel::CommStatsModel(const CommStats &stats, QObject *parent) : QAbstractTableModel(parent), stats_(stats)
{
    refresh();
}

// A flat table: no index has child rows.
int CommStatsModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(ids_.size()); }

int CommStatsModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : CommStatsTable::ColumnCount;
}

QVariant CommStatsModel::data(const QModelIndex &index, int role) const
{
    // A channel that has left the stats since the last refresh shows empty cells until the next
    // refresh drops its row.
    if (!index.isValid() || size_t(index.row()) >= ids_.size())
        return {};
    // The row pointer is used only while this lock is held.
    const auto lock = stats_.lock();
    const RowStats *s = stats_.find(ids_[size_t(index.row())]);
    if (!s)
        return {};
    switch (role) {
    case Qt::DisplayRole: return CommStatsTable::text(*s, index.column());
    // The proxy sorts by this role, so the order follows sortKey rather than the displayed text.
    case Qt::UserRole: return CommStatsTable::sortKey(*s, index.column());
    case Qt::TextAlignmentRole:
        // Port, channel and last exception are left-aligned; the other columns are right-aligned.
        return index.column() == CommStatsTable::Port || index.column() == CommStatsTable::Channel ||
                       index.column() == CommStatsTable::LastException
                   ? QVariant(int(Qt::AlignLeft | Qt::AlignVCenter))
                   : QVariant(int(Qt::AlignRight | Qt::AlignVCenter));
    default: return {};
    }
}

QVariant CommStatsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return CommStatsTable::header(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

void CommStatsModel::refresh()
{
    std::vector<int> ids;
    const auto lock = stats_.lock();
    for (const RowStats *s : stats_.rows())
        ids.push_back(s->channelId);
    // Only a changed id list, in content or order, resets the model, which clears the view's
    // selection. Otherwise every cell is reported changed, which makes the dynamic-sort proxy
    // re-sort on the new values.
    if (ids != ids_) {
        beginResetModel();
        ids_ = std::move(ids);
        endResetModel();
    } else if (!ids_.empty()) {
        emit dataChanged(index(0, 0), index(int(ids_.size()) - 1, CommStatsTable::ColumnCount - 1));
    }
}

TCommStatistics::TCommStatistics(CommStats &stats, QWidget *parent) : QWidget(parent, Qt::Window), stats_(stats)
{
    setObjectName(QStringLiteral("CommStatistics"));
    setWindowTitle(QStringLiteral("Статистика связи"));
    resize(980, 520);
    auto *layout = new QVBoxLayout(this);
    SinceLabel = new QLabel(this);
    SinceLabel->setObjectName(QStringLiteral("SinceLabel"));
    layout->addWidget(SinceLabel);

    model_ = new CommStatsModel(stats_, this);
    sorted_ = new QSortFilterProxyModel(this);
    sorted_->setSourceModel(model_);
    sorted_->setSortRole(Qt::UserRole);
    // Keeps the chosen sort order as the counts change on each refresh.
    sorted_->setDynamicSortFilter(true);
    StatsGrid = new QTableView(this);
    StatsGrid->setObjectName(QStringLiteral("StatsGrid"));
    StatsGrid->setModel(sorted_);
    StatsGrid->setSortingEnabled(true);
    StatsGrid->sortByColumn(CommStatsTable::Port, Qt::AscendingOrder);
    StatsGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    StatsGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    StatsGrid->verticalHeader()->hide();
    StatsGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    layout->addWidget(StatsGrid, 3);

    auto *totals = new QLabel(QStringLiteral("По портам:"), this);
    layout->addWidget(totals);
    PortTotalsGrid = new QTableWidget(0, CommStatsTable::TotalsColumnCount, this);
    PortTotalsGrid->setObjectName(QStringLiteral("PortTotalsGrid"));
    QStringList headers;
    for (int c = 0; c < CommStatsTable::TotalsColumnCount; ++c)
        headers << CommStatsTable::totalsHeader(c);
    PortTotalsGrid->setHorizontalHeaderLabels(headers);
    PortTotalsGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    PortTotalsGrid->verticalHeader()->hide();
    PortTotalsGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    layout->addWidget(PortTotalsGrid, 1);

    HistorianLabel = new QLabel(QStringLiteral("Центральный архив:"), this);
    HistorianLabel->setObjectName(QStringLiteral("HistorianLabel"));
    layout->addWidget(HistorianLabel);
    // Its columns come from setHistorian; the grid and its label stay hidden until the provider
    // yields cells.
    HistorianGrid = new QTableWidget(0, 0, this);
    HistorianGrid->setObjectName(QStringLiteral("HistorianGrid"));
    HistorianGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    HistorianGrid->verticalHeader()->hide();
    HistorianGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    HistorianGrid->horizontalHeader()->setStretchLastSection(true);
    // It has one row and gets a fixed height in Refresh, so a scroll bar is never needed.
    HistorianGrid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(HistorianGrid);
    HistorianLabel->hide();
    HistorianGrid->hide();

    ResetBtn = new QPushButton(QStringLiteral("Сбросить счётчики"), this);
    ResetBtn->setObjectName(QStringLiteral("ResetBtn"));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ResetBtn);
    layout->addLayout(buttons);

    RefreshTimer = new QTimer(this);
    RefreshTimer->setObjectName(QStringLiteral("RefreshTimer"));
    // Runs only while the window is shown: showEvent starts it and hideEvent stops it.
    RefreshTimer->setInterval(1000);
    connect(RefreshTimer, &QTimer::timeout, this, &TCommStatistics::Refresh);
    connect(ResetBtn, &QPushButton::clicked, this, &TCommStatistics::ResetBtnClick);
    // Fills the tables before the first show.
    Refresh();
}

void TCommStatistics::setHistorian(const QStringList &headers, std::function<QStringList()> cells)
{
    historianCells_ = std::move(cells);
    // The header count limits how many cells Refresh shows; extra cells from the provider are
    // ignored.
    HistorianGrid->setColumnCount(int(headers.size()));
    HistorianGrid->setHorizontalHeaderLabels(headers);
    Refresh();
}

void TCommStatistics::FormShow()
{
    Refresh();
    RefreshTimer->start();
}

void TCommStatistics::showEvent(QShowEvent *e)
{
    QWidget::showEvent(e);
    FormShow();
}

void TCommStatistics::hideEvent(QHideEvent *e)
{
    RefreshTimer->stop();
    QWidget::hideEvent(e);
}

void TCommStatistics::Refresh()
{
    // An invalid since date means the counters have not been reset in this run.
    SinceLabel->setText(
        stats_.since().isValid()
            ? QStringLiteral("Счётчики с %1").arg(stats_.since().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")))
            : QStringLiteral("Счётчики с запуска программы"));
    model_->refresh();
    const QList<PortTotals> totals = stats_.portTotals();
    // The row count follows the totals. Existing items are reused and only their text changes;
    // alignment is set only when an item is first created.
    PortTotalsGrid->setRowCount(int(totals.size()));
    for (int r = 0; r < totals.size(); ++r)
        for (int c = 0; c < CommStatsTable::TotalsColumnCount; ++c) {
            QTableWidgetItem *item = PortTotalsGrid->item(r, c);
            if (!item) {
                item = new QTableWidgetItem;
                item->setTextAlignment(c == CommStatsTable::TPort ? Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter)
                                                                  : Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
                PortTotalsGrid->setItem(r, c, item);
            }
            item->setText(CommStatsTable::totalsText(totals[r], c));
        }
    // No provider, or an empty list from it, hides the historian part and leaves it with no rows.
    const QStringList cells = historianCells_ ? historianCells_() : QStringList();
    HistorianLabel->setVisible(!cells.isEmpty());
    HistorianGrid->setVisible(!cells.isEmpty());
    HistorianGrid->setRowCount(cells.isEmpty() ? 0 : 1);
    for (int c = 0; c < int(cells.size()) && c < HistorianGrid->columnCount(); ++c) {
        QTableWidgetItem *item = HistorianGrid->item(0, c);
        if (!item) {
            item = new QTableWidgetItem;
            // The first and last columns are left-aligned text; the columns between them are
            // right-aligned.
            const bool text = c == 0 || c == HistorianGrid->columnCount() - 1;
            item->setTextAlignment(text ? Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter)
                                        : Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
            HistorianGrid->setItem(0, c, item);
        }
        item->setText(cells[c]);
    }
    if (!cells.isEmpty())
        HistorianGrid->setFixedHeight(HistorianGrid->horizontalHeader()->height() + HistorianGrid->rowHeight(0) +
                                      2 * HistorianGrid->frameWidth());
}

void TCommStatistics::ResetBtnClick()
{
    // Stamps the reset with the current time, which the since label shows after the refresh.
    stats_.reset(QDateTime::currentDateTime());
    Refresh();
}
