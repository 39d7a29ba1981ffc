/*
 * Turns filter text into a tree and back. Lexer hands out one token per next() call. Parser keeps
 * one token of lookahead in cur and descends expr → conj → primary, so AND binds tighter than OR.
 * Node::join flattens each chain as it is built. The first fault, from either the lexer or the
 * parser, is the one reported. toText writes a tree back, adding parentheses only where an OR sits
 * under an AND, and the number helpers in detail are shared with the compiler.
 */
#include "store/RecordFilter.h"
#include "store/RecordFilterDetail.h"

#include <QRegularExpression>
#include <cmath>

// The filter text: numbers, the lexer, the parser and the canonical text back.
namespace RecordFilter {

namespace detail {

// pos is a 0-based index, but the message shows it 1-based, so index 4 reads as "позиция 5".
QString positioned(int pos, const QString &what)
{
    return QStringLiteral("Ошибка в фильтре (позиция %1): %2").arg(pos + 1).arg(what);
}

bool isNumberText(const QString &s)
{
    // Anchored, ASCII only: "12", "-3.", ".5" and "1e-3" pass, while a lone ".", "1,5", a trailing
    // blank or a bare "e5" do not.
    static const QRegularExpression re(QStringLiteral("^[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    return re.match(s).hasMatch();
}

// A finite number in the filter's own form ("." as decimal point, no blanks), or nothing.
std::optional<double> toNumber(const QString &s)
{
    if (!isNumberText(s))
        return std::nullopt;
    bool ok = false;
    const double v = s.toLatin1().toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// The integer whose decimal text is exactly s.
std::optional<qlonglong> toCanonicalInteger(const QString &s)
{
    // Only the exact decimal text counts: "0", "42" and "-7" pass; "007", "+3", "-0" and "3.0" do
    // not. Text that is too large for toLongLong also gives nothing.
    static const QRegularExpression re(QStringLiteral("^(0|-?[1-9][0-9]*)$"));
    if (!re.match(s).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qlonglong v = s.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return v;
}

// A number to bind: an integer when it is written as one and fits, else a double.
std::optional<QVariant> toNumericBind(const QString &s)
{
    // Unlike toCanonicalInteger, this allows a sign and leading zeros, so "+007" binds the integer
    // 7. "99999999999999999999" overflows toLongLong and falls through to a double, and "2.5"
    // becomes a double.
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

} // namespace detail

namespace {

using namespace detail;

// Deeper nesting than this is no filter anyone writes, and would only exhaust the stack.
constexpr int kMaxDepth = 100;

// ---------------------------------------------------------------------------------------------
// Lexer

enum class Tok { End, LParen, RParen, Field, Op, String, Number, And, Or };

// pos and end span the token's text, which tokenText() uses to quote it in messages; op is
// meaningful only for Tok::Op.
struct Token {
    Tok kind = Tok::End;
    int pos = 0;
    int end = 0;  // one past the token in the text
    QString text; // field name, unquoted string, number as written
    Op op = Op::Eq;
};

// Holds a reference to the text, which must outlive it, and advances the index i. Once the text is
// used up, every further call yields another End token at the text's length.
class Lexer {
public:
    explicit Lexer(const QString &text) : s(text) {}

    // False with error/errorPos set when the text holds something that is no token.
    bool next(Token &t)
    {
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
        // A '.', '+' or '-' only starts a number; number() fails when no digit follows, as in
        // "-x".
        if (c.isDigit() || c == u'.' || c == u'+' || c == u'-')
            return number(t);
        // Words are read only so that AND and OR can be recognised; any other word is an error.
        if (c.isLetter() || c == u'_')
            return word(t);
        return fail(i, QStringLiteral("недопустимый символ «%1»").arg(c));
    }

    QString error;
    int errorPos = -1;

private:
    // Records the message for the parser to pick up; the parser stops at the first false from
    // next().
    bool fail(int pos, const QString &what)
    {
        error = positioned(pos, what);
        errorPos = pos;
        return false;
    }

    bool field(Token &t)
    {
        // Looks for both the next ']' and the next '[': "[A[B]" fails because a '[' comes first.
        // The name keeps its inner blanks as written ("[ Date ]" gives " Date "); only an
        // all-blank name is rejected.
        const int close = s.indexOf(u']', i + 1);
        const int reopen = s.indexOf(u'[', i + 1);
        if (close < 0 || (reopen >= 0 && reopen < close))
            return fail(i, QStringLiteral("не закрыта скобка «[» имени поля"));
        t.kind = Tok::Field;
        t.text = s.mid(i + 1, close - i - 1);
        if (t.text.trimmed().isEmpty())
            return fail(i, QStringLiteral("пустое имя поля"));
        i = close + 1;
        t.end = i;
        return true;
    }

    bool quoted(Token &t)
    {
        // A doubled quote stands for one quote, so 'it''s' gives it's; a lone quote ends the
        // value. An unclosed quote is reported at the opening quote.
        QString out;
        int j = i + 1;
        for (;;) {
            if (j >= s.size())
                return fail(i, QStringLiteral("не закрыта кавычка"));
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
        t.text = out;
        i = j + 1;
        t.end = i;
        return true;
    }

    bool op(Token &t)
    {
        // d is a null QChar at the end of the text, so a trailing "<" or ">" fails. "==" lexes as
        // two Eq tokens, and the parser rejects the second as not a value.
        const QChar c = s.at(i);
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
            return fail(i, QStringLiteral("неизвестный оператор «%1»; допустимы =, <>, >= и <=").arg(c));
        }
        t.end = i;
        return true;
    }

    bool number(Token &t)
    {
        // digits counts both sides of the dot, so "5." and ".5" pass while "." and "+." fail. An
        // exponent is taken only when a digit follows: in "1e" the number ends at "1", and "e"
        // then fails as an unknown word. isAsciiDigit is stricter than the isDigit used in next(),
        // so a non-ASCII digit reaches here and fails with digits == 0.
        int j = i;
        if (s.at(j) == u'+' || s.at(j) == u'-')
            ++j;
        int digits = 0;
        while (j < s.size() && isAsciiDigit(s.at(j)))
            ++j, ++digits;
        if (j < s.size() && s.at(j) == u'.') {
            ++j;
            while (j < s.size() && isAsciiDigit(s.at(j)))
                ++j, ++digits;
        }
        if (digits == 0)
            return fail(i, QStringLiteral("недопустимый символ «%1»").arg(s.at(i)));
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
        t.text = s.mid(i, j - i);
        i = j;
        t.end = i;
        return true;
    }

    bool word(Token &t)
    {
        int j = i;
        // "ANDX" or "OR2" is read as one word, so it is rejected rather than split.
        while (j < s.size() && (s.at(j).isLetterOrNumber() || s.at(j) == u'_'))
            ++j;
        const QString w = s.mid(i, j - i);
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
    // src and lex refer to the same caller-owned text.
    explicit Parser(const QString &text) : src(text), lex(text) {}

    // With an empty or all-blank text this gives a good result with no tree. Tokens left over
    // after a complete expression are errors, for example "[A]='1')" gives an extra-bracket
    // message.
    ParseResult run()
    {
        ParseResult r;
        if (!advance())
            return failed();
        if (cur.kind == Tok::End)
            return r; // no filter: every record
        NodePtr tree = expr(0);
        if (!tree)
            return failed();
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
    // A parser message takes precedence. Otherwise the lexer's is used, which is the case when
    // advance() returned false and the methods only passed the null back.
    ParseResult failed() const
    {
        ParseResult r;
        r.error = error.isEmpty() ? lex.error : error;
        r.errorPos = error.isEmpty() ? lex.errorPos : errorPos;
        return r;
    }

    // Keeps only the first fault; a later one, or one after a lexer failure, is ignored.
    void fail(int pos, const QString &what)
    {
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
            // depth is passed through unchanged; only primary() raises it, so it counts
            // parentheses and not operators.
            NodePtr a = conj(depth);
            if (!a)
                return nullptr;
            parts << a;
            if (cur.kind != Tok::Or)
                break;
            if (!advance())
                return nullptr;
        }
        return Node::join(Node::Kind::Or, parts);
    }

    // Groups AND runs first: "[A]='1' OR [B]='2' AND [C]='3'" gives Or(A, And(B, C)).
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
            // Depths 0 through 99 may open a parenthesis, so 100 nested "(" parse and the 101st
            // fails.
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
            // Running out of text inside the parentheses is reported at the unclosed "(", not at
            // the end.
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
        // The field token is copied because cur moves on. Its pos, the '[' index, and the value's
        // pos, the opening quote for text, go into the node.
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
        // The quoted flag is what tells '5' apart from 5 for the compiler.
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

void toTextInto(const Node &n, QString &out)
{
    // Spacing is not kept: "[A] = 'x'" comes back as "[A]='x'". Quotes are doubled again, and a
    // number is written as it was typed.
    if (n.kind == Node::Kind::Comparison) {
        out += u'[' + n.field + u']' + opText(n.op);
        if (n.quoted) {
            QString lit = n.literal;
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
        // AND under OR needs no parentheses because AND binds tighter, and flattening leaves no
        // child of its parent's kind. So And(Or(A, B), C) gives "([A]='1' OR [B]='2') AND
        // [C]='3'".
        const bool paren = isAnd && c.kind == Node::Kind::Or;
        if (paren)
            out += u'(';
        toTextInto(c, out);
        if (paren)
            out += u')';
    }
}

} // namespace

// The positions default to 0 for a tree that does not come from the parser.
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

// Null children are dropped, and a child of the same kind has its children spliced in. One level
// is enough because those children are already flat: join(And, [And(a, b), c]) gives And(a, b, c).
NodePtr Node::join(Kind kind, const QList<NodePtr> &children)
{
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
    if (flat.size() == 1)
        return flat.first();
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->children = flat;
    return n;
}

// A fresh Parser for each call, so no state is carried between texts.
ParseResult parse(const QString &text) { return Parser(text).run(); }

QString opText(Op op)
{
    switch (op) {
    case Op::Eq: return QStringLiteral("=");
    case Op::Ne: return QStringLiteral("<>");
    case Op::Ge: return QStringLiteral(">=");
    case Op::Le: return QStringLiteral("<=");
    }
    // Reached only for a value outside the four enumerators.
    return {};
}

// A null tree, meaning every record, gives "".
QString toText(const NodePtr &tree)
{
    QString out;
    if (tree)
        toTextInto(*tree, out);
    return out;
}

} // namespace RecordFilter
