/*
 * Builds the main window's part of the central archive: a menu action that opens the settings
 * dialog, a permanent status-bar label and a one-second timer. restart reads the [Historian]
 * settings, drops any running Forwarder and, when the archive is enabled with a usable connection
 * and the station has a database, starts a new Forwarder on that database file with the station's
 * clock. While one runs, the timer polls its status into the label and turns its notices into
 * records in the station's own log. Accepting the dialog writes the settings and calls restart,
 * which emits statusShownChanged because the label's visibility may have changed.
 */
#include "historian/HistorianPanel.h"
#include "historian/THistorianSettings.h"
#include "station/Station.h"
#include "base/DateTime.h"
#include "store/Database.h"
#include "store/LogRecords.h"

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QStatusBar>
#include <QTimer>

namespace {

// Picks the unit by thresholds and truncates rather than rounds: 90 s stays "90 с", 150 s gives
// 150/60 = "2 мин", 7199 s gives "119 мин", 7200 s gives "2 ч", and 172800 s (two days) gives "2
// сут".
QString lagTime(double seconds)
{
    if (seconds < 120)
        return QStringLiteral("%1 с").arg(qint64(seconds));
    if (seconds < 7200)
        return QStringLiteral("%1 мин").arg(qint64(seconds / 60));
    if (seconds < 2 * 86400)
        return QStringLiteral("%1 ч").arg(qint64(seconds / 3600));
    return QStringLiteral("%1 сут").arg(qint64(seconds / 86400));
}

// One word per Forwarder state, shared by the status line and the statistics cells.
QString stateText(Forwarder::State state)
{
    switch (state) {
    case Forwarder::State::Off: return QStringLiteral("выключен");
    case Forwarder::State::Connecting: return QStringLiteral("подключение");
    case Forwarder::State::Sending: return QStringLiteral("передача");
    case Forwarder::State::UpToDate: return QStringLiteral("всё передано");
    case Forwarder::State::Failing: return QStringLiteral("ошибка");
    }
    // Reached only for a value outside the listed states; such a state gives an empty word.
    return {};
}

} // namespace

// Parented to the window, so the panel is destroyed with it; the label is also the window's child.
HistorianPanel::HistorianPanel(Station &station, QMainWindow *window, QMenu *menu)
    : QObject(window), station_(station), window_(window)
{
    setObjectName(QStringLiteral("Historian"));
    HistorianMenu = menu->addAction(QStringLiteral("Центральный архив..."));
    HistorianMenu->setObjectName(QStringLiteral("HistorianMenu"));
    HistorianStatus = new QLabel(window);
    HistorianStatus->setObjectName(QStringLiteral("HistorianStatus"));
    // No stretch: a status message is drawn left of the first permanent part, which a stretching part
    // would push to the left edge, leaving the message no room.
    window->statusBar()->addPermanentWidget(HistorianStatus);
    StatusTimer = new QTimer(this);
    StatusTimer->setObjectName(QStringLiteral("HistorianStatusTimer"));
    // Polled once a second, but only started by restart while a forwarder exists.
    StatusTimer->setInterval(1000);
    connect(HistorianMenu, &QAction::triggered, this, &HistorianPanel::HistorianMenuClick);
    connect(StatusTimer, &QTimer::timeout, this, &HistorianPanel::StatusTimerTimer);
    // Starts forwarding at once with the saved settings, with no visit to the dialog needed.
    restart();
}

HistorianPanel::~HistorianPanel()
{
    if (forwarder_)
        forwarder_->stop();
}

void HistorianPanel::restart()
{
    // From here forwarder_ stays null unless a new one is started below; StatusTimerTimer and
    // statsRow treat null as forwarding off.
    forwarder_.reset();
    const HistorianSettings s = HistorianSettings::read(station_.settings());
    // Usable only when enabled and connectionProblem finds nothing wrong with the connection text.
    const bool usable = s.enabled && HistorianSettings::connectionProblem(s.connection).isEmpty();
    // Shown whenever the archive is enabled, even when unusable, so that the problem can be read
    // in the status bar.
    HistorianStatus->setVisible(s.enabled);
    if (!usable || !station_.database()) {
        HistorianStatus->setText(
            s.enabled ? QStringLiteral("Центральный архив: %1").arg(HistorianSettings::connectionProblem(s.connection))
                      : QString());
        // Nothing to poll without a forwarder; the label keeps the problem text or stays hidden.
        StatusTimer->stop();
        emit statusShownChanged();
        return;
    }
    Forwarder::Options o;
    o.dbPath = station_.database()->path();
    o.connection = s.connection;
    o.station = s.stationName();
    Clock *clock = &station_.clock();
    // Captures the clock, not a time, so each call of o.now reads the station's clock anew; the
    // Station must outlive the forwarder.
    o.now = [clock] { return clock->now(); };
    // Applied after all the options above, so tune can override any of them.
    if (tune)
        tune(o);
    forwarder_ = std::make_unique<Forwarder>(o);
    forwarder_->start();
    StatusTimer->start();
    // Fills the label right away instead of one interval later.
    StatusTimerTimer();
    emit statusShownChanged();
}

void HistorianPanel::apply(const HistorianSettings &settings)
{
    settings.write(station_.settings());
    restart();
}

QString HistorianPanel::statusText(const Forwarder::Status &s)
{
    QString text = QStringLiteral("Центральный архив: ") + stateText(s.state);
    // A negative lagRecords means the lag is unknown and leaves out both lag parts; a negative
    // lagSeconds is shown as 0. Example: Sending, 12 records, 150 s gives "…: передача; отставание
    // 12 зап., 2 мин".
    if (s.lagRecords >= 0)
        text += QStringLiteral("; отставание %1 зап., %2").arg(s.lagRecords).arg(lagTime(std::max(0.0, s.lagSeconds)));
    if (s.setAside > 0)
        text += QStringLiteral("; отложено записей: %1").arg(s.setAside);
    if (s.future > 0)
        text += QStringLiteral("; записей с датой в будущем: %1").arg(s.future);
    if (!s.error.isEmpty())
        text += QStringLiteral(" — ") + s.error;
    return text;
}

QStringList HistorianPanel::statsHeaders()
{
    // Seven headers, in the same order as the seven cells of statsCells.
    return {QStringLiteral("Состояние"),           QStringLiteral("Передано записей"),  QStringLiteral("Отложено"),
            QStringLiteral("Отставание, записей"), QStringLiteral("Отставание, время"), QStringLiteral("Ошибок"),
            QStringLiteral("Последняя ошибка")};
}

QStringList HistorianPanel::statsCells(const Forwarder::Status &s)
{
    // Unknown lag (negative record count) shows "—" in both lag cells, as statusText leaves the
    // lag out.
    const bool lagKnown = s.lagRecords >= 0;
    return {stateText(s.state),
            QString::number(s.forwarded),
            QString::number(s.setAside),
            lagKnown ? QString::number(s.lagRecords) : QStringLiteral("—"),
            lagKnown ? lagTime(std::max(0.0, s.lagSeconds)) : QStringLiteral("—"),
            QString::number(s.failures),
            s.lastError.isEmpty() ? QString()
                                  : QStringLiteral("%1: %2").arg(DayTime::display(s.lastErrorAt), s.lastError)};
}

// Empty while forwarding is off or unusable.
QStringList HistorianPanel::statsRow() const { return forwarder_ ? statsCells(forwarder_->status()) : QStringList(); }

void HistorianPanel::StatusTimerTimer()
{
    if (!forwarder_)
        return;
    const Forwarder::Status s = forwarder_->status();
    HistorianStatus->setText(statusText(s));
    // Red only while the current error is set; the tooltip below keeps the last error with its
    // time even after it clears.
    HistorianStatus->setStyleSheet(s.error.isEmpty() ? QString() : QStringLiteral("color: rgb(200,0,0);"));
    HistorianStatus->setToolTip(
        s.lastError.isEmpty()
            ? QString()
            : QStringLiteral("Последняя ошибка (%1): %2").arg(DayTime::display(s.lastErrorAt), s.lastError));
    // Notices are taken away each tick, so each one is logged once.
    for (const Forwarder::Notice &n : forwarder_->takeNotices()) {
        QString response;
        switch (n.kind) {
        case Forwarder::Notice::Kind::FaultBegan: response = FaultEvent; break;
        case Forwarder::Notice::Kind::SetAside: response = RefusedEvent; break;
        case Forwarder::Notice::Kind::NewLog: response = NewLogEvent; break;
        case Forwarder::Notice::Kind::FaultEnded: continue; // the status line says it
        }
        // An event of its own kind: its Direction is neither a start nor a stop.
        MessageRecord rec = LogRecords::event(response, 0, station_.clock().tick(), station_.clock().now());
        // All four kinds share this name and the notice's text; the response text alone tells them
        // apart.
        rec.name = EventName;
        rec.message = n.text;
        station_.AppendRecord(rec);
    }
}

void HistorianPanel::HistorianMenuClick()
{
    // Only one dialog at a time: Dialog is a QPointer, which becomes null once WA_DeleteOnClose
    // deletes the closed dialog, so a later click builds a new one.
    if (Dialog) {
        Dialog->raise();
        Dialog->activateWindow();
        return;
    }
    Dialog = new THistorianSettings(HistorianSettings::read(station_.settings()), window_);
    Dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(Dialog, &QDialog::accepted, this, [this] {
        // The dialog is still alive when accepted is emitted; the check keeps apply from reading a
        // dialog that is gone.
        if (Dialog)
            apply(Dialog->settings());
    });
    // Window-modal and returns at once; the result comes only through the accepted connection.
    Dialog->open();
}
