/*
 * Unit tests for the RecordFilter text language. parse turns filter text into a tree of
 * Comparison, And and Or nodes, and toText prints a tree back in canonical form. compile turns
 * text or a tree into a parameterised SQL WHERE clause with bind values, checked against a field
 * catalogue, and matches evaluates a tree in memory. orBranches and dateBounds inspect a parsed
 * tree's shape. The tests are table driven: each case row goes through parse or compile, and its
 * text is streamed into the failure message so a failing row names itself.
 */
#include "store/RecordFilter.h"
#include "filter/Print.h"

#include <gtest/gtest.h>

using namespace RecordFilter;

namespace {

// Parses and prints back, so any two texts with the same tree give the same string. A parse
// failure is only reported through EXPECT_TRUE, so the test continues and toText gets whatever
// tree the failed parse left.
QString canonical(const QString &text)
{
    const ParseResult p = parse(text);
    EXPECT_TRUE(p.ok()) << text.toStdString() << ": " << p.error.toStdString();
    return toText(p.tree);
}

// Prints each node in order, so a list of branches can be compared with a single QStringList.
QStringList texts(const QList<NodePtr> &nodes)
{
    QStringList out;
    for (const NodePtr &n : nodes)
        out << toText(n);
    return out;
}

} // namespace

TEST(RecordFilterParse, PrecedenceParenthesesKeywordCaseAndBlanks)
{
    struct Case {
        const char *text, *canonical;
    };
    // Each pair is an input and its expected canonical print. AND binds tighter than OR, so no
    // parentheses are printed where precedence already gives the grouping, while an OR under an
    // AND keeps them. Redundant parentheses and nested ANDs flatten away, keywords become upper
    // case and blanks are dropped. A number directly followed by AND still splits into two tokens,
    // and doubled quotes stay doubled in the print.
    const Case cases[] = {
        {"[A]='1' OR [B]='2' AND [C]='3'", "[A]='1' OR [B]='2' AND [C]='3'"},
        {"[A]='1' AND [B]='2' OR [C]='3'", "[A]='1' AND [B]='2' OR [C]='3'"},
        {"([A]='1' OR [B]='2') AND [C]='3'", "([A]='1' OR [B]='2') AND [C]='3'"},
        {"[a]='1' and [b]='2' Or [c]='3'", "[a]='1' AND [b]='2' OR [c]='3'"},
        {"  ( [A] = '1' )AND[B]<>'x'  ", "[A]='1' AND [B]<>'x'"},
        {"(([A]='1'))", "[A]='1'"},
        {"([A]='1' AND [B]='2') AND ([C]='3' AND [D]='4')", "[A]='1' AND [B]='2' AND [C]='3' AND [D]='4'"},
        {"[Date]>=44097.5AND[Date]<=44098", "[Date]>=44097.5 AND [Date]<=44098"},
        {"\t[Name]='O''Brien'\r\n", "[Name]='O''Brien'"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(canonical(QString::fromUtf8(c.text)), QString::fromUtf8(c.canonical)) << c.text;

    // AND binds tighter: the root of "a OR b AND c" is the OR, its second child the AND.
    const NodePtr t = parse("[A]='1' OR [B]='2' AND [C]='3'").tree;
    // Checks the tree itself and not only its print, because the first case's canonical text
    // equals its input and would pass even if grouping were lost.
    ASSERT_EQ(t->kind, Node::Kind::Or);
    ASSERT_EQ(t->children.size(), 2);
    EXPECT_EQ(t->children[1]->kind, Node::Kind::And);
}

TEST(RecordFilterParse, LiteralsKeepQuotingAndUndoDoubledQuotes)
{
    // field is the name without brackets. literal is the value after the quotes are removed and
    // each '' is turned back into '. quoted records whether the value was written in quotes.
    struct Case {
        const char *text, *field, *literal;
        bool quoted;
        Op op;
    };
    // Keywords and parentheses inside quotes stay part of the literal, an empty quoted value is
    // allowed, and unquoted numbers may be negative or fractional.
    const Case cases[] = {
        {"[Name]='O''Brien'", "Name", "O'Brien", true, Op::Eq},
        {"[Name]=''''", "Name", "'", true, Op::Eq},
        {"[Name]<>''", "Name", "", true, Op::Ne},
        {"[Name]='a AND b OR (c)'", "Name", "a AND b OR (c)", true, Op::Eq},
        {"[Date]>=44097.5", "Date", "44097.5", false, Op::Ge},
        {"[Date]<='44097.5868865741'", "Date", "44097.5868865741", true, Op::Le},
        {"[Value]=-32767", "Value", "-32767", false, Op::Eq},
        {"[Name]='Температура'", "Name", "Температура", true, Op::Eq},
    };
    for (const Case &c : cases) {
        const ParseResult p = parse(QString::fromUtf8(c.text));
        ASSERT_TRUE(p.ok()) << c.text << ": " << p.error.toStdString();
        ASSERT_EQ(p.tree->kind, Node::Kind::Comparison);
        EXPECT_EQ(p.tree->field, QString::fromUtf8(c.field));
        EXPECT_EQ(p.tree->literal, QString::fromUtf8(c.literal)) << c.text;
        EXPECT_EQ(p.tree->quoted, c.quoted) << c.text;
        EXPECT_EQ(p.tree->op, c.op) << c.text;
        // Printing and reparsing must reproduce the same print, so toText has to re-double quotes:
        // O'Brien prints as 'O''Brien'.
        EXPECT_EQ(canonical(toText(p.tree)), toText(p.tree));
    }
}

TEST(RecordFilterParse, EmptyOrBlankTextIsEveryRecord)
{
    // A null string, a single blank and mixed whitespace all parse without error to a null tree.
    // compile then yields an empty WHERE with no binds, and matches on a null tree accepts even an
    // empty row.
    for (const QString &text : {QString(), QStringLiteral(" "), QStringLiteral("  \t\r\n ")}) {
        const ParseResult p = parse(text);
        EXPECT_TRUE(p.ok());
        EXPECT_FALSE(p.tree);
        const Sql sql = compile(text, messagesCatalogue());
        EXPECT_TRUE(sql.ok());
        EXPECT_TRUE(sql.where.isEmpty());
        EXPECT_TRUE(sql.binds.isEmpty());
        EXPECT_TRUE(matches(p.tree, messagesCatalogue(), {}));
    }
}

// Every malformed text is refused with a Russian message naming the place; compile gives nothing to run.
TEST(RecordFilterParse, MalformedTextsAreRejectedWithPosition)
{
    // pos is the zero-based offset of the error. fragment is a piece the message must contain.
    // parses marks texts that are syntactically fine and fail only against the catalogue.
    struct Case {
        const char *text;
        int pos;
        const char *fragment;
        bool parses;
    };
    // An unclosed bracket or quote is reported at its opening character: in "[DeviceID]='3" the
    // quote sits at offset 11, after ten characters of field and the = at 10. A dangling AND is
    // reported at the end of the text, offset 18 or 19. For catalogue errors the offset is that of
    // the offending field's bracket, 19 in the [Dat] case, or of the literal, 8 after "[Date]>=".
    const Case cases[] = {
        {"(", 1, "фильтр оборван", false},
        {"([DeviceID]='3'", 0, "не закрыта скобка «(»", false},
        {"(([DeviceID]='3') OR [Status]='255'", 0, "не закрыта скобка «(»", false},
        {"[DeviceID]='3')", 14, "лишняя закрывающая скобка", false},
        {"[DeviceID]'3'", 10, "ожидается =, <>, >= или <=", false},
        {"[DeviceID]='3' AND", 18, "фильтр оборван", false},
        {"[DeviceID]='3' AND ", 19, "фильтр оборван", false},
        {"[DeviceID]='3' OR OR [Status]='255'", 18, "ожидается условие", false},
        {"AND [DeviceID]='3'", 0, "ожидается условие", false},
        {"[DeviceID]='3", 11, "не закрыта кавычка", false},
        {"[Name]='O''Brien", 7, "не закрыта кавычка", false},
        {"[DeviceID]='3' [Register]='12'", 15, "ожидается AND или OR", false},
        {"([DeviceID]='3' [Register]='12')", 16, "ожидается AND, OR или «)»", false},
        {"[DeviceID]='3' XOR [Register]='12'", 15, "неизвестное слово «XOR»", false},
        {"[DeviceID]='3' && [Register]='12'", 15, "недопустимый символ «&»", false},
        {"[DeviceID]=", 11, "ожидается значение", false},
        {"[DeviceID]=AND", 11, "ожидается значение", false},
        {"[DeviceID]>'3'", 10, "неизвестный оператор «>»", false},
        {"[DeviceID]<'3'", 10, "неизвестный оператор «<»", false},
        {"[DeviceID]!='3'", 10, "недопустимый символ «!»", false},
        {"[DeviceID='3'", 0, "не закрыта скобка «[»", false},
        {"[DeviceID='3' AND [Status]='1'", 0, "не закрыта скобка «[»", false},
        {"[]='3'", 0, "пустое имя поля", false},
        {"()", 1, "ожидается условие", false},
        {"[DeviceID]=\"3\"", 11, "недопустимый символ «\"»", false},
        {"DeviceID='3'", 0, "неизвестное слово «DeviceID»", false},
        {"[Date]>=-", 8, "недопустимый символ «-»", false},
        {"[Date]>=44097,5", 13, "недопустимый символ «,»", false},
        {"[DeviceID]='3'; DROP TABLE Messages", 14, "недопустимый символ «;»", false},
        // Well formed, but not for this table.
        {"[Foo]='1'", 0, "неизвестное поле [Foo]", true},
        {"[DeviceID]='3' AND [Dat]>=1", 19, "неизвестное поле [Dat]", true},
        {"[Date]>='abc'", 8, "не число", true},
        {"[Date]>='44097,5'", 8, "не число", true},
        {"[Status]<=''", 10, "не число", true},
        {"[Name]=5", 7, "в кавычках", true},
    };
    for (const Case &c : cases) {
        const QString text = QString::fromUtf8(c.text);
        const ParseResult p = parse(text);
        EXPECT_EQ(p.ok(), c.parses) << c.text << ": " << p.error.toStdString();
        // Only syntax failures leave a null tree and a parse position. For catalogue failures
        // parse succeeds and the error comes from compile alone.
        if (!c.parses) {
            EXPECT_FALSE(p.tree) << c.text;
            EXPECT_EQ(p.errorPos, c.pos) << c.text << ": " << p.error.toStdString();
        }
        // compile from text must refuse every case, produce no SQL text and no binds, and report
        // the same offset as parse.
        const Sql sql = compile(text, messagesCatalogue());
        EXPECT_FALSE(sql.ok()) << c.text;
        EXPECT_TRUE(sql.where.isEmpty()) << c.text;
        EXPECT_TRUE(sql.binds.isEmpty()) << c.text;
        EXPECT_EQ(sql.errorPos, c.pos) << c.text << ": " << sql.error.toStdString();
        EXPECT_TRUE(sql.error.contains(QString::fromUtf8(c.fragment))) << c.text << ": " << sql.error.toStdString();
        // The message shows the position counted from one, so offset 14 appears as 15.
        EXPECT_TRUE(sql.error.contains(QStringLiteral("позиция %1").arg(c.pos + 1))) << sql.error.toStdString();
    }
}

TEST(RecordFilterParse, ExcessiveNestingIsAnErrorNotACrash)
{
    // 5000 levels of parentheses must end in an error about nesting rather than a crash.
    const QString deep = QString(5000, u'(') + QStringLiteral("[Status]='1'") + QString(5000, u')');
    const ParseResult p = parse(deep);
    EXPECT_FALSE(p.ok());
    EXPECT_TRUE(p.error.contains(QStringLiteral("вложенность"))) << p.error.toStdString();

    // 50 levels stay within the limit and collapse to the bare comparison.
    const QString fine = QString(50, u'(') + QStringLiteral("[Status]='1'") + QString(50, u')');
    EXPECT_EQ(canonical(fine), QStringLiteral("[Status]='1'"));
}

// The SQL text and the values bound with it, per field kind.
TEST(RecordFilterCompile, ValuesAreBoundByFieldKind)
{
    struct Case {
        const char *text, *where;
        QVariantList binds;
    };
    // Integer fields bind quoted text as qlonglong only when it is the plain decimal form of an
    // integer. Otherwise = compiles to the constant 0, never true, and <> to 1, always true, with
    // no binds; '03', '-0', '+5', ' 3', '3.0' and an integer too large all take this path.
    // Unquoted values and >= or <= are numeric: '03' binds 3, while 3.0 and 99999999999999999999
    // bind doubles. Real fields bind doubles, text fields bind the literal as a string, field
    // names match regardless of case, and a mixed AND/OR gets explicit parentheses.
    const Case cases[] = {
        {"[DeviceID]='3'", "\"DeviceID\" = ?", {QVariant(qlonglong(3))}},
        {"[devicEID]='3'", "\"DeviceID\" = ?", {QVariant(qlonglong(3))}},
        {"[Status]<>'255'", "\"Status\" <> ?", {QVariant(qlonglong(255))}},
        {"[Status]='-5'", "\"Status\" = ?", {QVariant(qlonglong(-5))}},
        // Texts no integer is written as: never equal.
        {"[DeviceID]='03'", "0", {}},
        {"[DeviceID]=''", "0", {}},
        {"[DeviceID]=' 3'", "0", {}},
        {"[DeviceID]='3.0'", "0", {}},
        {"[Status]='-0'", "0", {}},
        {"[Status]='+5'", "0", {}},
        {"[DeviceID]='99999999999999999999'", "0", {}},
        {"[DeviceID]<>'abc'", "1", {}},
        // Unquoted numbers and range comparisons are numeric.
        {"[DeviceID]=3", "\"DeviceID\" = ?", {QVariant(qlonglong(3))}},
        {"[DeviceID]=3.0", "\"DeviceID\" = ?", {QVariant(3.0)}},
        {"[Register]>='3.5'", "\"Register\" >= ?", {QVariant(3.5)}},
        {"[Register]<='03'", "\"Register\" <= ?", {QVariant(qlonglong(3))}},
        {"[Register]>=99999999999999999999", "\"Register\" >= ?", {QVariant(1e20)}},
        {"[Date]>='44097.5'", "\"Date\" >= ?", {QVariant(44097.5)}},
        {"[Date]>=44097.5", "\"Date\" >= ?", {QVariant(44097.5)}},
        {"[Date]<=4.40975e4", "\"Date\" <= ?", {QVariant(44097.5)}},
        {"[Date]='44097'", "\"Date\" = ?", {QVariant(44097.0)}},
        {"[Multiplier]='0.10'", "\"Multiplier\" = ?", {QVariant(0.1)}},
        {"[Multiplier]='abc'", "0", {}},
        {"[Multiplier]<>'1e999'", "1", {}},
        // Text compares as text, whatever it looks like.
        {"[Name]='O''Brien'", "\"Name\" = ?", {QVariant(QStringLiteral("O'Brien"))}},
        {"[PortName]>='3'", "\"PortName\" >= ?", {QVariant(QStringLiteral("3"))}},
        {"[Name]=''", "\"Name\" = ?", {QVariant(QString(""))}},
        {"[DeviceID]='3' AND [Register]='12' OR [Status]='255'",
         "((\"DeviceID\" = ? AND \"Register\" = ?) OR \"Status\" = ?)",
         {QVariant(qlonglong(3)), QVariant(qlonglong(12)), QVariant(qlonglong(255))}},
    };
    for (const Case &c : cases) {
        const Sql sql = compile(QString::fromUtf8(c.text), messagesCatalogue());
        ASSERT_TRUE(sql.ok()) << c.text << ": " << sql.error.toStdString();
        EXPECT_EQ(sql.where, QString::fromUtf8(c.where)) << c.text;
        ASSERT_EQ(sql.binds.size(), c.binds.size()) << c.text;
        for (int i = 0; i < c.binds.size(); ++i) {
            // The type is compared on its own because QVariant equality can compare numbers across
            // types, and here qlonglong 3 and double 3.0 must be told apart.
            EXPECT_EQ(sql.binds[i].typeId(), c.binds[i].typeId()) << c.text << " bind " << i;
            EXPECT_EQ(sql.binds[i], c.binds[i]) << c.text << " bind " << i;
            // A null string would bind as SQL NULL.
            EXPECT_FALSE(sql.binds[i].typeId() == QMetaType::QString && sql.binds[i].toString().isNull()) << c.text;
        }
    }
}

TEST(RecordFilterCompile, RegistersCatalogueKnowsItsOwnFieldsOnly)
{
    // DeviceID is in both catalogues, ChannelMainValue only in the registers one and Date only in
    // the messages one, so each cross use is refused.
    const Sql ok = compile(QStringLiteral("[DeviceID]='1' AND [ChannelMainValue]='1'"), registersCatalogue());
    ASSERT_TRUE(ok.ok()) << ok.error.toStdString();
    EXPECT_EQ(ok.where, QStringLiteral("(\"DeviceID\" = ? AND \"ChannelMainValue\" = ?)"));
    EXPECT_FALSE(compile(QStringLiteral("[ChannelMainValue]='1'"), messagesCatalogue()).ok());
    EXPECT_FALSE(compile(QStringLiteral("[Date]>=1"), registersCatalogue()).ok());
}

TEST(RecordFilterShapes, OrBranchesDistributeAndOverOr)
{
    // The history filter: two channels with events and a lower bound. The repeated events term comes once.
    const NodePtr history =
        parse(QStringLiteral(
                  "(([DeviceID]='3' AND [Register]='12') OR ([DeviceID]='3' AND [Register]='13') OR [Status]='255' OR "
                  "([DeviceID]='5' AND [ChannelNum]='2') OR [Status]='255') AND ([Date]>='44097.5')"))
            .tree;
    // The trailing AND is distributed over each OR alternative, giving one conjunction per branch
    // with the Date term appended. The repeated [Status]='255' alternative is dropped, so five
    // alternatives give four branches.
    EXPECT_EQ(texts(orBranches(history)), QStringList({"[DeviceID]='3' AND [Register]='12' AND [Date]>='44097.5'",
                                                       "[DeviceID]='3' AND [Register]='13' AND [Date]>='44097.5'",
                                                       "[Status]='255' AND [Date]>='44097.5'",
                                                       "[DeviceID]='5' AND [ChannelNum]='2' AND [Date]>='44097.5'"}));
    // The single >= on Date at the top AND level becomes the lower bound; there is no <= term, so
    // to stays empty.
    EXPECT_EQ(dateBounds(history).from, 44097.5);
    EXPECT_FALSE(dateBounds(history).to);

    // The table window's filter: the events term stands outside the bound.
    const NodePtr table =
        parse(QStringLiteral("(([DeviceID]='3' AND  [Register]='12') OR ([DeviceID]='3' AND  [Register]='13')) AND "
                             "([Date]>=44097.5) AND ([Date]<=44098) OR [Status]='255'"))
            .tree;
    // Here the OR with [Status] is outermost, so that branch carries no Date term. The whole tree
    // therefore has no bounds, while the first branch has both.
    const QList<NodePtr> branches = orBranches(table);
    EXPECT_EQ(texts(branches), QStringList({"[DeviceID]='3' AND [Register]='12' AND [Date]>=44097.5 AND [Date]<=44098",
                                            "[DeviceID]='3' AND [Register]='13' AND [Date]>=44097.5 AND [Date]<=44098",
                                            "[Status]='255'"}));
    EXPECT_FALSE(dateBounds(table).from);
    EXPECT_FALSE(dateBounds(table).to);
    EXPECT_EQ(dateBounds(branches[0]).from, 44097.5);
    EXPECT_EQ(dateBounds(branches[0]).to, 44098.0);
    EXPECT_FALSE(dateBounds(branches[2]).from);

    // A null tree, the empty filter, has no branches.
    EXPECT_TRUE(orBranches(nullptr).isEmpty());
    const NodePtr wide = parse(QStringLiteral("([A]='1' OR [A]='2') AND ([B]='1' OR [B]='2')")).tree;
    // Two alternatives times two alternatives multiply to four branches.
    EXPECT_EQ(orBranches(wide).size(), 4);
    // With a limit of 3, the four-way expansion is not made and the tree comes back whole as its
    // only branch.
    EXPECT_EQ(texts(orBranches(wide, 3)), QStringList({toText(wide)}));
}

TEST(RecordFilterShapes, DateBoundsTakeTheTightestNumericTerms)
{
    // Field names match regardless of case. Of the lower bounds 1 and 3 the larger wins, and of
    // the upper bounds 10 and 7 the smaller wins. 'abc' is not numeric and is ignored, and [Value]
    // is another field.
    const NodePtr t =
        parse(QStringLiteral(
                  "[date]>=1 AND [Date]>='3' AND [Date]<=10 AND [Date]<='7' AND [Date]>='abc' AND [Value]>=100"))
            .tree;
    const DateBounds b = dateBounds(t);
    EXPECT_EQ(b.from, 3.0);
    EXPECT_EQ(b.to, 7.0);
    // Parentheses around a single term do not hide it from dateBounds.
    const DateBounds single = dateBounds(parse(QStringLiteral("([Date]>='44097.5')")).tree);
    EXPECT_EQ(single.from, 44097.5);
    EXPECT_FALSE(single.to);
}
