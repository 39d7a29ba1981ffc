/*
 * Turns a filter text of [Field]='value' conditions joined by AND, OR and parentheses into a tree
 * of Node, then either compiles the tree to an SQL WHERE clause with positional binds or evaluates
 * it in memory against a record map. A Lexer hands tokens one at a time to a recursive-descent
 * Parser, and the first error either of them reports is the one kept. Both compiling and
 * evaluating pass each comparison through resolve(), so a comparison the field's type makes
 * impossible becomes the same constant in SQL and in memory. orBranches() expands a tree into
 * distinct AND conjunctions, and dateBounds() reads Date limits from its top-level terms.
 */
#include "store/RecordFilter.h"

#include "store/Rows.h"

#include <QRegularExpression>
#include <QSet>
#include <cmath>

namespace RecordFilter {

namespace {

// Deeper nesting than this is no filter anyone writes, and would only exhaust the stack.
constexpr int kMaxDepth = 100;
// SQLite parses "a OR b OR c ..." into a chain as deep as it is long and refuses chains deeper than
// 1000; longer lists are emitted as balanced groups.
constexpr int kFlatGroup = 8;

QString positioned(int pos, const QString &what)
{
    // Positions are kept 0-based and shown 1-based: a fault at the first character reads as
    // position 1.
    return QStringLiteral("Ошибка в фильтре (позиция %1): %2").arg(pos + 1).arg(what);
}

bool isNumberText(const QString &s)
{
    // Optional sign, digits with an optional fraction or a fraction alone, optional exponent: "1."
    // and ".5" pass, "." and "1e" do not.
    static const QRegularExpression re(QStringLiteral("^[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    return re.match(s).hasMatch();
}

// A finite number in the filter's own form ("." as decimal point, no blanks), or nothing.
std::optional<double> toNumber(const QString &s)
{
    if (!isNumberText(s))
        return std::nullopt;
    bool ok = false;
    // The regex has already ruled out blanks and commas; the ok and isfinite checks together turn
    // an overflowing text such as 1e999 into nothing.
    const double v = s.toLatin1().toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// The integer whose decimal text is exactly s.
std::optional<qlonglong> toCanonicalInteger(const QString &s)
{
    // Canonical means no plus sign, no leading zeros and no "-0": "-12" passes, "+7" and "007" do
    // not.
    static const QRegularExpression re(QStringLiteral("^(0|-?[1-9][0-9]*)$"));
    if (!re.match(s).hasMatch())
        return std::nullopt;
    bool ok = false;
    // Text beyond the 64-bit range, such as twenty nines, fails here and yields nothing.
    const qlonglong v = s.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return v;
}

// A number to bind: an integer when it is written as one and fits, else a double.
std::optional<QVariant> toNumericBind(const QString &s)
{
    // "+5" and "-5" bind as integers, "5.0" as the double 5.0, and an integer too big for
    // qlonglong falls through to a double.
    static const QRegularExpression intRe(QStringLiteral("^[+-]?[0-9]+$"));
    if (intRe.match(s).hasMatch()) {
        bool ok = false;
        const qlonglong v = s.toLongLong(&ok);
        if (ok)
            return QVariant(v);
    }
    if (const auto d = toNumber(s))
        return QVariant(*d);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Lexer

enum class Tok { End, LParen, RParen, Field, Op, String, Number, And, Or };

struct Token {
    Tok kind = Tok::End;
    // Offset of the token's first character, used both for error positions and by tokenText().
    int pos = 0;
    int end = 0;  // one past the token in the text
    QString text; // field name, unquoted string, number as written
    // Meaningful only when kind is Tok::Op.
    Op op = Op::Eq;
};

class Lexer {
public:
    explicit Lexer(const QString &text) : s(text) {}

    // False with error/errorPos set when the text holds something that is no token.
    bool next(Token &t)
    {
        // At the end of the text the End token is placed past the last token, so "filter cut
        // short" errors point there.
        while (i < s.size() && s.at(i).isSpace())
            ++i;
        t = Token{};
        t.pos = i;
        if (i >= s.size()) {
            t.end = i;
            return true;
        }
        const QChar c = s.at(i);
        if (c == u'(') {
            t.kind = Tok::LParen;
            t.end = ++i;
            return true;
        }
        if (c == u')') {
            t.kind = Tok::RParen;
            t.end = ++i;
            return true;
        }
        if (c == u'[')
            return field(t);
        if (c == u'\'')
            return quoted(t);
        if (c == u'=' || c == u'<' || c == u'>')
            return op(t);
        // A sign or dot starts a number, so a lone "-" fails inside number() with no digits.
        if (c.isDigit() || c == u'.' || c == u'+' || c == u'-')
            return number(t);
        if (c.isLetter() || c == u'_')
            return word(t);
        return fail(i, QStringLiteral("недопустимый символ «%1»").arg(c));
    }

    QString error;
    int errorPos = -1;

private:
    bool fail(int pos, const QString &what)
    {
        error = positioned(pos, what);
        errorPos = pos;
        return false;
    }

    bool field(Token &t)
    {
        // A name runs to the first ']' and cannot contain one; an '[' before that ']' counts as
        // unclosed, so "[a [b]" fails at the first bracket.
        const int close = s.indexOf(u']', i + 1);
        const int reopen = s.indexOf(u'[', i + 1);
        if (close < 0 || (reopen >= 0 && reopen < close))
            return fail(i, QStringLiteral("не закрыта скобка «[» имени поля"));
        t.kind = Tok::Field;
        t.text = s.mid(i + 1, close - i - 1);
        // Only an all-blank name is refused here; the name keeps its blanks, so "[ Name]" later
        // fails as an unknown field.
        if (t.text.trimmed().isEmpty())
            return fail(i, QStringLiteral("пустое имя поля"));
        i = close + 1;
        t.end = i;
        return true;
    }

    bool quoted(Token &t)
    {
        QString out;
        int j = i + 1;
        for (;;) {
            if (j >= s.size())
                return fail(i, QStringLiteral("не закрыта кавычка"));
            // A doubled quote inside a string stands for one quote: 'it''s' yields it's.
            if (s.at(j) == u'\'') {
                if (j + 1 < s.size() && s.at(j + 1) == u'\'') {
                    out += u'\'';
                    j += 2;
                    continue;
                }
                break;
            }
            out += s.at(j++);
        }
        t.kind = Tok::String;
        // For '' nothing was ever appended, so the text is a null QString; resolve() turns it into
        // an empty one before binding.
        t.text = out;
        i = j + 1;
        t.end = i;
        return true;
    }

    bool op(Token &t)
    {
        const QChar c = s.at(i);
        // At the end of the text d is a null QChar, which matches no second character.
        const QChar d = i + 1 < s.size() ? s.at(i + 1) : QChar();
        t.kind = Tok::Op;
        if (c == u'=') {
            t.op = Op::Eq;
            i += 1;
        } else if (c == u'<' && d == u'>') {
            t.op = Op::Ne;
            i += 2;
        } else if (c == u'>' && d == u'=') {
            t.op = Op::Ge;
            i += 2;
        } else if (c == u'<' && d == u'=') {
            t.op = Op::Le;
            i += 2;
        } else {
            // A lone '<' or '>' is refused, e.g. "<5"; only =, <>, >= and <= exist.
            return fail(i, QStringLiteral("неизвестный оператор «%1»; допустимы =, <>, >= и <=").arg(c));
        }
        t.end = i;
        return true;
    }

    bool number(Token &t)
    {
        int j = i;
        if (s.at(j) == u'+' || s.at(j) == u'-')
            ++j;
        int digits = 0;
        // Only ASCII digits count, so a digit from another script that next() routes here yields
        // no digits and an error.
        while (j < s.size() && isAsciiDigit(s.at(j)))
            ++j, ++digits;
        if (j < s.size() && s.at(j) == u'.') {
            ++j;
            while (j < s.size() && isAsciiDigit(s.at(j)))
                ++j, ++digits;
        }
        if (digits == 0)
            return fail(i, QStringLiteral("недопустимый символ «%1»").arg(s.at(i)));
        // The exponent is taken only when digits follow: "1e" lexes as the number 1 and then the
        // word "e", which fails as unknown.
        if (j < s.size() && (s.at(j) == u'e' || s.at(j) == u'E')) {
            int k = j + 1;
            if (k < s.size() && (s.at(k) == u'+' || s.at(k) == u'-'))
                ++k;
            if (k < s.size() && isAsciiDigit(s.at(k))) {
                while (k < s.size() && isAsciiDigit(s.at(k)))
                    ++k;
                j = k;
            }
        }
        t.kind = Tok::Number;
        // Kept as written, e.g. "+1.50", so toText() reproduces it and resolve() decides its type
        // from the field.
        t.text = s.mid(i, j - i);
        i = j;
        t.end = i;
        return true;
    }

    bool word(Token &t)
    {
        int j = i;
        while (j < s.size() && (s.at(j).isLetterOrNumber() || s.at(j) == u'_'))
            ++j;
        const QString w = s.mid(i, j - i);
        // Letters, digits and underscores form a word, and only AND and OR, in any case, are
        // accepted.
        if (w.compare(QLatin1String("AND"), Qt::CaseInsensitive) == 0)
            t.kind = Tok::And;
        else if (w.compare(QLatin1String("OR"), Qt::CaseInsensitive) == 0)
            t.kind = Tok::Or;
        else
            return fail(i, QStringLiteral("неизвестное слово «%1»; ожидается AND, OR или условие [Поле]='значение'")
                               .arg(w));
        t.text = w;
        i = j;
        t.end = i;
        return true;
    }

    static bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

    const QString &s;
    int i = 0;
};

// ---------------------------------------------------------------------------------------------
// Parser: expr := and (OR and)* ; and := primary (AND primary)* ; primary := '(' expr ')' | term

class Parser {
public:
    // Both the Lexer and src refer to the caller's text, which must outlive the Parser.
    explicit Parser(const QString &text) : src(text), lex(text) {}

    ParseResult run()
    {
        ParseResult r;
        if (!advance())
            return failed();
        // Empty or blank text gives a null tree with no error, which matches every record.
        if (cur.kind == Tok::End)
            return r; // no filter: every record
        NodePtr tree = expr(0);
        if (!tree)
            return failed();
        // After a complete expression anything left is an error, and a stray ')' gets its own
        // message.
        if (cur.kind != Tok::End) {
            if (cur.kind == Tok::RParen)
                fail(cur.pos, QStringLiteral("лишняя закрывающая скобка «)»"));
            else
                fail(cur.pos, QStringLiteral("ожидается AND или OR, а не «%1»").arg(tokenText()));
            return failed();
        }
        r.tree = tree;
        return r;
    }

private:
    ParseResult failed() const
    {
        ParseResult r;
        // The parser's error wins when it has one, and fail() records nothing once the lexer has
        // failed, so exactly one of the two is ever set.
        r.error = error.isEmpty() ? lex.error : error;
        r.errorPos = error.isEmpty() ? lex.errorPos : errorPos;
        return r;
    }

    void fail(int pos, const QString &what)
    {
        // Callers keep unwinding after a failure and may call fail() again with their own context;
        // keeping the first message points at the real fault.
        if (error.isEmpty() && lex.error.isEmpty()) {
            error = positioned(pos, what);
            errorPos = pos;
        }
    }

    bool advance() { return lex.next(cur); }

    QString tokenText() const { return src.mid(cur.pos, cur.end - cur.pos); }

    NodePtr expr(int depth)
    {
        QList<NodePtr> parts;
        for (;;) {
            NodePtr a = conj(depth);
            if (!a)
                return nullptr;
            parts << a;
            if (cur.kind != Tok::Or)
                break;
            if (!advance())
                return nullptr;
        }
        // join() flattens nested ORs, so "(a OR b) OR c" becomes one Or node with three children.
        return Node::join(Node::Kind::Or, parts);
    }

    NodePtr conj(int depth)
    {
        QList<NodePtr> parts;
        for (;;) {
            NodePtr a = primary(depth);
            if (!a)
                return nullptr;
            parts << a;
            if (cur.kind != Tok::And)
                break;
            if (!advance())
                return nullptr;
        }
        return Node::join(Node::Kind::And, parts);
    }

    NodePtr primary(int depth)
    {
        if (cur.kind == Tok::LParen) {
            // Depth counts parentheses only, so long AND or OR chains never reach it; the 101st
            // nested '(' fails before any recursion.
            if (depth >= kMaxDepth) {
                fail(cur.pos, QStringLiteral("слишком глубокая вложенность скобок"));
                return nullptr;
            }
            const int open = cur.pos;
            if (!advance())
                return nullptr;
            NodePtr inner = expr(depth + 1);
            if (!inner)
                return nullptr;
            // "(a" is reported at the opening parenthesis rather than at the end of the text.
            if (cur.kind == Tok::End) {
                fail(open, QStringLiteral("не закрыта скобка «(»"));
                return nullptr;
            }
            if (cur.kind != Tok::RParen) {
                fail(cur.pos, QStringLiteral("ожидается AND, OR или «)», а не «%1»").arg(tokenText()));
                return nullptr;
            }
            if (!advance())
                return nullptr;
            return inner;
        }
        if (cur.kind != Tok::Field) {
            if (cur.kind == Tok::End)
                fail(cur.pos, QStringLiteral("фильтр оборван: ожидается условие [Поле]='значение'"));
            else
                fail(cur.pos, QStringLiteral("ожидается условие [Поле]='значение', а не «%1»").arg(tokenText()));
            return nullptr;
        }
        // Copied because advance() overwrites cur and its position and text are needed after the
        // operator and value.
        const Token field = cur;
        if (!advance())
            return nullptr;
        if (cur.kind != Tok::Op) {
            fail(cur.pos, QStringLiteral("после поля [%1] ожидается =, <>, >= или <=").arg(field.text));
            return nullptr;
        }
        const Op op = cur.op;
        if (!advance())
            return nullptr;
        if (cur.kind != Tok::String && cur.kind != Tok::Number) {
            fail(cur.pos, QStringLiteral("после [%1]%2 ожидается значение: текст в кавычках или число")
                              .arg(field.text, opText(op)));
            return nullptr;
        }
        // Both positions travel with the node, since type errors are found only by resolve(),
        // after parsing has succeeded.
        NodePtr n = Node::comparison(field.text, op, cur.text, cur.kind == Tok::String, field.pos, cur.pos);
        if (!advance())
            return nullptr;
        return n;
    }

    const QString &src;
    Lexer lex;
    Token cur;
    QString error;
    int errorPos = -1;
};

// ---------------------------------------------------------------------------------------------
// One comparison resolved against the catalogue: what both the SQL and the evaluator do with it.

struct Resolved {
    // Error: unknown field or a value of the wrong kind. False and True: the outcome is fixed
    // whatever the record holds. Compare: the field, operator and bound value decide.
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
    // The lookup ignores case, and r.field then carries the catalogue's spelling, which both the
    // SQL and the record lookup use.
    r.field = findField(catalogue, n.field);
    if (!r.field) {
        r.error = positioned(n.fieldPos, QStringLiteral("неизвестное поле [%1]").arg(n.field));
        r.errorPos = n.fieldPos;
        return r;
    }
    const bool equality = n.op == Op::Eq || n.op == Op::Ne;
    // An equality no stored value can satisfy: = becomes False and <> becomes True.
    const auto never = [&] {
        r.what = n.op == Op::Eq ? Resolved::False : Resolved::True;
        return r;
    };
    const auto notNumber = [&] {
        r.error = positioned(n.literalPos,
                             QStringLiteral("поле [%1] числовое, а «%2» не число").arg(r.field->name, n.literal));
        r.errorPos = n.literalPos;
        return r;
    };

    switch (r.field->kind) {
    case Field::Text:
        // A text field is never compared with a bare number: [Name]=5 is an error rather than
        // being coerced.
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
        // ['7'] matches 7, but ['07'] or ['7.0'] match no integer, so = is False and <> is True.
        if (equality && n.quoted) {
            // Equal only to the integer whose decimal text this is.
            const auto v = toCanonicalInteger(n.literal);
            if (!v)
                return never();
            r.what = Resolved::Compare;
            r.value = QVariant(*v);
            return r;
        } else {
            // Orderings and unquoted values bind as numbers: [ID]>='5' binds 5, [ID]>=1.5 binds
            // 1.5, and [ID]>='x' is an error.
            const auto v = toNumericBind(n.literal);
            if (!v)
                return equality ? never() : notNumber();
            r.what = Resolved::Compare;
            r.value = *v;
            return r;
        }
    case Field::Real: {
        // Quoted or not, the value must be a finite number; ['x'] is False with =, True with <>,
        // and an error with >= or <=.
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
    QString q = name;
    // Double quotes inside the name are doubled, the usual SQL way to quote an identifier.
    q.replace(u'"', QLatin1String("\"\""));
    return u'"' + q + u'"';
}

QString sqlOp(Op op)
{
    switch (op) {
    case Op::Eq: return QStringLiteral("=");
    case Op::Ne: return QStringLiteral("<>");
    case Op::Ge: return QStringLiteral(">=");
    case Op::Le: return QStringLiteral("<=");
    }
    return {};
}

class Compiler {
public:
    Compiler(const Catalogue &c, const QStringList &plain) : catalogue(c), plainFields(plain) {}

    bool emitNode(const Node &n, QString &out)
    {
        if (n.kind == Node::Kind::Comparison) {
            const Resolved r = resolve(n, catalogue);
            switch (r.what) {
            case Resolved::Error:
                error = r.error;
                errorPos = r.errorPos;
                return false;
            // A decided comparison still emits a term, so the surrounding AND or OR stays valid
            // SQL.
            case Resolved::False: out += QLatin1String("0"); return true;
            case Resolved::True: out += QLatin1String("1"); return true;
            case Resolved::Compare:
                // For fields the caller lists, a unary + on the column keeps SQLite from using an
                // index for that term; the value compared is unchanged.
                if (plainFields.contains(r.field->name, Qt::CaseInsensitive))
                    out += u'+';
                // One '?' per comparison, and binds are appended in the same left-to-right order
                // as the text, so they line up positionally.
                out += quoteIdentifier(r.field->name) + u' ' + sqlOp(r.op) + QLatin1String(" ?");
                binds << r.value;
                return true;
            }
            return false;
        }
        const QString joint = n.kind == Node::Kind::And ? QStringLiteral(" AND ") : QStringLiteral(" OR ");
        return group(n.children, 0, int(n.children.size()), joint, out);
    }

    QString error;
    int errorPos = -1;
    QVariantList binds;

private:
    bool group(const QList<NodePtr> &children, int from, int to, const QString &joint, QString &out)
    {
        out += u'(';
        // Up to eight children are joined flat; more are split in halves recursively. For example,
        // 20 children become two groups of 10, each of which becomes two flat groups of 5, so
        // nesting grows with the logarithm of the count.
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
};

// ---------------------------------------------------------------------------------------------
// Evaluation

// Exact comparison of two numbers, each an integer or a double (long double holds both exactly).
int compareNumbers(const QVariant &a, const QVariant &b)
{
    const auto asLong = [](const QVariant &v) -> long double {
        if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float)
            return static_cast<long double>(v.toDouble());
        // An integer field's value and a bind are converted by their own type, so an integer is
        // never routed through double before being compared.
        return static_cast<long double>(v.toLongLong());
    };
    const long double x = asLong(a), y = asLong(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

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
    // An Error comparison counts as false here, so a filter whose fields do not resolve matches no
    // record.
    if (r.what != Resolved::Compare)
        return r.what == Resolved::True;
    const auto it = record.constFind(r.field->name);
    // A missing or null field fails every operator, <> included, as NULL does in SQL.
    if (it == record.constEnd() || !it->isValid() || it->isNull())
        return false;
    int cmp = 0;
    switch (r.field->kind) {
    case Field::Text:
        // SQLite's BINARY collation compares the UTF-8 bytes.
        cmp = it->toString().toUtf8().compare(r.value.toString().toUtf8());
        cmp = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
        break;
    // The bound value may be a double, as in [Value]>=1.5, and compareNumbers() compares it with
    // the integer exactly.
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

// ---------------------------------------------------------------------------------------------

void toTextInto(const Node &n, QString &out)
{
    if (n.kind == Node::Kind::Comparison) {
        out += u'[' + n.field + u']' + opText(n.op);
        if (n.quoted) {
            QString lit = n.literal;
            // Quotes are doubled again so that the text parses back to the same literal.
            lit.replace(u'\'', QLatin1String("''"));
            out += u'\'' + lit + u'\'';
        } else {
            out += n.literal;
        }
        return;
    }
    const bool isAnd = n.kind == Node::Kind::And;
    for (int i = 0; i < n.children.size(); ++i) {
        if (i > 0)
            out += isAnd ? QLatin1String(" AND ") : QLatin1String(" OR ");
        const Node &c = *n.children.at(i);
        // An OR inside an AND needs parentheses to keep its grouping; an AND inside an OR needs
        // none because AND binds tighter.
        const bool paren = isAnd && c.kind == Node::Kind::Or;
        if (paren)
            out += u'(';
        toTextInto(c, out);
        if (paren)
            out += u')';
    }
}

} // namespace

NodePtr Node::comparison(const QString &field, Op op, const QString &literal, bool quoted, int fieldPos, int literalPos)
{
    auto n = std::make_shared<Node>();
    n->kind = Kind::Comparison;
    n->field = field;
    n->op = op;
    n->literal = literal;
    n->quoted = quoted;
    n->fieldPos = fieldPos;
    n->literalPos = literalPos;
    return n;
}

NodePtr Node::join(Kind kind, const QList<NodePtr> &children)
{
    // Null children are skipped, and children of the same kind are inlined one level; they are
    // already flat when built by join().
    QList<NodePtr> flat;
    for (const NodePtr &c : children) {
        if (!c)
            continue;
        if (c->kind == kind)
            flat += c->children;
        else
            flat << c;
    }
    if (flat.isEmpty())
        return nullptr;
    // One child is returned as it is rather than wrapped, and no children give a null tree.
    if (flat.size() == 1)
        return flat.first();
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->children = flat;
    return n;
}

ParseResult parse(const QString &text) { return Parser(text).run(); }

// The filter's operators are spelled as in SQL, so one table serves both.
QString opText(Op op) { return sqlOp(op); }

QString toText(const NodePtr &tree)
{
    QString out;
    if (tree)
        toTextInto(*tree, out);
    return out;
}

const Catalogue &messagesCatalogue()
{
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
    // Linear search ignoring case; the first match wins.
    for (const Field &f : catalogue)
        if (f.name.compare(name, Qt::CaseInsensitive) == 0)
            return &f;
    return nullptr;
}

Sql compile(const NodePtr &tree, const Catalogue &catalogue, const QStringList &plainFields)
{
    Sql sql;
    // A null tree gives an empty clause, no binds and no error, for the caller to treat as every
    // record.
    if (!tree)
        return sql;
    Compiler c(catalogue, plainFields);
    QString where;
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
    // The keys must be spelled exactly as in the catalogue, because evaluate() looks them up with
    // a case-sensitive find; integers are widened to qlonglong for toLongLong().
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
    // Flags become 0 and 1, so a filter such as [Status]=1 compares them as integers.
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

namespace {

// Conjunctions (lists of AND-ed terms) equivalent to n when OR-ed; false when there are too many.
bool branchesOf(const NodePtr &n, int maxBranches, QList<QList<NodePtr>> &out)
{
    // Distributes AND over OR: (a OR b) AND (c OR d) yields [a,c], [a,d], [b,c] and [b,d], the
    // conjunctions whose OR equals n.
    switch (n->kind) {
    case Node::Kind::Comparison: out = {{n}}; return true;
    case Node::Kind::Or:
        out.clear();
        for (const NodePtr &c : n->children) {
            QList<QList<NodePtr>> sub;
            if (!branchesOf(c, maxBranches, sub))
                return false;
            out += sub;
            if (out.size() > maxBranches)
                return false;
        }
        return true;
    case Node::Kind::And:
        // Starts from one empty conjunction, the identity of the product below.
        out = {{}};
        for (const NodePtr &c : n->children) {
            QList<QList<NodePtr>> sub;
            if (!branchesOf(c, maxBranches, sub))
                return false;
            // The product is checked before it is built, and in 64 bits, so an explosion is
            // refused without being computed.
            if (qint64(out.size()) * sub.size() > maxBranches)
                return false;
            QList<QList<NodePtr>> next;
            for (const auto &left : out)
                for (const auto &right : sub)
                    next << left + right;
            out = next;
        }
        return true;
    }
    return false;
}

} // namespace

QList<NodePtr> orBranches(const NodePtr &tree, int maxBranches)
{
    if (!tree)
        return {};
    QList<QList<NodePtr>> conjs;
    // When the expansion exceeds maxBranches, the whole tree is returned as a single branch.
    if (!branchesOf(tree, maxBranches, conjs))
        return {tree};
    QList<NodePtr> result;
    QSet<QString> seen;
    // Identical conjunctions are dropped by their text, so (a OR a) AND b yields "a AND b" once;
    // the same terms in another order count as distinct.
    for (const auto &c : conjs) {
        NodePtr b = Node::join(Node::Kind::And, c);
        const QString key = toText(b);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        result << b;
    }
    return result;
}

DateBounds dateBounds(const NodePtr &tree)
{
    DateBounds b;
    if (!tree)
        return b;
    // Only top-level AND terms or a lone comparison bound the dates; a Date term under an OR does
    // not, so it is ignored.
    const QList<NodePtr> terms = tree->kind == Node::Kind::And ? tree->children : QList<NodePtr>{tree};
    for (const NodePtr &t : terms) {
        if (t->kind != Node::Kind::Comparison || t->field.compare(QLatin1String("Date"), Qt::CaseInsensitive) != 0)
            continue;
        // Quoted or not, the literal must read as a number, or the term is skipped.
        const auto v = toNumber(t->literal);
        if (!v)
            continue;
        // The tightest limit wins: Date>=5 AND Date>=7 gives from 7; = and <> set no limit.
        if (t->op == Op::Ge && (!b.from || *v > *b.from))
            b.from = v;
        else if (t->op == Op::Le && (!b.to || *v < *b.to))
            b.to = v;
    }
    return b;
}

} // namespace RecordFilter
