#pragma once
#include "store/SqlDialect.h"

#include <QList>
#include <QString>
#include <QVariantList>
#include <optional>

// Where one log's records are read, and the only place where the readers' SQL differs between the
// station's own file and the central archive. Locally the log is the whole "Messages" table; in the
// archive it is one station's log identity in kest."Messages" (and its clock steps in
// kest."ClockSteps"), so every statement gets the station and log identity as leading bound terms,
// which also lead every index of the archive.
struct LogSource {
    SqlDialect dialect = SqlDialect::SQLite;
    QString messages = QStringLiteral("\"Messages\"");
    QString clockSteps = QStringLiteral("\"ClockSteps\""); // empty: the log keeps no clock steps
    // The archive's kept number of records per log (the station keeps its own in "MessagesCount");
    // empty where there is none to trust.
    QString counts;
    // The archive's kept tally of records per block of IDs and device, channel, register and status
    // (the station's own is "MessagesTally", found by the reader); empty where there is none for
    // this source. The reader still checks that the archive has it.
    QString tally;
    QString scope; // terms AND-ed into every WHERE ("" locally)
    QVariantList scopeBinds;

    static LogSource local() { return {}; }
    // One log of a station in the archive, from fromId on (0: all of it). Without clock steps the
    // date bounds are the whole log (exact, only slower).
    static LogSource central(const QString &station, const QString &logId, bool clockSteps = true, qint64 fromId = 0);

    bool sqlite() const { return dialect == SqlDialect::SQLite; }

    // "FROM table WHERE " with the scope's terms and " AND " when there are any; their binds appended.
    // The caller's condition follows.
    QString fromWhere(QVariantList &binds) const { return fromWhere(messages, binds); }
    QString fromWhere(const QString &table, QVariantList &binds) const;
    QString from(const QString &table, QVariantList &binds) const;
    // "FROM table" with " WHERE scope" when there is a scope; binds appended. Nothing follows but
    // ORDER BY and the like.
    QString from(QVariantList &binds) const { return from(messages, binds); }
    // A condition no row meets.
    QString never() const { return sqlite() ? QStringLiteral("0") : QStringLiteral("FALSE"); }
    // A condition every row meets.
    QString always() const { return sqlite() ? QStringLiteral("1") : QStringLiteral("TRUE"); }

    // One branch of a filter: a select of "ID" alone, with its binds.
    struct IdSelect {
        QString sql;
        QVariantList binds;
    };
    // The IDs the branches select together, each once, in ID order (descending when asked), the first
    // `limit` of them after skipping `offset`; binds appended. SQLite's UNION merges its branches as
    // they come off their indexes and stops at the LIMIT. PostgreSQL's UNION reads every ID of every
    // branch before the LIMIT (a channel's whole history for its newest page), so there each branch is
    // first cut to offset + limit of its own in the same order (no more can come before the cut of the
    // union) and the few left are de-duplicated by GROUP BY.
    QString orderedIds(const QList<IdSelect> &branches, bool descending, std::optional<qint64> limit,
                       std::optional<qint64> offset, QVariantList &binds) const;
};
