// Filters run through SQLite on real files, and against the in-memory evaluator.
#include "store/Database.h"
#include "store/RecordFilter.h"
#include "store/Rows.h"
#include "filter/Print.h"

#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace RecordFilter;

namespace {

using Ids = QList<qlonglong>;

// Each test gets a fresh SQLite file in a temporary directory with the store's schema. A copy of
// every inserted row is also kept in rows, so one filter can be run both as SQL and through
// matches over the same data.
class FilterDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The connection name is built from the fixture's address, so it is distinct among live
        // fixtures in Qt's global connection registry.
        connection = QStringLiteral("filter%1").arg(quintptr(this));
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(dir.filePath(QStringLiteral("dirarev.mdb")));
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        // Durability is not what these tests are about; fsync per insert only slows them.
        exec(QStringLiteral("PRAGMA synchronous=OFF"));
        QString error;
        ASSERT_TRUE(Database::createSchema(db, &error)) << error.toStdString();
    }

    void TearDown() override
    {
        // The handle returned by database() is a temporary destroyed at the end of this statement,
        // so no handle is left in use when removeDatabase runs.
        QSqlDatabase::database(connection, false).close();
        QSqlDatabase::removeDatabase(connection);
    }

    // Looks the connection up each time without opening it, so no QSqlDatabase copy is held as a
    // member past TearDown.
    QSqlDatabase db() const { return QSqlDatabase::database(connection, false); }

    // Binds positionally in list order. An ASSERT failing in this void helper returns only from
    // the helper, not from the calling test.
    void exec(const QString &sql, const QVariantList &binds = {})
    {
        QSqlQuery q(db());
        ASSERT_TRUE(q.prepare(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        for (const QVariant &b : binds)
            q.addBindValue(b);
        ASSERT_TRUE(q.exec()) << sql.toStdString() << ": " << q.lastError().text().toStdString();
    }

    // Writes one column per catalogue field in catalogue order, taking each value from the row
    // map; a field missing from the map gets a default QVariant. The map itself is stored for
    // evaluated.
    void insert(const QString &table, const Catalogue &catalogue, const QVariantMap &row)
    {
        QStringList names, marks;
        QVariantList values;
        for (const Field &f : catalogue) {
            names << u'"' + f.name + u'"';
            marks << QStringLiteral("?");
            values << row.value(f.name);
        }
        exec(QStringLiteral("INSERT INTO \"%1\" (%2) VALUES (%3)").arg(table, names.join(u','), marks.join(u',')),
             values);
        rows[table] << row;
    }

    // An empty where runs without a WHERE clause. Ordering by ID makes the list comparable with
    // evaluated, which walks rows in insertion order; every test here inserts IDs in ascending
    // order.
    Ids run(const QString &table, const QString &where, const QVariantList &binds)
    {
        Ids ids;
        QSqlQuery q(db());
        const QString sql = QStringLiteral("SELECT ID FROM \"%1\"").arg(table) +
                            (where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where) +
                            QStringLiteral(" ORDER BY ID");
        // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(q.prepare(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        for (const QVariant &b : binds)
            q.addBindValue(b);
        EXPECT_TRUE(q.exec()) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        while (q.next())
            ids << q.value(0).toLongLong();
        return ids;
    }

    // IDs a filter selects through SQLite; the evaluator must select the same.
    Ids select(const QString &table, const QString &filter)
    {
        // Any table other than Messages is given the registers catalogue.
        const Catalogue &catalogue = table == QLatin1String("Messages") ? messagesCatalogue() : registersCatalogue();
        const ParseResult p = parse(filter);
        EXPECT_TRUE(p.ok()) << filter.toStdString() << ": " << p.error.toStdString();
        const Sql sql = compile(p.tree, catalogue);
        EXPECT_TRUE(sql.ok()) << filter.toStdString() << ": " << sql.error.toStdString();
        // A refused filter selects nothing, so the caller's expected list reports the mismatch as
        // well.
        if (!sql.ok())
            return {};
        const Ids ids = run(table, sql.where, sql.binds);
        // Each SQL result is cross-checked against the in-memory evaluator over the stored copies
        // of the rows.
        EXPECT_EQ(evaluated(table, catalogue, p.tree), ids) << filter.toStdString();
        return ids;
    }

    Ids evaluated(const QString &table, const Catalogue &catalogue, const NodePtr &tree)
    {
        // Keeps the stored rows that matches accepts, in insertion order, reading each one's ID.
        Ids ids;
        for (const QVariantMap &row : rows[table])
            if (matches(tree, catalogue, row))
                ids << row.value(QStringLiteral("ID")).toLongLong();
        return ids;
    }

    QTemporaryDir dir;
    QString connection;
    QHash<QString, QList<QVariantMap>> rows;
};

// Builds the row through MessageRecord and toRecord, so the map carries the store's own field
// names and value types. Time and Value are derived from id, and rows whose status is
// LogCode::StatusEvent get ValueOffline and multiplier 1.
QVariantMap message(qlonglong id, double date, int device, int channel, int reg, int status, const QString &name = "Т1")
{
    MessageRecord m;
    m.id = uint32_t(id);
    m.time = int32_t(1000 + id);
    m.date = date;
    m.value = status == LogCode::StatusEvent ? LogCode::ValueOffline : int32_t(250 + id);
    m.multiplier = status == LogCode::StatusEvent ? 1 : 0.1;
    m.name = name;
    m.deviceId = device;
    m.channelNum = channel;
    m.reg = reg;
    m.status = status;
    m.portName = QStringLiteral("COM3");
    return toRecord(m);
}

class FilterExamples : public FilterDb {
protected:
    void SetUp() override
    {
        FilterDb::SetUp();
        // E serves as both DeviceID and ChannelNum of the two event rows, 6 and 7.
        const int E = LogCode::EventDevice;
        const Catalogue &m = messagesCatalogue();
        // Dates straddle the 44097.5 bound used by the filters below. Row 10 sits exactly on the
        // finer bound 44097.5868865741.
        insert("Messages", m, message(0, 44097.4, 3, 1, 12, 0));
        insert("Messages", m, message(1, 44097.5, 3, 1, 12, 0)); // exactly at the lower bound
        insert("Messages", m, message(2, 44097.6, 3, 1, 13, 1)); // no answer
        insert("Messages", m, message(3, 44097.6, 3, 2, 14, 0)); // register not selected
        insert("Messages", m, message(4, 44097.7, 5, 2, 20, 0));
        insert("Messages", m, message(5, 44097.7, 5, 1, 21, 0));
        insert("Messages", m, message(6, 44097.3, E, E, 0, 255, "Монитор пуск")); // event before the bound
        insert("Messages", m, message(7, 44097.8, E, E, 0, 255, "Монитор стоп"));
        insert("Messages", m, message(8, 44097.9, 33, 1, 12, 0)); // DeviceID 33 is not '3'
        insert("Messages", m, message(9, 44098.0, 3, 1, 12, 2));  // off-line
        insert("Messages", m, message(10, 44097.5868865741, 5, 2, 20, 0));

        const Catalogue &r = registersCatalogue();
        // Builds each register through RegisterRow and toRecord, all with TypeName °C.
        const auto reg = [&](int id, const char *name, int device, int channel, bool main, int number) {
            RegisterRow row;
            row.id = id;
            row.name = QString::fromUtf8(name);
            row.deviceId = device;
            row.channelNum = channel;
            row.channelMainValue = main;
            row.reg = number;
            row.typeName = QStringLiteral("°C");
            insert("Registers", r, toRecord(row));
        };
        // Device 1 has two channels, each with a main value and a setpoint; devices 2 and 11 add
        // one register each.
        reg(0, "Температура1", 1, 1, true, 0);
        reg(1, "Уставка1", 1, 1, false, 1);
        reg(2, "Температура2", 1, 2, true, 2);
        reg(3, "Уставка2", 1, 2, false, 3);
        reg(4, "Давление", 2, 1, true, 0);
        reg(5, "Уставка", 11, 1, false, 5);
    }
};

} // namespace

TEST_F(FilterExamples, HistoryAndTableWindowFiltersSelectTheirRows)
{
    struct Case {
        const char *filter;
        Ids ids;
    };
    // In the first case, rows 1 and 9 are device 3 register 12 on or after the bound, and row 2 is
    // register 13. Rows 4 and 10 are device 5 channel 2, and row 7 is the event after the bound.
    // Row 0 is too early, row 3 is register 14, row 5 is channel 1, row 6 is the event before the
    // bound and row 8 has DeviceID 33. In the table-window case, the events term sits outside the
    // bound, so event row 6 is selected too.
    const Case cases[] = {
        // Two channels (registers 12 and 13 of device 3; channel 2 of device 5), events, lower bound.
        {"(([DeviceID]='3' AND [Register]='12') OR ([DeviceID]='3' AND [Register]='13') OR [Status]='255' OR "
         "([DeviceID]='5' AND [ChannelNum]='2') OR [Status]='255') AND ([Date]>='44097.5')",
         {1, 2, 4, 7, 9, 10}},
        {"", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {" ", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"[Status]<>'255'", {0, 1, 2, 3, 4, 5, 8, 9, 10}},
        {"([DeviceID]='5' AND [ChannelNum]='2')", {4, 10}},
        {"([Date]>='44097.5')", {1, 2, 3, 4, 5, 7, 8, 9, 10}},
        {"([Status]<>'255') AND ([Date]<='44097.5')", {0, 1}},
        {"([Date]>='44097.5868865741')", {2, 3, 4, 5, 7, 8, 9, 10}},
        // Table window: channel with events, of any date.
        {"([DeviceID]='3' AND [ChannelNum]='1') OR [Status]='255'", {0, 1, 2, 6, 7, 9}},
        // Table window: registers with two blanks after AND, unquoted bound, events outside the bound.
        {"(([DeviceID]='3' AND  [Register]='12') OR ([DeviceID]='3' AND  [Register]='13')) AND ([Date]>=44097.5) "
         "OR [Status]='255'",
         {1, 2, 6, 7, 9}},
        {"(([DeviceID]='3' AND [ChannelNum]='1')) AND ([Date]>=44097.45) AND ([Date]<=44097.6)", {1, 2}},
        {"[Name]='Монитор пуск'", {6}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(select("Messages", QString::fromUtf8(c.filter)), c.ids) << c.filter;
}

TEST_F(FilterExamples, ConfigurationFiltersSelectTheirRegisters)
{
    struct Case {
        const char *filter;
        Ids ids;
    };
    // The last case expects every register to have TypeName °C and a multiplier equal to 0.1 in
    // the record toRecord builds, so only the Name term removes register 4.
    const Case cases[] = {
        {"[DeviceID]='1' AND [ChannelMainValue]='1'", {0, 2}},
        {"[DeviceID]='1' AND [ChannelMainValue]='0'", {1, 3}},
        {"[DeviceID]='1' AND [ChannelNum]='2' AND [ChannelMainValue]='0'", {3}},
        {"[DeviceID]='1' AND [ChannelNum]='2' AND [ChannelMainValue]='1'", {2}},
        {"[DeviceID]='2' AND [ChannelNum]='1' AND [ChannelMainValue]='0'", {}},
        {"[TypeName]='°C' AND [Multiplier]='0.1' AND [Name]<>'Давление'", {0, 1, 2, 3, 5}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(select("Registers", QString::fromUtf8(c.filter)), c.ids) << c.filter;
}

// A filter with as many terms as a full installation's channels still runs (SQLite refuses expression
// chains deeper than 1000).
TEST_F(FilterExamples, LongOrChainRuns)
{
    // 1500 alternatives plus the events term. Only DeviceIDs 3 and 33 have register 12 here,
    // giving rows 0, 1, 8 and 9, and [Status] adds 6 and 7.
    QStringList terms;
    for (int d = 0; d < 1500; ++d)
        terms << QStringLiteral("([DeviceID]='%1' AND [Register]='12')").arg(d);
    const QString filter = terms.join(QStringLiteral(" OR ")) + QStringLiteral(" OR [Status]='255'");
    EXPECT_EQ(select("Messages", filter), Ids({0, 1, 6, 7, 8, 9}));
}

TEST_F(FilterExamples, EvaluatorTakesMessageRecords)
{
    MessageRecord m;
    m.deviceId = 3;
    m.reg = 12;
    m.date = 44097.5;
    // The MessageRecord overload of matches reads the record's own fields without going through a
    // row map.
    EXPECT_TRUE(matches(parse("[DeviceID]='3' AND [Register]='12' AND [Date]>=44097.5").tree, m));
    // As in compile, '03' is not the form of any integer, so = is false and <> is true.
    EXPECT_FALSE(matches(parse("[DeviceID]='03'").tree, m));
    EXPECT_TRUE(matches(parse("[DeviceID]<>'03'").tree, m));
    // An unknown field makes the match false instead of raising an error.
    EXPECT_FALSE(matches(parse("[Foo]='1'").tree, m));
}

// Random filters over random small tables select the same IDs through SQLite as through the evaluator,
// and so does the union of their OR branches; every row selected lies within the filter's Date bounds.
namespace {

// Seeded, so each seed reproduces the same rows and filters.
struct Generator {
    QRandomGenerator rng;
    explicit Generator(quint32 seed) : rng(seed) {}

    // Returns a value in [0, n).
    int pick(int n) { return int(rng.bounded(n)); }
    bool chance(int percent) { return pick(100) < percent; }
    template <typename T> const T &oneOf(const QList<T> &l) { return l.at(pick(int(l.size()))); }

    // Value pools for rows and literals, so comparisons often hit values that are actually stored.
    QList<qlonglong> ints = {0, 1, 3, 5, 12, 33, 255, -1, -32768, 32767};
    QList<double> reals = {44097.0, 44097.5, 44097.5868865741, 44098.25, 0.1, 1, 2.5, 10};
    QStringList texts = {"", "3", "03", "abc", "ABC", "O'Brien", "Температура", "a b", " ", "COM3", "abd"};
    // Quoted literals that probe numeric conversion: leading zeros, signs, exponents, trailing
    // blanks, overflow, infinity and plain text.
    QStringList odd = {"03",
                       "",
                       "abc",
                       "-0",
                       "3.0",
                       "1e1",
                       "12 ",
                       "0.10",
                       "+3",
                       ".5",
                       "44097.50",
                       "Температура",
                       "99999999999999999999",
                       "-1",
                       "1e999",
                       "O'Brien"};
    // Unquoted literals; the random test asserts that every rendered text parses, so the parser
    // must accept each of these written without quotes.
    QStringList oddNumbers = {"3.0", "1e1", "+3", ".5", "-1", "44097.5", "0.1", "5.", "-32768"};

    // One random value per catalogue field, chosen by its kind. ID is then overwritten with the
    // given id, so IDs are distinct and ascending.
    QVariantMap row(qlonglong id)
    {
        QVariantMap r;
        for (const Field &f : messagesCatalogue()) {
            if (f.kind == Field::Integer)
                r[f.name] = oneOf(ints);
            else if (f.kind == Field::Real)
                r[f.name] = oneOf(reals);
            else
                r[f.name] = oneOf(texts);
        }
        r["ID"] = id;
        return r;
    }

    QString literalFor(const Field &f, bool &quoted)
    {
        // Text fields are always quoted, other fields 70% of the time.
        quoted = f.kind == Field::Text || chance(70);
        // Six literals in ten come from the row pools, the rest from the odd lists matching the
        // quoting.
        if (chance(60)) {
            if (f.kind == Field::Integer)
                return QString::number(oneOf(ints));
            if (f.kind == Field::Real)
                return QString::number(oneOf(reals), 'g', 15);
            return oneOf(texts);
        }
        return quoted ? oneOf(odd) : oneOf(oddNumbers);
    }

    NodePtr tree(int depth)
    {
        // A leaf is made at depth 0 or with a 35% chance; otherwise 2 or 3 children, each one
        // level shallower, so depth 3 bounds the height.
        if (depth == 0 || chance(35)) {
            const Field &f = oneOf(messagesCatalogue());
            bool quoted = true;
            QString lit = literalFor(f, quoted);
            // 3% of text comparisons get an unquoted number, which compile must refuse.
            if (f.kind == Field::Text && chance(3)) {
                quoted = false; // an error case
                lit = oneOf(oddNumbers);
            }
            // 10% of field names are lower-cased to exercise case-insensitive lookup.
            const QString name = chance(10) ? f.name.toLower() : f.name;
            // pick(4) selects one of the first four Op values.
            return Node::comparison(name, Op(pick(4)), lit, quoted);
        }
        QList<NodePtr> kids;
        const int n = 2 + pick(2);
        for (int i = 0; i < n; ++i)
            kids << tree(depth - 1);
        return Node::join(chance(50) ? Node::Kind::And : Node::Kind::Or, kids);
    }

    // Zero to two spaces.
    QString blanks() { return QString(pick(3), u' '); }

    QString keyword(const char *k)
    {
        QString w = QString::fromLatin1(k);
        return chance(30) ? w.toLower() : w;
    }

    // The text written independently of toText: random blanks, keyword case and spare parentheses.
    QString render(const Node &n)
    {
        QString out;
        if (n.kind == Node::Kind::Comparison) {
            QString lit = n.literal;
            if (n.quoted)
                lit = u'\'' + lit.replace(u'\'', QLatin1String("''")) + u'\'';
            out = u'[' + n.field + u']' + blanks() + opText(n.op) + blanks() + lit;
        } else {
            const bool isAnd = n.kind == Node::Kind::And;
            for (int i = 0; i < n.children.size(); ++i) {
                // Keywords always get at least one space on each side, so they never fuse with a
                // neighbouring literal.
                if (i > 0)
                    out += blanks() + u' ' + keyword(isAnd ? "AND" : "OR") + u' ' + blanks();
                const Node &c = *n.children[i];
                // An OR child of an AND must be parenthesised to keep its grouping; an AND under
                // an OR needs none because AND binds tighter. 20% of other children get spare
                // parentheses.
                const bool paren = (isAnd && c.kind == Node::Kind::Or) || chance(20);
                out += paren ? u'(' + blanks() + render(c) + blanks() + u')' : render(c);
            }
        }
        return out;
    }
};

bool isNumber(const QString &s)
{
    bool ok = false;
    const double v = s.toDouble(&ok);
    // Finite rules out 1e999. The blank check rejects "12 ", and a leading 0x prefix is rejected
    // as well.
    return ok && std::isfinite(v) && !s.contains(u' ') && !s.startsWith(QLatin1String("0x"));
}

// Whether the tree should be refused: a text field with an unquoted value, or a range on a number field
// with a value that is no number.
bool shouldFail(const Node &n)
{
    // A tree is refused when any leaf is.
    if (n.kind != Node::Kind::Comparison) {
        for (const NodePtr &c : n.children)
            if (shouldFail(*c))
                return true;
        return false;
    }
    // The generator uses only catalogue names, possibly lower-cased, so the lookup is expected to
    // succeed regardless of case.
    const Field *f = findField(messagesCatalogue(), n.field);
    if (f->kind == Field::Text)
        return !n.quoted;
    // Equality with text that is no number never fails; it compiles to the constant 0 or 1
    // instead.
    return (n.op == Op::Ge || n.op == Op::Le) && !isNumber(n.literal);
}

} // namespace

TEST_F(FilterDb, RandomFiltersAgreeBetweenSqliteAndEvaluator)
{
    int valid = 0, refused = 0, proper = 0;
    // Eight seeds, each with 40 fresh rows and 150 random filters.
    for (quint32 seed = 1; seed <= 8; ++seed) {
        Generator g(seed);
        // The table and the row copies are cleared together, so SQL and the evaluator see the same
        // 40 rows.
        exec("DELETE FROM Messages");
        rows.clear();
        for (qlonglong id = 0; id < 40; ++id)
            insert("Messages", messagesCatalogue(), g.row(id));

        for (int k = 0; k < 150; ++k) {
            const NodePtr made = g.tree(3);
            const QString text = g.render(*made);
            SCOPED_TRACE(text.toStdString());
            const ParseResult p = parse(text);
            ASSERT_TRUE(p.ok()) << p.error.toStdString();
            // Rendering only adds blanks, keyword case and parentheses, so the parsed tree must
            // print exactly as the generated one.
            ASSERT_EQ(toText(p.tree), toText(made));

            const Sql sql = compile(p.tree, messagesCatalogue());
            // compile refuses exactly the trees shouldFail predicts.
            ASSERT_EQ(!sql.ok(), shouldFail(*made)) << sql.error.toStdString();
            if (!sql.ok()) {
                ++refused;
                continue;
            }
            ++valid;
            const Ids ids = run("Messages", sql.where, sql.binds);
            ASSERT_EQ(evaluated("Messages", messagesCatalogue(), p.tree), ids) << sql.where.toStdString();
            // proper counts selections that are neither empty nor all 40 rows.
            if (!ids.isEmpty() && ids.size() < 40)
                ++proper;

            // One SELECT per branch, united.
            QStringList selects;
            QVariantList binds;
            // Each branch compiles on its own. Binds are appended in branch order because the ?
            // marks are positional across the whole UNION text.
            for (const NodePtr &b : orBranches(p.tree)) {
                const Sql bs = compile(b, messagesCatalogue());
                ASSERT_TRUE(bs.ok()) << toText(b).toStdString();
                selects << QStringLiteral("SELECT ID FROM Messages WHERE ") + bs.where;
                binds += bs.binds;
            }
            QSqlQuery q(db());
            // UNION removes duplicates, so a row matched by several branches appears once, and
            // ORDER BY 1 sorts by ID to compare with ids.
            ASSERT_TRUE(q.prepare(selects.join(QStringLiteral(" UNION ")) + QStringLiteral(" ORDER BY 1")))
                << q.lastError().text().toStdString();
            for (const QVariant &b : binds)
                q.addBindValue(b);
            ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
            Ids united;
            while (q.next())
                united << q.value(0).toLongLong();
            ASSERT_EQ(united, ids);

            // Whenever a bound exists, every selected row's Date must lie inside it.
            const DateBounds bounds = dateBounds(p.tree);
            for (const QVariantMap &r : rows["Messages"]) {
                if (!ids.contains(r["ID"].toLongLong()))
                    continue;
                const double d = r["Date"].toDouble();
                if (bounds.from) {
                    ASSERT_GE(d, *bounds.from);
                }
                if (bounds.to) {
                    ASSERT_LE(d, *bounds.to);
                }
            }
        }
    }
    // The generator must exercise real selections, not only errors, all-rows or no-rows.
    EXPECT_GT(valid, 900);
    // At least one random filter must have been refused, so the error path is exercised too.
    EXPECT_GT(refused, 0);
    // More than a fifth of the valid filters must select some but not all rows.
    EXPECT_GT(proper, valid / 5);
}
