/*
 * Shows one channel's logged readings, and optionally events, as a paged three-column grid, with a
 * separate scroll bar doing the grid's scrolling. On show, FormShow loads the shared filter
 * settings and starts two timers: TimerOnShow clicks Apply once the window is visible, and Timer1
 * calls Refresh every ten seconds. ApplyBtnClick turns the bound boxes and the register choice
 * into RegisterClause, saves the settings and refreshes. Refresh reads one page through reader_
 * under logRead_, and LogPaging decides where the page starts, where the bar sits and which row
 * holds the cursor. Keys, the wheel and the bar also go through LogPaging, and TableBusy keeps a
 * refresh and the scroll handlers from running inside one another.
 */
#include "table/TTableView.h"

#include "history/GridExport.h"
#include "history/GridOutput.h"
#include "history/HistoryFilter.h"
#include "history/LogPaging.h"
#include "base/Clock.h"
#include "base/Dialogs.h"
#include "base/IniFile.h"
#include "station/LogView.h"
#include "table/TableLogic.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>

namespace {

// The entry format, shown as the tooltip of both bound boxes.
const QString kHint = QStringLiteral("ДД.ММ.ГГГГ чч:мм:сс,мс");

// Sets a combo's item or text without running its change handler, as a program change never does.
template <typename F> void quietly(QComboBox *box, F &&f)
{
    // blockSignals returns the earlier state, and restoring that state rather than false keeps an
    // outer block in force when calls nest.
    const bool was = box->blockSignals(true);
    f();
    box->blockSignals(was);
}

} // namespace

// Qt::Window gives the table a window of its own even with a parent. The controls exist before
// FormCreate resets the state, and the settings are first read only in FormShow.
TTableView::TTableView(LogView &view, QWidget *parent)
    : QWidget(parent, Qt::Window), station_(view), logRead_(view.readLock(), view.closing(), view.dialogs())
{
    setObjectName(QStringLiteral("TableView"));
    setWindowTitle(QStringLiteral("Табличный просмотр"));
    buildUi();
    resize(520, 600);
    FormCreate();
}

TTableView::~TTableView() = default;

void TTableView::buildUi()
{
    // Every control gets an object name; the rest of the program finds the controls by that name.
    auto named = [](QWidget *w, const char *name) {
        w->setObjectName(QString::fromLatin1(name));
        return w;
    };
    auto *root = new QVBoxLayout(this);

    auto *range = new QHBoxLayout;
    TableFrom = new QComboBox(this);
    named(TableFrom, "TableFrom");
    TableFrom->setEditable(true);
    // Typed text stays as edit text and is never added to the item list, so the list holds only
    // the program's entries.
    TableFrom->setInsertPolicy(QComboBox::NoInsert);
    TableFrom->setToolTip(kHint);
    TableFrom->setMinimumContentsLength(20);
    TableTo = new QComboBox(this);
    named(TableTo, "TableTo");
    TableTo->setEditable(true);
    TableTo->setInsertPolicy(QComboBox::NoInsert);
    // Index 0 is the "now" entry, and TableIntervalChange returns "До" to it.
    TableTo->addItem(QString::fromUtf8(NowItem));
    TableTo->setCurrentIndex(0);
    TableTo->setToolTip(kHint);
    TableTo->setMinimumContentsLength(20);
    TableInterval = new QComboBox(this);
    named(TableInterval, "TableInterval");
    TableInterval->setEditable(true);
    TableInterval->setInsertPolicy(QComboBox::NoInsert);
    for (const auto &item : TableLogic::intervals())
        TableInterval->addItem(item.text);
    TableInterval->setMinimumWidth(TableInterval->fontMetrics().horizontalAdvance(QStringLiteral("1/2 мес")) + 40);
    // With no interval chosen, Apply leaves "От" as typed. Choosing an interval rewrites it.
    TableInterval->setCurrentIndex(-1);
    TableInterval->setEditText(QString());
    // Each box's label is its buddy; screen readers and automation find the controls by name.
    auto labelled = [this, range](const QString &caption, QComboBox *box, const QString &accessible, int stretch) {
        auto *label = new QLabel(caption, this);
        label->setBuddy(box);
        box->setAccessibleName(accessible);
        if (box->lineEdit()) // what takes the typing
            box->lineEdit()->setAccessibleName(accessible);
        range->addWidget(label);
        range->addWidget(box, stretch);
    };
    labelled(QStringLiteral("От"), TableFrom, QStringLiteral("Время от"), 1);
    labelled(QStringLiteral("До"), TableTo, QStringLiteral("Время до"), 1);
    labelled(QStringLiteral("Интервал"), TableInterval, QStringLiteral("Интервал"), 0);
    root->addLayout(range);

    auto *choice = new QHBoxLayout;
    RegFBtn = new QPushButton(QStringLiteral("Фильтр"), this);
    named(RegFBtn, "RegFBtn");
    EventsBox = new QCheckBox(QStringLiteral("Отображать события"), this);
    named(EventsBox, "EventsBox");
    EventsBox->setChecked(true);
    ApplyBtn = new QPushButton(QStringLiteral("Применить"), this);
    named(ApplyBtn, "ApplyBtn");
    PrevOn = new QPushButton(QStringLiteral("Пред. включение"), this);
    named(PrevOn, "PrevOn");
    PrevOn->hide();
    NextOn = new QPushButton(QStringLiteral("След. включение"), this);
    named(NextOn, "NextOn");
    NextOn->hide();
    choice->addWidget(RegFBtn);
    choice->addWidget(EventsBox);
    choice->addStretch(1);
    choice->addWidget(ApplyBtn);
    root->addLayout(choice);

    auto *body = new QHBoxLayout;
    // The grid keeps at least one row after each cut and each empty refresh, so setCursorRow
    // always has a row to land on.
    StringGrid1 = new QTableWidget(1, 3, this);
    named(StringGrid1, "StringGrid1");
    StringGrid1->setAccessibleName(QStringLiteral("Значения канала"));
    StringGrid1->setHorizontalHeaderLabels(
        {QStringLiteral("Время"), QStringLiteral("Канал"), QStringLiteral("Значение")});
    StringGrid1->setColumnWidth(0, 133);
    StringGrid1->setColumnWidth(1, 108);
    StringGrid1->setColumnWidth(2, 219);
    StringGrid1->horizontalHeader()->setSectionsMovable(true);
    StringGrid1->horizontalHeader()->setHighlightSections(false);
    StringGrid1->verticalHeader()->hide();
    StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    // The grid is read-only and is selected one whole row at a time.
    StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The grid shows only the rows that fit. Paging through the log is done by HistoryScrollBar,
    // not by the grid.
    StringGrid1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    StringGrid1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    StringGrid1->installEventFilter(this);
    // Focus and key release arrive on the grid itself, and wheel events arrive on its viewport, so
    // both need the filter.
    StringGrid1->viewport()->installEventFilter(this);
    HistoryScrollBar = new QScrollBar(Qt::Vertical, this);
    named(HistoryScrollBar, "HistoryScrollBar");
    HistoryScrollBar->setAccessibleName(QStringLiteral("Страницы таблицы"));
    // This is only a start: each Refresh sets the maximum and the value from LogPaging::place.
    HistoryScrollBar->setRange(0, 1);
    HistoryScrollBar->setValue(1);
    HistoryScrollBar->setPageStep(0);
    body->addWidget(StringGrid1, 1);
    body->addWidget(HistoryScrollBar);
    root->addLayout(body, 1);

    HistoryProgress = new QProgressBar(this);
    named(HistoryProgress, "HistoryProgress");
    // Refresh hides these two again after every successful read.
    HistoryProgress->hide();
    HistoryProgressText = new QLabel(QStringLiteral("Обновление таблицы..."), this);
    named(HistoryProgressText, "HistoryProgressText");
    HistoryProgressText->hide();

    auto *buttons = new QHBoxLayout;
    SaveBtn = new QPushButton(QStringLiteral("Экспорт"), this);
    named(SaveBtn, "SaveBtn");
    PrintBtn = new QPushButton(QStringLiteral("Печать"), this);
    named(PrintBtn, "PrintBtn");
    CancelBtn = new QPushButton(QStringLiteral("Закрыть"), this);
    named(CancelBtn, "CancelBtn");
    buttons->addWidget(SaveBtn);
    buttons->addWidget(PrintBtn);
    buttons->addStretch(1);
    buttons->addWidget(CancelBtn);
    root->addLayout(buttons);

    // The register list drops down over the grid.
    RegFBox = new QListWidget(this);
    named(RegFBox, "RegFBox");
    RegFBox->setAccessibleName(QStringLiteral("Выбор регистров"));
    RegFBox->hide();
    RegFBox->installEventFilter(this);
    // Focus in these boxes sets TableEditorActive, which keeps Refresh from pulling focus to the
    // grid while the operator is typing.
    TableFrom->installEventFilter(this);
    TableInterval->installEventFilter(this);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // 10 s between the periodic refreshes.
    Timer1->setInterval(10000);
    TimerOnShow = new QTimer(this);
    TimerOnShow->setObjectName(QStringLiteral("TimerOnShow"));
    // Fires almost at once and keeps firing until TimerOnShowTimer finds the window visible.
    TimerOnShow->setInterval(1);

    connect(TimerOnShow, &QTimer::timeout, this, &TTableView::TimerOnShowTimer);
    connect(Timer1, &QTimer::timeout, this, &TTableView::Timer1Timer);
    connect(ApplyBtn, &QPushButton::clicked, this, &TTableView::ApplyBtnClick);
    connect(EventsBox, &QCheckBox::clicked, this, &TTableView::EventsBoxClick);
    // currentTextChanged also fires on typing. Each handler changes the other boxes quietly, so
    // the two handlers never set each other off.
    connect(TableInterval, &QComboBox::currentTextChanged, this, &TTableView::TableIntervalChange);
    connect(TableTo, &QComboBox::currentTextChanged, this, &TTableView::TableToChange);
    connect(RegFBtn, &QPushButton::clicked, this, &TTableView::RegFBtnClick);
    // itemChanged also reports check-state changes. RegFBtnClick blocks it while it fills the
    // list, so filling does not edit the selection.
    connect(RegFBox, &QListWidget::itemChanged, this, &TTableView::RegFBoxClickCheck);
    connect(HistoryScrollBar, &QScrollBar::valueChanged, this, &TTableView::HistoryScrollBarChange);
    connect(SaveBtn, &QPushButton::clicked, this, &TTableView::SaveBtnClick);
    connect(PrintBtn, &QPushButton::clicked, this, &TTableView::PrintBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &TTableView::CancelBtnClick);
    auto *esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape clicks Close, which only hides the window. FormShow prepares it again on the next
    // show.
    connect(esc, &QShortcut::activated, CancelBtn, &QPushButton::click);
}

// Resets the choices. Fields take the defaults of a Settings that has read nothing; FormShow
// replaces them from the settings file.
void TTableView::FormCreate()
{
    TableRegisterSelection.clear();
    ShownRegisterNumbers.clear();
    TableEvents.clear();
    TableFields = TableLogic::Settings().fields;
    TableBusy = false;
}

void TTableView::showEvent(QShowEvent *e)
{
    QWidget::showEvent(e);
    // A spontaneous show comes from the window system, for example on restore from minimised. Only
    // a show by the program reloads the settings and applies.
    if (!e->spontaneous()) { // not when the window comes back from being minimised
        FormShow();
        // Once the frame is known: the title bar on the screen, where the operator can take it.
        QTimer::singleShot(0, this, &TTableView::keepOnScreen);
    }
}

void TTableView::keepOnScreen()
{
    if (!isWindow() || !screen())
        return;
    // Moves the frame's top-left so that the whole frame fits in the available area. If the frame
    // is larger than the screen, the max() keeps its left or top edge at the area's edge. For
    // example, with the area 0..1919 wide and a 520-wide frame at x 1700, the limit is 1919 − 520
    // + 1 = 1400, so the frame moves to 1400.
    const QRect avail = screen()->availableGeometry();
    const QRect frame = frameGeometry();
    QPoint to = frame.topLeft();
    to.setX(std::clamp(to.x(), avail.left(), std::max(avail.left(), avail.right() - frame.width() + 1)));
    to.setY(std::clamp(to.y(), avail.top(), std::max(avail.top(), avail.bottom() - frame.height() + 1)));
    if (to != frame.topLeft())
        move(to);
}

bool TTableView::ToIsNow() const
{
    // An emptied "До" is no bound either, as an empty "От" is.
    const QString t = TableTo->currentText().trimmed();
    // The text is trimmed first, so the now entry with spaces around it still counts as now.
    return t == QString::fromUtf8(NowItem) || t.isEmpty();
}

void TTableView::FormShow()
{
    StringGrid1->setHorizontalHeaderLabels(
        {QStringLiteral("Время"), QStringLiteral("Канал"), QStringLiteral("Значение")});
    // Paging, editing and cursor-keeping start afresh each time the window is shown.
    TableFromValue = 0;
    LastScrollPos = 0;
    ScrollDirection = 0;
    TableEditorActive = false;
    KeepSelection = false;

    // Read again at every show, so a choice saved by another table window since the last show
    // applies here.
    const auto s = TableLogic::Settings::load(station_.settings());
    TableRegisterSelection = s.registers;
    // The choice is shared by every table window: one that names none of this channel's registers
    // (made in another channel's window) does not apply here, and the whole channel is shown.
    try {
        if (!TableRegisterSelection.isEmpty()) {
            bool names = false;
            for (const RegisterRow &r : station_.registers())
                names = names || (r.deviceId == DeviceID && r.channelNum == ChannelNum &&
                                  TableRegisterSelection.contains(QString::number(r.reg)));
            if (!names)
                TableRegisterSelection.clear();
        }
    } catch (const std::exception &e) {
        // If the registers cannot be read, the error is shown and the selection stays as loaded.
        station_.dialogs().showError(QString::fromUtf8(e.what()));
    }
    TableEvents = s.events;
    TableFields = s.fields;
    EventsBox->setChecked(s.showEvents);

    // The reader lives across shows. CancelBtnClick drops it, so the next show after a close makes
    // a new one.
    if (!reader_)
        reader_ = station_.pageReader();

    Timer1->start();
    TimerOnShow->start();
}

void TTableView::TimerOnShowTimer()
{
    // The first refresh needs a visible window, because Refresh skips hidden ones.
    if (!isVisible())
        return;
    TimerOnShow->stop();
    // click() emits clicked, which runs ApplyBtnClick as if the operator had pressed Apply.
    ApplyBtn->click();
}

void TTableView::ApplyBtnClick()
{
    RegFBox->hide();
    const double now = station_.clock().now();
    // The interval's length in days, or nothing when the text is not one of the listed intervals,
    // such as a typed-in one.
    const auto len = TableLogic::intervalLength(TableInterval->currentText());
    if (len && TableFrom->currentText().trimmed().isEmpty()) {
        // "От" cleared by the operator: no lower bound, so the interval no longer holds either.
        quietly(TableInterval, [&] {
            TableInterval->setCurrentIndex(-1);
            TableInterval->setEditText(QString());
        });
    } else if (len) {
        // The interval is counted back from now. For example, with a one-day interval, "От"
        // becomes the text of now − 1.
        quietly(TableFrom, [&] { TableFrom->setEditText(TableLogic::intervalStartText(now - *len)); });
    }

    // A bound that is no date or time is said so, not skipped silently.
    const auto refuse = [this](QComboBox *box) {
        station_.dialogs().message(windowTitle(), HistoryFilter::badBoundMessage(box->currentText()),
                                   Dialogs::Icon::Warning, Dialogs::Ok);
        box->setFocus();
    };
    // An empty "От" gives 0, which means no lower bound. A time with no date is taken as that time
    // today.
    const auto from = TableLogic::parseBound(TableFrom->currentText(), now);
    if (!from) {
        refuse(TableFrom);
        return;
    }
    // Set only after both bounds parse, so a refused bound leaves the old grid and clause in
    // place.
    TableFromValue = *from;
    std::optional<double> to;
    if (!ToIsNow()) {
        to = TableLogic::parseBound(TableTo->currentText(), now);
        if (!to) {
            refuse(TableTo);
            return;
        }
        TableToValue = *to;
    } else {
        // What the refresh will take, so that a "До" typed earlier cannot keep it skipping.
        TableToValue = TableLogic::nowUpper(now);
    }

    // The old rows go before the new filter is read, so rows from the previous choice are never
    // shown under it.
    cutGrid();

    TableLogic::Settings s;
    s.registers = TableRegisterSelection;
    s.events = TableEvents;
    s.fields = TableFields;
    s.showEvents = EventsBox->isChecked();
    // Saved at each apply, so other table windows take up the choice at their next show.
    s.save(station_.settings());

    // Both bounds as the operator means them: a time alone is that time today.
    RegisterClause = TableLogic::registerClause(DeviceID, ChannelNum, TableRegisterSelection, TableFromValue, to);
    ClauseFrom = TableFromValue;
    ClauseTo = to;
    Refresh();
}

void TTableView::Timer1Timer() { Refresh(); }

// A click during a refresh is not lost: Refresh reads the box's state when it builds the filter,
// so the next tick uses it.
void TTableView::EventsBoxClick()
{
    if (!TableBusy)
        Refresh();
}

void TTableView::TableIntervalChange()
{
    // Choosing an interval means "up to now". The change is quiet so that TableToChange does not
    // clear the interval just chosen.
    quietly(TableTo, [&] { TableTo->setCurrentIndex(0); });
    if (const auto len = TableLogic::intervalLength(TableInterval->currentText())) {
        const QString text = TableLogic::intervalStartText(station_.clock().now() - *len);
        quietly(TableFrom, [&] { TableFrom->setEditText(text); });
    }
}

void TTableView::TableToChange()
{
    // A "До" chosen or typed by hand ends the interval. The change is quiet so that
    // TableIntervalChange does not reset "До" to now.
    quietly(TableInterval, [&] {
        TableInterval->setCurrentIndex(-1);
        TableInterval->setEditText(QString());
    });
}

void TTableView::RegFBtnClick()
{
    // The button toggles the list. Hiding the list also ends the editing state that held focus
    // away from the grid.
    if (RegFBox->isVisible()) {
        RegFBox->hide();
        TableEditorActive = false;
        return;
    }
    // Signals stay blocked while the check states are set, so filling the list never reaches
    // RegFBoxClickCheck.
    const bool was = RegFBox->blockSignals(true);
    RegFBox->clear();
    ShownRegisterNumbers.clear();
    QList<RegisterRow> rows;
    try {
        rows = station_.registers();
    } catch (const std::exception &e) {
        // If the registers cannot be read, the signals are restored and the error is shown, and
        // the list stays empty and hidden.
        RegFBox->blockSignals(was);
        station_.dialogs().showError(QString::fromUtf8(e.what()));
        return;
    }
    for (const RegisterRow &r : rows) {
        if (r.deviceId != DeviceID || r.channelNum != ChannelNum)
            continue;
        auto *item = new QListWidgetItem(r.name, RegFBox);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        const QString number = QString::number(r.reg);
        item->setCheckState(TableRegisterSelection.contains(number) ? Qt::Checked : Qt::Unchecked);
        // Kept in step with the item rows, so row i of the list is register
        // ShownRegisterNumbers[i].
        ShownRegisterNumbers << number;
    }
    RegFBox->blockSignals(was);
    placeRegisterList();
    RegFBox->show();
    RegFBox->raise();
}

void TTableView::placeRegisterList()
{
    const QPoint at = RegFBtn->mapTo(this, QPoint(0, RegFBtn->height()));
    // The list opens just below the button. Its width is at least 220 or twice the button, and its
    // height is at most 240 and stops 8 short of the window's bottom. For example, with a 100-wide
    // button ending at y 60 in a 600-high window, the list is 220 × 240.
    RegFBox->setGeometry(at.x(), at.y(), std::max(220, RegFBtn->width() * 2), std::min(240, height() - at.y() - 8));
}

void TTableView::RegFBoxClickCheck(QListWidgetItem *item)
{
    // Maps the item's row to its register number. A row outside the list's parallel numbers is
    // ignored.
    const int i = RegFBox->row(item);
    if (i < 0 || i >= ShownRegisterNumbers.size())
        return;
    const QString number = ShownRegisterNumbers[i];
    if (item->checkState() == Qt::Checked) {
        // Checking a register that is already selected adds no duplicate, and unchecking removes
        // every copy.
        if (!TableRegisterSelection.contains(number))
            TableRegisterSelection << number;
    } else {
        TableRegisterSelection.removeAll(number);
    }
}

void TTableView::RegFBoxExit()
{
    TableEditorActive = false;
    RegFBox->hide();
}

// Once the grid has had focus, refreshes keep the cursor row rather than following the last row.
void TTableView::StringGrid1Enter() { KeepSelection = true; }

bool TTableView::eventFilter(QObject *watched, QEvent *e)
{
    const auto type = e->type();
    if (watched == StringGrid1) {
        if (type == QEvent::FocusIn)
            StringGrid1Enter();
        else if (type == QEvent::KeyRelease && !static_cast<QKeyEvent *>(e)->isAutoRepeat())
            StringGrid1KeyUp(static_cast<QKeyEvent *>(e)->key());
    } else if (watched == StringGrid1->viewport() && type == QEvent::Wheel) {
        // A notch runs the handler, then the grid's own one-row move, instead of scrolling the view.
        const int dy = static_cast<QWheelEvent *>(e)->angleDelta().y();
        if (dy < 0) {
            StringGrid1MouseWheelDown();
            setCursorRow(CursorRow() + 1);
        } else if (dy > 0) {
            StringGrid1MouseWheelUp();
            setCursorRow(CursorRow() - 1);
        }
        // The wheel event is consumed, so the grid never scrolls its own view.
        return true;
    } else if (watched == TableFrom || watched == TableInterval) {
        // Refresh leaves focus alone while a bound box is being edited.
        if (type == QEvent::FocusIn)
            TableEditorActive = true;
        else if (type == QEvent::FocusOut)
            TableEditorActive = false;
    } else if (watched == RegFBox) {
        if (type == QEvent::FocusIn)
            TableEditorActive = true;
        else if (type == QEvent::FocusOut)
            RegFBoxExit();
    }
    // Every other event goes on to the watched object as usual.
    return QWidget::eventFilter(watched, e);
}

int TTableView::PageRows() const
{
    const int rowHeight = std::max(1, StringGrid1->verticalHeader()->defaultSectionSize());
    // The grid's height in default rows, with at least 2. For example, a height of 400 with
    // 30-pixel rows gives 13.
    return std::max(2, StringGrid1->height() / rowHeight);
}

// The +1 counts the header, so grid rows map to 1..RowCount−1. For example, 5 grid rows give a
// RowCount of 6, and the last cursor row is 5.
int TTableView::RowCount() const { return StringGrid1->rowCount() + 1; }

// With no current row, currentRow is −1, and the cursor counts as row 1.
int TTableView::CursorRow() const { return std::max(1, StringGrid1->currentRow() + 1); }

void TTableView::setCursorRow(int row)
{
    // Clamps to 1..RowCount−1 and then drops to the grid's 0-based index. For example, asking for
    // row 6 with 5 rows gives index 4. The column stays, or becomes 0 when there is none.
    const int r = std::clamp(row, 1, std::max(1, RowCount() - 1)) - 1;
    StringGrid1->setCurrentCell(r, std::max(0, StringGrid1->currentColumn()));
}

void TTableView::cutGrid()
{
    StringGrid1->clearContents();
    // One empty row stays, so the cursor always has somewhere to be.
    StringGrid1->setRowCount(1);
}

void TTableView::fillRow(int row, const QStringList &cells)
{
    for (int c = 0; c < cells.size(); ++c)
        StringGrid1->setItem(row, c, new QTableWidgetItem(cells[c]));
}

void TTableView::widenColumns()
{
    // As wide as the delegate draws the longest text of the page, margins included: a name never wraps.
    // Columns only grow, so the page does not jump while it is scrolled.
    for (int c = 0; c < StringGrid1->columnCount(); ++c) {
        const int was = StringGrid1->columnWidth(c);
        StringGrid1->resizeColumnToContents(c);
        if (StringGrid1->columnWidth(c) < was)
            StringGrid1->setColumnWidth(c, was);
    }
}

void TTableView::Refresh()
{
    // The refresh is skipped when the window is hidden or already refreshing, or when "До" lies
    // before "От" while the cursor is kept and no scrolling is under way.
    if (TableLogic::refreshSkipped(isVisible(), TableBusy, TableToValue, TableFromValue, KeepSelection,
                                   ScrollDirection))
        return;
    // logRead_.run may return after the window has gone, so self is checked before anything of the
    // window is touched again.
    QPointer<TTableView> self(this);
    LogView &station = station_;
    TableBusy = true;
    // Whatever happens below, the guards are down again afterwards.
    struct BusyGuard {
        QPointer<TTableView> w;
        ~BusyGuard()
        {
            // The busy flag is cleared on every way out, including the early return for a missing
            // reader, but only while the window still exists.
            if (w)
                w->TableBusy = false;
        }
    } busy{self};
    if (!reader_)
        return;
    // The cursor row and whether it sat on the last row are taken before the read replaces the
    // rows.
    int p = CursorRow();
    const bool wasLast = p == RowCount() - 1;
    const auto read = [&] {
        if (!isVisible())
            return; // the window was hidden while another reader held the log
        const QString filter = TableLogic::filterText(RegisterClause, EventsBox->isChecked(), ClauseFrom, ClauseTo);
        // The filter is set only when it differs or the reader is invalid, so an unchanged filter
        // is not set again at each tick.
        if (reader_->filter() != filter || !reader_->valid())
            reader_->setFilter(filter);
        if (ToIsNow())
            TableToValue = TableLogic::nowUpper(station.clock().now());
        // An invalid reader counts as an empty log, and then no page is read.
        const qint64 rc = reader_->valid() ? reader_->count() : 0;
        const int rows = PageRows();
        LogPaging::ScrollBar bar{0, HistoryScrollBar->maximum(), HistoryScrollBar->value()};
        // place() moves the bar and the cursor for the log's new size and returns the first record
        // of the page.
        const auto place = LogPaging::place(bar, rc, rows, p, ScrollDirection, LogPaging::Variant::Table);
        HistoryScrollBar->setMaximum(int(bar.max));
        HistoryScrollBar->setValue(int(bar.pos));
        p = place.cursorRow;
        const int visits = LogPaging::visitCount(rows, LogPaging::Variant::Table);
        // Asks for the page's worth of records LogPaging gives for the table.
        const QList<MessageRecord> records = rc > 0 ? reader_->page(place.start, visits) : QList<MessageRecord>();

        StringGrid1->clearContents();
        StringGrid1->setRowCount(0);
        int row = 0;
        for (const MessageRecord &rec : records) {
            // Records outside From/To are skipped, so the grid can end up with fewer rows than
            // records.
            if (!LogPaging::shown(rec.date, TableFromValue, TableToValue, LogPaging::Variant::Table))
                continue;
            StringGrid1->setRowCount(row + 1);
            fillRow(row++, {LogCells::dateText(rec.date), rec.name, LogCells::valueText(rec, LogCells::Kinds::Table)});
        }
        // When the page reaches the end of the log and the cursor was on the last row, the cursor
        // follows the last row again as new records arrive.
        if (LogPaging::reachedEnd(place.start, records.size(), rc) && wasLast)
            KeepSelection = false;
        // A page with no rows left keeps one empty row.
        if (row == 0)
            StringGrid1->setRowCount(1);
        widenColumns();
    };
    // A log that cannot be read now leaves the page as it is; the next tick tries again.
    if (logRead_.run(this, read, [&] { reader_->invalidate(); }) != LogRead::Result::Read || !self || !isVisible())
        return;
    HistoryProgress->hide();
    HistoryProgressText->hide();
    StringGrid1->show();

    // LogPaging picks the row: the kept row when KeepSelection holds, otherwise the one that
    // follows the end.
    setCursorRow(LogPaging::cursorRow(KeepSelection, p, RowCount(), ScrollDirection, LogPaging::Variant::Table));
    // Focus goes to the grid only when it can take it and no bound box or register list is being
    // edited.
    if (StringGrid1->isVisible() && StringGrid1->isEnabled() && StringGrid1->focusPolicy() != Qt::NoFocus &&
        !TableEditorActive)
        StringGrid1->setFocus();
    // Later bar moves are measured from where this refresh placed the bar.
    LastScrollPos = HistoryScrollBar->value();
}

void TTableView::HistoryScrollBarChange()
{
    // Refresh's own setMaximum and setValue emit valueChanged while TableBusy is set, and those
    // signals stop here.
    if (!isVisible() || TableBusy)
        return;
    const int p = HistoryScrollBar->value();
    const LogPaging::ScrollBar bar{0, HistoryScrollBar->maximum(), p};
    // scrollChanged decides whether the move sets a direction, reloads the page, or only moves the
    // cursor within it.
    const auto step = LogPaging::scrollChanged(p, LastScrollPos, bar, CursorRow(), RowCount());
    if (step.setDirection)
        ScrollDirection = step.direction;
    if (step.reload) {
        // Unlike the history grid, paging does not by itself keep the cursor row.
        LastScrollPos = p;
        Refresh();
    } else if (step.cursorMove) {
        setCursorRow(CursorRow() + step.cursorMove);
    }
}

void TTableView::navigate(int input)
{
    if (!isVisible() || TableBusy)
        return;
    const LogPaging::ScrollBar bar{0, HistoryScrollBar->maximum(), HistoryScrollBar->value()};
    // Turns one key or wheel step into a cursor move, a bar move, or both.
    const auto n = LogPaging::navigate(LogPaging::Input(input), CursorRow(), RowCount(), PageRows(), bar,
                                       LogPaging::Variant::Table);
    if (n.cursorMove)
        setCursorRow(CursorRow() + n.cursorMove);
    if (n.barMove)
        HistoryScrollBar->setValue(HistoryScrollBar->value() + n.barMove);
}

void TTableView::StringGrid1KeyUp(int key)
{
    if (key == Qt::Key_Up)
        navigate(int(LogPaging::Input::KeyUp));
    else if (key == Qt::Key_Down)
        navigate(int(LogPaging::Input::KeyDown));
}

void TTableView::StringGrid1MouseWheelUp() { navigate(int(LogPaging::Input::WheelUp)); }

void TTableView::StringGrid1MouseWheelDown() { navigate(int(LogPaging::Input::WheelDown)); }

void TTableView::SaveBtnClick()
{
    // The file name is taken from the channel name, with ".csv" added.
    QString name = GridExport::fileNameFrom(ChannelName) + QStringLiteral(".csv");
    // The window may be gone when the export dialog returns, so it is brought back only if it
    // still exists.
    const QPointer<TTableView> self(this);
    GridOutput::ExportGrid(*StringGrid1, station_.dialogs(), QStringLiteral("Экспорт"), name);
    if (self)
        comeBackToFront();
}

void TTableView::comeBackToFront()
{
    // A file or print dialog hands the activation back to the main window: the operator was working here.
    raise();
    activateWindow();
}

void TTableView::PrintBtnClick()
{
    QStringList registers;
    // The heading lists the names checked in the register list. With none checked, it reads as
    // all.
    for (int i = 0; i < RegFBox->count(); ++i)
        if (RegFBox->item(i)->checkState() == Qt::Checked)
            registers << RegFBox->item(i)->text();
    GridOutput::Heading heading{windowTitle(), {}};
    heading.lines << QStringLiteral("Регистры: %1; события: %2")
                         .arg(registers.isEmpty() ? QStringLiteral("все") : registers.join(QStringLiteral(", ")),
                              EventsBox->isChecked() ? QStringLiteral("показаны") : QStringLiteral("скрыты"));
    // 0 is passed as the upper bound when "До" follows the clock.
    heading.lines << GridOutput::rangeLine(TableFromValue, ToIsNow() ? 0 : TableToValue);
    heading.lines << GridOutput::printedLine(station_.clock().now());
    const QPointer<TTableView> self(this);
    GridOutput::PrintGrid(*StringGrid1, station_.dialogs(), heading);
    if (self)
        comeBackToFront();
}

void TTableView::CancelBtnClick()
{
    // Only the periodic refresh is stopped, and the window is hidden, not destroyed. The reader is
    // dropped, and FormShow makes a new one at the next show.
    Timer1->stop();
    reader_.reset();
    hide();
}
