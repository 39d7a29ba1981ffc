#pragma once
#include "store/LogRecords.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <deque>
#include <functional>
#include <optional>

// The append side of the Messages log. Every record is its own durable commit. A record that cannot
// be stored (disk full, file locked by another program) is kept in a bounded queue and retried before
// the next append, so a passing fault loses nothing; the failure is reported once until appends
// succeed again.
class MessageLog {
public:
    static constexpr size_t PendingCapacity = 10000;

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
    // Retries the queue; true when it is empty afterwards.
    bool flush();
    size_t pending() const { return pending_.size(); }
    size_t dropped() const { return dropped_; }

    // Called with the error text on the first failure of a streak.
    std::function<void(const QString &)> onFailure;

private:
    bool store(const MessageRecord &rec, QString *error);

    QSqlDatabase db_;
    QSqlQuery insert_;
    std::deque<MessageRecord> pending_;
    size_t dropped_ = 0;
    bool failing_ = false;
};

