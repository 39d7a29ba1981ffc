/*
 * Shows the station's log one screenful of records at a time in EventsGrid, with HistoryScrollBar
 * standing for the position in the whole filtered log and LogPaging deciding the page and cursor
 * row for each scroll, key or wheel step. Every refresh goes through the hidden UpdHist button:
 * the five-second timer, Apply, the events box and page jumps all click it, and UpdHistClick runs
 * refresh through logRead_ behind a re-entry guard. The filter controls edit the HistoryFilter
 * lists, loaded from the settings on each showing and saved on Apply. Export and printing take the
 * page shown; Export all reads the whole filtered log with a reader of its own.
 */
#include "history/HistoryTab.h"

#include "base/Clock.h"
#include "base/Dialogs.h"
#include "base/IniFile.h"
#include "history/GridExport.h"
#include "history/GridOutput.h"
#include "history/ExportAll.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "station/Station.h"

#include <QCheckBox>
#include <QCursor>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>
#include <cstdlib>

namespace {

const QString kHint = QStringLiteral("ДД.ММ.ГГГГ чч:мм:сс,мс");
constexpr int kDefaultColumnWidth = 64;

} // namespace

// logRead_ is built from the station's busy and closing flags and its dialogs; every read of this
// tab runs through it.
HistoryTab::HistoryTab(Station &station, QWidget *parent)
    : QWidget(parent), station_(station), logRead_(station.HistoryBusy, station.Closing, station.dialogs())
{
    setObjectName(QStringLiteral("HistoryTab"));
    buildUi();
}

HistoryTab::~HistoryTab() = default;

void HistoryTab::buildUi()
{
    auto named = [](QWidget *w, const char *name) {
        w->setObjectName(QLatin1String(name));
        return w;
    };
    ChannelLabel = new QLabel(QStringLiteral("Канал"), this);
    RegLabel = new QLabel(QStringLiteral("Регистр"), this);
    TimeFromLabel = new QLabel(QStringLiteral("Время от"), this);
    TimeToLabel = new QLabel(QStringLiteral("Время до"), this);
    ChannelFEdit = new QLineEdit(this);
    named(ChannelFEdit, "ChannelFEdit");
    RegFEdit = new QLineEdit(this);
    named(RegFEdit, "RegFEdit");
    HistTimeFrom = new QLineEdit(this);
    named(HistTimeFrom, "HistTimeFrom");
    HistTimeTo = new QLineEdit(this);
    named(HistTimeTo, "HistTimeTo");
    for (QLineEdit *e : {HistTimeFrom, HistTimeTo})
        e->setToolTip(kHint);
    // Each filter's label is its buddy; screen readers and automation find the controls by name.
    const std::pair<QLabel *, QWidget *> labelled[] = {{ChannelLabel, ChannelFEdit},
                                                       {RegLabel, RegFEdit},
                                                       {TimeFromLabel, HistTimeFrom},
                                                       {TimeToLabel, HistTimeTo}};
    for (const auto &[label, control] : labelled) {
        label->setBuddy(control);
        control->setAccessibleName(label->text());
    }
    EventsBox = new QCheckBox(QStringLiteral("Отображать события"), this);
    named(EventsBox, "EventsBox");
    EventsBox->setChecked(true);
    btnApplyFilt = new QPushButton(QStringLiteral("Применить"), this);
    named(btnApplyFilt, "btnApplyFilt");
    SaveToFileBtn = new QPushButton(QStringLiteral("Экспорт"), this);
    named(SaveToFileBtn, "SaveToFileBtn");
    ExportAllBtn = new QPushButton(QStringLiteral("Экспорт всего…"), this);
    named(ExportAllBtn, "ExportAllBtn");
    ExportAllBtn->setToolTip(QStringLiteral("Весь отфильтрованный журнал, все страницы"));
    HistPrintBtn = new QPushButton(QStringLiteral("Печать"), this);
    named(HistPrintBtn, "HistPrintBtn");
    // A hidden button is the one way into a refresh; click() runs UpdHistClick at once.
    UpdHist = new QPushButton(this);
    named(UpdHist, "UpdHist");
    UpdHist->hide();

    // One row from the start: cutGrid never drops below one row, and rows in this class count the
    // header as row 0, so grid row r is table row r - 1.
    EventsGrid = new QTableWidget(1, 1, this);
    named(EventsGrid, "EventsGrid");
    EventsGrid->setAccessibleName(QStringLiteral("Журнал"));
    EventsGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    EventsGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    EventsGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // No vertical bar of its own: HistoryScrollBar beside it stands for the whole log, not the
    // page.
    EventsGrid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    EventsGrid->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    EventsGrid->verticalHeader()->hide();
    EventsGrid->horizontalHeader()->setSectionsMovable(true);
    EventsGrid->horizontalHeader()->setStretchLastSection(false);
    EventsGrid->horizontalHeader()->setDefaultSectionSize(kDefaultColumnWidth);
    EventsGrid->setWordWrap(false);
    // Compact rows, as the style draws one line of text: a page holds as many records as it can.
    EventsGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Rows are fixed at the font's line height plus 4 pixels, or the header's minimum if larger;
    // pageRows divides the viewport by this height.
    EventsGrid->verticalHeader()->setDefaultSectionSize(
        std::max(EventsGrid->verticalHeader()->minimumSectionSize(), EventsGrid->fontMetrics().height() + 4));
    // The grid itself takes the keys and focus; its viewport takes the wheel.
    EventsGrid->installEventFilter(this);
    EventsGrid->viewport()->installEventFilter(this);

    HistoryScrollBar = new QScrollBar(Qt::Vertical, this);
    named(HistoryScrollBar, "HistoryScrollBar");
    HistoryScrollBar->setAccessibleName(QStringLiteral("Страницы журнала"));
    // Starts as a two-position bar at its end, which stands for the newest page.
    HistoryScrollBar->setRange(0, 1);
    HistoryScrollBar->setValue(1);
    HistoryScrollBar->setPageStep(1);

    HistoryProgress = new QProgressBar(this);
    named(HistoryProgress, "HistoryProgress");
    HistoryProgress->hide();
    HistoryProgressText = new QLabel(QStringLiteral("Обновление таблицы..."), this);
    named(HistoryProgressText, "HistoryProgressText");
    HistoryProgressText->hide();

    auto *filters = new QGridLayout;
    filters->addWidget(ChannelLabel, 0, 0);
    filters->addWidget(RegLabel, 0, 1);
    filters->addWidget(TimeFromLabel, 0, 2);
    filters->addWidget(TimeToLabel, 0, 3);
    filters->addWidget(ChannelFEdit, 1, 0);
    filters->addWidget(RegFEdit, 1, 1);
    filters->addWidget(HistTimeFrom, 1, 2);
    filters->addWidget(HistTimeTo, 1, 3);
    filters->addWidget(btnApplyFilt, 1, 4);
    filters->addWidget(EventsBox, 1, 5);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(SaveToFileBtn);
    buttons->addWidget(ExportAllBtn);
    buttons->addWidget(HistPrintBtn);
    buttons->addStretch();
    buttons->addWidget(HistoryProgressText);
    buttons->addWidget(HistoryProgress);
    auto *gridRow = new QHBoxLayout;
    gridRow->setSpacing(0);
    gridRow->addWidget(EventsGrid, 1);
    gridRow->addWidget(HistoryScrollBar);
    auto *main = new QVBoxLayout(this);
    main->addLayout(filters);
    main->addLayout(gridRow, 1);
    main->addLayout(buttons);

    // The drop-down lists overlay the grid under their edits.
    ChannelFBox = new QListWidget(this);
    named(ChannelFBox, "ChannelFBox");
    ChannelFBox->setAccessibleName(QStringLiteral("Выбор каналов"));
    RegFBox = new QListWidget(this);
    named(RegFBox, "RegFBox");
    RegFBox->setAccessibleName(QStringLiteral("Выбор регистров"));
    for (QListWidget *box : {ChannelFBox, RegFBox}) {
        box->hide();
        box->installEventFilter(this);
    }
    for (QLineEdit *e : {ChannelFEdit, RegFEdit, HistTimeFrom, HistTimeTo})
        e->installEventFilter(this);

    TimerHistory = new QTimer(this);
    TimerHistory->setObjectName(QStringLiteral("TimerHistory"));
    // A refresh every 5 s, but only while the tab is visible.
    TimerHistory->setInterval(5000);

    connect(TimerHistory, &QTimer::timeout, this, &HistoryTab::TimerHistoryTimer);
    connect(UpdHist, &QPushButton::clicked, this, &HistoryTab::UpdHistClick);
    connect(HistoryScrollBar, &QScrollBar::valueChanged, this, &HistoryTab::HistoryScrollBarChange);
    connect(EventsBox, &QCheckBox::clicked, this, &HistoryTab::EventsBoxClick);
    connect(btnApplyFilt, &QPushButton::clicked, this, &HistoryTab::btnApplyFiltClick);
    connect(ChannelFEdit, &QLineEdit::textEdited, this, &HistoryTab::ChannelFEditChange);
    connect(RegFEdit, &QLineEdit::textEdited, this, &HistoryTab::RegFEditChange);
    // itemChanged gives the item; its row is the index into the Shown*Ids list that was filled
    // with the box.
    connect(ChannelFBox, &QListWidget::itemChanged, this,
            [this](QListWidgetItem *item) { ChannelFBoxClickCheck(ChannelFBox->row(item)); });
    connect(RegFBox, &QListWidget::itemChanged, this,
            [this](QListWidgetItem *item) { RegFBoxClickCheck(RegFBox->row(item)); });
    connect(SaveToFileBtn, &QPushButton::clicked, this, &HistoryTab::SaveToFileBtnClick);
    connect(HistPrintBtn, &QPushButton::clicked, this, &HistoryTab::HistPrintBtnClick);
    connect(ExportAllBtn, &QPushButton::clicked, this, &HistoryTab::ExportAllBtnClick);
    TimerHistory->start();
}

bool HistoryTab::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type t = event->type();
    // Escape closes an open drop-down list, from the list or from its field.
    if (t == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        for (QListWidget *box : {ChannelFBox, RegFBox})
            if (box->isVisible() && (watched == box || watched == (box == ChannelFBox ? ChannelFEdit : RegFEdit))) {
                box->hide();
                FilterEditorActive = false;
                return true;
            }
    }
    if (t == QEvent::FocusIn || t == QEvent::FocusOut) {
        const bool in = t == QEvent::FocusIn;
        if (watched == ChannelFEdit)
            in ? ChannelFEditEnter() : ChannelFEditExit();
        else if (watched == RegFEdit)
            in ? RegFEditEnter() : RegFEditExit();
        else if (watched == HistTimeFrom)
            in ? HistTimeFromEnter() : HistTimeFromExit();
        else if (watched == HistTimeTo)
            in ? HistTimeToEnter() : HistTimeToExit();
        else if (watched == ChannelFBox)
            in ? ChannelFBoxEnter() : ChannelFBoxExit();
        else if (watched == RegFBox && !in)
            RegFBoxExit();
        else if (watched == EventsGrid && in)
            EventsGridEnter();
    } else if (watched == EventsGrid && t == QEvent::KeyPress) {
        // Paging through the log, not through the rows of the page only.
        const int key = static_cast<QKeyEvent *>(event)->key();
        // page is the records a screen holds, since pageRows counts the header row too. Example:
        // pageRows 21 and maximum 100 give page 20; at the end start is 80 and PageUp goes to 60;
        // PageDown from 65 gives 85, not below 80, so the bar goes to its end.
        const int page = std::max(1, pageRows() - 1);
        const int lo = HistoryScrollBar->minimum(), hi = HistoryScrollBar->maximum();
        // At its end the bar stands for the newest page, which starts a page before the end.
        const int v = HistoryScrollBar->value();
        const int start = v == hi ? std::max(lo, hi - page) : v;
        // Returning true keeps the grid from also moving its cursor within the page.
        switch (key) {
        case Qt::Key_PageUp: HistoryScrollBar->setValue(std::max(lo, start - page)); return true;
        case Qt::Key_PageDown: HistoryScrollBar->setValue(start + page >= hi - page ? hi : start + page); return true;
        case Qt::Key_Home: HistoryScrollBar->setValue(HistoryScrollBar->minimum()); return true;
        case Qt::Key_End: HistoryScrollBar->setValue(HistoryScrollBar->maximum()); return true;
        default: break;
        }
    } else if (watched == EventsGrid && t == QEvent::KeyRelease) {
        auto *k = static_cast<QKeyEvent *>(event);
        // Auto-repeated releases are skipped; the key press itself is left to the grid, and
        // EventsGridKeyUp pages on from where it left the cursor.
        if (!k->isAutoRepeat())
            EventsGridKeyUp(k->key());
    } else if (watched == EventsGrid->viewport() && t == QEvent::Wheel) {
        const int dy = static_cast<QWheelEvent *>(event)->angleDelta().y();
        if (dy == 0)
            return QWidget::eventFilter(watched, event); // sideways: the grid scrolls its columns
        {
            // The handler first, then the grid's own one-row move.
            if (dy > 0) {
                EventsGridMouseWheelUp();
                moveCursor(-1);
            } else {
                EventsGridMouseWheelDown();
                moveCursor(1);
            }
        }
        // The wheel event is consumed, so the grid does not scroll its rows as well.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void HistoryTab::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Once the showing is over: the refresh may wait with the message loop running.
    QTimer::singleShot(0, this, [self = QPointer<HistoryTab>(this)] {
        if (self && self->isVisible())
            self->LogSheetShow();
    });
}

QList<RegisterRow> HistoryTab::registers()
{
    // Without a configuration there are no rows, so every filter lookup finds nothing.
    return station_.config() ? station_.config()->registers() : QList<RegisterRow>{};
}

LogPageReader &HistoryTab::reader()
{
    // The database opens after the windows are built.
    if (!reader_) {
        // Thrown to the callers, which show it as an error; once built, the reader is kept and
        // works on the station's database.
        if (!station_.database())
            throw StoreError("Нет базы данных");
        reader_ = std::make_unique<LogPageReader>(station_.database()->sql());
    }
    return *reader_;
}

// ---------------------------------------------------------------------------------------------
// Filters

void HistoryTab::placeDropDown(QListWidget *box, QLineEdit *under)
{
    const QPoint at = under->mapTo(this, QPoint(0, under->height()));
    // Placed in the tab's coordinates just under the edit, at least 220 pixels wide and 180 high,
    // and raised over the grid.
    box->setGeometry(at.x(), at.y(), std::max(under->width(), 220), 180);
    box->show();
    box->raise();
}

bool HistoryTab::pointerInside(QListWidget *box) const
{
    // Tested against the pointer, not focus: when the field loses focus because the list is being
    // clicked, the list must stay open for the click to land.
    const QPoint p = box->mapFromGlobal(QCursor::pos());
    return p.x() >= 0 && p.x() < box->width() && p.y() >= 0 && p.y() < box->height();
}

void HistoryTab::fillChannelBox()
{
    // Marks a filter control as in use, so refresh does not pull the focus into the grid while the
    // operator types.
    FilterEditorActive = true;
    const QList<HistoryFilter::Item> items = HistoryFilter::channelItems(registers(), ChannelFEdit->text(), Filters);
    // Blocks itemChanged while the items are built and checked; otherwise setting each check state
    // would count as a click and change the selection.
    const QSignalBlocker block(ChannelFBox);
    ChannelFBox->clear();
    for (const auto &it : items) {
        auto *item = new QListWidgetItem(it.name, ChannelFBox);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        item->setCheckState(it.checked ? Qt::Checked : Qt::Unchecked);
    }
    placeDropDown(ChannelFBox, ChannelFEdit);
}

void HistoryTab::fillRegisterBox()
{
    FilterEditorActive = true;
    const QList<HistoryFilter::Item> items = HistoryFilter::registerItems(registers(), RegFEdit->text(), Filters);
    const QSignalBlocker block(RegFBox);
    RegFBox->clear();
    for (const auto &it : items) {
        auto *item = new QListWidgetItem(it.name, RegFBox);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        item->setCheckState(it.checked ? Qt::Checked : Qt::Unchecked);
    }
    placeDropDown(RegFBox, RegFEdit);
}

void HistoryTab::ChannelFEditEnter()
{
    // Each keystroke refills the list with the current search text; an exception on the way is
    // shown as an error.
    try {
        fillChannelBox();
    } catch (const std::exception &e) {
        station_.dialogs().showError(QString::fromUtf8(e.what()));
    }
}

void HistoryTab::ChannelFEditChange() { ChannelFEditEnter(); }

void HistoryTab::ChannelFEditExit()
{
    FilterEditorActive = false;
    // Focus that leaves for the list itself keeps the list open; see pointerInside.
    if (!pointerInside(ChannelFBox))
        ChannelFBox->hide();
}

void HistoryTab::ChannelFBoxEnter() { FilterEditorActive = true; }

void HistoryTab::ChannelFBoxExit()
{
    FilterEditorActive = false;
    ChannelFBox->hide();
}

void HistoryTab::ChannelFBoxClickCheck(int index)
{
    const QListWidgetItem *item = ChannelFBox->item(index);
    if (!item)
        return;
    try {
        // The index is looked up in ShownChannelIds, filled with this list; the placeholders
        // change at once, and the grid follows at the next refresh, whatever starts it, since
        // every refresh rebuilds the filter text.
        HistoryFilter::channelChecked(registers(), Filters, index, item->checkState() == Qt::Checked);
        showChosen();
    } catch (const std::exception &e) {
        station_.dialogs().showError(QString::fromUtf8(e.what()));
    }
}

void HistoryTab::showChosen()
{
    // An empty search field shows, greyed, the channels and registers in force: a filter restored
    // from the settings is never active unseen.
    QStringList channels, regs;
    for (const RegisterRow &r : registers()) {
        const QString id = QString::number(r.id);
        // A channel is named only by its main-value row; a register by any row whose ID is
        // selected.
        if (r.channelMainValue && Filters.SelectedChannels.contains(id))
            channels << r.name;
        if (Filters.SelectedRegisters.contains(id))
            regs << r.name;
    }
    ChannelFEdit->setPlaceholderText(channels.isEmpty() ? QStringLiteral("все каналы")
                                                        : channels.join(QStringLiteral(", ")));
    RegFEdit->setPlaceholderText(regs.isEmpty() ? QStringLiteral("все регистры") : regs.join(QStringLiteral(", ")));
    ChannelFEdit->setToolTip(ChannelFEdit->placeholderText());
    RegFEdit->setToolTip(RegFEdit->placeholderText());
}

void HistoryTab::RegFEditEnter()
{
    try {
        fillRegisterBox();
    } catch (const std::exception &e) {
        station_.dialogs().showError(QString::fromUtf8(e.what()));
    }
}

void HistoryTab::RegFEditChange() { RegFEditEnter(); }

void HistoryTab::RegFEditExit()
{
    FilterEditorActive = false;
    if (!pointerInside(RegFBox))
        RegFBox->hide();
}

void HistoryTab::RegFBoxExit() { RegFBox->hide(); }

void HistoryTab::RegFBoxClickCheck(int index)
{
    const QListWidgetItem *item = RegFBox->item(index);
    if (!item)
        return;
    // Only this step touches no configuration, so it stays outside the try.
    HistoryFilter::registerChecked(Filters, index, item->checkState() == Qt::Checked);
    try {
        showChosen();
    } catch (const std::exception &e) {
        station_.dialogs().showError(QString::fromUtf8(e.what()));
    }
}

void HistoryTab::HistTimeFromEnter() { FilterEditorActive = true; }
void HistoryTab::HistTimeToEnter() { FilterEditorActive = true; }
void HistoryTab::HistTimeFromExit() { FilterEditorActive = false; }
void HistoryTab::HistTimeToExit() { FilterEditorActive = false; }

void HistoryTab::EventsBoxClick()
{
    // Back to the newest page before the refresh that applies the changed events switch.
    HistoryScrollBar->setValue(HistoryScrollBar->maximum());
    UpdHist->click();
}

void HistoryTab::btnApplyFiltClick()
{
    const double now = station_.clock().now();
    struct Edge {
        QLineEdit *edit;
        double *bound;
    };
    // From is checked before To; a refused From returns before To is read, so To keeps its old
    // bound.
    for (const Edge &e : {Edge{HistTimeFrom, &HistFrom}, Edge{HistTimeTo, &HistTo}}) {
        const HistoryFilter::Bound b = HistoryFilter::parseBound(e.edit->text(), now);
        if (b.kind == HistoryFilter::Bound::Invalid) {
            *e.bound = 0;
            // The refused bound is already set to 0; the lists are not saved, no refresh is
            // clicked, and the focus goes back to the field.
            station_.dialogs().message(QStringLiteral("История"), HistoryFilter::badBoundMessage(e.edit->text()),
                                       Dialogs::Icon::Warning, Dialogs::Ok);
            e.edit->setFocus();
            return;
        }
        *e.bound = b.value;
        // A new value empties the grid at once; an empty field (None) sets the bound to 0 and
        // leaves the grid.
        if (b.kind == HistoryFilter::Bound::Value)
            cutGrid();
    }
    // Only the lists go to the settings; the time bounds stay in HistFrom and HistTo for this run.
    HistoryFilter::save(station_.settings(), Filters);
    UpdHist->click();
}

QString HistoryTab::BuildHistoryFilter()
{
    return HistoryFilter::build(Filters, registers(), EventsBox->isChecked(), HistFrom, HistTo);
}

// ---------------------------------------------------------------------------------------------
// Grid

int HistoryTab::gridRowCount() const { return EventsGrid->rowCount() + 1; }

// 1-based, the header counting as row 0; no current row reads as the first record.
int HistoryTab::cursorRow() const { return std::max(0, EventsGrid->currentRow()) + 1; }

void HistoryTab::moveCursor(int delta)
{
    const int row = cursorRow() + delta;
    // Stays within rows 1 to gridRowCount() - 1, the records; a zero delta or a target outside
    // them does nothing.
    if (delta == 0 || row < 1 || row >= gridRowCount())
        return;
    EventsGrid->setCurrentCell(row - 1, std::max(0, EventsGrid->currentColumn()));
}

LogPaging::ScrollBar HistoryTab::bar() const
{
    return {HistoryScrollBar->minimum(), HistoryScrollBar->maximum(), HistoryScrollBar->value()};
}

void HistoryTab::stepScrollBar(int delta)
{
    if (delta != 0)
        HistoryScrollBar->setValue(HistoryScrollBar->value() + delta);
}

int HistoryTab::pageRows() const
{
    // Example: a 400-pixel viewport with 20-pixel rows gives 21, twenty records and the header;
    // never fewer than 2.
    const int rowHeight = std::max(1, EventsGrid->verticalHeader()->defaultSectionSize());
    // The rows the viewport shows, and the header row.
    return std::max(2, EventsGrid->viewport()->height() / rowHeight + 1);
}

void HistoryTab::cutGrid()
{
    // One empty row stays, not none, so row 1 always exists for refresh to fill first.
    EventsGrid->setRowCount(1);
    for (int j = 0; j < EventsGrid->columnCount(); ++j)
        delete EventsGrid->takeItem(0, j);
}

void HistoryTab::setCell(int row, int column, const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    EventsGrid->setItem(row - 1, column, item);
    // Within one filter, columns only grow to the widest text seen.
    widenColumn(column, cellWidth(row - 1, column));
}

int HistoryTab::cellWidth(int row, int column) const
{
    // What the delegate asks for: the text in the grid's font with the margins the style draws around
    // it; the cell gives up one pixel of its column to the grid line.
    QStyleOptionViewItem option;
    option.initFrom(EventsGrid);
    option.widget = EventsGrid;
    option.font = EventsGrid->font();
    option.fontMetrics = EventsGrid->fontMetrics();
    const QModelIndex index = EventsGrid->model()->index(row, column);
    return EventsGrid->itemDelegateForIndex(index)->sizeHint(option, index).width() + (EventsGrid->showGrid() ? 1 : 0);
}

void HistoryTab::widenColumn(int column, int width)
{
    if (width > EventsGrid->columnWidth(column)) // columns only grow
        EventsGrid->setColumnWidth(column, width);
}

bool HistoryTab::shown(const MessageRecord &r, double upper) const
{
    return LogPaging::shown(r.date, HistFrom, upper, LogPaging::Variant::History);
}

void HistoryTab::LogSheetShow()
{
    // Read from the settings on every showing, replacing changes that were not applied.
    HistoryFilter::load(station_.settings(), Filters);
    KeepSelection = false;
    try {
        showChosen();
        // Names are indexed by device ID and padded with empty names for missing IDs; negative IDs
        // are skipped, and a name from an earlier showing stays unless its ID comes again.
        if (station_.config())
            for (const DeviceRow &d : station_.config()->devices()) {
                if (d.id < 0)
                    continue;
                while (DeviceNames.size() <= d.id)
                    DeviceNames << QString();
                DeviceNames[d.id] = d.name;
            }
    } catch (const std::exception &e) {
        station_.dialogs().showError(QString::fromUtf8(e.what()));
    }
    UpdHist->click();
}

void HistoryTab::TimerHistoryTimer()
{
    if (!isVisible())
        return;
    UpdHist->click();
}

void HistoryTab::EventsGridEnter() { KeepSelection = true; }

void HistoryTab::UpdHistClick()
{
    // While a refresh runs (the message loop may turn during its reads), further clicks from the
    // timer or the scroll bar do nothing.
    if (HistoryRefreshing)
        return;
    HistoryRefreshing = true;
    const QPointer<HistoryTab> self(this);
    // However the refresh ends, the flag does not stay set.
    const auto clear = qScopeGuard([&] {
        if (self)
            HistoryRefreshing = false;
    });
    // The cursor row before the refresh, and whether it was on the last record, go into refresh.
    const int P = cursorRow();
    const bool wasLast = P == gridRowCount() - 1;
    logRead_.run(this, [&] { refresh(P, wasLast); });
}

void HistoryTab::refresh(int P, bool wasLast)
{
    const int startRow = P;
    const QString text = BuildHistoryFilter();
    if (text != gridFilter_) {
        // Only a changed filter text resets the reader and the columns; an unchanged one keeps
        // both, so a timer refresh only reads again.
        if (!reader().setFilter(text))
            throw StoreError(reader().error().toStdString());
        gridFilter_ = text; // only once the reader took it: a failed read tries again next time
        cutGrid();
        const QStringList headers = LogCells::headers(Filters.HistoryFields);
        EventsGrid->setColumnCount(int(headers.size()));
        EventsGrid->setHorizontalHeaderLabels(headers);
        // Each column starts at 64 pixels, is widened to its header's size hint, and then by
        // setCell to its cells.
        for (int j = 0; j < headers.size(); ++j) {
            EventsGrid->setColumnWidth(j, kDefaultColumnWidth);
            // The header's own font and margins (drawn bold over the current row's columns).
            widenColumn(j, EventsGrid->horizontalHeader()->sectionSizeHint(j));
        }
    }
    const qint64 rc = reader().count();
    // An open upper bound is two days past now, in the clock's day units.
    const double upper = HistTo > 0 ? HistTo : station_.clock().now() + 2;
    const int R = pageRows();

    LogPaging::ScrollBar b = bar();
    // place moves b to the bar's new maximum and position and gives the first record (at.start)
    // and the cursor row. The bar is set while HistoryRefreshing is still true, so
    // HistoryScrollBarChange ignores it.
    const LogPaging::Placement at = LogPaging::place(b, rc, R, P, ScrollDirection, LogPaging::Variant::History);
    P = at.cursorRow;
    HistoryScrollBar->setMaximum(int(b.max));
    HistoryScrollBar->setValue(int(b.pos));

    const int visit = LogPaging::visitCount(R, LogPaging::Variant::History);
    // visitCount records are read from at.start; those failing the date test are dropped, so fewer
    // rows than that may show.
    const QList<MessageRecord> page = rc > 0 ? reader().page(at.start, visit) : QList<MessageRecord>{};
    cutGrid();
    int row = 0;
    for (const MessageRecord &r : page) {
        if (!shown(r, upper))
            continue;
        ++row;
        // Row 1 is there already after cutGrid; each further record adds one row.
        if (row > 1)
            EventsGrid->setRowCount(row);
        for (int j = 0; j < Filters.HistoryFields.size() && j < EventsGrid->columnCount(); ++j) {
            const QString &name = Filters.HistoryFields.at(j);
            // A name that is no field leaves its column empty.
            if (LogCells::isField(name))
                setCell(row, j, LogCells::fieldText(r, name, DeviceNames));
        }
    }
    // When the read reached the log's end, the bar is moved to its end as well.
    if (LogPaging::reachedEnd(at.start, page.size(), rc)) {
        HistoryScrollBar->setValue(HistoryScrollBar->maximum());
        if (wasLast)
            KeepSelection = false;
    }
    // Example: with R = 21, a maximum of 18 or less counts as the whole log on one page.
    if (HistoryScrollBar->maximum() < R - 2)
        P = startRow; // the whole log on one page: the cursor stays where it was
    HistoryProgress->hide();
    HistoryProgressText->hide();
    EventsGrid->show();

    // The cursor's row comes from LogPaging, given whether the operator's row is kept and the
    // direction of the last jump.
    const int target = LogPaging::cursorRow(KeepSelection, P, gridRowCount(), ScrollDirection,
                                            LogPaging::Variant::History);
    EventsGrid->setCurrentCell(target - 1, std::max(0, EventsGrid->currentColumn()));
    if (KeepSelection) {
        // Once a kept row is placed, the jump direction is cleared; the focus goes to the grid
        // only when no filter control is in use.
        ScrollDirection = 0;
        if (EventsGrid->isVisible() && EventsGrid->focusPolicy() != Qt::NoFocus && !FilterEditorActive)
            EventsGrid->setFocus();
    }
    // The reference for the next scroll-bar change.
    LastScrollPos = HistoryScrollBar->value();
    // A click on the track turns a page.
    HistoryScrollBar->setPageStep(std::max(1, pageRows() - 1));
}

void HistoryTab::HistoryScrollBarChange(int position)
{
    if (!EventsGrid->isVisible() || HistoryRefreshing)
        return;
    // Example: from 40 to 41 is a single step left to scrollChanged; from 40 to 60 is a jump.
    if (std::abs(qint64(position) - LastScrollPos) > 1) {
        // A jump (the thumb dragged, the track clicked, a page key): the page there, at once.
        ScrollDirection = position > LastScrollPos ? 1 : -1;
        LastScrollPos = position;
        KeepSelection = true;
        UpdHist->click();
        return;
    }
    // A one-position step moves the cursor within the page and reloads only when scrollChanged
    // says so.
    const LogPaging::ScrollStep s = LogPaging::scrollChanged(position, LastScrollPos, bar(), cursorRow(),
                                                             gridRowCount());
    moveCursor(s.cursorMove);
    if (s.setDirection)
        ScrollDirection = s.direction;
    if (s.reload) {
        LastScrollPos = position;
        KeepSelection = true;
        UpdHist->click();
    }
}

void HistoryTab::EventsGridKeyUp(int key)
{
    if (!EventsGrid->isVisible() || HistoryRefreshing)
        return;
    if (key != Qt::Key_Up && key != Qt::Key_Down)
        return;
    // Runs on key release, after the grid has handled the key press itself.
    const auto n = LogPaging::navigate(key == Qt::Key_Up ? LogPaging::Input::KeyUp : LogPaging::Input::KeyDown,
                                       cursorRow(), gridRowCount(), pageRows(), bar(), LogPaging::Variant::History);
    moveCursor(n.cursorMove);
    stepScrollBar(n.barMove);
}

void HistoryTab::EventsGridMouseWheelUp()
{
    if (!EventsGrid->isVisible() || HistoryRefreshing)
        return;
    const auto n = LogPaging::navigate(LogPaging::Input::WheelUp, cursorRow(), gridRowCount(), pageRows(), bar(),
                                       LogPaging::Variant::History);
    moveCursor(n.cursorMove);
    stepScrollBar(n.barMove);
}

void HistoryTab::EventsGridMouseWheelDown()
{
    if (!EventsGrid->isVisible() || HistoryRefreshing)
        return;
    const auto n = LogPaging::navigate(LogPaging::Input::WheelDown, cursorRow(), gridRowCount(), pageRows(), bar(),
                                       LogPaging::Variant::History);
    moveCursor(n.cursorMove);
    stepScrollBar(n.barMove);
}

// ---------------------------------------------------------------------------------------------
// Export and printing

void HistoryTab::SaveToFileBtnClick()
{
    // The page shown only; HistorySaveName keeps the last chosen name, shared with Export all.
    GridOutput::ExportGrid(*EventsGrid, station_.dialogs(), QStringLiteral("Экспорт"), HistorySaveName);
}

void HistoryTab::HistPrintBtnClick()
{
    // The filter as it is in force, by the names of the rows it names.
    QStringList channels, registerNames;
    try {
        for (const RegisterRow &r : registers()) {
            const QString id = QString::number(r.id);
            if (r.channelMainValue && Filters.SelectedChannels.contains(id))
                channels << r.name;
            if (Filters.SelectedRegisters.contains(id))
                registerNames << r.name;
        }
    } catch (const std::exception &) {
        // The configuration cannot be read: the heading says "все", the page prints all the same.
    }
    const auto list = [](const QStringList &names) {
        return names.isEmpty() ? QStringLiteral("все") : names.join(QStringLiteral(", "));
    };
    GridOutput::Heading heading{QStringLiteral("История"), {}};
    // Channels and registers are named by their rows; selected IDs that name no row are left out.
    heading.lines << QStringLiteral("Каналы: %1; регистры: %2; события: %3")
                         .arg(list(channels), list(registerNames),
                              EventsBox->isChecked() ? QStringLiteral("показаны") : QStringLiteral("скрыты"));
    heading.lines << GridOutput::rangeLine(HistFrom, HistTo);
    heading.lines << GridOutput::printedLine(station_.clock().now());
    GridOutput::PrintGrid(*EventsGrid, station_.dialogs(), heading);
}

QList<QStringList> HistoryTab::exportRows(const QList<MessageRecord> &records, const QStringList &fields,
                                          const QStringList &deviceNames, double from, double upper)
{
    // As many cells as the grid has headers; a name that is no field gives an empty cell, as in
    // the grid.
    const int columns = int(LogCells::headers(fields).size());
    const QLocale locale;
    QList<QStringList> rows;
    for (const MessageRecord &r : records) {
        // The grid's date test, with the upper bound the caller gives.
        if (!LogPaging::shown(r.date, from, upper, LogPaging::Variant::History))
            continue;
        QStringList cells;
        for (int j = 0; j < columns; ++j) {
            const QString name = fields.value(j);
            cells << (LogCells::isField(name) ? LogCells::fieldText(r, name, deviceNames, locale) : QString());
        }
        rows << cells;
    }
    return rows;
}

void HistoryTab::ExportAllBtnClick()
{
    ExportAll::Job job;
    // The name is asked here, before any reading; ExportAll::run takes it as already chosen.
    const QString name = station_.dialogs().saveFileName(job.caption, HistorySaveName, QString());
    if (name.isEmpty())
        return;
    HistorySaveName = name;
    job.fileName = name;
    job.fields = Filters.HistoryFields;
    job.deviceNames = DeviceNames;
    job.from = HistFrom;
    // The same open upper bound as refresh, so the export holds the records the grid would show.
    job.upper = HistTo > 0 ? HistTo : station_.clock().now() + 2;
    job.logRead = &logRead_;
    // Read at each check, so closing the program during the export stops it.
    job.giveUp = [&station = station_] { return station.Closing; };
    // A reader of its own on the same database, so the grid's reader keeps its filter and position
    // while the export runs; it lives until run returns.
    LogPageReader all(reader().database());
    try {
        if (!all.setFilter(BuildHistoryFilter()))
            throw StoreError(all.error().toStdString());
        const qint64 total = all.count();
        // upTo is the last ID seen at the count, so records added during the export are left out
        // and the count stays right for the progress.
        job.parts << ExportAll::Part{&all, all.lastSeenId(), total};
    } catch (const std::exception &e) {
        // Nothing has been written yet; the error is shown and the export ends.
        station_.dialogs().showError(QString::fromUtf8(e.what()));
        return;
    }
    ExportAll::run(this, station_.dialogs(), job);
}
