#include "store/MessageLog.h"
#include "store/Database.h"

#include <QSqlError>
#include <QVariant>

MessageLog::MessageLog(QSqlDatabase db) : db_(std::move(db)), insert_(db_)
{
    insert_.prepare(QStringLiteral(
        R"(INSERT INTO "Messages" ("ID","Time","Date","Value","Multiplier","Name","Direction","Message",)"
        R"("Response","Address","Register","Type","Status","DeviceID","ChannelNum","PortName"))"
        R"( VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?))"));
}

std::optional<MessageLog::Bounds> MessageLog::bounds() const
{
    // Two indexed probes: MIN and MAX in one statement would scan the whole log.
    QSqlQuery first(db_), last(db_);
    first.prepare(QStringLiteral(R"(SELECT "ID","Date" FROM "Messages" ORDER BY "ID" LIMIT 1)"));
    last.prepare(QStringLiteral(R"(SELECT "ID","Date" FROM "Messages" ORDER BY "ID" DESC LIMIT 1)"));
    execOrThrow(first, "чтение журнала");
    if (!first.next())
        return std::nullopt;
    execOrThrow(last, "чтение журнала");
    last.next();
    Bounds b;
    b.firstId = first.value(0).toUInt();
    b.firstDate = first.value(1).toDouble();
    b.lastId = last.value(0).toUInt();
    b.lastDate = last.value(1).toDouble();
    return b;
}

bool MessageLog::store(const MessageRecord &r, QString *error)
{
    // Events carry the integer 1 as their factor, readings the row's own.
    const bool isEvent = r.status == LogCode::StatusEvent;
    const QVariant multiplier = isEvent && r.multiplier == 1 ? QVariant(1) : QVariant(r.multiplier);
    auto text = [](const QString &s) { return s.isNull() ? QStringLiteral("") : s; };
    const QVariantList v = {r.id, r.time, r.date, r.value, multiplier, text(r.name), r.direction, text(r.message),
                            text(r.response), r.address, r.reg, r.type, r.status, r.deviceId, r.channelNum,
                            text(r.portName)};
    for (int i = 0; i < v.size(); ++i)
        insert_.bindValue(i, v[i]);
    if (insert_.exec())
        return true;
    if (error)
        *error = insert_.lastError().text();
    return false;
}

bool MessageLog::flush()
{
    while (!pending_.empty()) {
        QString error;
        if (!store(pending_.front(), &error)) {
            if (error.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive)) {
                // Already stored (the commit went through but reported failure): nothing to retry.
                pending_.pop_front();
                continue;
            }
            if (!failing_ && onFailure)
                onFailure(error);
            failing_ = true;
            return false;
        }
        pending_.pop_front();
    }
    return true;
}

bool MessageLog::append(const MessageRecord &rec)
{
    pending_.push_back(rec);
    if (pending_.size() > PendingCapacity) {
        pending_.pop_front();
        ++dropped_;
    }
    if (!flush())
        return false;
    failing_ = false;
    return true;
}
