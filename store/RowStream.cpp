/*
 * Reads a query's rows either through SQLite's own statement calls or, when no SQLite handle is
 * available, through a forward-only QSqlQuery. The constructor prepares the statement, binds and
 * executes on that path, and every accessor branches on h_ the same way. next must return true
 * before a column is read. SQLite failures throw StoreError with the connection's message.
 */
#include "store/RowStream.h"
#include "store/Database.h"

#include <QSqlDriver>
#include <sqlite3.h>

RowStream::RowStream(const QSqlDatabase &db, const QString &sql, const QVariantList &binds) : q_(db)
{
    h_ = sqliteHandle(db);
    if (!h_) {
        // Forward-only stops QSqlQuery from keeping already-read rows for backward moves.
        q_.setForwardOnly(true);
        q_.prepare(sql);
        for (const QVariant &v : binds)
            q_.addBindValue(v);
        execOrThrow(q_, "чтение журнала");
        return;
    }
    const QByteArray text = sql.toUtf8();
    // The statement is prepared with an explicit byte length. A failure throws before any bind is
    // made.
    if (sqlite3_prepare_v2(h_, text.constData(), int(text.size()), &st_, nullptr) != SQLITE_OK)
        fail();
    int i = 0;
    // SQLite numbers parameters from 1, hence the pre-increment.
    for (const QVariant &v : binds) {
        int rc = SQLITE_OK;
        if (v.typeId() == QMetaType::Double) {
            rc = sqlite3_bind_double(st_, ++i, v.toDouble());
        } else if (v.typeId() == QMetaType::QString) {
            const QByteArray t = v.toString().toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the text, because t is destroyed at the end of
            // each iteration.
            rc = sqlite3_bind_text(st_, ++i, t.constData(), int(t.size()), SQLITE_TRANSIENT);
        } else {
            // Every other type, including int, qlonglong and bool, is bound as a 64-bit integer.
            rc = sqlite3_bind_int64(st_, ++i, v.toLongLong());
        }
        if (rc != SQLITE_OK)
            fail();
    }
}

RowStream::~RowStream() { sqlite3_finalize(st_); }

bool RowStream::next()
{
    if (!h_)
        return q_.next();
    // SQLITE_ROW means a row is ready and SQLITE_DONE means the end. Any other code throws.
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE)
        fail();
    return false;
}

// Columns are counted from 0 on both paths.
qint64 RowStream::int64(int c) const { return h_ ? sqlite3_column_int64(st_, c) : q_.value(c).toLongLong(); }
double RowStream::real(int c) const { return h_ ? sqlite3_column_double(st_, c) : q_.value(c).toDouble(); }
bool RowStream::null(int c) const { return h_ ? sqlite3_column_type(st_, c) == SQLITE_NULL : q_.value(c).isNull(); }

void RowStream::fail()
{
    // The message is read from the connection's most recent error.
    const QString why = QString::fromUtf8(sqlite3_errmsg(h_));
    throw StoreError(QStringLiteral("чтение журнала: %1").arg(why).toStdString());
}
