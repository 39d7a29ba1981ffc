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
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTextStream>
#include <QUuid>
#include <QVariant>
#include <chrono>
#include <map>
#include <optional>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char
    *const kLocalColumns = R"("ID","Time","Date","Value","Multiplier","Name","Direction","Message",)"
                           R"("Response","Address","Register","Type","Status","DeviceID","ChannelNum","PortName")";
constexpr int kFields = 16;
constexpr int kDateField = 2;

struct Row {
    QVariant v[kFields];
    qint64 id() const { return v[0].toLongLong(); }
    double date() const { return v[kDateField].toDouble(); }
};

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

// One element of an array literal: numbers exactly (17 digits round-trip a double), text quoted.
void appendElement(QString &array, const QVariant &v, bool first)
{
    if (!first)
        array += QLatin1Char(',');
    if (v.isNull()) {
        array += QLatin1String("NULL");
        return;
    }
    switch (v.typeId()) {
    case QMetaType::QString: {
        array += QLatin1Char('"');
        for (QChar c : v.toString()) {
            if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
                array += QLatin1Char('\\');
            array += c;
        }
        array += QLatin1Char('"');
        return;
    }
    case QMetaType::Double: array += QString::number(v.toDouble(), 'g', 17); return;
    default: array += QString::number(v.toLongLong()); return;
    }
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
    QSqlDatabase local, central;
    QString logId;
    bool resumed = false;
    bool everResumed = false; // cursor known: the lag can be told while the archive is away
    qint64 cursor = -1;       // newest ID sent or set aside
    TrueInstant instant;
    std::optional<QSqlQuery> insert; // prepared on the current connection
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

    void dropCentral()
    {
        insert.reset();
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

    bool connectCentral(QString *why)
    {
        if (central.isOpen() && !broken)
            return true;
        broken = false;
        dropCentral();
        update([](Status &s) { s.state = State::Connecting; });
        CentralSchema::Verdict v;
        central = CentralSchema::connect(centralName, opt.connection, &v);
        if (!central.isOpen()) {
            *why = v.text;
            dropCentral();
            return false;
        }
        v = CentralSchema::ensureSchema(central, opt.mayCreateSchema);
        if (v.problem == CentralSchema::Problem::None)
            v = CentralSchema::checkRights(central);
        if (v.problem != CentralSchema::Problem::None) {
            *why = v.text;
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
        return CentralSchema::judge(e, QString()).text;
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
        if (!q.exec() || !q.next()) {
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

    bool readBatch(std::vector<Row> &rows, QString *why)
    {
        rows.clear();
        QSqlQuery q(local);
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT ") + QLatin1String(kLocalColumns) +
                  QStringLiteral(R"( FROM "Messages" WHERE "ID">? ORDER BY "ID" LIMIT ?)"));
        q.addBindValue(cursor);
        q.addBindValue(opt.batchRows);
        if (!q.exec()) {
            *why = QStringLiteral("Не удалось прочитать журнал станции: %1").arg(q.lastError().text());
            return false;
        }
        while (q.next()) {
            Row r;
            for (int i = 0; i < kFields; ++i)
                r.v[i] = q.value(i);
            rows.push_back(std::move(r));
        }
        return true;
    }

    // One statement for any batch: a column of values per array, one bound value each; the server
    // parses an array far faster than as many rows of VALUES.
    QSqlQuery &insertStatement()
    {
        if (!insert) {
            insert.emplace(central);
            insert->prepare(
                QStringLiteral(R"(INSERT INTO kest."Messages" ("Station","LogId",)") + QLatin1String(kLocalColumns) +
                QStringLiteral(R"(,"At") SELECT ?, ?::uuid, )") +
                QStringLiteral("u.c0, u.c1, u.c2, u.c3, u.c4, u.c5, u.c6, u.c7, u.c8, u.c9, u.c10, u.c11, "
                               "u.c12, u.c13, u.c14, u.c15, to_timestamp(u.at / 1000) FROM unnest(") +
                QStringLiteral("?::bigint[], ?::bigint[], ?::float8[], ?::int[], ?::float8[], ?::text[], "
                               "?::int[], ?::text[], ?::text[], ?::int[], ?::int[], ?::int[], ?::int[], "
                               "?::int[], ?::int[], ?::text[], ?::float8[]) AS ") +
                QStringLiteral("u(c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15, at)"));
        }
        return *insert;
    }

    enum class Sent { Ok, Refused, Lost };

    // rows[from, to) in one transaction.
    Sent send(const std::vector<Row> &rows, size_t from, size_t to, QString *why)
    {
        const int n = int(to - from);
        QSqlQuery &q = insertStatement();
        TrueInstant probe = instant;
        QString columns[kFields + 1];
        for (QString &c : columns) {
            c.reserve(n * 12);
            c += QLatin1Char('{');
        }
        for (size_t r = from; r < to; ++r) {
            const bool first = r == from;
            for (int i = 0; i < kFields; ++i)
                appendElement(columns[i], rows[r].v[i], first);
            const std::optional<qint64> at = probe.next(rows[r].date());
            // A date no calendar holds goes as it is; the server refuses it and it is set aside.
            appendElement(columns[kFields], at ? double(*at) : TrueInstant::wallMs(rows[r].date()) * 1000.0, first);
        }
        q.bindValue(0, opt.station);
        q.bindValue(1, logId);
        for (int i = 0; i <= kFields; ++i)
            q.bindValue(2 + i, columns[i] + QLatin1Char('}'));
        if (!central.transaction()) {
            *why = lost(central.lastError());
            return Sent::Lost;
        }
        if (!q.exec()) {
            const QSqlError e = q.lastError();
            const CentralSchema::Verdict v = CentralSchema::judge(e, QString());
            central.rollback();
            if (v.problem == CentralSchema::Problem::Content) {
                *why = v.text;
                return Sent::Refused;
            }
            *why = lost(e);
            return Sent::Lost;
        }
        if (!central.commit()) {
            // Whether it was stored is not known: the next round asks the archive.
            *why = lost(central.lastError());
            return Sent::Lost;
        }
        instant = probe;
        cursor = rows[to - 1].id();
        const double futureFrom = now() + opt.futureDays;
        qint64 future = 0;
        for (size_t r = from; r < to; ++r)
            future += rows[r].date() > futureFrom ? 1 : 0;
        update([&](Status &s) {
            s.forwarded += n;
            s.future += future;
            s.sentId = cursor;
        });
        return Sent::Ok;
    }

    // Sends rows[from, to); a refused part is halved until the refused record is found and set aside.
    Sent sendSplitting(const std::vector<Row> &rows, size_t from, size_t to, QString *why)
    {
        const Sent s = send(rows, from, to, why);
        if (s != Sent::Refused)
            return s;
        if (to - from == 1) {
            setAside(rows[from], *why);
            return Sent::Ok;
        }
        const size_t mid = from + (to - from) / 2;
        const Sent first = sendSplitting(rows, from, mid, why);
        if (first != Sent::Ok)
            return first;
        return sendSplitting(rows, mid, to, why);
    }

    void setAside(const Row &r, const QString &reason)
    {
        cursor = r.id();
        QFile file(setAsidePath(opt.dbPath));
        const bool fresh = !file.exists();
        if (file.open(QIODevice::Append | QIODevice::Text)) {
            QTextStream out(&file);
            if (fresh)
                out << "LogId\tID\tTime\tDate\tValue\tMultiplier\tName\tDirection\tMessage\tResponse\tAddress\t"
                       "Register\tType\tStatus\tDeviceID\tChannelNum\tPortName\tReason\n";
            out << logId;
            for (int i = 0; i < kFields; ++i)
                out << '\t' << textField(r.v[i].toString());
            out << '\t' << textField(reason) << '\n';
        }
        update([&](Status &s) {
            s.setAside += 1;
            s.sentId = cursor;
        });
        notify(Notice::Kind::SetAside, QStringLiteral("Запись журнала %1 не принята центральным архивом и отложена в "
                                                      "файл %2. %3")
                                           .arg(r.id())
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

    void run()
    {
        std::vector<Row> rows;
        while (!stopping()) {
            QString why;
            if (!openLocal(&why) || !readLogId(&why)) {
                fault(why);
                if (!backOff())
                    break;
                continue;
            }
            lookLocal();
            if (!connectCentral(&why) || (!resumed && !resume(&why)) || !mirrorConfig(&why)) {
                fault(why);
                lookLocal();
                if (!backOff())
                    break;
                continue;
            }
            if (!readBatch(rows, &why)) {
                fault(why);
                if (!backOff())
                    break;
                continue;
            }
            if (rows.empty()) {
                healthy();
                update([](Status &s) { s.state = State::UpToDate; });
                if (!pause(opt.idleMs))
                    break;
                continue;
            }
            update([](Status &s) { s.state = State::Sending; });
            if (sendSplitting(rows, 0, rows.size(), &why) != Sent::Ok) {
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
        stop_ = false;
        status_.state = State::Connecting;
    }
    thread_ = std::thread([this] { run(); });
}

void Forwarder::run()
{
    // A backlog drains in the time the poll pass and the windows leave over.
    ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), 10);
    Impl impl(*this);
    impl.run();
}

void Forwarder::stop()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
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
