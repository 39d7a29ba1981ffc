/*
 * Owns the program-directory lock, the database with its configuration store and log writer, the
 * serial ports and the acquisition passes, and shows the log to its windows through LogView.
 * openStore takes the lock, opens the database, builds the configuration store and the writer, and
 * wires the writer's callbacks so that their reports reach the window thread through onWindow.
 * Records from any thread take their IDs under appendLock_ and go to the writer. AppendStop ends
 * the conversion and the polling, appends the stop record, closes the append path and reports
 * records that stayed outside the database. Teardown always stops the conversion before the writer
 * it holds, and releases the writer and configuration before the database and the lock last.
 */
#include "station/Station.h"
#include "serial/ComPorts.h"
#include "store/ConfigStore.h"
#include "store/GraphReader.h"
#include "store/GraphStatsReader.h"
#include "store/LogPageReader.h"
#include "store/Database.h"
#include "store/LogRecords.h"
#include "store/LogUpgrade.h"
#include "store/LogWriter.h"
#include "store/ProgramLock.h"

#include <QDir>
#include <QMetaObject>
#include <QSqlDriver>
#include <QVariant>
#include <sqlite3.h>

Station::Station(const QString &iniPath, Clock &clock, Dialogs &dialogs)
    : ini_(iniPath), clock_(clock), dialogs_(dialogs), windowSide_(std::make_unique<QObject>())
{
    // A settings write that fails is said once, whichever window wrote it; the old file is kept.
    ini_.onWriteFailure = [this](const QString &why) {
        dialogs_.message(QString(), why, Dialogs::Icon::Stop, Dialogs::Ok);
    };
    comPorts_ = std::make_unique<ComPorts>();
    // comPorts_ is dereferenced here, so it is made first. The station is the acquisition's record
    // sink, so every polled record takes its ID through appendRecord and AppendRecord.
    acquisition_ = std::make_unique<Acquisition>(*comPorts_, Poll, Times, clock_, static_cast<RecordSink &>(*this),
                                                 PollBusy);
}

Station::~Station() { shutdown(); }

namespace {

// The station's own file, read with every shortcut the file keeps.
class LocalPages final : public LogPages {
public:
    // Each call goes straight to a LogPageReader on the connection it was given.
    explicit LocalPages(QSqlDatabase db) : reader_(std::move(db)) {}
    bool setFilter(const QString &text) override { return reader_.setFilter(text); }
    const QString &filter() const override { return reader_.filter(); }
    const QString &error() const override { return reader_.error(); }
    void invalidate() override { reader_.invalidate(); }
    qint64 count() override { return reader_.count(); }
    QList<MessageRecord> page(qint64 start, int n) override { return reader_.page(start, n); }

private:
    LogPageReader reader_;
};

} // namespace

// Before openStore succeeds, or after it fails, config_ is null, and these return empty lists
// instead of throwing.
QList<DeviceRow> Station::devices() { return config_ ? config_->devices() : QList<DeviceRow>(); }

QList<RegisterRow> Station::registers() { return config_ ? config_->registers() : QList<RegisterRow>(); }

QList<ChannelRow> Station::channels() { return config_ ? config_->channels() : QList<ChannelRow>(); }

// Every reader made here uses db_->sql(), the window thread's connection, so it must be used only
// on that thread.
std::unique_ptr<LogPages> Station::pageReader() { return db_ ? std::make_unique<LocalPages>(db_->sql()) : nullptr; }

std::unique_ptr<GraphSource> Station::graphSource()
{
    return db_ ? std::make_unique<GraphReader>(db_->sql()) : nullptr;
}

std::unique_ptr<GraphStatsSource> Station::statsSource()
{
    return db_ ? std::make_unique<GraphStatsReader>(db_->sql()) : nullptr;
}

LogView::ReadThread Station::readThread()
{
    const QString path = db_ ? db_->path() : QString();
    // Only the path is captured, never db_, because this runs on the reader thread, which opens a
    // connection of its own.
    const auto open = [path](const QString &name, QString *why, std::function<void()> *interrupt) {
        QSqlDatabase db = Database::connectFromThread(path, name, why);
        // sqlite3_interrupt on the raw handle aborts a statement running on that connection from
        // another thread. It is set only for a valid connection and a caller that asked for it.
        sqlite3 *handle = db.isValid() ? sqliteHandle(db) : nullptr;
        if (interrupt && handle)
            *interrupt = [handle] { sqlite3_interrupt(handle); };
        return db;
    };
    // The key is the file path, so windows over the same file share one reader thread. With no
    // database the key is just "file:".
    return {QStringLiteral("file:") + path, open,
            [](QSqlDatabase db) -> std::unique_ptr<GraphSource> { return std::make_unique<GraphReader>(db); }};
}

// The conversion stops first because it holds the writer, and the acquisition stops so no record
// arrives while the writer finishes with no retry time. The acquisition goes before the ports it
// uses, the writer and configuration go before the database, and the lock goes last. A second call
// finds everything null and does nothing.
void Station::shutdown()
{
    stopLogUpgrade();
    if (acquisition_)
        acquisition_->stop();
    if (log_)
        log_->finish(0);
    acquisition_.reset();
    comPorts_.reset();
    log_.reset();
    config_.reset();
    db_.reset();
    lock_.reset();
}

void Station::onWindow(std::function<void()> f)
{
    // The call is queued to windowSide_'s thread, the thread that built the station. Because
    // windowSide_ is the context, the call is dropped if the station is destroyed first.
    QMetaObject::invokeMethod(windowSide_.get(), std::move(f), Qt::QueuedConnection);
}

Station::DirLock Station::lockProgramDir()
{
    // A lock already held is kept. Otherwise a new attempt is made, so calling again after
    // TakenByAnother or Failed tries again.
    if (!lock_ || !lock_->held())
        lock_ = ProgramLock::acquire(ProgramDir);
    switch (lock_->result()) {
    case ProgramLock::Result::Held: return DirLock::Held;
    case ProgramLock::Result::TakenByAnother: return DirLock::TakenByAnother;
    case ProgramLock::Result::Failed: break;
    }
    return DirLock::Failed;
}

bool Station::openStore(QString *why)
{
    // Reopening tears down any open store in the same order as shutdown, but keeps the directory
    // lock and the ports.
    stopLogUpgrade();
    if (log_)
        log_->finish(0);
    log_.reset();
    config_.reset();
    db_.reset();
    if (lockProgramDir() != DirLock::Held) {
        if (why)
            *why = lock_->result() == ProgramLock::Result::TakenByAnother
                       ? QStringLiteral("Программа уже запущена в этом каталоге.")
                       : QStringLiteral("нет доступа к %1: %2").arg(lock_->path(), lock_->error());
        return false;
    }
    // Database::open fills why itself when it fails.
    db_ = Database::open(ProgramDir, why);
    if (!db_)
        return false;
    config_ = std::make_unique<ConfigStore>(db_->sql());
    log_ = std::make_unique<LogWriter>(db_->path());
    // Called on the writer's thread: the window hears of it from its own event loop, never from
    // inside a pass.
    log_->onFailure = [this](const QString &error) {
        // exiting_ is set by AppendStop. From then on, failures are left to its single summary
        // instead of each raising a box.
        if (exiting_) // at exit the one summary of AppendStop says it
            return;
        onWindow([this, error] {
            if (onLogTrouble)
                onLogTrouble(error);
            // onLogTrouble hears every failure, but the box appears once per streak. onRecovered
            // clears failureShown_.
            if (failureShown_ || exiting_)
                return;
            failureShown_ = true;
            dialogs().showError(QStringLiteral("Не удалось записать журнал: %1. Записи сохраняются и будут "
                                               "записаны, когда база данных станет доступна.")
                                    .arg(error));
        });
    };
    log_->onRecovered = [this] {
        onWindow([this] {
            failureShown_ = false;
            if (onLogTrouble)
                onLogTrouble(QString());
        });
    };
    // NextMessageID is raised under appendLock_ so it stays ordered with AppendRecord's
    // increments. For example, taken 120 and stored 135 make the next ID at least 136. The dialog
    // is shown once per run.
    log_->onRenumbered = [this](uint32_t taken, uint32_t stored) {
        {
            std::lock_guard<std::mutex> lock(appendLock_);
            NextMessageID = std::max(NextMessageID.load(), stored + 1);
        }
        if (renumberReported_.exchange(true))
            return;
        onWindow([this, taken, stored] {
            dialogs().showError(QStringLiteral("Номер записи журнала %1 уже занят другой записью (в базу данных "
                                               "пишет ещё одна программа?). Запись сохранена под номером %2.")
                                    .arg(taken)
                                    .arg(stored));
        });
    };
    // If the writer cannot start, the store is dropped in reverse order, but the directory lock
    // stays held.
    if (!log_->start(why)) {
        log_.reset();
        config_.reset();
        db_.reset();
        return false;
    }
    return true;
}

std::optional<MessageLog::Bounds> Station::logBounds()
{
    if (!db_)
        return std::nullopt;
    // Each call builds a fresh MessageLog on the window connection; with no database there are no
    // bounds.
    return MessageLog(db_->sql()).bounds();
}

bool Station::AppendRecord(MessageRecord rec)
{
    // Taking the ID and handing the record over happen under one lock, so the writer receives IDs
    // in increasing order. A refused record uses up no ID.
    std::lock_guard<std::mutex> lock(appendLock_);
    if (!log_ || stopWritten_)
        return false;
    rec.id = NextMessageID++;
    log_->append(rec);
    return true;
}

// With no writer there is nothing to wait for, so this counts as written.
bool Station::waitLogWritten(int timeoutMs) { return !log_ || log_->waitWritten(timeoutMs); }

void Station::AppendEvent(const QString &name, int direction)
{
    AppendRecord(LogRecords::event(name, direction, clock().tick(), clock().now()));
}

void Station::startLogUpgrade(std::function<void(const QString &)> status)
{
    // This does nothing while a conversion exists, without a database and writer, or when the log
    // needs no conversion.
    if (upgrade_ || !db_ || !log_ || !LogUpgrade::needed(db_->sql()))
        return;
    upgrade_ = std::make_unique<LogUpgrade>(db_->path());
    // A raw pointer is safe to keep because stopLogUpgrade runs before log_ is reset, both in
    // shutdown and in openStore.
    LogWriter *writer = log_.get();
    upgrade_->onHoldWriter = [writer] { writer->hold(); };
    upgrade_->onReleaseWriter = [writer] { writer->release(); };
    upgrade_->onProgress = [this, status](LogUpgrade::Step step, int percent) {
        // The text is made on the conversion's thread, and only the finished string is handed to
        // the window.
        onWindow([status, text = LogUpgrade::text(step, percent)] { status(text); });
    };
    upgrade_->onFinished = [this, status](LogUpgrade::Outcome o) {
        QString text;
        if (o == LogUpgrade::Outcome::Busy)
            text = QStringLiteral("Обновление журнала отложено до следующего запуска: база данных занята другой "
                                  "программой");
        else if (o == LogUpgrade::Outcome::Failed)
            text = QStringLiteral("Обновление журнала не выполнено: %1").arg(upgrade_->error());
        // A cancel comes only from stopLogUpgrade, at close or on reopen, so it reports nothing.
        // Success sends the empty text, which clears the status line.
        if (o != LogUpgrade::Outcome::Cancelled)
            onWindow([status, text] { status(text); });
    };
    upgrade_->start();
}

void Station::stopLogUpgrade()
{
    if (!upgrade_)
        return;
    upgrade_->cancel();
    // The wait has no limit. Pauses still owed belong to the conversion that is gone, so the count
    // is reset.
    upgrade_->wait(std::numeric_limits<int>::max());
    upgrade_.reset();
    upgradePauses_ = 0;
}

bool Station::logUpgradeRunning() const { return upgrade_ && upgrade_->running(); }

bool Station::pauseLogUpgrade(int timeoutMs)
{
    if (!upgrade_)
        return true;
    // The pause is counted even when it fails, so that the caller's matching resumeLogUpgrade
    // still releases it.
    ++upgradePauses_;
    return upgrade_->pause(timeoutMs);
}

void Station::resumeLogUpgrade()
{
    // A resume with no pause counted is ignored.
    if (!upgrade_ || upgradePauses_ == 0)
        return;
    --upgradePauses_;
    upgrade_->resume();
}

void Station::AppendStop(bool operatorPresent)
{
    if (stopWritten_)
        return;
    // exiting_ is set before anything else stops, so writer failures during finish do not open
    // boxes.
    exiting_ = true;
    // The appender is held while a conversion runs: it ends first, so the stop record is stored.
    stopLogUpgrade();
    // Nothing polls any more: the stop record is the log's last.
    acquisition_->stop();
    AppendEvent(LogEvent::Stop, LogCode::DirectionStop);
    {
        std::lock_guard<std::mutex> lock(appendLock_);
        // This is set after the stop event has taken its ID, so the stop record is the last one
        // handed over. AppendRecord refuses everything after it.
        stopWritten_ = true;
    }
    if (!log_)
        return;
    const LogWriter::Outcome o = log_->finish(UnsentRetryMs);
    // Records that went to the file during the run (the queue was full) are told of here too.
    const QString &besideDb = o.besideDb;
    // Records spilled during the run and those left pending in the same file beside the database
    // make one line. For example, 3 spilled and 2 pending in besideDb give 5.
    const size_t besideDbCount = o.spilled + (!o.file.isEmpty() && o.file == besideDb ? o.pending : 0);
    // Pending records count as lost only when they were neither stored nor written to any file.
    const size_t lost = o.dropped + (!o.stored && o.file.isEmpty() ? o.pending : 0);
    QStringList text;
    const QString saved = QStringLiteral("Записей журнала, не записанных в базу данных: %1; они сохранены в файле %2.");
    if (besideDbCount > 0)
        text << saved.arg(besideDbCount).arg(QDir::toNativeSeparators(besideDb));
    if (!o.file.isEmpty() && o.file != besideDb)
        text << saved.arg(o.pending).arg(QDir::toNativeSeparators(o.file));
    if (lost > 0)
        text << QStringLiteral("Записей журнала, не записанных ни в базу данных, ни в файл: %1.").arg(lost);
    // When every record was stored, no message is shown or saved.
    if (text.isEmpty())
        return;
    // Nobody may be there to read a box (a signal closed the program): the message goes to the
    // standard error and waits in the settings file for the next start.
    if (!operatorPresent) {
        fprintf(stderr, "%s\n", text.join(QLatin1Char(' ')).toLocal8Bit().constData());
        ini_.writeString(QStringLiteral("Parameters"), QStringLiteral("UnsavedRecords"), text.join(QLatin1Char(' ')));
        return;
    }
    dialogs().message(QStringLiteral("КЕСТ Монитор"), text.join(QLatin1Char(' ')), Dialogs::Icon::Stop, Dialogs::Ok);
}

void Station::BeginClosing()
{
    // Closing is set before the wake, so a woken waiter already sees it and ends its wait.
    Closing = true;
    HistoryBusy.wake();
}
