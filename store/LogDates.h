#pragma once
#include "store/LogSource.h"

#include <QList>
#include <QSqlDatabase>
#include <optional>

// Date bounds of the Messages log turned into ID bounds, exact for any setting of the clock.
//
// Records are numbered in the order they are logged, and their dates follow the local clock, which an
// operator or a time service may set back by any amount (an hour each autumn, a day, a year). Every
// record dated earlier than the one before it starts a new run; the table "ClockSteps" holds the first
// ID of each such run with the dates on both sides of the step. A trigger keeps it as records are
// inserted, and a log made before the table is scanned once when it is opened. Within a run the dates
// never decrease, so each run is searched by ID in a few indexed probes, and the runs are few; a log
// whose clock never went back is one run, answered by one probe of the Date index.
//
// Snapshot: the first and last record and the steps are read when the object is made.
// Throws StoreError.
class LogDates {
public:
    explicit LogDates(QSqlDatabase db, LogSource source = LogSource::local());

    bool empty() const { return !first_; }
    qint64 firstId() const { return first_ ? first_->id : 0; }
    qint64 lastId() const { return last_ ? last_->id : 0; }

    // The lowest ID of a record dated at or after `from`; nullopt when there is none.
    std::optional<qint64> lowestIdFrom(double from) const;
    // The highest ID of a record dated at or before `to`; nullopt when there is none.
    std::optional<qint64> highestIdTo(double to) const;

private:
    struct IdDate {
        qint64 id;
        double date;
    };
    // One run: IDs from startId up to the next run's start less one; dates from minDate to maxDate.
    struct Run {
        qint64 startId, endId;
        double minDate, maxDate;
    };
    std::optional<IdDate> firstFrom(qint64 id) const;
    std::optional<IdDate> lastUpTo(qint64 id) const;
    std::optional<qint64> firstInRun(const Run &r, double from) const;
    std::optional<qint64> lastInRun(const Run &r, double to) const;
    std::optional<qint64> anyDated(bool atOrAfter, double date) const;
    std::optional<qint64> byDateIndex(bool lowestFrom, double date) const;

    QSqlDatabase db_;
    LogSource src_;
    std::optional<IdDate> first_, last_;
    QList<Run> runs_;
    bool known_ = false; // the steps table is there; without it the bounds are the whole log
};
