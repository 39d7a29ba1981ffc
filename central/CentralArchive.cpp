/*
 * Reads a central PostgreSQL archive for a viewer through one connection per instance, given a
 * unique name by a process-wide counter and removed in the destructor. The constructor opens a
 * read-only session through openReader, checks that kest's Messages table exists and notes whether
 * ClockSteps does. stations and logIds find distinct keys with recursive queries that jump along
 * the ordered key one value at a time. logs reads each log's first and last records through
 * logInfo, orders the logs by time and uses sharedPrefix to trim a newer log's leading stretch
 * that repeats an older log. Every query goes through run, which hands failures to execOrThrow.
 */
#include "central/CentralArchive.h"
#include "historian/CentralSchema.h"
#include "store/ConfigStore.h"
#include "store/Database.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QSqlDriver>
#include <algorithm>
#include <atomic>
#include <libpq-fe.h>
#include <memory>

namespace {

// Values are added positionally in list order, matching the ? marks in order of appearance.
void bindAll(QSqlQuery &q, const QVariantList &binds)
{
    for (const QVariant &v : binds)
        q.addBindValue(v);
}

QSqlQuery run(QSqlDatabase &db, const QString &sql, const QVariantList &binds = {})
{
    QSqlQuery q(db);
    // Callers only step forward with next(), so no backward scrolling is needed.
    q.setForwardOnly(true);
    q.prepare(sql);
    bindAll(q, binds);
    execOrThrow(q, "чтение центрального архива");
    return q;
}

// What tells a record of a restored copy from a record logged anew under the same ID.
struct Fingerprint {
    // All fields take part in the defaulted ==; date is a double, so it must match exactly.
    qint64 time = 0, value = 0, status = 0, reg = 0, device = 0;
    double date = 0;
    QString message;
    bool operator==(const Fingerprint &) const = default;
};

} // namespace

CentralArchive::CentralArchive(const QString &connection)
{
    // The atomic counter gives each instance its own connection name, even when instances are made
    // on different threads.
    static std::atomic<int> serial{0};
    name_ = QStringLiteral("kest-central-view-%1").arg(++serial);
    // Normalising twice changes nothing: "main" becomes "service=main", which contains '=' and is
    // then returned as it is.
    connection_ = normalised(connection);
    // The viewer reads only, whatever rights its login has.
    db_ = openReader(connection_, name_, &error_, nullptr);
    // When opening failed, openReader has already put the reason in error_, and ok() is false.
    if (!db_.isOpen())
        return;
    QSqlQuery q(db_);
    // to_regclass yields NULL instead of an error for a missing relation, so one row of two
    // booleans answers both questions.
    if (!q.exec(QStringLiteral(R"(SELECT to_regclass('kest."Messages"') IS NOT NULL,)"
                               R"( to_regclass('kest."ClockSteps"') IS NOT NULL)")) ||
        !q.next()) {
        error_ = CentralSchema::judge(q.lastError(), QString()).text;
        return;
    }
    if (!q.value(0).toBool()) {
        error_ = QStringLiteral("На сервере нет схемы центрального архива kest: администратор выполняет файл "
                                "kest-central.sql.");
        return;
    }
    // Passed to each log's LogSource in logs().
    clockSteps_ = q.value(1).toBool();
}

QSqlDatabase CentralArchive::openReader(const QString &connection, const QString &name, QString *why,
                                        std::function<void()> *interrupt)
{
    CentralSchema::Verdict verdict;
    QSqlDatabase db = CentralSchema::connect(name, normalised(connection), &verdict);
    if (!db.isOpen()) {
        if (why)
            *why = verdict.text.isEmpty() ? QStringLiteral("Нет связи с центральным архивом.") : verdict.text;
        return db;
    }
    QSqlQuery q(db);
    // A session-wide setting, so every later transaction on this connection is read-only whatever
    // the login's role may do.
    if (!q.exec(QStringLiteral("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"))) {
        if (why)
            *why = CentralSchema::judge(q.lastError(), QString()).text;
        // The caller detects the failure through isOpen() and reads the reason from why.
        db.close();
        return db;
    }
    const QVariant h = db.driver() ? db.driver()->handle() : QVariant();
    // The cancel hook is built only when the driver handle is libpq's PGconn*; in every other case
    // interrupt is left untouched.
    if (interrupt && h.isValid() && qstrcmp(h.typeName(), "PGconn*") == 0) {
        PGconn *conn = *static_cast<PGconn *const *>(h.constData());
        if (PGcancel *c = PQgetCancel(conn)) {
            // The shared pointer frees the cancel object with PQfreeCancel once the last copy of
            // the std::function holding it is gone.
            const std::shared_ptr<PGcancel> cancel(c, PQfreeCancel);
            *interrupt = [cancel] {
                // buf receives libpq's error text if the cancel request fails.
                char buf[256];
                PQcancel(cancel.get(), buf, int(sizeof buf));
            };
        }
    }
    return db;
}

CentralArchive::~CentralArchive()
{
    // The handle is closed and db_ emptied before removeDatabase, because Qt warns when it removes
    // a connection that a QSqlDatabase still refers to.
    db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(name_);
}

QString CentralArchive::normalised(const QString &connection)
{
    const QString c = connection.trimmed();
    static const QRegularExpression word(QStringLiteral(R"(^[A-Za-z0-9_.\-]+$)"));
    // "archive_1" becomes "service=archive_1"; "host=x dbname=y" contains '=' and stays unchanged;
    // an empty string fails the pattern and stays empty.
    if (c.contains(word) && !c.contains(QLatin1Char('=')))
        return QStringLiteral("service=") + c;
    return c;
}

QList<CentralArchive::Station> CentralArchive::stations()
{
    // The distinct stations by skipping along the primary key, not by reading the log; and those
    // that sent their configuration but no record yet.
    QSqlQuery q = run(db_, QStringLiteral(R"(WITH RECURSIVE s("Station") AS ()"
                                          R"( (SELECT "Station" FROM kest."Messages" ORDER BY "Station" LIMIT 1))"
                                          R"( UNION ALL SELECT (SELECT m."Station" FROM kest."Messages" m)"
                                          R"( WHERE m."Station" > s."Station" ORDER BY m."Station" LIMIT 1))"
                                          R"( FROM s WHERE s."Station" IS NOT NULL))"
                                          R"( SELECT "Station" FROM s WHERE "Station" IS NOT NULL)"
                                          R"( UNION SELECT "Station" FROM kest."Revisions")"));
    QStringList names;
    while (q.next())
        names << q.value(0).toString();
    // Sorted afterwards in locale order, since UNION gives no order and byte order would misplace
    // Cyrillic names.
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.localeAwareCompare(b) < 0; });
    QList<Station> out;
    for (const QString &name : names) {
        Station s;
        s.name = name;
        // The newest record of each log: the station's newest is the latest of them.
        const QStringList ids = logIds(name);
        s.logs = int(ids.size());
        for (const QString &id : ids) {
            QSqlQuery m = run(db_,
                              QStringLiteral(
                                  R"(SELECT "Date", "At", extract(epoch FROM now() - "At"))"
                                  R"( FROM kest."Messages" WHERE "Station" = ? AND "LogId" = CAST(? AS uuid))"
                                  R"( ORDER BY "ID" DESC LIMIT 1)"),
                              {name, id});
            // The newest record across logs is chosen by At. A station known only from Revisions
            // keeps lastDate 0 and lagSeconds -1.
            if (m.next() && (!s.lastAt.isValid() || m.value(1).toDateTime() > s.lastAt)) {
                s.lastDate = m.value(0).toDouble();
                s.lastAt = m.value(1).toDateTime();
                // Clamped to 0, so a record dated ahead of the server's clock shows no lag.
                s.lagSeconds = std::max(0.0, m.value(2).toDouble());
            }
        }
        out << s;
    }
    return out;
}

QStringList CentralArchive::logIds(const QString &station)
{
    // The station is bound twice because it appears in both halves of the recursion.
    QSqlQuery k = run(db_,
                      QStringLiteral(
                          R"(WITH RECURSIVE l("LogId") AS ()"
                          R"( (SELECT "LogId" FROM kest."Messages" WHERE "Station" = ? ORDER BY "LogId" LIMIT 1))"
                          R"( UNION ALL SELECT (SELECT m."LogId" FROM kest."Messages" m)"
                          R"( WHERE m."Station" = ? AND m."LogId" > l."LogId" ORDER BY m."LogId" LIMIT 1))"
                          R"( FROM l WHERE l."LogId" IS NOT NULL))"
                          R"( SELECT "LogId"::text FROM l WHERE "LogId" IS NOT NULL)"),
                      {station, station});
    QStringList r;
    while (k.next())
        r << k.value(0).toString();
    return r;
}

std::optional<CentralArchive::Log> CentralArchive::logInfo(const QString &station, const QString &logId, qint64 fromId)
{
    Log log;
    log.logId = logId;
    // The first pass, ascending, finds the first record at or above fromId; the second,
    // descending, finds the last.
    for (const bool first : {true, false}) {
        QSqlQuery q = run(db_,
                          QStringLiteral(R"(SELECT "ID", "Date", "At" FROM kest."Messages")"
                                         R"( WHERE "Station" = ? AND "LogId" = CAST(? AS uuid) AND "ID" >= ?)"
                                         R"( ORDER BY "ID" %1 LIMIT 1)")
                              .arg(first ? QStringLiteral("ASC") : QStringLiteral("DESC")),
                          {station, logId, fromId});
        // No record at or above fromId gives nullopt.
        if (!q.next())
            return std::nullopt;
        (first ? log.firstId : log.lastId) = q.value(0).toLongLong();
        (first ? log.firstDate : log.lastDate) = q.value(1).toDouble();
        (first ? log.firstAt : log.lastAt) = q.value(2).toDateTime();
    }
    // fromId becomes the first ID actually found: logInfo(…, 0) on a log starting at ID 1 sets
    // fromId 1.
    log.fromId = log.firstId;
    return log;
}

qint64 CentralArchive::sharedPrefix(const QString &station, const Log &older, const Log &newer)
{
    const auto print = [&](const Log &log, qint64 id) -> std::optional<Fingerprint> {
        QSqlQuery q = run(db_,
                          QStringLiteral(
                              R"(SELECT "Time", "Value", "Status", "Register", "DeviceID", "Date", "Message")"
                              R"( FROM kest."Messages" WHERE "Station" = ? AND "LogId" = CAST(? AS uuid))"
                              R"( AND "ID" = ?)"),
                          {station, log.logId, id});
        if (!q.next())
            return std::nullopt;
        return Fingerprint{q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toLongLong(),
                           q.value(3).toLongLong(), q.value(4).toLongLong(), q.value(5).toDouble(),
                           q.value(6).toString()};
    };
    const auto same = [&](qint64 id) {
        const auto a = print(older, id);
        // A record missing from the older log never counts as the same.
        return a && a == print(newer, id);
    };
    // A copy shares a stretch from the newer log's first record on; past it the logs differ.
    qint64 lo = newer.firstId, hi = std::min(older.lastId, newer.lastId);
    // Ranges that do not overlap, or differing first records, mean nothing is shared.
    if (lo > hi || !same(lo))
        return 0;
    while (lo < hi) {
        // Binary search for the last matching ID, taking the upper middle: with lo 5 and hi 6, mid
        // is 6, whereas lower mid 5 with lo = mid would loop forever. It relies on matches forming
        // one unbroken stretch from lo.
        const qint64 mid = lo + (hi - lo + 1) / 2;
        if (same(mid))
            lo = mid;
        else
            hi = mid - 1;
    }
    // For example, newer IDs 1..100, older 1..80, identical through 50: the result is 50.
    return lo;
}

QList<CentralArchive::Log> CentralArchive::logs(const QString &station)
{
    QList<Log> all;
    for (const QString &id : logIds(station))
        if (auto log = logInfo(station, id, 0))
            all << *log;
    const auto byTime = [](const Log &a, const Log &b) {
        // Logs that start at the same instant are ordered by their last record.
        return a.firstAt != b.firstAt ? a.firstAt < b.firstAt : a.lastAt < b.lastAt;
    };
    std::stable_sort(all.begin(), all.end(), byTime);
    QList<Log> out;
    for (qsizetype i = 0; i < all.size(); ++i) {
        Log log = all.at(i);
        qint64 shared = 0;
        // Each log is compared with every earlier one, and the longest shared stretch is kept.
        for (qsizetype j = 0; j < i; ++j)
            shared = std::max(shared, sharedPrefix(station, all.at(j), log));
        if (shared > 0) {
            // Own records start after the shared stretch: shared 50 reads from ID 51.
            const auto own = logInfo(station, log.logId, shared + 1);
            if (!own)
                continue; // a copy and nothing more
            log.fromId = own->firstId;
            log.firstDate = own->firstDate;
            log.firstAt = own->firstAt;
        }
        // The LogSource gets fromId only when the log was trimmed, and 0 otherwise.
        log.source = LogSource::central(station, log.logId, clockSteps_, log.fromId > log.firstId ? log.fromId : 0);
        out << log;
    }
    // Sorted again, because trimming moves a log's firstAt later.
    std::stable_sort(out.begin(), out.end(), byTime);
    return out;
}

QList<CentralArchive::Channel> CentralArchive::channels(const QString &station)
{
    QSqlQuery q = run(db_,
                      QStringLiteral(R"(SELECT "DeviceID", "ChannelNum", "Register", "ChannelName", "Color", "ID")"
                                     R"( FROM kest."CurrentChannels" WHERE "Station" = ?)"
                                     R"( ORDER BY "DeviceID", "ChannelNum", "ID")"),
                      {station});
    QList<Channel> out;
    while (q.next())
        out << Channel{q.value(0).toInt(),    q.value(1).toInt(), q.value(2).toInt(),
                       q.value(3).toString(), q.value(4).toInt(), q.value(5).toInt()};
    return out;
}

namespace {

// The newest snapshot of one of the station's configuration tables, read as the station reads its own.
template <typename Row>
QList<Row> currentRows(QSqlDatabase &db, const char *view, const char *cols, const QString &station,
                       Row (*from)(const QSqlQuery &))
{
    // The station is bound, while the view and column list are inserted into the SQL text from the
    // caller's arguments.
    QSqlQuery q = run(db,
                      QStringLiteral(R"(SELECT %1 FROM kest."%2" WHERE "Station" = ? ORDER BY "ID")")
                          .arg(QLatin1String(cols), QLatin1String(view)),
                      {station});
    QList<Row> out;
    while (q.next())
        out << from(q);
    return out;
}

} // namespace

QList<DeviceRow> CentralArchive::deviceRows(const QString &station)
{
    return currentRows(db_, "CurrentDevices", ConfigRows::DeviceCols, station, ConfigRows::device);
}

QList<RegisterRow> CentralArchive::registerRows(const QString &station)
{
    return currentRows(db_, "CurrentRegisters", ConfigRows::RegisterCols, station, ConfigRows::reg);
}

QList<ChannelRow> CentralArchive::channelRows(const QString &station)
{
    return currentRows(db_, "CurrentChannels", ConfigRows::ChannelCols, station, ConfigRows::channel);
}

QStringList CentralArchive::deviceNames(const QString &station)
{
    QSqlQuery q = run(db_,
                      QStringLiteral(R"(SELECT "ID", "Name" FROM kest."CurrentDevices" WHERE "Station" = ?)"
                                     R"( AND "ID" >= 0 AND "ID" < 32000 ORDER BY "ID")"),
                      {station});
    QStringList out;
    while (q.next()) {
        const int id = q.value(0).toInt();
        // The list is padded so that the index equals the device ID: IDs 0 and 3 give ["a", "",
        // "", "d"]. The bound of 32000 in the query caps its length.
        while (out.size() <= id)
            out << QString();
        out[id] = q.value(1).toString();
    }
    return out;
}
