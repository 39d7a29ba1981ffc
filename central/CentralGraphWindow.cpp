/*
 * Shows one channel of a station's archived history as a time graph that reloads itself every five
 * seconds. The constructor points the GraphLoader at the channel's device and register and builds
 * a StationGraphSource over the station's logs. Reload asks the source for the newest record,
 * moves the time window while following, runs the loader's pass over that window, and then calls
 * draw. draw copies the loaded series into the chart and sets both axes. The gesture handlers
 * share the window state (min_, max_, following_, values_, zoomed_): zoomTo saves it once in
 * beforeZoom_, and Chart1UndoZoom puts it back before reloading.
 */
#include "central/CentralGraphWindow.h"
#include "base/DateTime.h"
#include "graph/GraphChart.h"
#include "graph/GraphNav.h"
#include "store/Database.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <qcustomplot.h>
#include <stdexcept>

CentralGraphWindow::CentralGraphWindow(QSqlDatabase db, const QList<CentralArchive::Log> &logs, const QString &station,
                                       const CentralArchive::Channel &channel, Dialogs &dialogs, QWidget *parent)
    : QWidget(parent, Qt::Window), db_(std::move(db)), dialogs_(dialogs)
{
    // Closing the window deletes it, and with it the source and the loader it owns.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("CentralGraphWindow"));
    setWindowTitle(QStringLiteral("%1 — %2 (центральный архив)").arg(station, channel.name));
    resize(900, 500);
    loader_.DeviceID = channel.deviceId;
    loader_.Register = channel.reg;
    loader_.resetSeries();
    loader_.series[0].title = channel.name;
    source_ = std::make_unique<StationGraphSource>(db_, logs);
    // firstDate_ is the lower bound that Chart1AllowScroll uses. It is 0 when the station has no
    // logs.
    firstDate_ = logs.isEmpty() ? 0 : logs.first().firstDate;

    chart_ = new GraphChart(this, this);
    chart_->setObjectName(QStringLiteral("Chart"));
    auto ticker = QSharedPointer<QCPAxisTickerDateTime>::create();
    // The tick labels are formatted in UTC, so the desk's own time zone adds no shift to the keys.
    ticker->setDateTimeSpec(Qt::UTC);
    ticker->setDateTimeFormat(QStringLiteral("dd.MM.yy HH:mm:ss"));
    chart_->xAxis->setTicker(ticker);
    chart_->addGraph();
    chart_->graph(0)->setPen(QPen(QColor(0, 0, 200), 1.5));

    follow_ = new QCheckBox(QStringLiteral("Следить"), this);
    follow_->setChecked(true);
    span_ = new QComboBox(this);
    span_->setAccessibleName(QStringLiteral("Ширина окна"));
    // Each item's data is the window width in days, which spanDays reads back. For example, «1
    // час» stores 1/24 ≈ 0.0417 days.
    for (const auto &[text, days] : {std::pair{"1 час", 1.0 / 24},
                                     {"6 часов", 0.25},
                                     {"1 сутки", 1.0},
                                     {"7 суток", 7.0},
                                     {"30 суток", 30.0},
                                     {"120 суток", 120.0}})
        span_->addItem(QString::fromUtf8(text), days);
    // Index 2 is «1 сутки», so the window opens one day wide.
    span_->setCurrentIndex(2);
    status_ = new QLabel(this);
    auto *print = new QPushButton(QStringLiteral("Печать..."), this);
    print->setObjectName(QStringLiteral("PrintBtn"));
    connect(print, &QPushButton::clicked, this, &CentralGraphWindow::PrintBtnClick);

    auto *bar = new QHBoxLayout;
    bar->addWidget(new QLabel(QStringLiteral("Окно:"), this));
    bar->addWidget(span_);
    bar->addWidget(follow_);
    bar->addWidget(status_, 1);
    bar->addWidget(print);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(chart_, 1);

    timer_ = new QTimer(this);
    timer_->setInterval(5000);
    // Each timeout runs a full pass. When following, this picks up newly forwarded records;
    // otherwise it reads the fixed window again.
    connect(timer_, &QTimer::timeout, this, [this] { Reload(); });
    connect(follow_, &QCheckBox::toggled, this, [this](bool on) { setFollowing(on); });
    // When following, the right edge stays at max_ and only min_ moves. Otherwise the centre is
    // kept: with min 10, max 12 and a width of 7, the window becomes 7.5 to 14.5.
    connect(span_, &QComboBox::currentIndexChanged, this, [this] {
        const double mid = following_ ? max_ : (min_ + max_) / 2;
        if (following_) {
            min_ = max_ - spanDays();
        } else {
            min_ = mid - spanDays() / 2;
            max_ = mid + spanDays() / 2;
        }
        Reload();
    });
    timer_->start();
    // The zero-delay shot runs the first pass once the event loop runs, after construction has
    // finished.
    QTimer::singleShot(0, this, [this] { Reload(); });
}

CentralGraphWindow::~CentralGraphWindow() = default;

double CentralGraphWindow::spanDays() const { return span_->currentData().toDouble(); }

void CentralGraphWindow::setLogs(const QList<CentralArchive::Log> &logs)
{
    // The series and LoadMark are cleared along with the new source, so the next Reload loads
    // against the new logs rather than on top of data from the old ones.
    source_ = std::make_unique<StationGraphSource>(db_, logs);
    firstDate_ = logs.isEmpty() ? 0 : logs.first().firstDate;
    loader_.resetSeries();
    loader_.LoadMark = 0;
}

void CentralGraphWindow::setWindow(double min, double max)
{
    following_ = false;
    {
        // The blocker keeps the toggled signal from reaching setFollowing, which would reload and
        // undo the new window.
        const QSignalBlocker block(follow_);
        follow_->setChecked(false);
    }
    min_ = min;
    max_ = max;
    // Only the x axis moves here. The data for the new window comes with the next Reload or draw.
    chart_->xAxis->setRange(ChartTime::toKey(min), ChartTime::toKey(max));
}

std::pair<double, double> CentralGraphWindow::values() const
{
    return {chart_->yAxis->range().lower, chart_->yAxis->range().upper};
}

bool CentralGraphWindow::Chart1AllowScroll(double newMin) const
{
    // lastDate_ is the newest date as of the last pass, so the allowed range lags newer records
    // until the next Reload.
    return GraphNav::allowScroll(newMin, firstDate_, lastDate_);
}

void CentralGraphWindow::panValues(double lower, double upper)
{
    // Once values_ is set, draw keeps this value range instead of fitting the axis to the data.
    values_ = {lower, upper};
    chart_->yAxis->setRange(lower, upper);
}

void CentralGraphWindow::zoomTo(double x0, double x1, double y0, double y1)
{
    // Only the first of several zooms in a row saves the state, so undo returns to the view before
    // any zoom, not to the previous zoom.
    if (!zoomed_)
        beforeZoom_ = {min_, max_, following_, values_};
    zoomed_ = true;
    // The rectangle's corners may arrive in any order; min and max put them in order. setWindow
    // also stops following.
    setWindow(std::min(x0, x1), std::max(x0, x1));
    values_ = {std::min(y0, y1), std::max(y0, y1)};
    // draw, not Reload: the held series is shown in the new window without reading the archive.
    draw();
}

void CentralGraphWindow::Chart1Zoom() { Reload(); }

void CentralGraphWindow::Chart1UndoZoom()
{
    // When zoomed, the saved window, value range and following state come back, with the checkbox
    // set silently. Reload runs in either case.
    if (zoomed_) {
        zoomed_ = false;
        min_ = beforeZoom_.min;
        max_ = beforeZoom_.max;
        values_ = beforeZoom_.values;
        following_ = beforeZoom_.following;
        const QSignalBlocker block(follow_);
        follow_->setChecked(following_);
    }
    Reload();
}

void CentralGraphWindow::Chart1Scroll() { Reload(); }

void CentralGraphWindow::Chart1DblClick()
{
    if (zoomed_)
        Chart1UndoZoom();
}

void CentralGraphWindow::refreshChart() { draw(); }

void CentralGraphWindow::PrintBtnClick()
{
    // The printed heading is the window title followed by the start and end of the shown window.
    chart_->printPage(dialogs_, windowTitle() + QStringLiteral("    ") + DayTime::display(min_) +
                                    QStringLiteral(" — ") + DayTime::display(max_));
}

void CentralGraphWindow::setFollowing(bool on)
{
    following_ = on;
    {
        const QSignalBlocker block(follow_);
        follow_->setChecked(on);
    }
    // Unchecking only stops following. The window stays where it is, and the timer keeps
    // re-reading it.
    if (on) {
        // The newest records at the window's width, values fitted to them.
        zoomed_ = false;
        values_.reset();
        Reload();
    }
}

bool CentralGraphWindow::Reload()
{
    try {
        // Any std::exception from the source or the loader lands in the catch below. The previous
        // drawing stays, and the timer tries again five seconds later.
        const auto [lastId, lastDate] = source_->newest();
        lastDate_ = lastDate;
        GraphLoader::Input in;
        in.lastId = lastId;
        in.lastRecordDate = lastDate;
        // The station's clock is not ours: "now" is its newest record.
        in.now = lastDate;
        in.following = following_;
        // The step is a tenth of the width, for example 0.1 days for a one-day window.
        in.stepDays = spanDays() / 10;
        // The window is also placed when it is empty (max_ <= min_, as at startup with both at 0).
        // Example: following, window 99.0 to 100.0, lastDate 100.5 gives max_ = max(100.5, 100.0)
        // = 100.5 and min_ = 99.5. While following, the right edge never moves back before its
        // current value.
        if (following_ || max_ <= min_) {
            max_ = std::max(lastDate, max_ > min_ && following_ ? max_ : lastDate);
            min_ = max_ - spanDays();
        }
        loader_.pass(min_, max_, in, *source_);
        // A lastDate of 0 is taken to mean the station has no records.
        status_->setText(lastDate > 0 ? QStringLiteral("Последняя запись: %1").arg(DayTime::display(lastDate))
                                      : QStringLiteral("Записей нет"));
        draw();
        return true;
    } catch (const std::exception &e) {
        status_->setText(QStringLiteral("Ошибка чтения архива: %1").arg(QString::fromUtf8(e.what())));
        return false;
    }
}

void CentralGraphWindow::draw()
{
    std::vector<double> x, y;
    loader_.series[0].drawable(x, y, following_ ? max_ : -std::numeric_limits<double>::infinity());
    QVector<double> kx, ky;
    kx.reserve(qsizetype(x.size()));
    ky.reserve(qsizetype(y.size()));
    for (size_t i = 0; i < x.size(); ++i) {
        // The record dates are converted to chart keys one by one; the values pass through
        // unchanged.
        kx << ChartTime::toKey(x[i]);
        ky << y[i];
    }
    drawing_ = true;
    chart_->graph(0)->setData(kx, ky, true);
    chart_->xAxis->setRange(ChartTime::toKey(min_), ChartTime::toKey(max_));
    double lo = 0, hi = 0;
    // A pinned range wins. Otherwise the axis fits the data with a 5% margin: lo 0 and hi 100 give
    // -5 to 105. A flat series gets ±1, so lo = hi = 20 gives 19 to 21. If yRange finds nothing,
    // the y axis is left as it was.
    if (values_) {
        chart_->yAxis->setRange(values_->first, values_->second);
    } else if (loader_.series[0].yRange(lo, hi)) {
        const double pad = hi > lo ? (hi - lo) * 0.05 : 1;
        chart_->yAxis->setRange(lo - pad, hi + pad);
    }
    chart_->replot();
    drawing_ = false;
}
