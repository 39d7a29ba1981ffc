#pragma once
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>

struct sqlite3;
struct sqlite3_stmt;

// Steps through a statement's rows. On SQLite with its own column calls: a long window's read goes
// through hundreds of thousands of index entries, and a QVariant per cell was most of its cost.
// Any other driver goes through QSqlQuery. Binds are integers, reals or texts. Throws StoreError.
class RowStream {
public:
    RowStream(const QSqlDatabase &db, const QString &sql, const QVariantList &binds);
    ~RowStream();
    RowStream(const RowStream &) = delete;
    RowStream &operator=(const RowStream &) = delete;

    bool next();
    qint64 int64(int c) const;
    double real(int c) const;
    bool null(int c) const;

private:
    [[noreturn]] void fail();

    QSqlQuery q_;
    sqlite3 *h_ = nullptr;
    sqlite3_stmt *st_ = nullptr;
};
