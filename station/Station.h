#pragma once
#include "base/Clock.h"
#include "base/Dialogs.h"
#include "base/HistoryLock.h"
#include "base/IniFile.h"
#include "poll/Acquisition.h"
#include "poll/PollEngine.h"
#include "station/LogView.h"
#include "store/MessageLog.h"
#include "store/Rows.h"

#include <QString>
#include <QStringList>
#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class ComPorts;
class ConfigStore;
class Database;
class LogUpgrade;
class LogWriter;
class ProgramLock;

// The run's shared state and services: the database, the settings file, the clock, the dialogs,
// the poll table and the ports, and the flags every window reads. The main window owns it and hands
// it to every window it creates; the windows never reach the main window itself. The windows die
// after it (they are the main window's children), so nothing reaches it from a window's destructor.
class Station final : private RecordSink, public LogView {
public:
    Station(const QString &iniPath, Clock &clock, Dialogs &dialogs);
    ~Station();
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    IniFile &settings() override { return ini_; }
    Clock &clock() override { return clock_; }
    Dialogs &dialogs() override { return dialogs_; }
    Database *database() { return db_.get(); }
    ConfigStore *config() { return config_.get(); }
    ComPorts *comPorts() { return comPorts_.get(); }
    // The log's first and last records; nullopt for an empty log. Throws StoreError.
    std::optional<MessageLog::Bounds> logBounds();
    // The poll passes, on their own thread.
    Acquisition &acquisition() { return *acquisition_; }

    // One program per program directory: takes the lock beside the database, held until the end
    // of the run; a second program on the directory gets TakenByAnother.
    enum class DirLock { Held, TakenByAnother, Failed };
    DirLock lockProgramDir();
    // Takes the lock (lockProgramDir) and opens the database in ProgramDir with its configuration and
    // log sets; false (with the reason) when the directory is another program's or the database
    // cannot be used. A log write that fails later is shown through the dialogs.
    bool openStore(QString *why);
    // Ports stop and join their threads; log and store go before the connection they use.
    void shutdown();

    // Appends a log record under the next message ID: hands it to the log's own thread, which
    // stores it; any thread, never waits for the database. Nothing is appended after the stop record.
    bool AppendRecord(MessageRecord rec);
    // Waits until the records appended so far have been tried (tests, benchmarks).
    bool waitLogWritten(int timeoutMs = 10000);
    void AppendEvent(const QString &name, int direction);
    // The stop record, once. Records the database still refuses are retried for UnsentRetryMs, then
    // written to the text file beside it and the operator is told once (not when nobody is there to
    // read it: operatorPresent false, as when a signal closes the program).
    void AppendStop(bool operatorPresent = true);
    static constexpr int UnsentRetryMs = 5000;

    // The one-time conversions of a log made by an earlier version, on their own thread (none when the
    // log has them all). status is told on the window's thread: the status line's text while they run,
    // empty when they are done, the reason when they could not be done this run. The log's appender
    // queues its records while a conversion holds the file.
    void startLogUpgrade(std::function<void(const QString &)> status);
    // Interrupts the conversions and waits for their thread (the program is closing; what was not
    // committed is done again at the next start).
    void stopLogUpgrade();
    bool logUpgradeRunning() const;
    // Someone else is to write the file now (a configuration save): a running conversion gives up its
    // step, which is done again after resumeLogUpgrade(). False when it did not let go within
    // timeoutMs; every pause is resumed either way.
    bool pauseLogUpgrade(int timeoutMs = 10000);
    void resumeLogUpgrade();

    // The log's windows see the station through LogView: its own file, its configuration, its clock.
    HistoryLock &readLock() override { return HistoryBusy; }
    const bool &closing() const override { return Closing; }
    QList<DeviceRow> devices() override;
    QList<RegisterRow> registers() override;
    QList<ChannelRow> channels() override;
    bool hasLog() const override { return db_ != nullptr; }
    std::unique_ptr<LogPages> pageReader() override;
    std::unique_ptr<GraphSource> graphSource() override;
    std::unique_ptr<GraphStatsSource> statsSource() override;
    ReadThread readThread() override;
    qint64 newestId() override { return qint64(NextMessageID) - 1; }
    double lastRecordDate() override { return LastRecordDate; }
    double firstLogDate() override { return FirstLogDate; }
    PollEngine *poll() override { return &Poll; }

    // Closing: wakes whoever waits for the history lock, so that the wait ends.
    void BeginClosing();

    // Told on the window's thread when log writes start failing (the error) and when they succeed
    // again (empty): the status line shows it; the box is shown once per streak here.
    std::function<void(const QString &)> onLogTrouble;

    bool Closing = false;
    bool Stopped = false; // the operator's pause, as the window shows it
    std::atomic<bool> PollBusy{false};
    HistoryLock HistoryBusy; // one log reader at a time
    std::atomic<uint32_t> NextMessageID{1};
    double FirstLogDate = 0;
    PollEngine::Times Times;
    std::atomic<double> &LastRecordDate = Times.LastRecordDate;
    std::atomic<double> &LastAnswerTime = Times.LastAnswerTime;
    PollEngine Poll;
    QString ProgramDir;

private:
    void appendRecord(const MessageRecord &record) override { AppendRecord(record); }
    // Runs on the window's thread, unless the station is gone by then.
    void onWindow(std::function<void()> f);

    IniFile ini_;
    Clock &clock_;
    Dialogs &dialogs_;
    std::unique_ptr<ProgramLock> lock_; // released after the database
    std::unique_ptr<Database> db_;
    std::unique_ptr<ConfigStore> config_;
    std::unique_ptr<LogWriter> log_;
    std::unique_ptr<LogUpgrade> upgrade_; // goes before the appender it holds
    std::unique_ptr<ComPorts> comPorts_;
    std::unique_ptr<Acquisition> acquisition_;
    std::unique_ptr<QObject> windowSide_; // context of the calls handed to the window's thread
    std::mutex appendLock_;               // IDs are taken in the order records are handed over
    int upgradePauses_ = 0;               // of upgrade_, to be resumed
    bool stopWritten_ = false;
    std::atomic<bool> exiting_{false};
    std::atomic<bool> renumberReported_{false};
    bool failureShown_ = false;
};
