/*
 * Adds a toolbar and a text readout to a graph window. These provide two cursors, range
 * statistics, an overlay of the same window shifted back in time, and PNG and record exports. The
 * mouse and key handlers return whether they took the event, and paint draws the cursors over the
 * chart. The overlay is a second GraphLoader filled for the shifted range and drawn as dashed
 * graphs at their times moved forward again. updateReadout reads the log through LogRead and skips
 * recounting while its Key matches what is shown. afterLoad refreshes the overlay and readout
 * after every load of the window.
 */
#include "graph/GraphTools.h"
#include "base/DateTime.h"
#include "base/HistoryLock.h"
#include "base/IniFile.h"
#include "base/Clock.h"
#include "base/Cp1251.h"
#include "base/Dialogs.h"
#include "base/LogRead.h"
#include "graph/GraphChart.h"
#include "graph/GraphNav.h"
#include "graph/TGraphView.h"
#include "history/GridExport.h"
#include "history/HistoryFilter.h"
#include "history/HistoryTab.h"
#include "history/LogPaging.h"
#include "station/LogView.h"
#include "store/Database.h"

#include <QBoxLayout>
#include <QBuffer>
#include <QComboBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <algorithm>
#include <cmath>
#include <limits>
#include <qcustomplot.h>

namespace {

// The colour is unpacked with red in the lowest byte, green in the next and blue in the third; the
// top byte is ignored.
QColor tColor(int c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

QString when(double days) { return DayTime::toDateTime(days).toString(QStringLiteral("dd.MM.yy HH:mm:ss")); }

constexpr int kGrip = 5; // pixels either side of a cursor that take it

} // namespace

GraphTools::GraphTools(TGraphView *view, LogView *log) : QObject(view), view_(view), log_(log)
{
    // logRead_ exists only when there is a log view, and every method that reads the log checks
    // log_ first.
    if (log_)
        logRead_ = std::make_unique<LogRead>(log_->readLock(), log_->closing(), log_->dialogs());
    toolbar_ = new QWidget(view);
    toolbar_->setObjectName(QStringLiteral("GraphToolsBar"));
    auto *row = new QHBoxLayout(toolbar_);
    row->setContentsMargins(0, 0, 0, 0);
    // Creates a button in toolbar_, appends it to the row and stores it through the reference
    // argument.
    const auto button = [this, row](QPushButton *&b, const char *name, const QString &text, const QString &hint,
                                    bool checkable) {
        b = new QPushButton(text, toolbar_);
        b->setObjectName(QLatin1String(name));
        b->setToolTip(hint);
        b->setCheckable(checkable);
        b->setAutoDefault(false);
        row->addWidget(b);
    };
    button(CursorsBtn, "CursorsBtn", QStringLiteral("Курсоры"),
           QStringLiteral("Два курсора: перетаскиваются мышью, стрелки ← → переводят выбранный от точки к точке "
                          "(1 и 2 выбирают курсор)"),
           true);
    button(StatsBtn, "StatsBtn", QStringLiteral("Статистика"),
           QStringLiteral("Минимум, максимум, среднее по времени и время выше и ниже уставок — между курсорами "
                          "или по видимому окну, по записям журнала"),
           true);
    auto *compareLabel = new QLabel(QStringLiteral("Сравнить с"), toolbar_);
    CompareEdt = new QComboBox(toolbar_);
    CompareEdt->setObjectName(QStringLiteral("CompareEdt"));
    CompareEdt->setAccessibleName(QStringLiteral("Сравнить с прошлым периодом"));
    CompareEdt->setToolTip(QStringLiteral("Наложить то же окно, сдвинутое назад: сутки, неделя или свой интервал "
                                          "(например, «36 ч», «2 сут», «90 мин»)"));
    CompareEdt->setEditable(true);
    // NoInsert keeps typed intervals out of the list, so indexes 0 to 2 stay the fixed choices
    // that choiceSeconds maps.
    CompareEdt->setInsertPolicy(QComboBox::NoInsert);
    CompareEdt->addItems(
        {QStringLiteral("не сравнивать"), QStringLiteral("сутки назад"), QStringLiteral("неделю назад")});
    CompareEdt->lineEdit()->setAccessibleName(CompareEdt->accessibleName());
    compareLabel->setBuddy(CompareEdt);
    row->addWidget(compareLabel);
    row->addWidget(CompareEdt);
    button(ExportRecordsBtn, "ExportRecordsBtn", QStringLiteral("Экспорт записей..."),
           QStringLiteral("Записи журнала всех линий за показанное время, в формате экспорта истории"), false);
    auto *pngLabel = new QLabel(QStringLiteral("PNG"), toolbar_);
    row->addWidget(pngLabel);
    const auto spin = [this, row](QSpinBox *&s, const char *name, const QString &hint) {
        s = new QSpinBox(toolbar_);
        s->setObjectName(QLatin1String(name));
        // A value of 0 shows as "экран", and savePng then uses the chart's size on screen.
        s->setRange(0, 10000);
        s->setSpecialValueText(QStringLiteral("экран"));
        s->setToolTip(hint);
        s->setAccessibleName(hint);
        row->addWidget(s);
    };
    spin(PngWidthEdt, "PngWidthEdt", QStringLiteral("Ширина рисунка, точек (экран — как на экране)"));
    row->addWidget(new QLabel(QStringLiteral("×"), toolbar_));
    spin(PngHeightEdt, "PngHeightEdt", QStringLiteral("Высота рисунка, точек (экран — как на экране)"));
    pngLabel->setBuddy(PngWidthEdt);
    button(ExportPngBtn, "ExportPngBtn", QStringLiteral("Сохранить PNG..."),
           QStringLiteral("График как рисунок PNG, с метками и курсорами"), false);
    row->addStretch();

    Readout = new QPlainTextEdit(view);
    Readout->setObjectName(QStringLiteral("Readout"));
    Readout->setAccessibleName(QStringLiteral("Показания курсоров и статистика"));
    Readout->setReadOnly(true);
    Readout->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The readout is about nine text lines high.
    Readout->setMaximumHeight(Readout->fontMetrics().lineSpacing() * 9 + 8);
    Readout->hide();

    // Turning cursors on moves any cursor not inside the visible window (NaN included) to one
    // third or two thirds of it. In a window 0..3, the cursors go to 1 and 2.
    connect(CursorsBtn, &QPushButton::toggled, this, [this](bool on) {
        if (on) {
            const double a = view_->xMin(), b = view_->xMax();
            for (int i = 0; i < 2; ++i)
                if (!(cursors_[i] >= a && cursors_[i] <= b))
                    cursors_[i] = a + (b - a) * (i + 1) / 3;
            view_->Chart1->setFocus();
        }
        // The update is forced so the readout is shown or hidden and recounted at once.
        updateReadout(true);
        view_->Chart1->update();
    });
    connect(StatsBtn, &QPushButton::toggled, this, [this] { updateReadout(true); });
    // activated covers picking a list item; returnPressed covers a typed interval.
    connect(CompareEdt, &QComboBox::activated, this, &GraphTools::compareChosen);
    connect(CompareEdt->lineEdit(), &QLineEdit::returnPressed, this, &GraphTools::compareChosen);
    connect(ExportRecordsBtn, &QPushButton::clicked, this, &GraphTools::ExportRecordsBtnClick);
    connect(ExportPngBtn, &QPushButton::clicked, this, &GraphTools::ExportPngBtnClick);
}

GraphTools::~GraphTools() = default;

bool GraphTools::cursorsOn() const { return CursorsBtn->isChecked(); }

void GraphTools::setCursor(int i, double days)
{
    cursors_[i] = days;
    active_ = i;
    view_->Chart1->update();
}

// One register per loader series, in series order. The main series uses the view's Register and
// the others use their own reg.
QList<int> GraphTools::regs() const
{
    QList<int> out;
    const auto &series = view_->loader().series;
    for (size_t k = 0; k < series.size(); ++k)
        out << (k == 0 ? view_->Register : series[k].reg);
    return out;
}

double GraphTools::pixelOf(double days) const { return view_->Chart1->xAxis->coordToPixel(ChartTime::toKey(days)); }

// Rebuilds the units for each series. The main series takes the unit of the channel row marked as
// main value; the others take it from non-main rows with the same register.
void GraphTools::channelShown()
{
    units_.clear();
    const auto &series = view_->loader().series;
    for (size_t k = 0; k < series.size(); ++k)
        units_ << QString();
    try {
        if (log_)
            for (const ChannelRow &row : log_->channels()) {
                if (row.deviceId != view_->DeviceID || row.channelNum != view_->ChannelNum)
                    continue;
                for (size_t k = 0; k < series.size(); ++k)
                    if ((k == 0 && row.channelMainValue) ||
                        (k > 0 && !row.channelMainValue && row.reg == series[k].reg))
                        units_[qsizetype(k)] = row.typeName.trimmed();
            }
    } catch (const std::exception &) {
        // Without the configuration the values go without units; the window says the error elsewhere.
    }
    QStringList distinct;
    for (const QString &u : units_)
        if (!u.isEmpty() && !distinct.contains(u))
            distinct << u;
    view_->Chart1->yAxis->setLabel(distinct.join(QStringLiteral(", ")));
    // Dropping shown_ forces the next readout to be counted again, and clearing the overlay makes
    // loadOverlay build it afresh.
    shown_.reset();
    overlay_.series.clear();
}

QString GraphTools::seriesName(size_t k) const
{
    const auto &series = view_->loader().series;
    // Falls back to the window title when the index is out of range or the series has no title.
    return k < series.size() && !series[k].title.isEmpty() ? series[k].title : view_->windowTitle();
}

QString GraphTools::valueText(std::optional<double> v, size_t k) const
{
    if (!v)
        return QStringLiteral("нет данных");
    const QString unit = units_.value(qsizetype(k));
    return unit.isEmpty() ? GraphNav::numberText(*v) : GraphNav::numberText(*v) + QLatin1Char(' ') + unit;
}

// Moves the active cursor to the nearest point of any series lying strictly beyond it inside the
// visible window. With the cursor at 5.0 and points at 4.9, 5.0 and 5.2, a step right goes to 5.2.
// If there is no such point, the cursor stays where it is.
void GraphTools::stepCursor(int dir)
{
    if (!cursorsOn())
        return;
    const double c = cursors_[active_];
    double best = dir > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    for (const GraphSeries &s : view_->loader().series)
        for (const GraphPoint &p : s.points) {
            // Every record is a stop: a no-answer or a stop changes what is in force as a reading does.
            if (p.x < view_->xMin() || p.x > view_->xMax())
                continue;
            if (dir > 0 ? (p.x > c && p.x < best) : (p.x < c && p.x > best))
                best = p.x;
        }
    if (std::isfinite(best)) {
        setCursor(active_, best);
        updateReadout(true);
    }
}

bool GraphTools::mousePress(QMouseEvent *e)
{
    if (!cursorsOn() || e->button() != Qt::LeftButton)
        return false;
    view_->Chart1->setFocus();
    int nearest = -1;
    // d starts above kGrip, so only a cursor within the grip is taken; of two within it, the
    // nearer wins.
    double d = kGrip + 1;
    for (int i = 0; i < 2; ++i) {
        const double di = std::abs(pixelOf(cursors_[i]) - e->position().x());
        if (di <= kGrip && di < d) {
            d = di;
            nearest = i;
        }
    }
    // A press away from both cursors is not taken and is left to the caller.
    if (nearest < 0)
        return false;
    dragging_ = nearest;
    active_ = nearest;
    return true;
}

bool GraphTools::mouseMove(QMouseEvent *e)
{
    if (dragging_ < 0)
        return false;
    const double at = ChartTime::fromKey(view_->Chart1->xAxis->pixelToCoord(e->position().x()));
    // The dragged cursor stays inside the visible window.
    setCursor(dragging_, std::clamp(at, view_->xMin(), view_->xMax()));
    return true;
}

bool GraphTools::mouseRelease(QMouseEvent *e)
{
    if (dragging_ < 0)
        return false;
    // The last position is applied before the drag ends. The readout is recounted only on release,
    // since mouseMove only moves the cursor.
    mouseMove(e);
    dragging_ = -1;
    updateReadout(true);
    return true;
}

bool GraphTools::key(QKeyEvent *e)
{
    if (!cursorsOn())
        return false;
    switch (e->key()) {
    case Qt::Key_Left: stepCursor(-1); return true;
    case Qt::Key_Right: stepCursor(+1); return true;
    // Keys 1 and 2 choose the active cursor that the arrow keys move.
    case Qt::Key_1:
        active_ = 0;
        view_->Chart1->update();
        return true;
    case Qt::Key_2:
        active_ = 1;
        view_->Chart1->update();
        return true;
    default: return false;
    }
}

void GraphTools::paint(QPainter &p)
{
    if (!cursorsOn())
        return;
    // Cursors outside the plot area are not drawn. The active cursor gets a 2-pixel line, and each
    // cursor gets its number on a translucent white box.
    const QRect plot = view_->Chart1->axisRect()->rect();
    for (int i = 0; i < 2; ++i) {
        const double x = pixelOf(cursors_[i]);
        if (x < plot.left() || x > plot.right())
            continue;
        p.setPen(QPen(QColor(0, 0, 160), i == active_ ? 2 : 1));
        p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        const QString label = QString::number(i + 1);
        const QFontMetrics fm(p.font());
        const QRectF box(x + 2, plot.top(), fm.horizontalAdvance(label) + 4, fm.height());
        p.fillRect(box, QColor(255, 255, 255, 200));
        p.drawText(box, Qt::AlignCenter, label);
    }
}

void GraphTools::compareChosen() { setCompare(CompareEdt->currentText()); }

bool GraphTools::setCompare(const QString &text)
{
    // Text is first matched case-insensitively against the list items; anything else is parsed as
    // a typed interval.
    const int idx = CompareEdt->findText(text.trimmed(), Qt::MatchFixedString);
    qint64 seconds = 0;
    if (idx >= 0) {
        seconds = CompareShift::choiceSeconds(idx);
        CompareEdt->setCurrentIndex(idx);
    } else {
        QString why;
        const auto s = CompareShift::parse(text, &why);
        if (!s) {
            if (log_)
                log_->dialogs().message(view_->windowTitle(), why, Dialogs::Icon::Warning, Dialogs::Ok);
            // The box shows again what is in force.
            if (shownCompare_.isEmpty())
                CompareEdt->setCurrentIndex(0);
            else
                CompareEdt->setEditText(shownCompare_);
            return false;
        }
        seconds = *s;
        CompareEdt->setEditText(text.trimmed());
    }
    // shownCompare_ keeps the text of the interval in force, and is empty for none.
    shownCompare_ = seconds == 0 ? QString() : CompareEdt->currentText();
    // Only a changed number of seconds reloads. Typing "1 сут" after choosing "сутки назад" gives
    // 86400 both times, so the overlay stays and only the shown text changes. Choosing index 0
    // gives 0, and redraw then removes the overlay graphs.
    if (seconds != compareSeconds_) {
        compareSeconds_ = seconds;
        overlay_.series.clear();
        loadOverlay();
        redraw();
        view_->Chart1->replot(QCustomPlot::rpQueuedReplot);
        updateReadout(true);
    }
    return true;
}

void GraphTools::loadOverlay()
{
    if (compareSeconds_ == 0 || !log_ || !log_->hasLog()) {
        overlay_.series.clear();
        return;
    }
    const GraphLoader &main = view_->loader();
    // The overlay loader is reused while the device, the main register and every series' register
    // match the main loader. Otherwise it is rebuilt with copies of the series' names, titles,
    // registers and colours.
    bool same = overlay_.series.size() == main.series.size() && overlay_.Register == main.Register &&
                overlay_.DeviceID == main.DeviceID;
    for (size_t k = 0; same && k < main.series.size(); ++k)
        same = overlay_.series[k].reg == main.series[k].reg;
    if (!same) {
        overlay_ = GraphLoader();
        overlay_.DeviceID = main.DeviceID;
        overlay_.Register = main.Register;
        for (const GraphSeries &s : main.series) {
            GraphSeries o;
            o.name = s.name;
            o.title = s.title;
            o.reg = s.reg;
            o.color = s.color;
            overlay_.series.push_back(o);
        }
    }
    // The visible window is moved back by real time, so across a clock change the shifted span can
    // differ by an hour from the window. An empty span reads nothing.
    double min = CompareShift::shifted(view_->xMin(), -compareSeconds_);
    double max = CompareShift::shifted(view_->xMax(), -compareSeconds_);
    if (!(max > min))
        return;
    GraphLoader::Input in;
    in.now = log_->clock().now();
    in.lastId = log_->newestId();
    in.lastRecordDate = log_->lastRecordDate();
    in.following = false;
    in.stepDays = max - min;
    // The overlay reads the whole shifted span in one step, without following new records.
    logRead_->run(view_, [&] {
        const std::unique_ptr<GraphSource> source = log_->graphSource();
        if (!source)
            throw StoreError("нет журнала");
        overlay_.pass(min, max, in, *source);
    });
}

void GraphTools::redraw()
{
    QCustomPlot *chart = view_->Chart1;
    // With no comparison or no overlay series, the overlay graphs are taken off the chart. A
    // QPointer already cleared by the graph's deletion is skipped.
    if (compareSeconds_ == 0 || overlay_.series.empty()) {
        for (QPointer<QCPGraph> &g : overlayGraphs_)
            if (g)
                chart->removeGraph(g);
        overlayGraphs_.clear();
        return;
    }
    overlayGraphs_.resize(overlay_.series.size());
    // The last overlay value is drawn held up to the earlier of the shifted window end and the
    // log's last record date.
    const double holdUntil = std::min(CompareShift::shifted(view_->xMax(), -compareSeconds_),
                                      log_ ? log_->lastRecordDate() : 0.0);
    // At least 100 columns, so a narrow chart still keeps some detail.
    const int columns = std::max(100, chart->axisRect()->width());
    std::vector<double> x, y, ox, oy;
    for (size_t k = 0; k < overlay_.series.size(); ++k) {
        QPointer<QCPGraph> &g = overlayGraphs_[k];
        if (!g) {
            g = chart->addGraph();
            QColor c = tColor(overlay_.series[k].color);
            c.setAlpha(170);
            g->setPen(QPen(c, 1, Qt::DashLine));
            g->setAdaptiveSampling(false);
        }
        g->setName(overlay_.series[k].title + QStringLiteral(" (") + CompareShift::label(-compareSeconds_) +
                   QLatin1Char(')'));
        overlay_.series[k].drawable(x, y, holdUntil);
        const double key0 = ChartTime::toKey(x.empty() ? 0 : x.front());
        const double column = x.empty() ? 0 : (ChartTime::toKey(x.back()) - key0) / columns;
        for (double &v : x)
            v = ChartTime::toKey(v);
        // Min/max decimation runs only with more than two points per column. Column width is the
        // data's key span divided by the column count.
        if (double(x.size()) > 2.0 * columns && column > 0) {
            DecimateMinMax(x, y, key0, column, ox, oy);
            x.swap(ox);
            y.swap(oy);
        }
        // Each point where it falls in the window: its own time moved on by the real interval.
        QVector<double> keys, values;
        keys.reserve(qsizetype(x.size()));
        values.reserve(qsizetype(y.size()));
        for (size_t i = 0; i < x.size(); ++i) {
            // The shift is applied after decimation. Each key goes back to days, moves forward by
            // the interval through the local clock, and becomes a key again.
            keys << ChartTime::toKey(CompareShift::shifted(ChartTime::fromKey(x[i]), compareSeconds_));
            values << y[i];
        }
        g->setData(keys, values, false);
    }
}

QString GraphTools::hoverText(const QPoint &pos) const
{
    if (compareSeconds_ == 0)
        return {};
    QCustomPlot *chart = view_->Chart1;
    // The limit is a squared pixel distance, so only overlay points within about 10 pixels of the
    // mouse are considered. Markers are skipped, and the text gives the point's own past date.
    double best = 10 * 10 + 1;
    QString text;
    for (const GraphSeries &s : overlay_.series)
        for (const GraphPoint &p : s.points) {
            if (p.marker)
                continue;
            const double px = chart->xAxis->coordToPixel(ChartTime::toKey(CompareShift::shifted(p.x, compareSeconds_)));
            const double py = chart->yAxis->coordToPixel(p.y);
            const double d = (px - pos.x()) * (px - pos.x()) + (py - pos.y()) * (py - pos.y());
            if (d < best) {
                best = d;
                text = QStringLiteral("%1 (%2)\n%3: %4")
                           .arg(when(p.x), CompareShift::label(-compareSeconds_), s.title, GraphNav::numberText(p.y));
            }
        }
    return text;
}

void GraphTools::afterLoad()
{
    // The overlay is reloaded after each load, because the shifted range follows the window.
    if (compareSeconds_ != 0) {
        loadOverlay();
        redraw();
        view_->Chart1->replot(QCustomPlot::rpQueuedReplot);
    }
    // Not forced, so an unchanged key, or the 5-second limit for a live window, can keep the text
    // that is shown.
    updateReadout(false);
}

QString GraphTools::readoutText() const { return readout_; }

void GraphTools::updateReadout(bool force)
{
    const bool wanted = cursorsOn() || StatsBtn->isChecked();
    Readout->setVisible(wanted);
    if (!wanted || !log_ || !log_->hasLog()) {
        shown_.reset();
        return;
    }
    // Key holds everything the text depends on: mode, cursor positions, range, newest record ID,
    // shift and number of series.
    Key k;
    k.cursors = cursorsOn();
    k.c0 = cursors_[0];
    k.c1 = cursors_[1];
    k.from = k.cursors ? std::min(k.c0, k.c1) : view_->xMin();
    k.to = k.cursors ? std::max(k.c0, k.c1) : view_->xMax();
    k.lastId = log_->newestId();
    k.shift = compareSeconds_;
    k.series = view_->loader().series.size();
    if (!force && shown_ && *shown_ == k)
        return;
    // A live window gets new records every second: the same range is counted again at most every 5 s.
    if (!force && shown_ && shown_->from == k.from && shown_->to == k.to && shown_->cursors == k.cursors &&
        shown_->shift == k.shift && shown_->series == k.series && sinceShown_.isValid() && sinceShown_.elapsed() < 5000)
        return;
    const QList<int> r = regs();
    if (r.isEmpty())
        return;
    QStringList lines;
    const double now = log_->clock().now();
    const auto run = logRead_->run(view_, [&] {
        const std::unique_ptr<GraphStatsSource> source = log_->statsSource();
        if (!source)
            throw StoreError("нет журнала");
        GraphStatsSource &reader = *source;
        const auto valueAt = [&](int reg, double at) -> std::optional<double> {
            // Instants after now read as having no data rather than the last value.
            return at > now ? std::nullopt : valueLeftBy(reader.inForce(view_->DeviceID, reg, at));
        };
        if (k.cursors) {
            // Δt carries a minus sign when cursor 2 is before cursor 1.
            lines << QStringLiteral("Курсор 1: %1    Курсор 2: %2    Δt = %3%4")
                         .arg(when(k.c0), when(k.c1), k.c1 < k.c0 ? QStringLiteral("−") : QString(),
                              DurationText(std::abs(k.c1 - k.c0)));
            for (qsizetype s = 0; s < r.size(); ++s) {
                const auto a = valueAt(r[s], k.c0), b = valueAt(r[s], k.c1);
                const QString diff = a && b ? valueText(*b - *a, size_t(s)) : QStringLiteral("—");
                lines << QStringLiteral("%1: %2 | %3 | Δ %4")
                             .arg(seriesName(size_t(s)), valueText(a, size_t(s)), valueText(b, size_t(s)), diff);
                // With a comparison, each series also gets its values at both cursors moved back
                // by the interval.
                if (k.shift != 0) {
                    const double pa = CompareShift::shifted(k.c0, -k.shift), pb = CompareShift::shifted(k.c1, -k.shift);
                    const auto oa = valueAt(r[s], pa), ob = valueAt(r[s], pb);
                    lines << QStringLiteral("  %1 (%2 | %3): %4 | %5")
                                 .arg(CompareShift::label(-k.shift), when(pa), when(pb), valueText(oa, size_t(s)),
                                      valueText(ob, size_t(s)));
                }
            }
        }
        const auto statLines = [&](double from, double to, const QString &title) {
            const RangeStats rs = reader.stats(view_->DeviceID, r, from, to, now);
            lines << QStringLiteral("%1 с %2 по %3 (%4):").arg(title, when(from), when(to), DurationText(to - from));
            for (size_t s = 0; s < rs.series.size(); ++s) {
                const SeriesStats &ss = rs.series[s];
                QString line = QStringLiteral("%1: ").arg(seriesName(s));
                if (ss.min)
                    line += QStringLiteral("мин %1 (%2), макс %3 (%4), ")
                                .arg(valueText(ss.min, s), when(ss.minAt), valueText(ss.max, s), when(ss.maxAt));
                line += QStringLiteral("среднее %1, показаний %2, с данными %3, без данных %4")
                            .arg(ss.mean() ? valueText(ss.mean(), s) : QStringLiteral("—"))
                            .arg(ss.readings)
                            .arg(DurationText(ss.covered), DurationText(ss.gaps));
                lines << line;
                for (const SetPointTime &sp : ss.setPoints)
                    lines << QStringLiteral("  выше «%1»: %2, ниже: %3, равно: %4")
                                 .arg(seriesName(size_t(sp.series)), DurationText(sp.above), DurationText(sp.below),
                                      DurationText(sp.equal));
            }
        };
        statLines(k.from, k.to, k.cursors ? QStringLiteral("Между курсорами") : QStringLiteral("В окне"));
        // With a comparison, a second statistics block covers the range moved back by the
        // interval.
        if (k.shift != 0)
            statLines(CompareShift::shifted(k.from, -k.shift), CompareShift::shifted(k.to, -k.shift),
                      QStringLiteral("Сравнение (%1)").arg(CompareShift::label(-k.shift)));
    });
    // Unless the read completed, shown_, the timer and the text stay as they were, so the next
    // call tries again.
    if (run != LogRead::Result::Read)
        return;
    shown_ = k;
    sinceShown_.start();
    readout_ = lines.join(QLatin1Char('\n'));
    Readout->setPlainText(readout_);
}

bool GraphTools::savePng(const QString &path, int width, int height, QString *error)
{
    QCustomPlot *chart = view_->Chart1;
    // A width or height of 0 or less means the chart's size on screen.
    if (width <= 0 || height <= 0) {
        width = chart->width();
        height = chart->height();
    }
    const QPixmap image = chart->toPixmap(width, height, 1.0);
    chart->replot();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The image is encoded to PNG in memory and written through GridExport::write, so rendering
    // and writing each report their own error.
    if (image.isNull() || !image.save(&buffer, "PNG")) {
        if (error)
            *error = QStringLiteral("Не удалось построить рисунок %1×%2.").arg(width).arg(height);
        return false;
    }
    return GridExport::write(path, bytes, error);
}

bool GraphTools::ExportPngBtnClick()
{
    if (!log_)
        return false;
    const QString caption = QStringLiteral("Сохранить рисунок");
    const QString name = log_->dialogs().saveFileName(caption,
                                                      GridExport::fileNameFrom(view_->windowTitle()) +
                                                          QStringLiteral(".png"),
                                                      QStringLiteral("Рисунок PNG (*.png)"));
    if (name.isEmpty())
        return false;
    QString why;
    if (!savePng(name, PngWidthEdt->value(), PngHeightEdt->value(), &why)) {
        log_->dialogs().message(caption, why, Dialogs::Icon::Stop, Dialogs::Ok);
        return false;
    }
    return true;
}

bool GraphTools::ExportRecordsBtnClick()
{
    if (!log_ || !log_->hasLog())
        return false;
    const QString caption = QStringLiteral("Экспорт записей графика");
    const QString name = log_->dialogs().saveFileName(caption,
                                                      GridExport::fileNameFrom(view_->windowTitle()) +
                                                          QStringLiteral(".csv"),
                                                      QString());
    if (name.isEmpty())
        return false;
    HistoryFilter::Lists lists;
    QStringList deviceNames;
    QList<MessageRecord> records;
    const double from = view_->xMin(), to = view_->xMax();
    try {
        HistoryFilter::load(log_->settings(), lists);
        for (const DeviceRow &d : log_->devices()) {
            // Device names are indexed by device ID, with blanks filling the unused IDs; negative
            // IDs are skipped.
            if (d.id < 0)
                continue;
            while (deviceNames.size() <= d.id)
                deviceNames << QString();
            deviceNames[d.id] = d.name;
        }
        // The read goes ahead only when the ticket owns the log; otherwise the export quits
        // without a message.
        const LogRead::Ticket ticket = logRead_->take(view_);
        if (!ticket.owns())
            return false;
        const std::unique_ptr<GraphStatsSource> source = log_->statsSource();
        if (!source)
            throw StoreError("нет журнала");
        records = source->records(view_->DeviceID, regs(), from, to);
    } catch (const std::exception &e) {
        log_->dialogs().showError(QString::fromUtf8(e.what()));
        return false;
    }
    const QStringList headers = LogCells::headers(lists.HistoryFields);
    const int columns = int(headers.size());
    const QList<QStringList> rows = HistoryTab::exportRows(records, lists.HistoryFields, deviceNames, from, to);
    const QString text = GridExport::lineText(headers, columns) + GridExport::text(rows, columns);
    // CP1251 is used unless some text cannot be encoded. In that case the first unencodable cell
    // is shown and UTF-8 with a byte order mark is offered; refusing cancels the export.
    GridExport::Encoding encoding = GridExport::Encoding::Cp1251;
    if (!Cp1251::canEncode(text)) {
        QList<QStringList> all = rows;
        all.prepend(headers);
        const auto bad = GridExport::firstUnencodable(all);
        if (!bad || !GridExport::askForUtf8(log_->dialogs(), caption, headers.value(bad->column), *bad))
            return false;
        encoding = GridExport::Encoding::Utf8Bom;
    }
    QString why;
    if (!GridExport::write(name, GridExport::byteOrderMark(encoding) + GridExport::encode(text, encoding), &why)) {
        log_->dialogs().message(caption, why, Dialogs::Icon::Stop, Dialogs::Ok);
        return false;
    }
    return true;
}
