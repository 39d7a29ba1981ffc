/*
 * Resolves each comparison against a field catalogue into an error, a constant outcome, or a typed
 * comparison. Compiler turns the tree into SQL text with placeholders and appends bind values in
 * the same left-to-right order. evaluate applies the same resolution to a QVariantMap record, so
 * the in-memory result agrees with the query. toRecord builds such maps from log and register
 * rows, keyed by the catalogue names.
 */
#include "store/RecordFilter.h"
#include "store/RecordFilterDetail.h"
#include "store/Rows.h"

// The filter against a table's fields: compiled to a parameterised SQL condition, or evaluated on a
// record in memory with the same meaning.
namespace RecordFilter {

namespace {

using namespace detail;

// SQLite parses "a OR b OR c ..." into a chain as deep as it is long and refuses chains deeper than
// 1000; longer lists are emitted as balanced groups.
constexpr int kFlatGroup = 8;

// ---------------------------------------------------------------------------------------------
// One comparison resolved against the catalogue: what both the SQL and the evaluator do with it.

struct Resolved {
    // Error carries a message and position. False and True are fixed outcomes for an equality
    // whose literal can never be a value of the field's type. Compare uses field, op and value.
    enum What { Error, False, True, Compare } what = Error;
    const Field *field = nullptr;
    Op op = Op::Eq;
    QVariant value; // qlonglong, double or QString
    QString error;
    int errorPos = -1;
};

Resolved resolve(const Node &n, const Catalogue &catalogue)
{
    Resolved r;
    r.op = n.op;
    r.field = findField(catalogue, n.field);
    if (!r.field) {
        r.error = positioned(n.fieldPos, QStringLiteral("неизвестное поле [%1]").arg(n.field));
        r.errorPos = n.fieldPos;
        return r;
    }
    const bool equality = n.op == Op::Eq || n.op == Op::Ne;
    // For a literal that cannot be of the field's type, Eq can match nothing and Ne matches
    // everything. So Value = "abc" resolves to False and Value != "abc" resolves to True.
    const auto never = [&] {
        r.what = n.op == Op::Eq ? Resolved::False : Resolved::True;
        return r;
    };
    // An ordering (Ge or Le) against a non-number has no fixed answer, so it is reported as an
    // error at the literal.
    const auto notNumber = [&] {
        r.error = positioned(n.literalPos,
                             QStringLiteral("поле [%1] числовое, а «%2» не число").arg(r.field->name, n.literal));
        r.errorPos = n.literalPos;
        return r;
    };

    switch (r.field->kind) {
    case Field::Text:
        if (!n.quoted) {
            r.error = positioned(n.literalPos,
                                 QStringLiteral("поле [%1] текстовое: значение пишется в кавычках").arg(r.field->name));
            r.errorPos = n.literalPos;
            return r;
        }
        r.what = Resolved::Compare;
        // A null QString would be bound as SQL NULL, which equals nothing.
        r.value = n.literal.isNull() ? QStringLiteral("") : n.literal;
        return r;
    case Field::Integer:
        if (equality && n.quoted) {
            // Equal only to the integer whose decimal text this is.
            const auto v = toCanonicalInteger(n.literal);
            if (!v)
                return never();
            r.what = Resolved::Compare;
            r.value = QVariant(*v);
            return r;
        } else {
            // Unquoted literals, and every Ge or Le, go through toNumericBind. Its QVariant is
            // bound as it is.
            const auto v = toNumericBind(n.literal);
            if (!v)
                return equality ? never() : notNumber();
            r.what = Resolved::Compare;
            r.value = *v;
            return r;
        }
    // Real fields take any number, quoted or not, and bind it as a double.
    case Field::Real: {
        const auto v = toNumber(n.literal);
        if (!v)
            return equality ? never() : notNumber();
        r.what = Resolved::Compare;
        r.value = QVariant(*v);
        return r;
    }
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// SQL

QString quoteIdentifier(const QString &name)
{
    // Embedded double quotes are doubled, so a"b becomes "a""b".
    QString q = name;
    q.replace(u'"', QLatin1String("\"\""));
    return u'"' + q + u'"';
}

class Compiler {
public:
    // Only references to the catalogue and plainFields are kept, so both must outlive the
    // Compiler.
    Compiler(const Catalogue &c, const QStringList &plain, SqlDialect d) : catalogue(c), plainFields(plain), dialect(d)
    {
    }

    // Recursion stops at the first error, which is stored in error/errorPos. out is then left
    // partly written.
    bool emitNode(const Node &n, QString &out)
    {
        if (n.kind == Node::Kind::Comparison) {
            const Resolved r = resolve(n, catalogue);
            switch (r.what) {
            case Resolved::Error:
                error = r.error;
                errorPos = r.errorPos;
                return false;
            // PostgreSQL needs a boolean literal in a condition. SQLite uses 0 and 1.
            case Resolved::False: out += pg() ? QLatin1String("FALSE") : QLatin1String("0"); return true;
            case Resolved::True: out += pg() ? QLatin1String("TRUE") : QLatin1String("1"); return true;
            case Resolved::Compare:
                // A unary + on a column listed in plainFields leaves the value unchanged. In
                // SQLite it keeps the planner from using an index on that column.
                if (plainFields.contains(r.field->name, Qt::CaseInsensitive))
                    out += u'+';
                out += quoteIdentifier(r.field->name) + u' ' + opText(r.op) + u' ' + placeholder(r.value);
                // Positional placeholders need binds in emission order, which this depth-first
                // walk keeps.
                binds << r.value;
                return true;
            }
            return false;
        }
        const QString joint = n.kind == Node::Kind::And ? QStringLiteral(" AND ") : QStringLiteral(" OR ");
        // The children are always wrapped in parentheses, even when there is only one.
        return group(n.children, 0, int(n.children.size()), joint, out);
    }

    QString error;
    int errorPos = -1;
    QVariantList binds;

private:
    bool pg() const { return dialect == SqlDialect::PostgreSQL; }
    // On PostgreSQL, each untyped parameter gets an explicit type so it compares as a number. Text
    // gets the "C" collation, which orders by bytes like SQLite's BINARY and like evaluate.
    QString placeholder(const QVariant &v) const
    {
        if (!pg())
            return QStringLiteral("?");
        if (v.typeId() == QMetaType::Double)
            return QStringLiteral("CAST(? AS double precision)");
        if (v.typeId() == QMetaType::QString)
            return QStringLiteral(R"(? COLLATE "C")");
        return QStringLiteral("CAST(? AS bigint)");
    }

    bool group(const QList<NodePtr> &children, int from, int to, const QString &joint, QString &out)
    {
        out += u'(';
        // Larger ranges are halved until each group has at most kFlatGroup terms. For example, 20
        // children become two groups of 10, and each of those becomes 5 + 5, so nesting grows
        // logarithmically.
        if (to - from <= kFlatGroup) {
            for (int i = from; i < to; ++i) {
                if (i > from)
                    out += joint;
                if (!emitNode(*children.at(i), out))
                    return false;
            }
        } else {
            const int mid = from + (to - from) / 2;
            if (!group(children, from, mid, joint, out))
                return false;
            out += joint;
            if (!group(children, mid, to, joint, out))
                return false;
        }
        out += u')';
        return true;
    }

    const Catalogue &catalogue;
    const QStringList &plainFields;
    SqlDialect dialect;
};

// ---------------------------------------------------------------------------------------------
// Evaluation

// Exact comparison of two numbers, each an integer or a double (long double holds both exactly).
int compareNumbers(const QVariant &a, const QVariant &b)
{
    // Float is read as a double. Every other type goes through toLongLong.
    const auto asLong = [](const QVariant &v) -> long double {
        if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float)
            return static_cast<long double>(v.toDouble());
        return static_cast<long double>(v.toLongLong());
    };
    const long double x = asLong(a), y = asLong(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Short-circuits AND and OR in the same way as the SQL.
bool evaluate(const Node &n, const Catalogue &catalogue, const QVariantMap &record)
{
    switch (n.kind) {
    case Node::Kind::And:
        for (const NodePtr &c : n.children)
            if (!evaluate(*c, catalogue, record))
                return false;
        return true;
    case Node::Kind::Or:
        for (const NodePtr &c : n.children)
            if (evaluate(*c, catalogue, record))
                return true;
        return false;
    case Node::Kind::Comparison: break;
    }
    const Resolved r = resolve(n, catalogue);
    if (r.what != Resolved::Compare)
        return r.what == Resolved::True;
    const auto it = record.constFind(r.field->name);
    // A missing, invalid or null value fails every comparison, Ne included, just as a NULL column
    // makes the SQL condition not true.
    if (it == record.constEnd() || !it->isValid() || it->isNull())
        return false;
    int cmp = 0;
    switch (r.field->kind) {
    case Field::Text:
        // SQLite's BINARY collation compares the UTF-8 bytes.
        cmp = it->toString().toUtf8().compare(r.value.toString().toUtf8());
        // QByteArray::compare may return any sign magnitude. It is normalised to -1, 0 or 1.
        cmp = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
        break;
    // The record value is first converted to the field's kind, so an Integer field holding 3.7
    // compares as 3.
    case Field::Integer: cmp = compareNumbers(QVariant(it->toLongLong()), r.value); break;
    case Field::Real: cmp = compareNumbers(QVariant(it->toDouble()), r.value); break;
    }
    switch (r.op) {
    case Op::Eq: return cmp == 0;
    case Op::Ne: return cmp != 0;
    case Op::Ge: return cmp >= 0;
    case Op::Le: return cmp <= 0;
    }
    return false;
}

} // namespace

const Catalogue &messagesCatalogue()
{
    // This is built once on first use. findField returns pointers into it, and those stay valid
    // for the rest of the program.
    static const Catalogue c = {
        {QStringLiteral("ID"), Field::Integer},         {QStringLiteral("Time"), Field::Integer},
        {QStringLiteral("Date"), Field::Real},          {QStringLiteral("Value"), Field::Integer},
        {QStringLiteral("Multiplier"), Field::Real},    {QStringLiteral("Name"), Field::Text},
        {QStringLiteral("Direction"), Field::Integer},  {QStringLiteral("Message"), Field::Text},
        {QStringLiteral("Response"), Field::Text},      {QStringLiteral("Address"), Field::Integer},
        {QStringLiteral("Register"), Field::Integer},   {QStringLiteral("Type"), Field::Integer},
        {QStringLiteral("Status"), Field::Integer},     {QStringLiteral("DeviceID"), Field::Integer},
        {QStringLiteral("ChannelNum"), Field::Integer}, {QStringLiteral("PortName"), Field::Text},
    };
    return c;
}

const Catalogue &registersCatalogue()
{
    static const Catalogue c = {
        {QStringLiteral("ID"), Field::Integer},
        {QStringLiteral("Name"), Field::Text},
        {QStringLiteral("DeviceID"), Field::Integer},
        {QStringLiteral("ChannelNum"), Field::Integer},
        {QStringLiteral("ChannelMainValue"), Field::Integer},
        {QStringLiteral("Register"), Field::Integer},
        {QStringLiteral("MBType"), Field::Integer},
        {QStringLiteral("Status"), Field::Integer},
        {QStringLiteral("Period"), Field::Integer},
        {QStringLiteral("Multiplier"), Field::Real},
        {QStringLiteral("Type"), Field::Integer},
        {QStringLiteral("TypeName"), Field::Text},
        {QStringLiteral("RWAccess"), Field::Integer},
        {QStringLiteral("Graph"), Field::Integer},
        {QStringLiteral("Color"), Field::Integer},
    };
    return c;
}

const Field *findField(const Catalogue &catalogue, const QString &name)
{
    // The search is linear and case-insensitive, and the first match is returned.
    for (const Field &f : catalogue)
        if (f.name.compare(name, Qt::CaseInsensitive) == 0)
            return &f;
    return nullptr;
}

Sql compile(const NodePtr &tree, const Catalogue &catalogue, const QStringList &plainFields, SqlDialect dialect)
{
    Sql sql;
    // A null tree gives a Sql with no condition and no error.
    if (!tree)
        return sql;
    Compiler c(catalogue, plainFields, dialect);
    QString where;
    // On failure, neither where nor binds are copied. Only the error and its position come back.
    if (!c.emitNode(*tree, where)) {
        sql.error = c.error;
        sql.errorPos = c.errorPos;
        return sql;
    }
    sql.where = where;
    sql.binds = c.binds;
    return sql;
}

Sql compile(const QString &text, const Catalogue &catalogue)
{
    const ParseResult p = parse(text);
    if (!p.ok()) {
        Sql sql;
        sql.error = p.error;
        sql.errorPos = p.errorPos;
        return sql;
    }
    // The tree is compiled with the remaining parameters left at their defaults.
    return compile(p.tree, catalogue);
}

bool matches(const NodePtr &tree, const Catalogue &catalogue, const QVariantMap &record)
{
    // A null tree matches every record.
    return !tree || evaluate(*tree, catalogue, record);
}

bool matches(const NodePtr &tree, const MessageRecord &record)
{
    return matches(tree, messagesCatalogue(), toRecord(record));
}

QVariantMap toRecord(const MessageRecord &m)
{
    // Integer fields are widened to qlonglong and the keys follow the catalogue names, so evaluate
    // finds and converts every field.
    return {
        {QStringLiteral("ID"), qlonglong(m.id)},
        {QStringLiteral("Time"), qlonglong(m.time)},
        {QStringLiteral("Date"), m.date},
        {QStringLiteral("Value"), qlonglong(m.value)},
        {QStringLiteral("Multiplier"), m.multiplier},
        {QStringLiteral("Name"), m.name},
        {QStringLiteral("Direction"), qlonglong(m.direction)},
        {QStringLiteral("Message"), m.message},
        {QStringLiteral("Response"), m.response},
        {QStringLiteral("Address"), qlonglong(m.address)},
        {QStringLiteral("Register"), qlonglong(m.reg)},
        {QStringLiteral("Type"), qlonglong(m.type)},
        {QStringLiteral("Status"), qlonglong(m.status)},
        {QStringLiteral("DeviceID"), qlonglong(m.deviceId)},
        {QStringLiteral("ChannelNum"), qlonglong(m.channelNum)},
        {QStringLiteral("PortName"), m.portName},
    };
}

QVariantMap toRecord(const RegisterRow &r)
{
    return {
        {QStringLiteral("ID"), qlonglong(r.id)},
        {QStringLiteral("Name"), r.name},
        {QStringLiteral("DeviceID"), qlonglong(r.deviceId)},
        {QStringLiteral("ChannelNum"), qlonglong(r.channelNum)},
        {QStringLiteral("ChannelMainValue"), qlonglong(r.channelMainValue ? 1 : 0)},
        {QStringLiteral("Register"), qlonglong(r.reg)},
        {QStringLiteral("MBType"), qlonglong(r.mbType)},
        {QStringLiteral("Status"), qlonglong(r.status ? 1 : 0)},
        {QStringLiteral("Period"), qlonglong(r.period)},
        {QStringLiteral("Multiplier"), r.multiplier},
        {QStringLiteral("Type"), qlonglong(r.type)},
        {QStringLiteral("TypeName"), r.typeName},
        {QStringLiteral("RWAccess"), qlonglong(r.rwAccess)},
        {QStringLiteral("Graph"), qlonglong(r.graph ? 1 : 0)},
        {QStringLiteral("Color"), qlonglong(r.color)},
    };
}

} // namespace RecordFilter
