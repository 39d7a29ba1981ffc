/*
 * Splits a parsed filter tree into separate AND-only branches whose OR means the same as the whole
 * tree, and reads the Date bounds that every match must meet. branchesOf works recursively. It
 * concatenates the branch lists of OR children and takes the cross product for AND children. It
 * gives up as soon as the count passes maxBranches. orBranches turns each conjunction back into an
 * AND node and drops repeats by their text. dateBounds looks only at the top-level AND terms.
 */
#include "store/RecordFilter.h"
#include "store/RecordFilterDetail.h"

#include <QSet>

// Plans over a parsed filter: the OR-ed branches to run one by one, the date bounds to narrow by ID.
namespace RecordFilter {

using detail::toNumber;

namespace {

// Conjunctions (lists of AND-ed terms) equivalent to n when OR-ed; false when there are too many.
bool branchesOf(const NodePtr &n, int maxBranches, QList<QList<NodePtr>> &out)
{
    // A comparison is one single-term conjunction. An OR concatenates its children's lists. An AND
    // multiplies them: (A OR B) AND (C OR D) gives [A,C], [A,D], [B,C], [B,D].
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
        // Starting with one empty conjunction lets the first child's branches pass through the
        // product unchanged.
        out = {{}};
        for (const NodePtr &c : n->children) {
            QList<QList<NodePtr>> sub;
            if (!branchesOf(c, maxBranches, sub))
                return false;
            // The product size is checked in 64 bits before anything is built, so an oversized
            // list is never made. With maxBranches 16, 5 × 4 = 20 fails here.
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
    // When the cap is passed, the whole tree comes back as a single branch, so callers still get a
    // correct plan, only unsplit.
    if (!branchesOf(tree, maxBranches, conjs))
        return {tree};
    QList<NodePtr> result;
    QSet<QString> seen;
    for (const auto &c : conjs) {
        NodePtr b = Node::join(Node::Kind::And, c);
        // Repeats are found by text and only the first is kept: (A OR A) AND B yields [A,B] twice
        // and keeps it once.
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
    // Only terms ANDed at the top bind every match. A Date comparison under an OR is not reached
    // here.
    const QList<NodePtr> terms = tree->kind == Node::Kind::And ? tree->children : QList<NodePtr>{tree};
    for (const NodePtr &t : terms) {
        if (t->kind != Node::Kind::Comparison || t->field.compare(QLatin1String("Date"), Qt::CaseInsensitive) != 0)
            continue;
        const auto v = toNumber(t->literal);
        if (!v)
            continue;
        // The tightest bound wins: Date >= 5 AND Date >= 7 gives from = 7. Eq and Ne leave the
        // bounds alone.
        if (t->op == Op::Ge && (!b.from || *v > *b.from))
            b.from = v;
        else if (t->op == Op::Le && (!b.to || *v < *b.to))
            b.to = v;
    }
    return b;
}

} // namespace RecordFilter
