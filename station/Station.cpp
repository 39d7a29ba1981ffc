#include "station/Station.h"
#include "monitor/PortExchanger.h"
#include "serial/ComPorts.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "store/LogRecords.h"
#include "store/MessageLog.h"
#include "store/ProgramLock.h"

#include <QDir>

Station::Station(const QString &iniPath, Clock &clock, Dialogs &dialogs)
    : ini_(iniPath), clock_(clock), dialogs_(dialogs)
{
    // A settings write that fails is said once, whichever window wrote it; the old file is kept.
    ini_.onWriteFailure = [this](const QString &why) {
        dialogs_.message(QString(), why, Dialogs::Icon::Stop, Dialogs::Ok);
    };
    comPorts_ = std::make_unique<ComPorts>();
    exchanger_ = std::make_unique<PortExchanger>(*comPorts_);
}

Station::~Station() { shutdown(); }

void Station::shutdown()
{
    exchanger_.reset();
    comPorts_.reset();
    log_.reset();
    config_.reset();
    db_.reset();
    lock_.reset();
}

Station::DirLock Station::lockProgramDir()
{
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
    db_ = Database::open(ProgramDir, why);
    if (!db_)
        return false;
    config_ = std::make_unique<ConfigStore>(db_->sql());
    log_ = std::make_unique<MessageLog>(db_->sql());
    log_->onFailure = [this](const QString &error) {
        if (exiting_) // at exit the one summary of AppendStop says it
            return;
        dialogs().showError(QStringLiteral("Не удалось записать журнал: %1. Записи сохраняются и будут "
                                           "записаны, когда база данных станет доступна.")
                                .arg(error));
    };
    log_->onRenumbered = [this](uint32_t taken, uint32_t stored) {
        NextMessageID = std::max(NextMessageID, stored + 1);
        if (renumberReported_)
            return;
        renumberReported_ = true;
        dialogs().showError(QStringLiteral("Номер записи журнала %1 уже занят другой записью (в базу данных пишет ещё "
                                           "одна программа?). Запись сохранена под номером %2.")
                                .arg(taken)
                                .arg(stored));
    };
    return true;
}

bool Station::AppendRecord(MessageRecord rec)
{
    if (!log_ || stopWritten_)
        return false;
    rec.id = NextMessageID++;
    return log_->append(rec);
}

void Station::AppendEvent(const QString &name, int direction)
{
    AppendRecord(LogRecords::event(name, direction, clock().tick(), clock().now()));
}

void Station::AppendStop(bool operatorPresent)
{
    if (stopWritten_)
        return;
    exiting_ = true;
    AppendEvent(LogEvent::Stop, LogCode::DirectionStop);
    stopWritten_ = true;
    if (!log_)
        return;
    const bool stored = log_->flushFor(UnsentRetryMs);
    const size_t pending = log_->pending();
    const QString file = stored ? QString() : log_->saveUnsent();
    // Nobody to read a box would keep the program from ending; the file is the record.
    if (!operatorPresent)
        return;
    // Records that went to the file during the run (the queue was full) are told of here too.
    const QString besideDb = log_->unsavedPath();
    const size_t besideDbCount = log_->spilled() + (!file.isEmpty() && file == besideDb ? pending : 0);
    const size_t lost = log_->dropped() + (!stored && file.isEmpty() ? pending : 0);
    QStringList text;
    const QString saved = QStringLiteral("Записей журнала, не записанных в базу данных: %1; они сохранены в файле %2.");
    if (besideDbCount > 0)
        text << saved.arg(besideDbCount).arg(QDir::toNativeSeparators(besideDb));
    if (!file.isEmpty() && file != besideDb)
        text << saved.arg(pending).arg(QDir::toNativeSeparators(file));
    if (lost > 0)
        text << QStringLiteral("Записей журнала, не записанных ни в базу данных, ни в файл: %1.").arg(lost);
    if (!text.isEmpty())
        dialogs().message(QStringLiteral("КЕСТ Монитор"), text.join(QLatin1Char(' ')), Dialogs::Icon::Stop,
                          Dialogs::Ok);
}

void Station::BeginClosing()
{
    Closing = true;
    HistoryBusy.wake();
}
