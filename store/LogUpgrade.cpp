#include "store/LogUpgrade.h"
#include "store/Database.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <chrono>
#include <sqlite3.h>

namespace {

// SQLite calls the progress handler every kOpsPerCall virtual machine instructions; a step takes about
// opsPerRow instructions a record (measured on this schema), which makes the estimate.
constexpr int kOpsPerCall = 1000;
int64_t opsPerRow(LogUpgrade::Step step)
{
    switch (step) {
    case LogUpgrade::Step::ClockSteps: return 14;
    case LogUpgrade::Step::ChannelIndex: return 15;
    case LogUpgrade::Step::RecordCount: return 22; // the tally's GROUP BY over every record
    case LogUpgrade::Step::EventsTable: return 0;  // reads only the events, through the Status index
    }
    return 0;
}

// Another program's write: tried again for some seconds, in short waits so that cancel() is heard.
constexpr int kBusyWaitMs = 250;
constexpr int kBusyTries = 20;

Database::Conversion conversionOf(LogUpgrade::Step s)
{
    switch (s) {
    case LogUpgrade::Step::ClockSteps: return Database::Conversion::ClockSteps;
    case LogUpgrade::Step::ChannelIndex: return Database::Conversion::ChannelIndex;
    case LogUpgrade::Step::EventsTable: return Database::Conversion::EventsTable;
    case LogUpgrade::Step::RecordCount: break;
    }
    return Database::Conversion::RecordCount;
}

} // namespace

LogUpgrade::LogUpgrade(QString databasePath) : path_(std::move(databasePath)) {}

LogUpgrade::~LogUpgrade()
{
    cancel();
    if (thread_.joinable())
        thread_.join();
}

bool LogUpgrade::needed(QSqlDatabase &db)
{
    for (Step s : {Step::ClockSteps, Step::ChannelIndex, Step::RecordCount, Step::EventsTable})
        if (!Database::converted(db, conversionOf(s)))
            return true;
    return false;
}

QString LogUpgrade::text(Step step, int percent)
{
    QString what;
    switch (step) {
    case Step::ClockSteps: what = QStringLiteral("поиск переводов часов"); break;
    case Step::ChannelIndex: what = QStringLiteral("построение индекса"); break;
    case Step::RecordCount: what = QStringLiteral("подсчёт записей"); break;
    case Step::EventsTable: what = QStringLiteral("выборка событий"); break;
    }
    QString out = QStringLiteral("Обновление журнала: %1…").arg(what);
    if (percent >= 0)
        out += QStringLiteral(" %1 %").arg(percent);
    return out;
}

void LogUpgrade::start()
{
    if (started_)
        return;
    started_ = true;
    thread_ = std::thread([this] { run(); });
}

void LogUpgrade::cancel()
{
    cancelled_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (handle_)
            sqlite3_interrupt(handle_);
    }
    stepChanged_.notify_all();
}

bool LogUpgrade::pause(int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mutex_);
    ++pauses_;
    while (inStep_ && !ended_) {
        // The progress handler stops a long statement; the interrupt, said again while the step has not
        // let go, also reaches work between its calls (a sort).
        if (handle_)
            sqlite3_interrupt(handle_);
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return false;
        stepChanged_.wait_until(lock, std::min(until, now + std::chrono::milliseconds(20)));
    }
    return true;
}

void LogUpgrade::resume()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pauses_ > 0)
            --pauses_;
    }
    stepChanged_.notify_all();
}

bool LogUpgrade::enterStep()
{
    std::unique_lock<std::mutex> lock(mutex_);
    stepChanged_.wait(lock, [this] { return pauses_ == 0 || cancelled_; });
    if (cancelled_)
        return false;
    inStep_ = true;
    return true;
}

void LogUpgrade::leaveStep()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inStep_ = false;
    }
    stepChanged_.notify_all();
}

bool LogUpgrade::wait(int timeoutMs)
{
    if (!started_)
        return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ended_) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        // An interrupt that came between two statements is forgotten by the next one: said again.
        if (cancelled_)
            cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (thread_.joinable())
        thread_.join();
    return true;
}

bool LogUpgrade::runNow(const QString &databasePath, QString *why)
{
    LogUpgrade job(databasePath);
    job.start();
    job.wait(std::numeric_limits<int>::max());
    if (why)
        *why = job.error();
    return job.outcome() == Outcome::Done;
}

int LogUpgrade::progressHandler(void *self)
{
    auto *job = static_cast<LogUpgrade *>(self);
    if (job->cancelled_ || job->pauses_ > 0)
        return 1;
    ++job->calls_;
    if (job->expectedCalls_ > 0 && job->onProgress) {
        // Never 100 before the step has committed.
        const int percent = int(std::min<int64_t>(99, job->calls_ * 100 / job->expectedCalls_));
        if (percent != job->lastPercent_) {
            job->lastPercent_ = percent;
            job->onProgress(job->step_, percent);
        }
    }
    return 0;
}

void LogUpgrade::run()
{
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("kest-log-upgrade-%1").arg(serial.fetch_add(1));
    Outcome o = Outcome::Done;
    {
        QString why;
        QSqlDatabase db = Database::connectFromThread(path_, name, &why);
        sqlite3 *h = db.isValid() ? sqliteHandle(db) : nullptr;
        if (!h) {
            o = Outcome::Failed;
            error_ = why;
        } else {
            QSqlQuery(db).exec(QStringLiteral("PRAGMA busy_timeout=%1").arg(kBusyWaitMs));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                handle_ = h;
            }
            sqlite3_progress_handler(h, kOpsPerCall, &LogUpgrade::progressHandler, this);
            o = cancelled_ ? Outcome::Cancelled : runSteps(db);
            sqlite3_progress_handler(h, 0, nullptr, nullptr);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                handle_ = nullptr;
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    outcome_ = o;
    if (onFinished)
        onFinished(o);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    stepChanged_.notify_all();
}

LogUpgrade::Outcome LogUpgrade::runSteps(QSqlDatabase &db)
{
    // The ID span stands for the number of records: one look at each end of the table (min and max
    // in one select would walk it).
    int64_t rows = 0;
    {
        QSqlQuery q(db);
        if (q.exec(QStringLiteral(
                R"(SELECT coalesce((SELECT max("ID") FROM "Messages") - (SELECT min("ID") FROM "Messages") + 1, 0))")) &&
            q.next())
            rows = q.value(0).toLongLong();
    }
    // The count first: it is the shortest, and until it is there the history tab's first open counts
    // the whole log.
    for (Step s : {Step::RecordCount, Step::ClockSteps, Step::EventsTable, Step::ChannelIndex}) {
        if (Database::converted(db, conversionOf(s)))
            continue;
        const Outcome o = runStep(db, s, rows);
        if (o != Outcome::Done)
            return o;
    }
    return Outcome::Done;
}

LogUpgrade::Outcome LogUpgrade::runStep(QSqlDatabase &db, Step step, int64_t rows)
{
    step_ = step;
    expectedCalls_ = rows * opsPerRow(step) / kOpsPerCall;
    for (int busyTries = 0;;) {
        calls_ = 0;
        lastPercent_ = expectedCalls_ > 0 ? 0 : -1;
        if (onProgress)
            onProgress(step, lastPercent_);
        if (!enterStep())
            return Outcome::Cancelled;
        if (onHoldWriter)
            onHoldWriter();
        QSqlError e;
        // A pause asked while the appender was being held: the step does not begin.
        const bool ok = pauses_ == 0 && Database::convert(db, conversionOf(step), &e);
        const bool yielded = !ok && pauses_ > 0;
        // Whatever stopped the step, the write lock goes with it.
        if (sqlite3 *h = sqliteHandle(db); h && !sqlite3_get_autocommit(h))
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        if (onReleaseWriter)
            onReleaseWriter();
        leaveStep();
        if (ok)
            return Outcome::Done;
        if (cancelled_)
            return Outcome::Cancelled;
        const int code = e.nativeErrorCode().toInt() & 0xff;
        if (yielded || code == SQLITE_INTERRUPT)
            continue; // from its start once the pause is over
        if (code != SQLITE_BUSY && code != SQLITE_LOCKED) {
            error_ = e.text();
            return Outcome::Failed;
        }
        if (++busyTries >= kBusyTries)
            return Outcome::Busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusyWaitMs));
    }
}
