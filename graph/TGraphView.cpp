/*
 * A graph window for one channel. It builds its controls and restores its settings when shown.
 * Each second it asks the loader for a plan covering the visible time window: short plans are read
 * at once through the log's read lock, and long ones go to a background worker whose result
 * returns through readArrived. refreshChart thins the loaded series to the plot's width, sets them
 * on the chart's lines and applies the value axis. The navigation controls change xMin_, xMax_ and
 * axis_ through GraphNav, then reload. Loading, updatePending_ and readSerial_ keep one read in
 * flight and drop results meant for a window since reopened or an older log.
 */
#include "graph/TGraphView.h"
#include "graph/GraphChart.h"
#include "graph/GraphTools.h"
#include "graph/GraphReadWorker.h"
#include "base/IniFile.h"
#include "base/DateTime.h"
#include "base/HistoryLock.h"
#include "base/Dialogs.h"
#include "base/Clock.h"
#include "poll/PollEngine.h"
#include "station/LogView.h"
#include "store/Database.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPrinter>
#include <QPushButton>
#include <QRubberBand>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <limits>
#include <qcustomplot.h>

namespace {

// The int keeps red in its low byte, green in the next and blue in the third, so 0x0000FF gives
// (255, 0, 0).
QColor tColor(int c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// Styles of TrackBtn: green while the window follows new records, grey when it does not.
const QString kGreen = QStringLiteral("font-weight: bold; color: rgb(0,128,0);");
const QString kGrey = QStringLiteral("font-weight: bold; color: rgb(128,128,128);");

} // namespace

// Without a log no LogRead is made, so waitForLog returns false and every navigation handler does
// nothing.
TGraphView::TGraphView(LogView *log, QWidget *parent, bool topLevel)
    : QWidget(parent, topLevel ? Qt::Window : Qt::Widget), log_(log)
{
    if (log_)
        logRead_ = std::make_unique<LogRead>(log_->readLock(), log_->closing(), log_->dialogs());
    setObjectName(QStringLiteral("GraphView"));
    setWindowTitle(QStringLiteral("График"));
    setAccessibleName(windowTitle());
    resize(800, 500);
    // Lying over the graphs tab's hint, the window hides it entirely.
    setAutoFillBackground(true);
    // buildUi must come first: FormCreate's setFollowing styles TrackBtn, which buildUi creates.
    buildUi();
    FormCreate();
}

TGraphView::~TGraphView() = default;

void TGraphView::buildUi()
{
    // The hint doubles as the accessible name only for one-character captions; longer captions
    // speak for themselves.
    auto button = [this](QPushButton *&b, const char *name, const QString &text, const QString &hint = {}) {
        b = new QPushButton(text, this);
        b->setObjectName(QLatin1String(name));
        b->setToolTip(hint);
        if (text.size() == 1) // "+" and "-" say nothing to a screen reader
            b->setAccessibleName(hint);
        b->setAutoDefault(false);
    };
    auto arrow = [this](QToolButton *&b, const char *name, Qt::ArrowType type, const QString &hint) {
        b = new QToolButton(this);
        b->setObjectName(QLatin1String(name));
        b->setArrowType(type);
        b->setToolTip(hint);
        b->setAccessibleName(hint); // an arrow has no text of its own
    };
    auto edit = [this](QLineEdit *&e, const char *name, const QString &hint) {
        e = new QLineEdit(this);
        e->setObjectName(QLatin1String(name));
        e->setToolTip(hint);
        e->setAccessibleName(hint.trimmed());
        e->setMaximumWidth(90);
        // A pasted line break would reach the settings file; it becomes a blank here.
        connect(e, &QLineEdit::textChanged, e, [e](const QString &t) {
            if (const QString one = IniFile::oneLine(t); one != t)
                e->setText(one);
        });
    };
    auto picker = [this](QDateTimeEdit *&p, const char *name, const QString &accessible) {
        p = new QDateTimeEdit(this);
        p->setObjectName(QLatin1String(name));
        p->setAccessibleName(accessible);
        p->setCalendarPopup(true);
        // The locale's short date followed by a time to the second, so the pickers can set a
        // window to the second.
        p->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat) + QStringLiteral(" HH:mm:ss"));
    };

    Chart1 = new GraphChart(this, this);
    Chart1->setObjectName(QStringLiteral("Chart1"));
    Chart1->setAccessibleName(QStringLiteral("График значений"));
    auto ticker = QSharedPointer<QCPAxisTickerDateTime>::create();
    ticker->setDateTimeSpec(Qt::UTC);
    ticker->setDateTimeFormat(QStringLiteral("dd.MM.yy HH:mm:ss"));
    Chart1->xAxis->setTicker(ticker);
    Chart1->setBackground(Qt::white);
    Chart1->legend->setVisible(false);
    // Top left: a window that follows now draws its newest data on the right.
    Chart1->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignLeft);
    // QCustomPlot drops antialiasing while the user drags the plot, which keeps dragging
    // responsive on dense lines.
    Chart1->setNoAntialiasingOnDrag(true);

    arrow(YUpBtn, "YUpBtn", Qt::UpArrow, QStringLiteral("Сдвинуть окно вверх"));
    edit(MaxYEdt, "MaxYEdt", QStringLiteral("Максимум Y"));
    button(YScaleUpBtn, "YScaleUpBtn", QStringLiteral("+"), QStringLiteral("Увеличить масштаб"));
    button(YScaleDownButton, "YScaleDownButton", QStringLiteral("-"), QStringLiteral("Уменьшить масштаб"));
    edit(MinYEdt, "MinYEdt", QStringLiteral("Минимум Y"));
    arrow(YDownBtn, "YDownBtn", Qt::DownArrow, QStringLiteral("Сдвинуть окно вниз"));
    edit(StepYEdt, "StepYEdt", QStringLiteral(" Шаг Линий сетки. 0 - автоматически"));
    button(AutoScaleYBtn, "AutoScaleYBtn", QStringLiteral("Авто Y"));

    Label2 = new QLabel(QStringLiteral("От"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    picker(MinXEdt, "MinXEdt", QStringLiteral("Начало интервала"));
    Label2->setBuddy(MinXEdt);
    Label3 = new QLabel(QStringLiteral("До"), this);
    Label3->setObjectName(QStringLiteral("Label3"));
    picker(MaxXEdt, "MaxXEdt", QStringLiteral("Конец интервала"));
    Label3->setBuddy(MaxXEdt);
    button(UpdateIntervalBtn, "UpdateIntervalBtn", QStringLiteral("Обновить"));
    button(CancelUpdateIntervalBtn, "CancelUpdateIntervalBtn", QStringLiteral("Отменить"));
    // These two appear only once a picker's date-time changes (pickerChanged), and hide again on
    // update or cancel.
    UpdateIntervalBtn->hide();
    CancelUpdateIntervalBtn->hide();
    arrow(XLeftBtn, "XLeftBtn", Qt::LeftArrow, QStringLiteral("Сдвинуть окно влево"));
    button(XScaleDownButton, "XScaleDownButton", QStringLiteral("-"), QStringLiteral("Уменьшить времеменной интервал"));
    StpXEdt = new QComboBox(this);
    StpXEdt->setObjectName(QStringLiteral("StpXEdt"));
    StpXEdt->setAccessibleName(QStringLiteral("Временной интервал"));
    StpXEdt->setEditable(true);
    StpXEdt->lineEdit()->setAccessibleName(StpXEdt->accessibleName());
    StpXEdt->setInsertPolicy(QComboBox::NoInsert);
    StpXEdt->addItems(GraphNav::stepItems());
    StpXEdt->setCurrentIndex(GraphNav::DesignStep);
    button(XScaleUpButton, "XScaleUpButton", QStringLiteral("+"), QStringLiteral("Увеличить времеменной интервал"));
    arrow(XRightBtn, "XRightBtn", Qt::RightArrow, QStringLiteral("Сдвинуть окно вправо"));
    button(LblBtn, "LblBtn", QStringLiteral("Метки"));
    button(TrackBtn, "TrackBtn", QStringLiteral("Следить за обновлением"));
    button(PrintBtn, "PrintBtn", QStringLiteral("Печать"));
    button(CancelBtn, "CancelBtn", QStringLiteral("Закрыть"));
    button(ApplyBtn, "ApplyBtn", QStringLiteral("Применить"));
    // Kept hidden and disabled; code presses it by enabling it around click(), since a disabled
    // button ignores click().
    ApplyBtn->hide();
    ApplyBtn->setEnabled(false);
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // Each second Timer1Timer calls UpdateChrt while the window is visible. FormShow starts the
    // timer, and closing stops it.
    Timer1->setInterval(1000);

    // Each value field says what it holds.
    const auto caption = [this](QLineEdit *field, const char *name, const QString &text) {
        auto *l = new QLabel(text, this);
        l->setObjectName(QLatin1String(name));
        l->setBuddy(field);
        return l;
    };
    QLabel *maxLabel = caption(MaxYEdt, "MaxYLabel", QStringLiteral("Макс. Y"));
    QLabel *minLabel = caption(MinYEdt, "MinYLabel", QStringLiteral("Мин. Y"));
    QLabel *stepLabel = caption(StepYEdt, "StepYLabel", QStringLiteral("Шаг сетки"));
    auto *left = new QVBoxLayout;
    for (QWidget *w : std::initializer_list<QWidget *>{YUpBtn, maxLabel, MaxYEdt, YScaleUpBtn, YScaleDownButton,
                                                       minLabel, MinYEdt, YDownBtn, stepLabel, StepYEdt, AutoScaleYBtn})
        left->addWidget(w);
    left->addStretch();
    // The one-character zoom buttons need no more room than the arrows beside them.
    for (QPushButton *b : {XScaleDownButton, XScaleUpButton})
        b->setFixedWidth(b->sizeHint().height() + 8);
    auto *times = new QHBoxLayout;
    for (QWidget *w :
         std::initializer_list<QWidget *>{Label2, MinXEdt, Label3, MaxXEdt, UpdateIntervalBtn, CancelUpdateIntervalBtn,
                                          XLeftBtn, XScaleDownButton, StpXEdt, XScaleUpButton, XRightBtn})
        times->addWidget(w);
    times->addStretch();
    // The window's buttons on a row of their own: beside the full date-times they would be squeezed
    // below their captions at the usual window widths.
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    for (QWidget *w : std::initializer_list<QWidget *>{LblBtn, TrackBtn, PrintBtn, CancelBtn, ApplyBtn})
        buttons->addWidget(w);
    // Made after Chart1, since its read-out and toolbar go into the layout built next.
    Tools = new GraphTools(this, log_);
    auto *right = new QVBoxLayout;
    // Stretch 1 gives the chart all the spare height. The read-out, time row, tools and buttons
    // keep their own heights.
    right->addWidget(Chart1, 1);
    right->addWidget(Tools->Readout);
    right->addLayout(times);
    right->addWidget(Tools->toolbar());
    right->addLayout(buttons);
    auto *all = new QHBoxLayout(this);
    all->setContentsMargins(2, 2, 2, 2);
    all->addLayout(left);
    all->addLayout(right, 1);

    connect(Timer1, &QTimer::timeout, this, &TGraphView::Timer1Timer);
    connect(ApplyBtn, &QPushButton::clicked, this, &TGraphView::ApplyBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &TGraphView::CancelBtnClick);
    // Both choosing an item and typing in the box reach StpXEdtChange, so a typed step applies at
    // each keystroke.
    connect(StpXEdt, &QComboBox::activated, this, &TGraphView::StpXEdtChange);
    connect(StpXEdt->lineEdit(), &QLineEdit::textEdited, this, &TGraphView::StpXEdtChange);
    auto pickerChanged = [this] {
        UpdateIntervalBtn->show();
        CancelUpdateIntervalBtn->show();
    };
    connect(MinXEdt, &QDateTimeEdit::dateTimeChanged, this, pickerChanged);
    connect(MaxXEdt, &QDateTimeEdit::dateTimeChanged, this, pickerChanged);
    connect(UpdateIntervalBtn, &QPushButton::clicked, this, &TGraphView::UpdateIntervalBtnClick);
    connect(CancelUpdateIntervalBtn, &QPushButton::clicked, this, &TGraphView::CancelUpdateIntervalBtnClick);
    connect(XLeftBtn, &QToolButton::clicked, this, &TGraphView::XLeftBtnClick);
    connect(XRightBtn, &QToolButton::clicked, this, &TGraphView::XRightBtnClick);
    connect(XScaleUpButton, &QPushButton::clicked, this, &TGraphView::XScaleUpButtonClick);
    connect(XScaleDownButton, &QPushButton::clicked, this, &TGraphView::XScaleDownButtonClick);
    connect(YUpBtn, &QToolButton::clicked, this, &TGraphView::YUpBtnClick);
    connect(YDownBtn, &QToolButton::clicked, this, &TGraphView::YDownBtnClick);
    connect(YScaleUpBtn, &QPushButton::clicked, this, &TGraphView::YScaleUpBtnClick);
    connect(YScaleDownButton, &QPushButton::clicked, this, &TGraphView::YScaleDownButtonClick);
    connect(AutoScaleYBtn, &QPushButton::clicked, this, &TGraphView::AutoScaleYBtnClick);
    connect(MaxYEdt, &QLineEdit::editingFinished, this, &TGraphView::MaxYEdtExit);
    connect(MinYEdt, &QLineEdit::editingFinished, this, &TGraphView::MinYEdtExit);
    connect(StepYEdt, &QLineEdit::editingFinished, this, &TGraphView::StepYEdtExit);
    connect(TrackBtn, &QPushButton::clicked, this, &TGraphView::TrackBtnClick);
    connect(LblBtn, &QPushButton::clicked, this, &TGraphView::LblBtnClick);
    connect(PrintBtn, &QPushButton::clicked, this, &TGraphView::PrintBtnClick);
    // setWindow blocks this signal, so only ranges changed by the chart itself (drag, wheel, zoom)
    // land here. Queuing lets the range change finish before the lines are thinned again.
    connect(Chart1->xAxis, qOverload<const QCPRange &>(&QCPAxis::rangeChanged), this, [this] {
        // Thinning depends on the visible span: redo it when the span changes by other means.
        if (!passRunning())
            QMetaObject::invokeMethod(
                this, [this] { refreshChart(); }, Qt::QueuedConnection);
    });
}

void TGraphView::FormCreate()
{
    // Both bounds at zero mean nothing is loaded. TrackBtnClick tests for this.
    loader_.LoadedMin = loader_.LoadedMax = 0;
    setFollowing(true);
}

void TGraphView::showEvent(QShowEvent *e)
{
    QWidget::showEvent(e);
    // Shown by its opener (not merely uncovered by its tab).
    if (needsFormShow_) {
        needsFormShow_ = false;
        FormShow();
    }
}

void TGraphView::closeEvent(QCloseEvent *e)
{
    bool canClose = true;
    FormCloseQuery(canClose);
    if (!canClose) {
        e->ignore();
        return;
    }
    Timer1->stop();
    // Next time it is shown, the window runs FormShow again.
    needsFormShow_ = true;
    e->accept();
}

bool TGraphView::following() const { return following_; }

void TGraphView::setFollowing(bool on)
{
    // Only the flag and the button's colour change here. UpdateChrt reads following() into its
    // input on the next pass.
    following_ = on;
    TrackBtn->setStyleSheet(on ? kGreen : kGrey);
}

void TGraphView::setWindow(double min, double max)
{
    xMin_ = min;
    xMax_ = max;
    // Signals are blocked so this change does not queue a refresh through the rangeChanged
    // handler. xMin_ and xMax_ are in days, and the axis takes them as chart keys.
    Chart1->xAxis->blockSignals(true);
    Chart1->xAxis->setRange(ChartTime::toKey(min), ChartTime::toKey(max));
    Chart1->xAxis->blockSignals(false);
}

// PollRow is one-based, with 0 meaning no row. It is searched again only when the poll table's
// generation changes. Each matching row overwrites it, so the last match wins: matches at indices
// 2 and 6 leave PollRow 7.
const PollEntry *TGraphView::pollEntry() const
{
    PollEngine *poll = log_ ? log_->poll() : nullptr;
    if (!poll)
        return nullptr;
    if (pollGeneration_ != poll->generation()) {
        // The poll table was rebuilt (a configuration change): find the channel's row again.
        pollGeneration_ = poll->generation();
        PollRow = 0;
        for (int i = 0; i < poll->RowCount(); ++i) {
            const PollEntry &e = poll->rows()[size_t(i)];
            if (e.DeviceID == DeviceID && e.ChannelNum == ChannelNum && e.Register == Register)
                PollRow = i + 1;
        }
    }
    // Also guards a stored row that lies beyond a table that has since shrunk.
    if (PollRow <= 0 || PollRow > poll->RowCount())
        return nullptr;
    return &poll->rows()[size_t(PollRow - 1)];
}

void TGraphView::FormShow()
{
    if (!log_)
        return;
    // 1. Empty series; what was loaded before is gone with them.
    loader_.DeviceID = DeviceID;
    loader_.Register = Register;
    // resetSeries leaves the main series at index 0, which the channel rows below colour and name.
    loader_.resetSeries();
    loader_.LoadedMin = loader_.LoadedMax = 0;
    loader_.LoadMark = 0;
    // 3. The channel's poll-table row (the last that matches).
    if (PollEngine *poll = log_->poll())
        pollGeneration_ = ~poll->generation();
    pollEntry();
    // 4-5. The channel's rows: the main one colours the main line, the others marked for the graph
    // get a line each.
    ExtraRegisters.clear();
    // A failure reading the channel list is shown in a box. The main line then keeps its default
    // colour and title, and extra lines stop at the failing row.
    try {
        for (const ChannelRow &row : log_->channels()) {
            if (row.deviceId != DeviceID || row.channelNum != ChannelNum)
                continue;
            if (row.channelMainValue) {
                loader_.series[0].color = row.color;
                loader_.series[0].title = row.channelName;
            } else if (row.graph) {
                GraphSeries s;
                // The series name is built from the row's id, and ExtraRegisters collects the
                // extra registers as text.
                s.name = QStringLiteral("GVSRS%1").arg(row.id);
                s.title = row.channelName;
                s.reg = row.reg;
                s.color = row.color;
                loader_.series.push_back(s);
                ExtraRegisters << QString::number(row.reg);
            }
        }
    } catch (const std::exception &e) {
        log_->dialogs().showError(QString::fromUtf8(e.what()));
    }
    for (GraphSeries &s : loader_.series)
        s.headGap = true;
    // One chart line per series must exist before the tools hear of the new series.
    rebuildSeries();
    Tools->channelShown();
    // 6. The last step of time, reaching a tenth of it into the future.
    const double step = GraphNav::stepDays(StpXEdt->currentIndex());
    const double now = log_->clock().now();
    // With a one-day step and now at N, the window runs from N-1 to N+0.1.
    setWindow(now - step, now + 0.1 * step);
    // 7. Settings: shown in the controls; the axes stay.
    const QString section = settingsSection();
    // Defaults are the controls' present values with maxx set to now, so keys missing from the
    // settings read as these.
    GraphNav::Settings def = currentSettings();
    def.maxx = now;
    const GraphNav::Settings s = GraphNav::readSettings(log_->settings(), section, def);
    setFollowing(s.Tracking != GraphNav::TrackingOff);
    // Blocking signals keeps the restore from calling StpXEdtChange or showing the update buttons.
    StpXEdt->blockSignals(true);
    // -1 (a typed step, as stepIndex gives) is accepted. Any other value outside the list falls
    // back to DesignStep.
    StpXEdt->setCurrentIndex(s.stepx >= -1 && s.stepx < GraphNav::StepCount ? s.stepx : GraphNav::DesignStep);
    StpXEdt->blockSignals(false);
    MaxXEdt->blockSignals(true);
    MinXEdt->blockSignals(true);
    MaxXEdt->setDateTime(DayTime::toDateTime(s.maxx));
    MinXEdt->setDateTime(DayTime::toDateTime(s.minx));
    MaxXEdt->blockSignals(false);
    MinXEdt->blockSignals(false);
    StepYEdt->setText(s.stepy);
    MinYEdt->setText(s.minyTxt);
    MaxYEdt->setText(s.maxyTxt);
    // A window that did not follow now shows again the time it showed, as its pickers say.
    if (!following() && s.minx < s.maxx)
        setWindow(s.minx, s.maxx);
    if (!isWindow() && parentWidget()) {
        // Inside the graphs tab: as large as the tab, following the main window's size.
        parentWidget()->removeEventFilter(this);
        parentWidget()->installEventFilter(this);
        fillParent();
    } else if (s.width > 0 && s.height > 0) {
        setGeometry(s.left, s.top, s.width, s.height);
    }
    // Active goes to the window's own section, where the start-up looks for it.
    log_->settings().writeBool(objectName(), QStringLiteral("Active"), true);
    // 8. A read still under way is of the window as it was.
    ++readSerial_;
    readAway_ = false;
    unsetCursor();
    updatePending_ = false;
    Loading = false;
    Printing = false;
    Timer1->start();
    refreshChart();
}

void TGraphView::fillParent()
{
    // Two pixels smaller than the parent each way, and never below one pixel.
    if (QWidget *p = parentWidget())
        setGeometry(0, 0, std::max(1, p->width() - 2), std::max(1, p->height() - 2));
}

bool TGraphView::eventFilter(QObject *watched, QEvent *event)
{
    // Only the parent's resizes matter, and only while the window is embedded rather than
    // top-level.
    if (watched == parentWidget() && event->type() == QEvent::Resize && !isWindow())
        fillParent();
    return QWidget::eventFilter(watched, event);
}

int TGraphView::stepIndex() const
{
    // An edited box whose text is no longer its item's is a step of its own: none of the list.
    const int idx = StpXEdt->currentIndex();
    // An item chosen and then edited gives -1, as does a box with no item selected.
    return idx >= 0 && StpXEdt->currentText() == StpXEdt->itemText(idx) ? idx : -1;
}

QString TGraphView::settingsSection() const { return GraphNav::settingsSection(log_->settings(), objectName()); }

GraphNav::Settings TGraphView::currentSettings() const
{
    GraphNav::Settings s;
    // The settings snapshot comes from the controls, not from xMin_ and xMax_. Position and size
    // come from the widget.
    s.Tracking = following_ ? GraphNav::TrackingOn : GraphNav::TrackingOff;
    s.stepx = stepIndex();
    s.maxx = DayTime::fromDateTime(MaxXEdt->dateTime());
    s.minx = DayTime::fromDateTime(MinXEdt->dateTime());
    s.stepy = StepYEdt->text();
    s.minyTxt = MinYEdt->text();
    s.maxyTxt = MaxYEdt->text();
    s.top = y();
    s.left = x();
    s.width = width();
    s.height = height();
    return s;
}

void TGraphView::rebuildSeries()
{
    // graphs_ is rebuilt in step with loader_.series. refreshChart calls this whenever the two
    // counts differ.
    Chart1->clearGraphs();
    graphs_.clear();
    for (size_t k = 0; k < loader_.series.size(); ++k) {
        const GraphSeries &s = loader_.series[k];
        QCPGraph *g = Chart1->addGraph();
        g->setName(s.title);
        g->setPen(QPen(tColor(s.color), 1));
        g->setAdaptiveSampling(false); // thinned here, with the breaks kept
        // Only the main line marks its points, with 2-pixel squares.
        if (k == 0)
            g->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssSquare, 2));
        graphs_.push_back(g);
    }
    // The legend names the lines, the channel's own too: a window embedded in the graphs tab has no
    // title bar to say whose graph it is.
    Chart1->legend->setVisible(!loader_.series.empty());
}

void TGraphView::Timer1Timer()
{
    if (isVisible())
        UpdateChrt();
}

void TGraphView::UpdateChrt()
{
    if (!log_ || !isVisible())
        return;
    // When the read ends, readArrived runs this pass again.
    if (Loading) {
        // A read is under way: this one runs when it ends (and replaces it when the window moved).
        updatePending_ = true;
        return;
    }
    Loading = true;
    // The window may be destroyed while run is under way. self tells whether it still exists.
    QPointer<TGraphView> self(this);
    bool changed = true;
    bool posted = false;
    GraphLoader::Input in;
    in.now = log_->clock().now();
    in.lastId = log_->newestId();
    in.lastRecordDate = log_->lastRecordDate();
    in.following = following();
    in.stepDays = GraphNav::stepDays(stepIndex());
    in.columns = plotColumns();
    // Plans against the current window. A long read is posted to the worker and leaves Loading set
    // until readArrived. Anything else is read here and applied at once.
    const auto read = [&] {
        // A loader with no series is reset so that series[0] exists for the main register.
        if (loader_.series.empty())
            loader_.resetSeries();
        loader_.series[0].reg = Register;
        double min = xMin_, max = xMax_;
        const GraphLoader::Plan plan = loader_.plan(min, max, in);
        if (plan.kind == GraphLoader::Plan::Kind::Read && longRead(plan)) {
            setWindow(plan.min, plan.max);
            postRead(plan, in);
            posted = true;
            return;
        }
        GraphLoader::Reads reads;
        if (plan.kind == GraphLoader::Plan::Kind::Read) {
            const std::unique_ptr<GraphSource> source = log_->graphSource();
            // The error goes to run's failure path, which calls readFailed.
            if (!source)
                throw StoreError("нет журнала");
            reads = loader_.read(plan, *source);
        }
        changed = applyRead(plan, reads, in);
    };
    // On Failed, readFailed has already cleared Loading. After a post, Loading must stay set, so
    // both cases return early.
    const LogRead::Result result = logRead_->run(this, read, [&] { readFailed(); });
    if (!self || result == LogRead::Result::Failed || posted)
        return;
    Loading = false;
    // Skipped: the pass did nothing. Loading is cleared, but the chart and tools are left as they
    // are.
    if (result == LogRead::Result::Skipped)
        return;
    if (changed)
        refreshChart();
    else
        Chart1->update(); // the overlay moves with the clock
    Tools->afterLoad();
}

// Only spans read by date count (aboveId 0). Spans of 0.6 and 0.5 days total 1.1 and go to the
// background. 0.4 and 0.5 are read at once.
bool TGraphView::longRead(const GraphLoader::Plan &plan)
{
    // What is read by date costs with the records in it; the spans above the last mark hold only
    // what is newer than the last pass.
    double days = 0;
    for (const GraphSpan &s : plan.spans)
        if (s.aboveId == 0)
            days += s.to - s.from;
    return days > 1.0;
}

void TGraphView::postRead(const GraphLoader::Plan &plan, const GraphLoader::Input &in)
{
    // Asked each time: the viewer's log may have grown into a new one since.
    LogView::ReadThread thread = log_->readThread();
    // The worker is made once, for the thread key of the first long read.
    if (!worker_)
        worker_ = GraphReadWorker::forKey(thread.threadKey, std::move(thread.openConnection));
    // What the read needs of the lines: the device and the registers, not the points.
    GraphLoader shape;
    shape.DeviceID = loader_.DeviceID;
    shape.Register = loader_.Register;
    for (const GraphSeries &s : loader_.series) {
        shape.series.emplace_back();
        shape.series.back().reg = s.reg;
    }
    // Shared between the two closures: filled on the worker's thread, then handed to readArrived.
    auto reads = std::make_shared<GraphLoader::Reads>();
    const uint64_t serial = ++readSerial_;
    readAway_ = true;
    // The busy cursor stays until readArrived, readFailed's callers or FormShow unset it.
    setCursor(Qt::BusyCursor);
    worker_->post(
        this,
        [shape, plan, reads, sourceOn = std::move(thread.graphSourceOn)](QSqlDatabase db) {
            const std::unique_ptr<GraphSource> source = sourceOn(db);
            *reads = shape.read(plan, *source);
        },
        [this, serial, plan, in, reads](const QString &error) { readArrived(serial, plan, in, *reads, error); });
}

void TGraphView::readArrived(uint64_t serial, const GraphLoader::Plan &plan, const GraphLoader::Input &in,
                             const GraphLoader::Reads &reads, const QString &error)
{
    if (serial != readSerial_)
        return; // the window was opened afresh since
    readAway_ = false;
    unsetCursor();
    QPointer<TGraphView> self(this);
    // Moved meanwhile: what was read is of a window no longer shown; the newer request replaces it.
    const bool superseded = plan.min != xMin_ || plan.max != xMax_;
    // A hidden window drops the result, but still clears Loading and runs a waiting pass below.
    if (!superseded && isVisible()) {
        const LogRead::Result result = logRead_->run(
            this,
            [&] {
                if (!error.isEmpty())
                    throw StoreError(error.toStdString());
                applyRead(plan, reads, in);
            },
            [&] { readFailed(); });
        if (!self || result == LogRead::Result::Failed)
            return;
        refreshChart();
    }
    Loading = false;
    // A superseded read plans again for the window now shown. A pass asked for meanwhile runs now.
    if (superseded || updatePending_) {
        updatePending_ = false;
        UpdateChrt();
    }
}

bool TGraphView::applyRead(const GraphLoader::Plan &plan, const GraphLoader::Reads &reads, const GraphLoader::Input &in)
{
    const double lmin = loader_.LoadedMin, lmax = loader_.LoadedMax;
    const auto lastValue = loader_.apply(plan, reads, in.lastId);
    const bool read = plan.kind == GraphLoader::Plan::Kind::Read;
    // Changed when data was read, or when the plan moved the window or the loaded range.
    const bool changed = read || plan.min != xMin_ || plan.max != xMax_ || lmin != loader_.LoadedMin ||
                         lmax != loader_.LoadedMax;
    setWindow(plan.min, plan.max);
    // Only while following, after a read that yields a last value: the value axis is refitted to
    // all lines, the main line's extent and that value.
    if (read && in.following && lastValue) {
        double lo = 0, hi = 0, mlo = 0, mhi = 0;
        dataExtent(lo, hi);
        const bool mainHas = loader_.series[0].yRange(mlo, mhi);
        FollowValueAxis(axis_, lo, hi, *lastValue, mainHas, mlo, mhi);
    }
    return changed;
}

void TGraphView::logChanged()
{
    // The serial bump drops a background read of the old log. readFailed empties the series so the
    // next pass reads from nothing.
    ++readSerial_; // a read under way is of the old log
    unsetCursor();
    readFailed();
    UpdateChrt();
}

void TGraphView::readFailed()
{
    // Start again from nothing at the next pass.
    for (GraphSeries &s : loader_.series)
        s.clear();
    loader_.LoadedMin = loader_.LoadedMax = 0;
    loader_.LoadMark = 0;
    Loading = false;
    readAway_ = false;
    updatePending_ = false;
    refreshChart();
}

void TGraphView::dataExtent(double &lo, double &hi) const
{
    bool any = false;
    for (const GraphSeries &s : loader_.series) {
        double a, b;
        if (!s.yRange(a, b))
            continue;
        // The first series that has a range sets both bounds. Later ones only widen them.
        lo = any ? std::min(lo, a) : a;
        hi = any ? std::max(hi, b) : b;
        any = true;
    }
    // With no values anywhere the extent is 0..0, which applyAxes widens to -1..1.
    if (!any)
        lo = hi = 0;
}

double TGraphView::yMin() const
{
    double lo, hi;
    dataExtent(lo, hi);
    // effMin uses the field's value, or the data's low end when the field is automatic.
    return axis_.effMin(lo);
}

double TGraphView::yMax() const
{
    double lo, hi;
    dataExtent(lo, hi);
    return axis_.effMax(hi);
}

void TGraphView::applyAxes()
{
    double lo = yMin(), hi = yMax();
    // Equal bounds, reversed bounds or NaN widen by one on each side, so 5..5 becomes 4..6.
    if (!(hi > lo)) {
        lo -= 1;
        hi += 1;
    }
    Chart1->yAxis->setRange(lo, hi);
    if (axis_.step > 0) {
        auto fixed = QSharedPointer<QCPAxisTickerFixed>::create();
        fixed->setTickStep(axis_.step);
        Chart1->yAxis->setTicker(fixed);
    } else if (qSharedPointerDynamicCast<QCPAxisTickerFixed>(Chart1->yAxis->ticker())) {
        Chart1->yAxis->setTicker(QSharedPointer<QCPAxisTicker>::create());
    }
    // Re-applies the time range with signals blocked, in case it drifted.
    setWindow(xMin_, xMax_);
}

int TGraphView::plotColumns() const
{
    // Before the first layout the plot has no width yet: take the widget's, or a screen's.
    int columns = Chart1->axisRect()->width();
    if (columns < 100)
        columns = Chart1->width() >= 100 ? Chart1->width() : 1000;
    return columns;
}

void TGraphView::refreshChart()
{
    if (graphs_.size() != loader_.series.size())
        rebuildSeries();
    const double width = plotColumns();
    // Days per pixel: one day over 1000 pixels gives 0.001 day a column.
    const double column = (xMax_ - xMin_) / width; // days
    const double interval = loader_.LoadedInterval;
    std::vector<double> x, y, ox, oy;
    // A value is in force until the log says otherwise: up to its newest record, within the window.
    const double holdUntil = log_ ? std::min(xMax_, log_->lastRecordDate()) : -std::numeric_limits<double>::infinity();
    const auto keys = [](const std::vector<double> &days) {
        QVector<double> k;
        k.reserve(qsizetype(days.size()));
        for (double v : days)
            k.push_back(ChartTime::toKey(v));
        return k;
    };
    for (size_t k = 0; k < loader_.series.size(); ++k) {
        loader_.series[k].drawable(x, y, holdUntil);
        // Thinned only when there are more than twice as many points as pixels: at 1000 pixels,
        // 2500 points are thinned and 1800 are not.
        if (double(x.size()) > 2 * width && column > 0) {
            // Thinned reads are exact on whole intervals: columns of as many of them as fit a pixel.
            if (interval > 0)
                DecimateIntervals(x, y, interval, std::max<int64_t>(1, int64_t(column / interval)), ox, oy);
            else
                DecimateMinMax(x, y, xMin_, column, ox, oy);
            // The final true tells QCustomPlot the keys are already sorted.
            graphs_[k]->setData(keys(ox), QVector<double>(oy.begin(), oy.end()), true);
        } else {
            graphs_[k]->setData(keys(x), QVector<double>(y.begin(), y.end()), true);
        }
    }
    Tools->redraw();
    // The value axis is applied after the data, since automatic bounds come from the loaded
    // extent.
    applyAxes();
    // A queued replot folds the repaints of several changes into one.
    Chart1->replot(QCustomPlot::rpQueuedReplot);
}

void TGraphView::CancelBtnClick()
{
    Timer1->stop();
    close();
}

void TGraphView::FormCloseQuery(bool &canClose)
{
    canClose = true;
    // A window closed by hand stays for reuse, hidden: it is no longer open when the program ends.
    if (!log_ || isHidden())
        return;
    GraphNav::writeSettings(log_->settings(), settingsSection(), currentSettings(), std::nullopt);
    // Active is written as whether the program is closing: true for a window open at exit, false
    // for one closed by hand.
    log_->settings().writeBool(objectName(), QStringLiteral("Active"), log_->closing());
}

void TGraphView::ApplyBtnClick()
{
    if (!log_)
        return;
    // Returns the first field that failed to read. A bad minimum or maximum takes the focus back
    // and stops. A bad step stops without moving the focus.
    const int failed = GraphNav::applyYFields(axis_, MinYEdt->text(), MaxYEdt->text(), StepYEdt->text());
    applyAxes();
    if (failed == int(GraphNav::YField::Min) || failed == int(GraphNav::YField::Max)) {
        (failed == int(GraphNav::YField::Min) ? MinYEdt : MaxYEdt)->setFocus();
        return;
    }
    if (failed == int(GraphNav::YField::Step))
        return;
    // A typed step (-1) leaves the time window as it is.
    if (const int idx = stepIndex(); idx >= 0) {
        const double span = xMax_ - xMin_;
        if (following()) {
            if (const double last = log_->lastRecordDate(); xMax_ < last) {
                // The newest record is placed a fifth of the span inside the right edge. With a
                // one-day span, window 9..10 and last 10.5, d is 0.7, giving 9.7..10.7.
                const double d = last + 0.2 * span - xMax_;
                setWindow(xMin_ + d, xMax_ + d);
            }
        } else {
            // Not following: the window starts at the From picker and lasts one step.
            const double from = DayTime::fromDateTime(MinXEdt->dateTime());
            setWindow(from, from + GraphNav::stepDays(idx));
        }
    }
    GraphNav::writeSettings(log_->settings(), settingsSection(), currentSettings(), std::nullopt);
}

// False without a log or when the wait is given up. Every caller then does nothing.
bool TGraphView::waitForLog() { return logRead_ && logRead_->waitUntilFree(this); }

void TGraphView::reload()
{
    UpdateEditFields();
    CheckTracking();
    UpdateChrt();
}

void TGraphView::finish()
{
    UpdateEditFields();
    CheckTracking();
    // Enabled only around the click, so the hidden button can be pressed from code but never by
    // the user.
    ApplyBtn->setEnabled(true);
    ApplyBtn->click();
    ApplyBtn->setEnabled(false);
    UpdateChrt();
}

void TGraphView::UpdateEditFields()
{
    // Fields are left alone while a load pass runs.
    if (passRunning())
        return;
    // The pickers are rewritten only when no edit is pending, that is, while the update button is
    // hidden.
    if (UpdateIntervalBtn->isHidden()) {
        MinXEdt->blockSignals(true);
        MaxXEdt->blockSignals(true);
        MinXEdt->setDateTime(DayTime::toDateTime(xMin_));
        MaxXEdt->setDateTime(DayTime::toDateTime(xMax_));
        MinXEdt->blockSignals(false);
        MaxXEdt->blockSignals(false);
    }
    MaxYEdt->setText(axis_.autoMax ? QString() : GraphNav::fieldText(axis_.max));
    MinYEdt->setText(axis_.autoMin ? QString() : GraphNav::fieldText(axis_.min));
    StepYEdt->setText(axis_.step != 0 ? GraphNav::fieldText(axis_.step) : QString());
    StpXEdt->blockSignals(true);
    // matchStep picks the list item for the span. Signals stay blocked so StpXEdtChange does not
    // run.
    StpXEdt->setCurrentIndex(GraphNav::matchStep(xMax_ - xMin_));
    StpXEdt->blockSignals(false);
}

void TGraphView::CheckTracking()
{
    const double last = log_ ? log_->lastRecordDate() : 0;
    // The newest record must lie strictly inside the window. In 9..10 a record at 10 or 8 turns
    // following off, and one at 9.5 keeps it.
    if (xMin_ >= last || xMax_ <= last) {
        setFollowing(false);
    } else {
        UpdateIntervalBtn->hide();
        CancelUpdateIntervalBtn->hide();
    }
}

void TGraphView::StpXEdtChange()
{
    if (!waitForLog())
        return;
    const int idx = stepIndex();
    // Following, the pickers may still hold the end of a longer step, far ahead of now.
    const double maxX = DayTime::fromDateTime(MaxXEdt->dateTime());
    // Following steps are placed against now, so a long step's end far ahead is pulled back.
    // Otherwise the window keeps the pickers' end.
    const auto w = following() ? GraphNav::followStep(maxX, log_->clock().now(), idx, log_->firstLogDate())
                               : GraphNav::stepChange(maxX, idx, log_->firstLogDate());
    MinXEdt->blockSignals(true);
    MaxXEdt->blockSignals(true);
    MinXEdt->setDateTime(DayTime::toDateTime(w.min));
    MaxXEdt->setDateTime(DayTime::toDateTime(w.max));
    MinXEdt->blockSignals(false);
    MaxXEdt->blockSignals(false);
    setWindow(w.min, w.max);
    // The typed text stays in the box while the window is set.
    const QString typed = StpXEdt->currentText();
    finish();
    // Restored only for a typed step that still matches no item.
    if (idx < 0 && StpXEdt->currentIndex() < 0) {
        StpXEdt->blockSignals(true);
        StpXEdt->setEditText(typed);
        StpXEdt->blockSignals(false);
    }
}

void TGraphView::UpdateIntervalBtnClick()
{
    if (!waitForLog())
        return;
    const double a = DayTime::fromDateTime(MinXEdt->dateTime());
    const double b = DayTime::fromDateTime(MaxXEdt->dateTime());
    // Nothing comes back when the pickers' interval is refused. The fields then show the window
    // that remains.
    const auto w = GraphNav::updateInterval(a, b, log_->firstLogDate(), log_->clock().now(), {xMin_, xMax_});
    // Hiding the buttons first lets UpdateEditFields rewrite the pickers with the new window.
    CancelUpdateIntervalBtnClick();
    if (!w) {
        UpdateEditFields();
        return;
    }
    setWindow(w->min, w->max);
    UpdateEditFields();
    CheckTracking();
    ApplyBtn->setEnabled(true);
    ApplyBtn->click();
    ApplyBtn->setEnabled(false);
    UpdateChrt();
}

void TGraphView::CancelUpdateIntervalBtnClick()
{
    UpdateIntervalBtn->hide();
    CancelUpdateIntervalBtn->hide();
}

void TGraphView::XLeftBtnClick()
{
    if (!waitForLog())
        return;
    const auto w = GraphNav::moveLeft({xMin_, xMax_}, log_->firstLogDate());
    setWindow(w.min, w.max);
    reload();
}

void TGraphView::XRightBtnClick()
{
    if (!waitForLog())
        return;
    const auto w = GraphNav::moveRight({xMin_, xMax_}, log_->clock().now());
    setWindow(w.min, w.max);
    reload();
}

void TGraphView::XScaleUpButtonClick()
{
    if (!waitForLog())
        return;
    const auto w = GraphNav::scaleUp({xMin_, xMax_});
    setWindow(w.min, w.max);
    reload();
}

void TGraphView::XScaleDownButtonClick()
{
    if (!waitForLog())
        return;
    const auto w = GraphNav::scaleDown({xMin_, xMax_}, log_->firstLogDate(), log_->clock().now());
    setWindow(w.min, w.max);
    reload();
}

void TGraphView::YUpBtnClick()
{
    if (!waitForLog())
        return;
    // Up passes +0.2 and down -0.2, with the bounds shown now. The edits follow axis_.
    GraphNav::shiftValue(axis_, yMin(), yMax(), 0.2);
    UpdateEditFields();
    refreshChart();
}

void TGraphView::YDownBtnClick()
{
    if (!waitForLog())
        return;
    GraphNav::shiftValue(axis_, yMin(), yMax(), -0.2);
    UpdateEditFields();
    refreshChart();
}

void TGraphView::YScaleUpBtnClick()
{
    if (!waitForLog())
        return;
    // Zooming in passes +0.2 and out -0.2, together with the bounds now shown.
    GraphNav::scaleValue(axis_, yMin(), yMax(), 0.2);
    UpdateEditFields();
    refreshChart();
}

void TGraphView::YScaleDownButtonClick()
{
    if (!waitForLog())
        return;
    GraphNav::scaleValue(axis_, yMin(), yMax(), -0.2);
    UpdateEditFields();
    refreshChart();
}

void TGraphView::AutoScaleYBtnClick()
{
    if (!waitForLog())
        return;
    // Returns the axis to automatic bounds, which then come from the loaded data.
    GraphNav::autoValue(axis_);
    UpdateEditFields();
    refreshChart();
}

void TGraphView::yEditActed(GraphNav::YField field)
{
    // Static, so shared by every window. It stops a second exit signal, raised while a box or a
    // focus change is handled, from acting twice.
    static bool acting = false; // a box taking the focus ends the edit once more
    if (acting || !log_)
        return;
    acting = true;
    // Clears the flag on every return, early or late.
    struct Reset {
        bool &b;
        ~Reset() { b = false; }
    } reset{acting};
    if (!waitForLog())
        return;
    QLineEdit *edit = field == GraphNav::YField::Max ? MaxYEdt : field == GraphNav::YField::Min ? MinYEdt : StepYEdt;
    const auto outcome = GraphNav::applyYEdit(axis_, field, edit->text(), yMin(), yMax());
    // A refused step shows a stop message and leaves the field's text and axis_ as they were.
    if (outcome == GraphNav::YEdit::Refused) {
        log_->dialogs().message(windowTitle(), QString::fromUtf8(GraphNav::NegativeStepMessage), Dialogs::Icon::Stop,
                                Dialogs::Ok);
        return;
    }
    if (outcome == GraphNav::YEdit::Cleared)
        edit->clear();
    refreshChart();
    // finish presses Apply and starts a load pass, so the window and settings follow the new axis.
    finish();
}

void TGraphView::MaxYEdtExit() { yEditActed(GraphNav::YField::Max); }

void TGraphView::MinYEdtExit() { yEditActed(GraphNav::YField::Min); }

void TGraphView::StepYEdtExit() { yEditActed(GraphNav::YField::Step); }

void TGraphView::TrackBtnClick()
{
    if (!waitForLog())
        return;
    // Turning following off only changes the flag. The window stays where it is.
    if (following()) {
        setFollowing(false);
        return;
    }
    setFollowing(true);
    // Zero marks nothing loaded (FormCreate, FormShow, readFailed), so the window is first placed
    // by Apply.
    if (loader_.LoadedMin + loader_.LoadedMax == 0) {
        ApplyBtn->setEnabled(true);
        ApplyBtn->click();
        ApplyBtn->setEnabled(false);
    }
    UpdateChrt();
}

void TGraphView::LblBtnClick()
{
    for (GraphSeries &s : loader_.series)
        if (!s.points.empty())
            s.marks = !s.marks;
    Chart1->update();
}

void TGraphView::zoomTo(double x0, double x1, double y0, double y1)
{
    // The view is saved only before the first zoom, so one undo returns past several zooms.
    if (!zoomed_)
        beforeZoom_ = {xMin_, xMax_, axis_};
    zoomed_ = true;
    setWindow(std::min(x0, x1), std::max(x0, x1));
    // A zoom fixes both value bounds (automatic off) and keeps the grid step.
    axis_ = {std::min(y0, y1), std::max(y0, y1), false, false, axis_.step};
    refreshChart();
}

void TGraphView::Chart1Zoom() { reload(); }

void TGraphView::Chart1UndoZoom()
{
    if (zoomed_) {
        zoomed_ = false;
        setWindow(beforeZoom_.xMin, beforeZoom_.xMax);
        axis_ = beforeZoom_.axis;
        refreshChart();
    }
    // A double-click undo skips the reload. Chart1DblClick refreshes the fields instead.
    if (!undoByDblClick_)
        reload();
}

void TGraphView::Chart1Scroll()
{
    if (passRunning())
        return;
    reload();
}

bool TGraphView::Chart1AllowScroll(double newMin) const
{
    return log_ && GraphNav::allowScroll(newMin, log_->firstLogDate(), log_->lastRecordDate());
}

void TGraphView::Chart1DblClick()
{
    if (!zoomed_)
        return;
    undoByDblClick_ = true;
    Chart1UndoZoom();
    undoByDblClick_ = false;
    // The fields show the view again, as after any other undo.
    UpdateEditFields();
}

QString TGraphView::hoverText(const QPoint &pos) const
{
    // Squared pixel distance: only points closer than about 10 pixels qualify, since 10*10 = 100
    // is under 101 but 11*11 is not.
    double best = 10 * 10 + 1;
    QString text;
    for (size_t k = 0; k < loader_.series.size() && k < graphs_.size(); ++k) {
        for (const GraphPoint &p : loader_.series[k].points) {
            // Marker points carry no value to show.
            if (p.marker)
                continue;
            const double px = Chart1->xAxis->coordToPixel(ChartTime::toKey(p.x));
            const double py = Chart1->yAxis->coordToPixel(p.y);
            const double d = (px - pos.x()) * (px - pos.x()) + (py - pos.y()) * (py - pos.y());
            if (d < best) {
                best = d;
                text = QStringLiteral("%1\n%2: %3")
                           .arg(DayTime::toDateTime(p.x).toString(QStringLiteral("dd.MM.yy HH:mm:ss")),
                                loader_.series[k].title, GraphNav::numberText(p.y));
            }
        }
    }
    // With no line point near, the comparison overlay's points are tried.
    return text.isEmpty() ? Tools->hoverText(pos) : text;
}

void TGraphView::paintOver(QPainter &p)
{
    paintMarks(p);
    Tools->paint(p);
}

bool TGraphView::toolKey(QKeyEvent *e) { return Tools->key(e); }
bool TGraphView::toolMousePress(QMouseEvent *e) { return Tools->mousePress(e); }
bool TGraphView::toolMouseMove(QMouseEvent *e) { return Tools->mouseMove(e); }
bool TGraphView::toolMouseRelease(QMouseEvent *e) { return Tools->mouseRelease(e); }

void TGraphView::panValues(double lower, double upper)
{
    axis_ = {lower, upper, false, false, axis_.step};
    applyAxes();
}

void TGraphView::paintMarks(QPainter &p)
{
    // Point labels of the lines that show them; a label that would cover one already drawn is left
    // out, so that dense points give a readable few instead of a pile.
    std::vector<QRect> labels;
    // Each label's rectangle is built from its baseline point and checked against every label
    // drawn before.
    const QFontMetrics lfm(p.font());
    for (size_t k = 0; k < loader_.series.size(); ++k) {
        const GraphSeries &s = loader_.series[k];
        if (!s.marks)
            continue;
        p.setPen(tColor(s.color));
        for (const GraphPoint &pt : s.points) {
            // Stops adding labels once 2000 are drawn. Points outside the window or at gaps get
            // none.
            if (pt.marker || pt.gap || pt.x < xMin_ || pt.x > xMax_ || labels.size() >= 2000)
                continue;
            const QString text = GraphNav::numberText(pt.y);
            const QPoint at(int(Chart1->xAxis->coordToPixel(ChartTime::toKey(pt.x))),
                            int(Chart1->yAxis->coordToPixel(pt.y)) - 4);
            const QRect r(at.x(), at.y() - lfm.ascent(), lfm.horizontalAdvance(text), lfm.height());
            if (std::any_of(labels.begin(), labels.end(), [&r](const QRect &o) { return o.intersects(r); }))
                continue;
            labels.push_back(r);
            p.drawText(at, text);
        }
    }
    // Counts the labels actually drawn in this paint.
    marksDrawn_ = int(labels.size());
}

void TGraphView::paintOverlay(QPainter &p)
{
    // Both flags are reset first, so each early return below reports that nothing was drawn.
    overlayShown_ = false;
    overlayFlat_ = false;
    if (!log_)
        return;
    const QRect plot = Chart1->axisRect()->rect();
    paintMarks(p);
    Tools->paint(p);
    const double last = log_->lastRecordDate();
    // No time line while printing, while hidden, or when the newest record falls outside [xMin_,
    // xMax_).
    if (Printing || !isVisible() || !(last >= xMin_ && last < xMax_))
        return;
    const PollEntry *e = pollEntry();
    const GraphPoint *lp = loader_.series.empty() ? nullptr : loader_.series[0].lastValue();
    // Needs three things: no record newer than the last load, the poll row reporting an unchanged
    // value, and a last point on the main line. The line runs level from that point to now.
    if (log_->newestId() == loader_.LoadMark && e && e->UnchangedSince > 0 && lp) {
        // The value has not changed since it was last logged.
        p.setPen(QPen(tColor(loader_.series[0].color), 1));
        const double y = Chart1->yAxis->coordToPixel(lp->y);
        p.drawLine(QPointF(Chart1->xAxis->coordToPixel(ChartTime::toKey(lp->x)), y),
                   QPointF(Chart1->xAxis->coordToPixel(ChartTime::toKey(log_->clock().now())), y));
        overlayFlat_ = true;
    }
    const double x = Chart1->xAxis->coordToPixel(ChartTime::toKey(last));
    p.setPen(QPen(QColor(255, 0, 0), 1, Qt::DashLine));
    p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    overlayText_ = DayTime::toDateTime(last).toString(QStringLiteral("hh:mm:ss"));
    const QFontMetrics fm(p.font());
    // Inside the plot, at its foot: the time axis' labels below stay readable.
    const QRect box(int(x) - 20, plot.bottom() - fm.height(), fm.horizontalAdvance(overlayText_) + 4, fm.height());
    overlayBox_ = box;
    p.fillRect(box, QColor(255, 255, 0));
    p.setPen(Qt::black);
    p.drawText(box, Qt::AlignCenter, overlayText_);
    overlayShown_ = true;
}

void TGraphView::PrintBtnClick()
{
    if (!log_)
        return;
    const QString caption = windowTitle() + QStringLiteral("    ") + DayTime::display(xMin_) + QStringLiteral(" — ") +
                            DayTime::display(xMax_);
    // Printing is handed over so paintOverlay leaves out the time line while the page is drawn.
    static_cast<GraphChart *>(Chart1)->printPage(log_->dialogs(), caption, &Printing);
}
