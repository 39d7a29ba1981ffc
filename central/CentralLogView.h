#pragma once
#include "base/Clock.h"
#include "base/HistoryLock.h"
#include "base/IniFile.h"
#include "central/CentralArchive.h"
#include "station/LogView.h"

#include <QList>
#include <QString>
#include <memory>

// One station's logs in the archive as the station's own windows see a log: the table and graph
// windows open on it exactly as on the station, read-only. Its windows' settings are the viewer's own
// file, never the station's. The viewer updates the logs on its refresh, so that the windows follow
// a station that goes on forwarding (and one whose log was replaced).
// Its clock is the station's: now is the date of the station's newest record in the archive (the
// desk's clock only while there is none). The station's dates are its own local time, and a window
// placed by the desk's clock would show an empty future for a station in another zone or one whose
// forwarding stopped.
class CentralLogView final : public LogView {
public:
    CentralLogView(CentralArchive &archive, const QString &station, Clock &clock, Dialogs &dialogs,
                   const QString &settingsPath);
    ~CentralLogView() override;

    CentralArchive &archive() { return archive_; }
    const QString &station() const { return station_; }
    const QList<CentralArchive::Log> &logs() const { return logs_; }
    // Reads the station's logs again; a reader made before picks the new list up at its next count.
    void reloadLogs();
    void setLogs(const QList<CentralArchive::Log> &logs);
    // Ends every wait for the read lock (the viewer closes).
    void close();

    IniFile &settings() override { return settings_; }
    Clock &clock() override { return stationClock_; }
    Dialogs &dialogs() override { return dialogs_; }
    HistoryLock &readLock() override { return lock_; }
    const bool &closing() const override { return closing_; }
    QList<DeviceRow> devices() override;
    QList<RegisterRow> registers() override;
    QList<ChannelRow> channels() override;
    bool hasLog() const override { return true; }
    std::unique_ptr<LogPages> pageReader() override;
    std::unique_ptr<GraphSource> graphSource() override;
    std::unique_ptr<GraphStatsSource> statsSource() override;
    ReadThread readThread() override;
    qint64 newestId() override;
    double lastRecordDate() override;
    double firstLogDate() override;

    // Counts how often the logs changed, so that a reader knows to take the new list.
    int logsGeneration() const { return generation_; }

private:
    class StationClock final : public Clock {
    public:
        StationClock(const CentralLogView &view, Clock &desk) : view_(view), desk_(desk) {}
        double now() const override;
        uint32_t tick() const override { return desk_.tick(); }

    private:
        const CentralLogView &view_;
        Clock &desk_;
    };

    CentralArchive &archive_;
    QString station_;
    StationClock stationClock_;
    Dialogs &dialogs_;
    IniFile settings_;
    HistoryLock lock_;
    bool closing_ = false;
    QList<CentralArchive::Log> logs_;
    int generation_ = 0;
};
