#include "historian/Forwarder.h"
#include "base/Clock.h"
#include "historian/CentralSchema.h"
#include "historian/TrueInstant.h"
#include "store/Database.h"

#include <QAtomicInteger>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTextStream>
#include <QUuid>
#include <QVariant>
#include <QtEndian>
#include <chrono>
#include <cmath>
#include <cstring>
#include <libpq-fe.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char
    *const kLocalColumns = R"("ID","Time","Date","Value","Multiplier","Name","Direction","Message",)"
                           R"("Response","Address","Register","Type","Status","DeviceID","ChannelNum","PortName")";
constexpr int kFields = 16;
constexpr int kDateField = 2;

// How each local column goes into the archive's column of the same name.
enum class Kind { Int8, Int4, Float8, Text };
const Kind kKinds[kFields] = {Kind::Int8, Kind::Int8, Kind::Float8, Kind::Int4, Kind::Float8, Kind::Text,
                              Kind::Int4, Kind::Text, Kind::Text,   Kind::Int4, Kind::Int4,   Kind::Int4,
                              Kind::Int4, Kind::Int4, Kind::Int4,   Kind::Text};
const char *const kNames[kFields] = {"ID",        "Time",     "Date",       "Value",   "Multiplier", "Name",
                                     "Direction", "Message",  "Response",   "Address", "Register",   "Type",
                                     "Status",    "DeviceID", "ChannelNum", "PortName"};

// Microseconds from 1970-01-01 to 2000-01-01, the epoch of PostgreSQL's binary timestamps.
constexpr qint64 kPgEpochMs = 946684800000LL;

// A batch of records in PostgreSQL's binary COPY format, row by row, so that any run of its rows can
// be sent again on its own when the server refuses one of them.
struct Batch {
    QByteArray rows;             // the tuples, one after another
    std::vector<qsizetype> ends; // where each row's tuple ends in rows
    std::vector<qint64> ids;
    std::vector<double> dates;
    std::vector<qint64> atMs;
    std::vector<QString> refusal; // why a row cannot go at all (empty: it can)

    void clear()
    {
        rows.clear();
        ends.clear();
        ids.clear();
        dates.clear();
        atMs.clear();
        refusal.clear();
    }
    size_t size() const { return ids.size(); }
    qsizetype begin(size_t r) const { return r ? ends[r - 1] : 0; }

    template <class T> void put(T v)
    {
        const T be = qToBigEndian(v);
        rows.append(reinterpret_cast<const char *>(&be), sizeof be);
    }
    void field(const void *data, qint32 size)
    {
        put<qint32>(size);
        rows.append(static_cast<const char *>(data), size);
    }
    void float8(double v)
    {
        quint64 bits;
        std::memcpy(&bits, &v, sizeof bits);
        put<qint32>(8);
        put<quint64>(bits);
    }
};

const QByteArray kCopyHeader("PGCOPY\n\xff\r\n\0\0\0\0\0\0\0\0\0", 19);

PGconn *pgconn(const QSqlDatabase &db)
{
    const QVariant h = db.driver() ? db.driver()->handle() : QVariant();
    // The driver names the type by its struct's tag.
    const bool ok = h.isValid() && (qstrcmp(h.typeName(), "PGconn*") == 0 || qstrcmp(h.typeName(), "pg_conn*") == 0);
    return ok ? *static_cast<PGconn *const *>(h.constData()) : nullptr;
}

// A failed libpq result as the Qt driver would tell it, for the one judge of errors.
QSqlError pgError(PGconn *c, PGresult *r)
{
    const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const char *primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const QString words = QString::fromUtf8(primary ? primary : PQerrorMessage(c)).trimmed();
    return QSqlError(QString(), words, state ? QSqlError::StatementError : QSqlError::ConnectionError,
                     QString::fromLatin1(state ? state : ""));
}

// The configuration tables mirrored centrally, with the columns they have locally.
const struct {
    const char *table, *columns;
} kConfigTables[] = {
    {"Ports", R"("ID","Name","UserName","Speed","Params")"},
    {"Devices", R"("ID","Name","Address","PortName","PortID","Channels")"},
    {"Registers", R"("ID","Name","DeviceID","ChannelNum","ChannelMainValue","Register","MBType","Status","Period",)"
                  R"("Multiplier","Type","TypeName","RWAccess","Graph","Color")"},
    {"Channels", R"("ID","DeviceID","ChannelNum","ChannelName","ChannelMainValue","Register","MBType","Status",)"
                 R"("Period","Multiplier","Type","TypeName","RWAccess","Graph","Color","PortName","Address")"},
};

QString uniqueName(const char *what)
{
    static QAtomicInteger<int> counter;
    return QStringLiteral("kest-%1-%2").arg(QLatin1String(what)).arg(counter.fetchAndAddRelaxed(1));
}

QString placeholders(int rows, int perRow, const QString &tail)
{
    QString one = QStringLiteral("(");
    for (int i = 0; i < perRow; ++i)
        one += i ? QStringLiteral(",?") : QStringLiteral("?");
    one += tail + QLatin1Char(')');
    QString all;
    all.reserve((one.size() + 1) * rows);
    for (int r = 0; r < rows; ++r) {
        if (r)
            all += QLatin1Char(',');
        all += one;
    }
    return all;
}

QString textField(QString s)
{
    s.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    s.replace(QLatin1Char('\t'), QLatin1String("\\t"));
    s.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    s.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return s;
}

} // namespace

QString Forwarder::setAsidePath(const QString &dbPath)
{
    return QFileInfo(dbPath).absolutePath() + QStringLiteral("/dirarev.historian-refused.txt");
}

// The thread's side: its connections and its position in the log.
struct Forwarder::Impl {
    Forwarder &f;
    const Options &opt;
    QString localName = uniqueName("historian-local");
    QString centralName = uniqueName("historian-central");
    QString extraName = uniqueName("historian-central-extra");
    QSqlDatabase local, central, extra;
    QString logId;
    bool resumed = false;
    bool everResumed = false; // cursor known: the lag can be told while the archive is away
    qint64 cursor = -1;       // newest ID sent or set aside
    TrueInstant instant;
    Batch batch, ahead;
    std::chrono::steady_clock::time_point extraRetryAt{};
    QByteArray stationField; // the station's name, as every row carries it
    QByteArray logIdField;
    bool failing = false;
    int retryMs;
    std::optional<QByteArray> sentDigest;
    std::chrono::steady_clock::time_point nextConfigLook{};
    qint64 lastRevisionMs = 0;

    explicit Impl(Forwarder &fw) : f(fw), opt(fw.opt_), instant(fw.opt_.zone), retryMs(fw.opt_.retryMs) {}

    double now() const { return opt.now ? opt.now() : SystemClock::instance().now(); }

    template <class F> void update(F &&change)
    {
        std::lock_guard lock(f.mutex_);
        change(f.status_);
    }
    void notify(Notice::Kind kind, const QString &text)
    {
        std::lock_guard lock(f.mutex_);
        f.notices_.push_back({kind, text});
    }

    // Waits ms or until woken or stopped; false when stopping.
    bool pause(int ms)
    {
        std::unique_lock lock(f.mutex_);
        f.cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return f.stop_ || f.woken_; });
        f.woken_ = false;
        return !f.stop_;
    }
    bool stopping() const
    {
        std::lock_guard lock(f.mutex_);
        return f.stop_;
    }

    void fault(const QString &text)
    {
        if (!failing) // once per streak, not once per retry
            notify(Notice::Kind::FaultBegan, text);
        failing = true;
        const double at = now();
        update([&](Status &s) {
            s.failures += 1;
            s.state = State::Failing;
            s.error = s.lastError = text;
            s.lastErrorAt = at;
        });
    }
    void healthy()
    {
        if (failing)
            notify(Notice::Kind::FaultEnded, QStringLiteral("Связь с центральным архивом восстановлена."));
        failing = false;
        retryMs = opt.retryMs;
        update([](Status &s) { s.error.clear(); });
    }
    // Waits before the next try, longer after each failure of a streak.
    bool backOff()
    {
        const int ms = retryMs;
        retryMs = std::min(opt.retryMaxMs, retryMs * 2);
        return pause(ms);
    }

    // Marks a statement waiting for the server, for the watchdog; unset by the destructor.
    // Inside another, it leaves the outer one's mark.
    struct Waiting {
        Forwarder &f;
        bool outer = false;
        explicit Waiting(Forwarder &fw) : f(fw)
        {
            std::lock_guard lock(f.mutex_);
            if ((outer = !f.waitingSince_))
                f.waitingSince_ = std::chrono::steady_clock::now();
        }
        ~Waiting()
        {
            std::lock_guard lock(f.mutex_);
            if (outer)
                f.waitingSince_.reset();
        }
    };

    void dropCentral()
    {
        {
            // Not cut any more once closed: the number may soon name another file.
            std::lock_guard lock(f.mutex_);
            f.socket_ = -1;
            f.waitingSince_.reset();
        }
        dropExtra();
        if (central.isValid())
            central.close();
        central = QSqlDatabase();
        QSqlDatabase::removeDatabase(centralName);
        resumed = false;
    }

    bool openLocal(QString *why)
    {
        if (local.isOpen())
            return true;
        local = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), localName);
        local.setDatabaseName(opt.dbPath);
        local.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        if (!QFileInfo::exists(opt.dbPath) || !local.open()) {
            *why = QStringLiteral("Не удалось открыть журнал станции %1: %2").arg(opt.dbPath, local.lastError().text());
            return false;
        }
        return true;
    }

    bool readLogId(QString *why)
    {
        const QString id = Database::logIdentity(local);
        if (id.isEmpty()) {
            *why = QStringLiteral("У журнала станции нет идентификатора (база данных открыта другой программой?).");
            return false;
        }
        if (id != logId) {
            logId = id;
            resumed = false;
        }
        update([&](Status &s) { s.logId = logId; });
        return true;
    }

    // Whether the server answers a connection, asked without blocking so that stopping need not wait
    // for the connect timeout; libpq's own connect, which follows, then finds a server that answers.
    enum class Probe { Answers, Fails, Stopped };
    Probe probe(QString *why)
    {
        const QByteArray conninfo = CentralSchema::connectionString(opt.connection).toUtf8();
        const int timeoutS = CentralSchema::connectTimeoutSeconds(opt.connection);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
        PGconn *c = PQconnectStart(conninfo.constData());
        if (!c)
            return Probe::Fails;
        PostgresPollingStatusType st = PQstatus(c) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
        Probe result = Probe::Answers;
        while (st != PGRES_POLLING_OK) {
            if (st == PGRES_POLLING_FAILED) {
                // Refused at once (nothing listens, a wrong password): the usual judge tells which.
                const QString words = QString::fromUtf8(PQerrorMessage(c)).trimmed();
                *why = CentralSchema::judge(QSqlError(QString(), words, QSqlError::ConnectionError), opt.connection)
                           .text;
                result = Probe::Fails;
                break;
            }
            pollfd p{PQsocket(c), short(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
            const int ready = ::poll(&p, 1, 100);
            if (stopping()) {
                result = Probe::Stopped;
                break;
            }
            if (ready > 0) {
                st = PQconnectPoll(c);
            } else if (timeoutS > 0 && std::chrono::steady_clock::now() > deadline) {
                *why = QStringLiteral("Сервер не ответил за %1 с: проверьте адрес, порт и сеть; сервер может быть "
                                      "перегружен или завис.")
                           .arg(timeoutS);
                result = Probe::Fails;
                break;
            }
        }
        PQfinish(c);
        return result;
    }

    bool connectCentral(QString *why)
    {
        if (central.isOpen() && !broken)
            return true;
        broken = false;
        dropCentral();
        update([](Status &s) { s.state = State::Connecting; });
        if (probe(why) != Probe::Answers)
            return false;
        CentralSchema::Verdict v;
        central = CentralSchema::connect(centralName, opt.connection, &v);
        PGconn *pg = central.isOpen() ? pgconn(central) : nullptr;
        if (!pg) {
            *why = v.text.isEmpty() ? QStringLiteral("Драйвер PostgreSQL не даёт соединения.") : v.text;
            dropCentral();
            return false;
        }
        {
            std::lock_guard lock(f.mutex_);
            f.socket_ = PQsocket(pg);
            f.cut_ = false;
        }
        {
            Waiting w(f);
            // A lost batch costs nothing: the station's log still holds it and the next round asks the
            // archive what it has, so the session need not wait for the disk at each commit.
            QSqlQuery q(central);
            q.exec(QStringLiteral("SET synchronous_commit = off"));
            q.exec(QStringLiteral("SET statement_timeout = %1").arg(opt.answerTimeoutMs));
            v = CentralSchema::ensureSchema(central, opt.mayCreateSchema);
            if (v.problem == CentralSchema::Problem::None)
                v = CentralSchema::checkRights(central);
        }
        if (v.problem != CentralSchema::Problem::None) {
            *why = cutText(v.text);
            dropCentral();
            return false;
        }
        sentDigest.reset();
        nextConfigLook = {};
        return true;
    }

    // A failed statement: the connection is given up (once the statements on it are gone), and the
    // next round starts afresh from what the archive holds.
    bool broken = false;
    QString lost(const QSqlError &e)
    {
        broken = true;
        resumed = false;
        return cutText(CentralSchema::judge(e, QString()).text);
    }
    // The watchdog's cut explains the error that follows it.
    QString cutText(const QString &text)
    {
        std::lock_guard lock(f.mutex_);
        if (!std::exchange(f.cut_, false) || f.stop_)
            return text;
        return QStringLiteral("Сервер не ответил за %1 с; соединение разорвано.").arg(opt.answerTimeoutMs / 1000.0);
    }

    // Where to go on: after the newest record the archive holds for this log. A log whose records
    // differ from the archive's under the same identity (a restored old copy of the file) gets a new
    // identity, so it can never collide with, or lose to, the rows already there.
    bool resume(QString *why)
    {
        QSqlQuery q(central);
        q.prepare(QStringLiteral(R"(SELECT "ID","Time","Date","AtMs" FROM kest."LastRecord"(?, ?::uuid))"));
        q.addBindValue(opt.station);
        q.addBindValue(logId);
        bool ok;
        {
            Waiting w(f);
            ok = q.exec() && q.next();
        }
        if (!ok) {
            *why = lost(q.lastError());
            return false;
        }
        if (q.value(0).isNull()) {
            cursor = -1;
            instant.setPrevious(std::nullopt);
        } else {
            const qint64 id = q.value(0).toLongLong();
            QSqlQuery l(local);
            l.prepare(QStringLiteral(R"(SELECT "Time","Date" FROM "Messages" WHERE "ID"=?)"));
            l.addBindValue(id);
            if (!l.exec()) {
                *why = QStringLiteral("Не удалось прочитать журнал станции: %1").arg(l.lastError().text());
                return false;
            }
            const bool same = l.next() && l.value(0).toLongLong() == q.value(1).toLongLong() &&
                              l.value(1).toDouble() == q.value(2).toDouble();
            l.finish();
            if (!same)
                return newIdentity(id, why);
            cursor = id;
            instant.setPrevious(q.value(3).toLongLong());
        }
        resumed = everResumed = true;
        update([&](Status &s) { s.sentId = cursor; });
        return true;
    }

    bool newIdentity(qint64 centralId, QString *why)
    {
        const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString name = uniqueName("historian-identity");
        bool ok = false;
        {
            QSqlDatabase w = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            w.setDatabaseName(opt.dbPath);
            w.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
            ok = w.open() && Database::replaceLogIdentity(w, logId, fresh);
            if (!ok)
                *why = QStringLiteral("Не удалось записать новый идентификатор журнала станции: %1")
                           .arg(w.lastError().text());
            w.close();
        }
        QSqlDatabase::removeDatabase(name);
        if (!ok)
            return false;
        notify(Notice::Kind::NewLog,
               QStringLiteral(
                   "Журнал станции не совпадает с тем, что центральный архив хранит под его идентификатором "
                   "(запись %1; база данных заменена или восстановлена из копии?). Журнал передаётся как новый: "
                   "%2.")
                   .arg(centralId)
                   .arg(fresh));
        logId.clear();
        return readLogId(why) && resume(why);
    }

    // The newest local ID and the date of the oldest record not yet sent.
    void lookLocal()
    {
        QSqlQuery q(local);
        qint64 last = -1;
        if (q.exec(QStringLiteral(R"(SELECT "ID" FROM "Messages" ORDER BY "ID" DESC LIMIT 1)")) && q.next())
            last = q.value(0).toLongLong();
        double oldest = -1;
        if (everResumed) {
            q.prepare(QStringLiteral(R"(SELECT "Date" FROM "Messages" WHERE "ID">? ORDER BY "ID" LIMIT 1)"));
            q.addBindValue(cursor);
            if (q.exec() && q.next())
                oldest = q.value(0).toDouble();
        }
        q.finish();
        const double nowDays = now();
        update([&](Status &s) {
            s.localLastId = last;
            if (!everResumed)
                return;
            s.sentId = cursor;
            s.lagRecords = std::max<qint64>(0, last - cursor);
            s.lagSeconds = oldest < 0 ? 0 : std::max(0.0, (nowDays - oldest) * 86400.0);
        });
    }

    // The next batch after the cursor, read with SQLite's own calls (a backlog drains at the speed
    // of this loop and of the server) and encoded for COPY. The true instants run on from the last
    // record sent.
    bool readBatch(QString *why) { return readBatch(batch, cursor, instant, why); }
    bool readBatch(Batch &into, qint64 after, TrueInstant probe, QString *why)
    {
        into.clear();
        sqlite3 *h = sqliteHandle(local);
        if (!h) {
            *why = QStringLiteral("Не удалось прочитать журнал станции: нет соединения SQLite.");
            return false;
        }
        const QByteArray sql = QByteArray("SELECT ") + kLocalColumns +
                               R"( FROM "Messages" WHERE "ID">? ORDER BY "ID" LIMIT ?)";
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(h, sql.constData(), int(sql.size()), &st, nullptr) != SQLITE_OK) {
            *why = QStringLiteral("Не удалось прочитать журнал станции: %1").arg(QString::fromUtf8(sqlite3_errmsg(h)));
            sqlite3_finalize(st);
            return false;
        }
        sqlite3_bind_int64(st, 1, after);
        sqlite3_bind_int64(st, 2, opt.batchRows);
        stationField = opt.station.toUtf8();
        logIdField = QUuid::fromString(logId).toRfc4122();
        into.rows.reserve(qsizetype(opt.batchRows) * 160);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            encodeRow(into, st, probe);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) {
            *why = QStringLiteral("Не удалось прочитать журнал станции: %1").arg(QString::fromUtf8(sqlite3_errmsg(h)));
            into.clear();
            return false;
        }
        return true;
    }

    void encodeRow(Batch &out, sqlite3_stmt *st, TrueInstant &probe)
    {
        const qsizetype start = out.rows.size();
        QString refusal;
        const auto refuse = [&](int c, const char *what) {
            if (refusal.isEmpty())
                refusal = QStringLiteral("поле «%1» %2.").arg(QLatin1String(kNames[c]), QString::fromUtf8(what));
        };
        out.put<qint16>(kFields + 3);
        out.field(stationField.constData(), qint32(stationField.size()));
        out.field(logIdField.constData(), qint32(logIdField.size()));
        double date = 0;
        for (int c = 0; c < kFields; ++c) {
            const int type = sqlite3_column_type(st, c);
            if (type == SQLITE_NULL) {
                refuse(c, "пусто");
                out.put<qint32>(-1);
                continue;
            }
            switch (kKinds[c]) {
            case Kind::Int8:
            case Kind::Int4: {
                qint64 v = sqlite3_column_int64(st, c);
                if (type == SQLITE_FLOAT) {
                    const double d = sqlite3_column_double(st, c);
                    if (d != std::trunc(d) || std::abs(d) > 9.0e18)
                        refuse(c, "не целое число");
                    v = qint64(d);
                } else if (type != SQLITE_INTEGER) {
                    refuse(c, "не число");
                }
                if (kKinds[c] == Kind::Int8) {
                    out.put<qint32>(8);
                    out.put<qint64>(v);
                } else {
                    if (v < std::numeric_limits<qint32>::min() || v > std::numeric_limits<qint32>::max())
                        refuse(c, "вне диапазона целого столбца центрального архива");
                    out.put<qint32>(4);
                    out.put<qint32>(qint32(v));
                }
                break;
            }
            case Kind::Float8: {
                if (type != SQLITE_INTEGER && type != SQLITE_FLOAT)
                    refuse(c, "не число");
                const double v = sqlite3_column_double(st, c);
                if (c == kDateField)
                    date = v;
                out.float8(v);
                break;
            }
            case Kind::Text: {
                const auto *text = sqlite3_column_text(st, c);
                out.field(text, sqlite3_column_bytes(st, c));
                break;
            }
            }
        }
        const std::optional<qint64> at = probe.next(date);
        if (!at)
            refusal = QStringLiteral("дата %1 вне календаря.").arg(date, 0, 'g', 17);
        out.put<qint32>(8);
        out.put<qint64>(((at ? *at : 0) - kPgEpochMs) * 1000);
        if (!refusal.isEmpty()) // a row that cannot go takes no room
            out.rows.truncate(start);
        out.ends.push_back(out.rows.size());
        out.ids.push_back(sqlite3_column_int64(st, 0));
        out.dates.push_back(date);
        out.atMs.push_back(at ? *at : 0);
        out.refusal.push_back(refusal.isEmpty() ? QString()
                                                : QStringLiteral("Запись не может быть принята "
                                                                 "центральным архивом: ") +
                                                      refusal);
    }

    enum class Sent { Ok, Refused, Lost };

    // Hands the rows [from, to) of b over in a COPY on pg, all but its end; in a transaction of its
    // own when told, else the COPY is one.
    bool startCopy(PGconn *pg, const Batch &b, size_t from, size_t to, bool transaction, QSqlError *error)
    {
        static const QByteArray copy = QByteArray(R"(COPY kest."Messages" ("Station","LogId",)") + kLocalColumns +
                                       R"(,"At") FROM STDIN (FORMAT binary))";
        Waiting w(f);
        if (transaction && !exec(pg, "BEGIN", error))
            return false;
        PGresult *r = PQexec(pg, copy.constData());
        if (PQresultStatus(r) != PGRES_COPY_IN) {
            *error = pgError(pg, r);
            PQclear(r);
            return false;
        }
        PQclear(r);
        const qsizetype begin = b.begin(from), end = b.ends[to - 1];
        bool put = PQputCopyData(pg, kCopyHeader.constData(), int(kCopyHeader.size())) == 1;
        // In pieces, so the server takes in one while the next is handed over.
        for (qsizetype at = begin; put && at < end; at += 1 << 16)
            put = PQputCopyData(pg, b.rows.constData() + at, int(std::min<qsizetype>(1 << 16, end - at))) == 1;
        if (!put)
            *error = pgError(pg, nullptr);
        return put;
    }

    // Sends the end of the COPY under way on pg: the server stores the last rows and runs the archive's
    // triggers.
    bool sendEnd(PGconn *pg)
    {
        static const char trailer[] = {'\xff', '\xff'};
        Waiting w(f);
        const bool put = PQputCopyData(pg, trailer, 2) == 1;
        return PQputCopyEnd(pg, put ? nullptr : "send failed") == 1 && put;
    }

    // The COPY's answer once its end is sent (put: whether all of it went out).
    bool copyResult(PGconn *pg, bool put, QSqlError *error)
    {
        Waiting w(f);
        // The last result is the COPY's; any other before it is drained.
        bool ok = true;
        PGresult *r;
        while ((r = PQgetResult(pg))) {
            const ExecStatusType status = PQresultStatus(r);
            if (status != PGRES_COMMAND_OK) {
                ok = false;
                *error = pgError(pg, r);
            }
            PQclear(r);
            if (status == PGRES_COPY_IN) { // the end never went out: the connection is given up
                put = false;
                break;
            }
        }
        if (ok && (!put || PQstatus(pg) != CONNECTION_OK)) {
            ok = false;
            *error = pgError(pg, nullptr);
        }
        return ok;
    }

    bool endCopy(PGconn *pg, QSqlError *error) { return copyResult(pg, sendEnd(pg), error); }

    bool exec(PGconn *pg, const QByteArray &sql, QSqlError *error) { return exec(pg, sql.constData(), error); }
    bool exec(PGconn *pg, const char *sql, QSqlError *error)
    {
        Waiting w(f);
        PGresult *r = PQexec(pg, sql);
        // A COMMIT of a transaction that failed answers ROLLBACK, without an error.
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK &&
                        (qstrcmp(sql, "COMMIT") != 0 || qstrcmp(PQcmdStatus(r), "COMMIT") == 0);
        if (!ok)
            *error = pgError(pg, r);
        PQclear(r);
        return ok;
    }

    // What a refused COPY tells: Refused when the connection may go on with the next statement.
    Sent failed(PGconn *pg, const QSqlError &error, QString *why)
    {
        const CentralSchema::Verdict v = CentralSchema::judge(error, QString());
        if (v.problem == CentralSchema::Problem::Content && PQstatus(pg) == CONNECTION_OK &&
            PQtransactionStatus(pg) == PQTRANS_IDLE) {
            *why = v.text;
            return Sent::Refused;
        }
        *why = lost(error);
        return Sent::Lost;
    }

    // The rows [from, to) of b are in the archive.
    void committed(const Batch &b, size_t from, size_t to)
    {
        cursor = b.ids[to - 1];
        instant.setPrevious(b.atMs[to - 1]);
        const double futureFrom = now() + opt.futureDays;
        qint64 future = 0;
        for (size_t i = from; i < to; ++i)
            future += b.dates[i] > futureFrom ? 1 : 0;
        update([&](Status &s) {
            s.forwarded += qint64(to - from);
            s.future += future;
            s.sentId = cursor;
        });
    }

    // The rows [from, to) of the batch in one COPY, which is one transaction.
    Sent send(size_t from, size_t to, QString *why)
    {
        PGconn *pg = pgconn(central);
        if (!pg) {
            *why = lost(QSqlError());
            return Sent::Lost;
        }
        QSqlError error;
        if (!startCopy(pg, batch, from, to, false, &error)) {
            *why = lost(error);
            return Sent::Lost;
        }
        if (!endCopy(pg, &error))
            return failed(pg, error, why);
        committed(batch, from, to);
        return Sent::Ok;
    }

    // A backlog goes over two connections: the rows of a batch go in while the batch before it is
    // still being stored on the other one, so the server works on both at once. A batch's end (where
    // the archive's triggers run) and its commit come only after the batch before it has committed:
    // the archive holds a gapless run of the log from its start at every moment, and a resume from
    // its newest record skips nothing. Returns with every batch committed or rolled back; the one
    // left unsent (refused, or after a lost connection) is then the batch to send.
    Sent sendAhead(QString *why)
    {
        PGconn *lanes[2] = {pgconn(central), pgconn(extra)};
        Batch *cur = &batch, *next = &ahead;
        int lane = 0;
        QSqlError error;
        // The batch to send next is kept in `batch`, whatever became of the others.
        const auto giveBack = [&](Batch *b) {
            if (b != &batch)
                std::swap(batch, ahead);
        };
        const auto rollBack = [&](PGconn *pg) {
            QSqlError ignored;
            Waiting w(f);
            if (PQtransactionStatus(pg) == PQTRANS_ACTIVE)
                PQputCopyEnd(pg, "abandoned");
            while (PGresult *r = PQgetResult(pg))
                PQclear(r);
            if (PQtransactionStatus(pg) != PQTRANS_IDLE)
                exec(pg, "ROLLBACK", &ignored);
        };
        if (!lanes[0] || !lanes[1] || !startCopy(lanes[0], *cur, 0, cur->size(), true, &error)) {
            *why = lost(error);
            return Sent::Lost;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(opt.aheadMs);
        for (;;) {
            // The batch before this one has committed: its end may go. While the server stores its
            // last rows and runs the triggers, the next batch is read and handed over on the other
            // connection.
            const bool put = sendEnd(lanes[lane]);
            bool more = false;
            next->clear();
            if (put && !stopping() && std::chrono::steady_clock::now() < until) {
                TrueInstant from = instant;
                from.setPrevious(cur->atMs.back());
                QString readWhy; // a failed read is tried again by the next round
                more = readBatch(*next, cur->ids.back(), from, &readWhy) && full(*next);
            }
            if (more && !startCopy(lanes[1 - lane], *next, 0, next->size(), true, &error)) {
                // Lost the other connection: this batch still goes, then the round ends in a fault.
                const QString otherWhy = lost(error);
                if (copyResult(lanes[lane], put, &error) && exec(lanes[lane], "COMMIT", &error))
                    committed(*cur, 0, cur->size());
                giveBack(next);
                *why = otherWhy;
                return Sent::Lost;
            }
            if (!copyResult(lanes[lane], put, &error) || !exec(lanes[lane], "COMMIT", &error)) {
                if (more)
                    rollBack(lanes[1 - lane]);
                rollBack(lanes[lane]);
                giveBack(cur);
                return failed(lanes[lane], error, why);
            }
            committed(*cur, 0, cur->size());
            if (!more) {
                // What is left (a short batch, one with records that cannot go) takes the usual way.
                giveBack(next);
                return batch.size() ? sendBatch(why) : Sent::Ok;
            }
            std::swap(cur, next);
            lane = 1 - lane;
        }
    }

    // A batch the second connection can carry: a whole one (a backlog), every record able to go.
    bool full(const Batch &b) const
    {
        return b.size() == size_t(opt.batchRows) &&
               std::all_of(b.refusal.begin(), b.refusal.end(), [](const QString &r) { return r.isEmpty(); });
    }

    // The second connection, opened when a backlog is there and closed when it is sent. When it cannot
    // be had (the server's connection limit, say) one connection carries on, and it is asked for again
    // a minute later.
    bool openExtra()
    {
        if (extra.isOpen() && pgconn(extra))
            return true;
        if (opt.lanes < 2 || std::chrono::steady_clock::now() < extraRetryAt)
            return false;
        dropExtra();
        CentralSchema::Verdict v;
        extra = CentralSchema::connect(extraName, opt.connection, &v);
        PGconn *pg = extra.isOpen() ? pgconn(extra) : nullptr;
        QSqlError error;
        if (!pg || !exec(pg, "SET synchronous_commit = off", &error) ||
            !exec(pg, QByteArray("SET statement_timeout = ") + QByteArray::number(opt.answerTimeoutMs), &error)) {
            dropExtra();
            extraRetryAt = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            return false;
        }
        std::lock_guard lock(f.mutex_);
        f.extraSocket_ = PQsocket(pg);
        return true;
    }

    void dropExtra()
    {
        {
            std::lock_guard lock(f.mutex_);
            f.extraSocket_ = -1;
        }
        if (extra.isValid())
            extra.close();
        extra = QSqlDatabase();
        QSqlDatabase::removeDatabase(extraName);
    }

    // Sends rows [from, to); a refused part is halved until the refused record is found and set aside.
    Sent sendSplitting(size_t from, size_t to, QString *why)
    {
        const Sent s = send(from, to, why);
        if (s != Sent::Refused)
            return s;
        if (to - from == 1) {
            setAside(from, *why);
            return Sent::Ok;
        }
        const size_t mid = from + (to - from) / 2;
        const Sent first = sendSplitting(from, mid, why);
        if (first != Sent::Ok)
            return first;
        return sendSplitting(mid, to, why);
    }

    // The whole batch in ID order: the runs of rows that can go, and those that cannot set aside.
    Sent sendBatch(QString *why)
    {
        size_t from = 0;
        while (from < batch.size()) {
            if (!batch.refusal[from].isEmpty()) {
                setAside(from, batch.refusal[from]);
                ++from;
                continue;
            }
            size_t to = from;
            while (to < batch.size() && batch.refusal[to].isEmpty())
                ++to;
            const Sent s = sendSplitting(from, to, why);
            if (s != Sent::Ok)
                return s;
            from = to;
        }
        return Sent::Ok;
    }

    void setAside(size_t row, const QString &reason)
    {
        const qint64 id = batch.ids[row];
        cursor = id;
        QSqlQuery q(local);
        q.prepare(QStringLiteral("SELECT ") + QLatin1String(kLocalColumns) +
                  QStringLiteral(R"( FROM "Messages" WHERE "ID"=?)"));
        q.addBindValue(id);
        const bool read = q.exec() && q.next();
        QFile file(setAsidePath(opt.dbPath));
        const bool fresh = !file.exists();
        if (file.open(QIODevice::Append | QIODevice::Text)) {
            QTextStream out(&file);
            if (fresh)
                out << "LogId\tID\tTime\tDate\tValue\tMultiplier\tName\tDirection\tMessage\tResponse\tAddress\t"
                       "Register\tType\tStatus\tDeviceID\tChannelNum\tPortName\tReason\n";
            out << logId;
            for (int i = 0; i < kFields; ++i)
                out << '\t' << textField(read ? q.value(i).toString() : i ? QString() : QString::number(id));
            out << '\t' << textField(reason) << '\n';
        }
        q.finish();
        update([&](Status &s) {
            s.setAside += 1;
            s.sentId = cursor;
        });
        notify(Notice::Kind::SetAside, QStringLiteral("Запись журнала %1 не принята центральным архивом и отложена в "
                                                      "файл %2. %3")
                                           .arg(id)
                                           .arg(setAsidePath(opt.dbPath), reason));
    }

    // The configuration tables go as a new snapshot whenever they differ from the last one sent.
    bool mirrorConfig(QString *why)
    {
        const auto t = std::chrono::steady_clock::now();
        if (t < nextConfigLook)
            return true;
        nextConfigLook = t + std::chrono::milliseconds(opt.configEveryMs);
        std::vector<std::vector<QVariantList>> tables;
        QCryptographicHash hash(QCryptographicHash::Sha1);
        for (const auto &spec : kConfigTables) {
            QSqlQuery q(local);
            tables.emplace_back();
            if (!q.exec(QStringLiteral("SELECT %1 FROM \"%2\" ORDER BY \"ID\"")
                            .arg(QLatin1String(spec.columns), QLatin1String(spec.table))))
                return true; // a file without them has nothing to mirror
            const int cols = q.record().count();
            while (q.next()) {
                QVariantList row;
                for (int i = 0; i < cols; ++i) {
                    row << q.value(i);
                    hash.addData(q.value(i).toString().toUtf8());
                    hash.addData(QByteArrayView("\x1f", 1));
                }
                hash.addData(QByteArrayView("\x1e", 1));
                tables.back().push_back(row);
            }
            hash.addData(QByteArrayView("\x1d", 1));
        }
        const QByteArray digest = hash.result().toHex();
        if (!sentDigest) {
            QSqlQuery q(central);
            q.prepare(QStringLiteral(R"(SELECT kest."LastDigest"(?))"));
            q.addBindValue(opt.station);
            if (!q.exec() || !q.next()) {
                *why = lost(q.lastError());
                return false;
            }
            sentDigest = q.value(0).toString().toLatin1();
        }
        if (*sentDigest == digest)
            return true;
        qint64 revision = QDateTime::currentMSecsSinceEpoch();
        revision = std::max(revision, lastRevisionMs + 1);
        if (!central.transaction()) {
            *why = lost(central.lastError());
            return false;
        }
        bool ok = true;
        QSqlQuery q(central);
        for (size_t i = 0; ok && i < tables.size(); ++i) {
            for (const QVariantList &row : tables[i]) {
                q.prepare(QStringLiteral(R"(INSERT INTO kest."%1" ("Station","Revision",%2) VALUES )")
                              .arg(QLatin1String(kConfigTables[i].table), QLatin1String(kConfigTables[i].columns)) +
                          placeholders(1, 2 + int(row.size()), QString())
                              .replace(QLatin1String("(?,?,"), QLatin1String("(?,to_timestamp(?::float8/1000),")));
                q.addBindValue(opt.station);
                q.addBindValue(double(revision));
                for (const QVariant &v : row)
                    q.addBindValue(v);
                if (!(ok = q.exec()))
                    break;
            }
        }
        if (ok) {
            q.prepare(QStringLiteral(
                R"(INSERT INTO kest."Revisions" ("Station","Revision","Digest") VALUES (?,to_timestamp(?::float8/1000),?))"));
            q.addBindValue(opt.station);
            q.addBindValue(double(revision));
            q.addBindValue(QString::fromLatin1(digest));
            ok = q.exec();
        }
        if (!ok) {
            const QSqlError e = q.lastError();
            q.finish();
            central.rollback();
            *why = lost(e);
            return false;
        }
        if (!central.commit()) {
            *why = lost(central.lastError());
            return false;
        }
        lastRevisionMs = revision;
        sentDigest = digest;
        return true;
    }

    bool mirrorConfigWaiting(QString *why)
    {
        Waiting w(f);
        return mirrorConfig(why);
    }

    void run()
    {
        while (!stopping()) {
            QString why;
            if (!openLocal(&why) || !readLogId(&why)) {
                fault(why);
                if (!backOff())
                    break;
                continue;
            }
            lookLocal();
            if (!connectCentral(&why) || (!resumed && !resume(&why)) || !mirrorConfigWaiting(&why)) {
                if (stopping())
                    break;
                fault(why);
                lookLocal();
                if (!backOff())
                    break;
                continue;
            }
            if (!readBatch(&why)) {
                fault(why);
                if (!backOff())
                    break;
                continue;
            }
            if (batch.size() == 0) {
                healthy();
                dropExtra();
                update([](Status &s) { s.state = State::UpToDate; });
                if (!pause(opt.idleMs))
                    break;
                continue;
            }
            update([](Status &s) { s.state = State::Sending; });
            Sent sent = full(batch) && openExtra() ? sendAhead(&why) : sendBatch(&why);
            if (sent == Sent::Refused) // given back by the two connections, to be sent part by part
                sent = sendBatch(&why);
            if (sent != Sent::Ok) {
                if (stopping())
                    break;
                fault(why);
                if (!backOff())
                    break;
                continue;
            }
            healthy();
        }
        dropCentral();
        if (local.isValid())
            local.close();
        local = QSqlDatabase();
        QSqlDatabase::removeDatabase(localName);
        update([](Status &s) { s.state = State::Off; });
    }
};

Forwarder::Forwarder(Options options) : opt_(std::move(options)) {}

Forwarder::~Forwarder() { stop(); }

void Forwarder::start()
{
    if (thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stop_ = finished_ = false;
        status_.state = State::Connecting;
    }
    thread_ = std::thread([this] {
        run();
        std::lock_guard lock(mutex_);
        finished_ = true;
        cv_.notify_all();
    });
    watchdog_ = std::thread([this] { watch(); });
}

void Forwarder::run()
{
    // A backlog drains in the time the poll pass and the windows leave over.
    ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), 10);
    ::pthread_setname_np(::pthread_self(), "kest-forward");
    Impl impl(*this);
    impl.run();
}

// A statement the server leaves unanswered too long has its connection cut: the call under way
// then fails at once, and the next round connects afresh.
void Forwarder::watch()
{
    ::pthread_setname_np(::pthread_self(), "kest-fwd-watch");
    std::unique_lock lock(mutex_);
    while (!stop_) {
        cv_.wait_for(lock, std::chrono::milliseconds(200));
        if (socket_ >= 0 && waitingSince_ && !cut_ &&
            std::chrono::steady_clock::now() - *waitingSince_ > std::chrono::milliseconds(opt_.answerTimeoutMs)) {
            cut_ = true;
            ::shutdown(socket_, SHUT_RDWR);
            if (extraSocket_ >= 0)
                ::shutdown(extraSocket_, SHUT_RDWR);
        }
    }
}

void Forwarder::stop()
{
    std::unique_lock lock(mutex_);
    stop_ = true;
    cv_.notify_all();
    if (thread_.joinable() &&
        !cv_.wait_for(lock, std::chrono::milliseconds(opt_.stopGraceMs), [this] { return finished_; }) &&
        socket_ >= 0) {
        // The server has not answered in the grace: the statement is given up, and the archive keeps
        // what it committed; the next start asks it what that is.
        cut_ = true;
        ::shutdown(socket_, SHUT_RDWR);
        if (extraSocket_ >= 0)
            ::shutdown(extraSocket_, SHUT_RDWR);
    }
    lock.unlock();
    if (thread_.joinable())
        thread_.join();
    if (watchdog_.joinable())
        watchdog_.join();
}

void Forwarder::wake()
{
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

Forwarder::Status Forwarder::status() const
{
    std::lock_guard lock(mutex_);
    return status_;
}

std::vector<Forwarder::Notice> Forwarder::takeNotices()
{
    std::lock_guard lock(mutex_);
    return std::exchange(notices_, {});
}
