#pragma once
#include "base/Clock.h"
#include "base/Dialogs.h"
#include "base/HistoryLock.h"
#include "base/IniFile.h"
#include "monitor/PollTable.h"
#include "store/Rows.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class ComPorts;
class ConfigStore;
class Database;
class MessageLog;
class PortExchanger;
class ProgramLock;

// The run's shared state and services: the database, the settings file, the clock, the dialogs,
// the poll table and the ports, and the flags every window reads. The main window owns it and hands
// it to every window it creates; the windows never reach the main window itself. The windows die
// after it (they are the main window's children), so nothing reaches it from a window's destructor.
class Station {
public:
    Station(const QString &iniPath, Clock &clock, Dialogs &dialogs);
    ~Station();
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    IniFile &settings() { return ini_; }
    Clock &clock() { return clock_; }
    Dialogs &dialogs() { return dialogs_; }
    Database *database() { return db_.get(); }
    ConfigStore *config() { return config_.get(); }
    MessageLog *log() { return log_.get(); }
    ComPorts *comPorts() { return comPorts_.get(); }
    PortExchanger &exchanger() { return *exchanger_; }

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

    // Appends a log record under the next message ID. Nothing is appended after the stop record.
    bool AppendRecord(MessageRecord rec);
    void AppendEvent(const QString &name, int direction);
    // The stop record, once. Records the database still refuses are retried for UnsentRetryMs, then
    // written to the text file beside it and the operator is told once (not when nobody is there to
    // read it: operatorPresent false, as when a signal closes the program).
    void AppendStop(bool operatorPresent = true);
    static constexpr int UnsentRetryMs = 5000;

    // Closing: wakes whoever waits for the history lock, so that the wait ends.
    void BeginClosing();

    // Rebuilds the live monitor after a configuration change (panels, poll table); set by the main
    // window. False when the configuration could not be read: polling has stopped and the error has
    // been shown.
    std::function<bool()> RebuildMonitor;

    bool Closing = false;
    bool Stopped = false;
    bool PollBusy = false;
    HistoryLock HistoryBusy; // one log reader at a time
    uint32_t NextMessageID = 1;
    double FirstLogDate = 0;
    PollEngine::Times Times;
    double &LastRecordDate = Times.LastRecordDate;
    double &LastAnswerTime = Times.LastAnswerTime;
    PollEngine Poll;
    QString ProgramDir;

private:
    IniFile ini_;
    Clock &clock_;
    Dialogs &dialogs_;
    std::unique_ptr<ProgramLock> lock_; // released after the database
    std::unique_ptr<Database> db_;
    std::unique_ptr<ConfigStore> config_;
    std::unique_ptr<MessageLog> log_;
    std::unique_ptr<ComPorts> comPorts_;
    std::unique_ptr<PortExchanger> exchanger_;
    bool stopWritten_ = false;
    bool exiting_ = false;
    bool renumberReported_ = false;
};
