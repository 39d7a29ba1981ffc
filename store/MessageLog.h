#pragma once
#include "store/LogRecords.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <deque>
#include <functional>
#include <optional>

// The append side of the Messages log. Every record is durable once appended: alone in its commit, or,
// when records have queued up (behind a lock, a conversion, a failing disk), together with the others
// in commits of up to BatchSize records, in their order. A record that cannot be stored (disk full, file locked by another program) is kept in a bounded queue and retried before
// the next append, so a passing fault loses nothing; the failure is reported once until appends
// succeed again. What the queue cannot hold, and what is still queued when the program ends, goes to
// a plain text file beside the database (unsavedPath()), one line per record.
class MessageLog {
public:
    static constexpr size_t PendingCapacity = 10000;
    static constexpr size_t BatchSize = 2000;
    static constexpr const char *UnsavedFileName = "dirarev.unsaved.txt";

    explicit MessageLog(QSqlDatabase db);

    struct Bounds {
        uint32_t firstId = 0, lastId = 0;
        double firstDate = 0, lastDate = 0;
    };
    // First and last record in ID order; nullopt for an empty log. Throws StoreError.
    std::optional<Bounds> bounds() const;

    // Stores the record (its ID already taken by the caller). Returns false when it could not be
    // stored now and was queued instead.
    bool append(const MessageRecord &rec);
    // Stores the records in their order, queued ones first; false when some stay queued.
    bool appendAll(const std::deque<MessageRecord> &recs);
    // Retries the queue; true when it is empty afterwards.
    bool flush();
    // Retries the queue until it is empty or timeoutMs have passed; true when it is empty.
    bool flushFor(int timeoutMs);
    // Writes every queued record to the text file and empties the queue. Returns the file written
    // (beside the database, else in the system's temporary directory), or an empty string when no
    // file could be written (the records then stay queued).
    QString saveUnsent();
    size_t pending() const { return pending_.size(); }
    void setCapacity(size_t records) { capacity_ = records; }
    // Records moved to the text file because the queue was full.
    size_t spilled() const { return spilled_; }
    // Records lost because even the text file could not be written.
    size_t dropped() const { return dropped_; }
    QString unsavedPath() const;

    // Called with the error text on the first failure of a streak.
    std::function<void(const QString &)> onFailure;
    // A record whose ID was already taken by another record was stored under the next free ID.
    std::function<void(uint32_t takenId, uint32_t storedId)> onRenumbered;

    // One line of the text file, and its header: the sixteen fields, tab-separated; text fields with
    // backslash, tab, CR and LF escaped as \\, \t, \r, \n.
    static QString textLine(const MessageRecord &rec);
    static QString textHeader();

private:
    enum class Put { Stored, AlreadyThere, Failed };
    // One record stored, or found stored already, or moved past another record holding its ID.
    Put put(MessageRecord &rec, QString *error);
    bool flushEach();
    bool inTransaction() const;
    void enqueue(const MessageRecord &rec);
    void reportFailure(const QString &error);
    bool exec(const char *sql, QString *error);
    bool store(const MessageRecord &rec, QString *error);
    bool storedAlready(const MessageRecord &rec) const;
    std::optional<uint32_t> highestId() const;
    bool writeText(const QString &path, const std::deque<MessageRecord> &recs, size_t count) const;

    QSqlDatabase db_;
    QSqlQuery insert_;
    std::deque<MessageRecord> pending_;
    size_t capacity_ = PendingCapacity;
    size_t spilled_ = 0;
    size_t dropped_ = 0;
    bool failing_ = false;
};
