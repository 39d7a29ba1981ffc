#pragma once
#include "store/SqlDialect.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <optional>

struct MessageRecord;
struct RegisterRow;

// Record filter texts: [Field]='text', [Field]<>'text', [Field]>='text', [Field]<='text' and the same
// with an unquoted number ([Date]>=44097.5), joined with AND, OR (any letter case) and parentheses,
// AND binding tighter than OR. Parsed into a tree and compiled to a parameterised SQL condition;
// values are always bound, never written into the SQL text.
namespace RecordFilter {

enum class Op { Eq, Ne, Ge, Le };

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
    enum class Kind { And, Or, Comparison };
    Kind kind = Kind::Comparison;

    // And, Or: two or more children, none of them of this node's own kind (chains are flattened).
    QList<NodePtr> children;

    // Comparison.
    QString field; // as written between the brackets
    Op op = Op::Eq;
    QString literal; // quoted text with '' undone, or the number as written
    bool quoted = false;
    int fieldPos = 0;   // index of '[' in the filter text (for messages)
    int literalPos = 0; // index of the value in the filter text

    static NodePtr comparison(const QString &field, Op op, const QString &literal, bool quoted, int fieldPos = 0,
                              int literalPos = 0);
    // Joins with And or Or, flattening children of the same kind; one child is returned as is,
    // none gives an empty pointer.
    static NodePtr join(Kind kind, const QList<NodePtr> &children);
};

struct ParseResult {
    NodePtr tree;      // empty for an empty or all-blank text: every record
    QString error;     // Russian, with the 1-based position; empty when the text is good
    int errorPos = -1; // 0-based character index of the fault
    bool ok() const { return error.isEmpty(); }
};

ParseResult parse(const QString &text);

// Canonical filter text of a tree; parse(toText(t)) gives an equal tree. Empty tree: "".
QString toText(const NodePtr &tree);
QString opText(Op op);

struct Field {
    enum Kind { Integer, Real, Text };
    QString name;
    Kind kind = Integer;
};
using Catalogue = QList<Field>;

const Catalogue &messagesCatalogue();
const Catalogue &registersCatalogue();
// Field names are matched without regard to letter case; nullptr when unknown.
const Field *findField(const Catalogue &catalogue, const QString &name);

struct Sql {
    QString where;      // "" = every row; otherwise a condition with ? placeholders
    QVariantList binds; // qlonglong, double or QString, in placeholder order
    QString error;      // when set, where and binds are empty and nothing may be run
    int errorPos = -1;
    bool ok() const { return error.isEmpty(); }
};

// Semantics, per field kind:
// - Integer: a quoted value equals a field whose decimal text is exactly that value, so '3' binds the
//   integer 3 and '03', 'abc' or '' never equal (= is then constant false, <> constant true).
//   >= and <= compare numerically and need a number.
// - Real: compares numerically when the value is a number; = and <> with a non-number are constant
//   false and true, >= and <= with a non-number are an error.
// - Text: compares as text (binary, as SQLite does); an unquoted number is an error.
// Fields named in plainFields are written as +"Field", which keeps SQLite from reading them through
// their index (used when an ID range already narrows the rows better).
// For PostgreSQL every number is bound with its type written out (a bound 2.5 against an integer
// field must not be rounded to the field's type) and text compares byte by byte as in SQLite.
Sql compile(const NodePtr &tree, const Catalogue &catalogue, const QStringList &plainFields = {},
            SqlDialect dialect = SqlDialect::SQLite);
Sql compile(const QString &text, const Catalogue &catalogue);

// In-memory evaluation with the same semantics as the compiled SQL. The tree must compile against
// the catalogue; a comparison that cannot (unknown field, bad number) or a field missing from the
// record does not match.
bool matches(const NodePtr &tree, const Catalogue &catalogue, const QVariantMap &record);
bool matches(const NodePtr &tree, const MessageRecord &record);
QVariantMap toRecord(const MessageRecord &record); // keys are the Messages column names
QVariantMap toRecord(const RegisterRow &row);      // keys are the Registers column names

// The tree as OR-ed branches none of which holds an OR (AND distributed over OR), so that each can be
// run on its own and the IDs united. Branches repeated verbatim are given once. When there would be
// more than maxBranches, the whole tree is returned as the only branch. Empty tree: no branches.
QList<NodePtr> orBranches(const NodePtr &tree, int maxBranches = 256);

// Bounds on [Date] that every matching record satisfies: the >= and <= terms with a numeric value
// that are AND-ed at the top of the tree (the tightest of each). Both inclusive.
struct DateBounds {
    std::optional<double> from;
    std::optional<double> to;
};
DateBounds dateBounds(const NodePtr &tree);

} // namespace RecordFilter
