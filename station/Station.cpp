#include "station/Station.h"
#include "monitor/PortExchanger.h"
#include "serial/ComPorts.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "store/LogRecords.h"
#include "store/MessageLog.h"

Station::Station(const QString &iniPath, Clock &clock, Dialogs &dialogs)
    : ini_(iniPath), clock_(clock), dialogs_(dialogs)
{
    comPorts_ = std::make_unique<ComPorts>();
    exchanger_ = std::make_unique<PortExchanger>(*comPorts_);
}

Station::~Station()
{
    shutdown();
}

void Station::shutdown()
{
    exchanger_.reset();
    comPorts_.reset();
    log_.reset();
    config_.reset();
    db_.reset();
}

bool Station::openStore(QString *why)
{
    log_.reset();
    config_.reset();
    db_.reset();
    db_ = Database::open(ProgramDir, why);
    if (!db_)
        return false;
    config_ = std::make_unique<ConfigStore>(db_->sql());
    log_ = std::make_unique<MessageLog>(db_->sql());
    log_->onFailure = [this](const QString &error) {
        dialogs().showError(QStringLiteral("Не удалось записать журнал: %1. Записи сохраняются и будут "
                                           "записаны, когда база данных станет доступна.")
                                .arg(error));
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

void Station::AppendStop()
{
    if (stopWritten_)
        return;
    AppendEvent(LogEvent::Stop, LogCode::DirectionStop);
    stopWritten_ = true;
    if (log_)
        log_->flush();
}

void Station::BeginClosing()
{
    Closing = true;
    HistoryBusy.wake();
}
