#pragma once
#include "store/SqlDialect.h"

#include <QString>
#include <QVariantList>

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
};
