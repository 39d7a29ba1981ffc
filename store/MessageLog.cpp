#include "store/MessageLog.h"
#include "store/Database.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>
#include <QVariant>
#include <sqlite3.h>
#include <unistd.h>

namespace {

QVariantList fieldValues(const MessageRecord &r)
{
    // Events carry the integer 1 as their factor, readings the row's own.
    const bool isEvent = r.status == LogCode::StatusEvent;
    const QVariant multiplier = isEvent && r.multiplier == 1 ? QVariant(1) : QVariant(r.multiplier);
    auto text = [](const QString &s) { return s.isNull() ? QStringLiteral("") : s; };
    return {r.id,        r.time,          r.date,           r.value,         multiplier, text(r.name),
            r.direction, text(r.message), text(r.response), r.address,       r.reg,      r.type,
            r.status,    r.deviceId,      r.channelNum,     text(r.portName)};
}

const char *const kColumns = R"("ID","Time","Date","Value","Multiplier","Name","Direction","Message",)"
                             R"("Response","Address","Register","Type","Status","DeviceID","ChannelNum","PortName")";

bool isTakenId(const QSqlError &e)
{
    return e.text().contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive) ||
           e.text().contains(QLatin1String("PRIMARY KEY"), Qt::CaseInsensitive);
}

QString escaped(QString s)
{
    s.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    s.replace(QLatin1Char('\t'), QLatin1String("\\t"));
    s.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    s.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return s;
}

} // namespace

MessageLog::MessageLog(QSqlDatabase db) : db_(std::move(db)), insert_(db_)
{
    insert_.prepare(QStringLiteral(R"(INSERT INTO "Messages" ()") + QLatin1String(kColumns) +
                    QStringLiteral(R"() VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?))"));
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

std::optional<uint32_t> MessageLog::highestId() const
{
    QSqlQuery q(db_);
    if (!q.exec(QStringLiteral(R"(SELECT "ID" FROM "Messages" ORDER BY "ID" DESC LIMIT 1)")))
        return std::nullopt;
    return q.next() ? q.value(0).toUInt() : 0u;
}

bool MessageLog::storedAlready(const MessageRecord &rec) const
{
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("SELECT ") + QLatin1String(kColumns) + QStringLiteral(R"( FROM "Messages" WHERE "ID"=?)"));
    q.addBindValue(rec.id);
    if (!q.exec() || !q.next())
        return false;
    const QVariantList want = fieldValues(rec);
    for (int i = 0; i < want.size(); ++i) {
        const QVariant have = q.value(i);
        const bool same = want[i].typeId() == QMetaType::QString ? have.toString() == want[i].toString()
                                                                 : have.toDouble() == want[i].toDouble();
        if (!same)
            return false;
    }
    return true;
}

bool MessageLog::store(const MessageRecord &r, QString *error)
{
    const QVariantList v = fieldValues(r);
    for (int i = 0; i < v.size(); ++i)
        insert_.bindValue(i, v[i]);
    if (insert_.exec())
        return true;
    if (error)
        *error = insert_.lastError().text();
    return false;
}

MessageLog::Put MessageLog::put(MessageRecord &rec, QString *error)
{
    for (int renumbered = 0;; ++renumbered) {
        if (store(rec, error))
            return Put::Stored;
        if (!isTakenId(insert_.lastError()) || renumbered >= 3)
            return Put::Failed;
        // The same record, stored by a commit that reported failure: nothing to retry.
        if (storedAlready(rec))
            return Put::AlreadyThere;
        // Another record has this ID (a second writer on the file): never drop this one, store it
        // after the real highest ID.
        const auto top = highestId();
        if (!top)
            return Put::Failed;
        const uint32_t taken = rec.id;
        rec.id = *top + 1;
        if (onRenumbered)
            onRenumbered(taken, rec.id);
    }
}

void MessageLog::reportFailure(const QString &error)
{
    if (!failing_ && onFailure)
        onFailure(error);
    failing_ = true;
}

bool MessageLog::exec(const char *sql, QString *error)
{
    QSqlQuery q(db_);
    if (q.exec(QString::fromLatin1(sql)))
        return true;
    if (error)
        *error = q.lastError().text();
    return false;
}

bool MessageLog::inTransaction() const
{
    sqlite3 *handle = sqliteHandle(db_);
    return handle && !sqlite3_get_autocommit(handle);
}

bool MessageLog::flushEach()
{
    while (!pending_.empty()) {
        QString error;
        if (put(pending_.front(), &error) == Put::Failed) {
            reportFailure(error);
            return false;
        }
        pending_.pop_front();
    }
    // The streak is over, whoever ended it (an append, the appender's retry): the next failure is told.
    failing_ = false;
    return true;
}

bool MessageLog::flush()
{
    // A queue goes in a few commits instead of one per record (5000 records held back by a conversion
    // took 21 s one by one). Whatever goes wrong inside a batch undoes the batch, and the records are
    // tried one by one, so that those before a record the database refuses are stored.
    // Inside a caller's own transaction the records are already committed together.
    while (pending_.size() > 1 && !inTransaction()) {
        const size_t n = std::min(pending_.size(), BatchSize);
        QString error;
        if (!exec("BEGIN IMMEDIATE", &error)) {
            reportFailure(error);
            return false;
        }
        bool ok = true;
        for (size_t i = 0; i < n && ok; ++i)
            ok = put(pending_[i], &error) != Put::Failed;
        if (!ok || !exec("COMMIT", &error)) {
            exec("ROLLBACK", nullptr);
            return flushEach();
        }
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(n));
    }
    return flushEach();
}

void MessageLog::enqueue(const MessageRecord &rec)
{
    pending_.push_back(rec);
    if (pending_.size() > capacity_) {
        // The oldest goes to the text file rather than being dropped.
        if (writeText(unsavedPath(), pending_, 1))
            ++spilled_;
        else
            ++dropped_;
        pending_.pop_front();
    }
}

bool MessageLog::append(const MessageRecord &rec)
{
    enqueue(rec);
    if (!flush())
        return false;
    failing_ = false;
    return true;
}

bool MessageLog::appendAll(const std::deque<MessageRecord> &recs)
{
    // A batch at a time, so that a long queue handed over at once never overflows into the text file
    // while the database takes records; once it refuses, the rest only queue (retried later).
    bool ok = true;
    for (size_t i = 0; i < recs.size();) {
        const size_t end = std::min(recs.size(), i + BatchSize);
        for (; i < end; ++i)
            enqueue(recs[i]);
        ok = ok && flush();
    }
    if (ok)
        failing_ = false;
    return ok;
}

bool MessageLog::flushFor(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (flush()) {
            failing_ = false;
            return true;
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(uint32_t(std::min<qint64>(100, std::max<qint64>(1, deadline.remainingTime()))));
    }
}

QString MessageLog::unsavedPath() const
{
    return QDir(QFileInfo(db_.databaseName()).absolutePath()).filePath(QString::fromLatin1(UnsavedFileName));
}

QString MessageLog::saveUnsent()
{
    if (pending_.empty())
        return {};
    for (const QString &path : {unsavedPath(), QDir(QDir::tempPath()).filePath(QString::fromLatin1(UnsavedFileName))}) {
        if (writeText(path, pending_, pending_.size())) {
            pending_.clear();
            return path;
        }
    }
    return {};
}

QString MessageLog::textHeader()
{
    return QString::fromLatin1(kColumns).remove(QLatin1Char('"')).replace(QLatin1Char(','), QLatin1Char('\t'));
}

QString MessageLog::textLine(const MessageRecord &r)
{
    QStringList f;
    for (const QVariant &v : fieldValues(r)) {
        if (v.typeId() == QMetaType::Double)
            f << QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
        else if (v.typeId() == QMetaType::QString)
            f << escaped(v.toString());
        else
            f << v.toString();
    }
    return f.join(QLatin1Char('\t'));
}

bool MessageLog::writeText(const QString &path, const std::deque<MessageRecord> &recs, size_t count) const
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    QByteArray out;
    if (f.size() == 0)
        out += textHeader().toUtf8() + '\n';
    for (size_t i = 0; i < count && i < recs.size(); ++i)
        out += textLine(recs[i]).toUtf8() + '\n';
    const qint64 before = f.size();
    if (f.write(out) != out.size() || !f.flush() || ::fsync(f.handle()) != 0) {
        // Leave no partial line behind for the next writer to append to, and no empty file that
        // would say records were kept where none were.
        if (before == 0)
            f.remove();
        else
            f.resize(before);
        return false;
    }
    return true;
}
