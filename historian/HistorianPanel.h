#pragma once
#include "historian/Forwarder.h"
#include "historian/HistorianSettings.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <memory>

class QAction;
class QLabel;
class QMainWindow;
class QMenu;
class QTimer;
class Station;
class THistorianSettings;

// The central archive on the main window: the menu item «Центральный архив…», a status line with
// the forwarding lag and the last error, and the forwarder itself while [Historian] Enabled is 1.
// Its faults go into the station's own log, once per streak.
class HistorianPanel : public QObject {
    Q_OBJECT
public:
    HistorianPanel(Station &station, QMainWindow *window, QMenu *menu);
    ~HistorianPanel() override;

    void HistorianMenuClick();
    // Stores the settings and restarts forwarding with them.
    void apply(const HistorianSettings &settings);
    // The status line and the log records of what the forwarder noticed; once a second.
    void StatusTimerTimer();

    Forwarder *forwarder() { return forwarder_.get(); }
    // Adjusts the forwarder's options at each (re)start; tests shorten the retry interval.
    std::function<void(Forwarder::Options &)> tune;
    static QString statusText(const Forwarder::Status &s);
    // Its row in the communication statistics window: the headers, and the cells of a status.
    static QStringList statsHeaders();
    static QStringList statsCells(const Forwarder::Status &s);
    // The cells now; none while forwarding is off.
    QStringList statsRow() const;

    QAction *HistorianMenu = nullptr;
    QLabel *HistorianStatus = nullptr;
    QTimer *StatusTimer = nullptr;
    QPointer<THistorianSettings> Dialog;

    // Response texts of the records it appends to the log.
    static inline const QString FaultEvent = QStringLiteral("HistorianFault");
    static inline const QString RefusedEvent = QStringLiteral("HistorianRefused");
    static inline const QString NewLogEvent = QStringLiteral("HistorianNewLog");
    static inline const QString EventName = QStringLiteral("Центральный архив");

signals:
    // HistorianStatus was shown or hidden (the archive enabled or not): the window's status line
    // is there while any of its parts is.
    void statusShownChanged();

private:
    void restart();
    Station &station_;
    QMainWindow *window_;
    std::unique_ptr<Forwarder> forwarder_;
};
