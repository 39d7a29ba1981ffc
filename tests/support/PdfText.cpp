/*
 * Runs poppler's pdftotext with -bbox on a file and reads its XHTML output with two regular
 * expressions. Each page element gives a PdfPage with its size, and each word element inside that
 * page's body gives a PdfWord with its box and its unescaped text. PdfPage::text and find then
 * work on the words in the order they were read.
 */
#include "support/PdfText.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

namespace {
QString unescape(QString s)
{
    s.replace(QLatin1String("&lt;"), QLatin1String("<"));
    s.replace(QLatin1String("&gt;"), QLatin1String(">"));
    s.replace(QLatin1String("&quot;"), QLatin1String("\""));
    s.replace(QLatin1String("&#39;"), QLatin1String("'"));
    // &amp; is replaced last, so an escaped ampersand followed by text such as "lt;" ends as
    // "&lt;" and is not turned into "<" a second time.
    s.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return s;
}
} // namespace

QString PdfPage::text() const
{
    QStringList out;
    for (const PdfWord &w : words)
        out << w.text;
    return out.join(QLatin1Char(' '));
}

const PdfWord *PdfPage::find(const QString &word) const
{
    for (const PdfWord &w : words)
        if (w.text == word)
            return &w;
    return nullptr;
}

QList<PdfPage> pdfPages(const QString &path)
{
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-bbox"), path, QStringLiteral("-")});
    // A tool that cannot be started, runs past 30 seconds or exits non-zero gives no pages, which
    // callers see as an empty list.
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return {};
    const QString html = QString::fromUtf8(p.readAllStandardOutput());
    static const QRegularExpression page(QStringLiteral(R"re(<page width="([\d.]+)" height="([\d.]+)">)re"));
    static const QRegularExpression word(QStringLiteral(
        R"re(<word xMin="([\d.-]+)" yMin="([\d.-]+)" xMax="([\d.-]+)" yMax="([\d.-]+)">([^<]*)</word>)re"));
    QList<PdfPage> pages;
    qsizetype at = 0;
    for (;;) {
        const auto pm = page.match(html, at);
        if (!pm.hasMatch())
            break;
        PdfPage pg;
        pg.width = pm.captured(1).toDouble();
        pg.height = pm.captured(2).toDouble();
        // The word search is limited to the text up to this page's closing tag, so the next page's
        // words are not counted here. Without a closing tag, the rest of the output is taken and
        // the loop ends after this page.
        const qsizetype end = html.indexOf(QLatin1String("</page>"), pm.capturedEnd());
        const QString body = html.mid(pm.capturedEnd(), end < 0 ? -1 : end - pm.capturedEnd());
        auto it = word.globalMatch(body);
        while (it.hasNext()) {
            const auto w = it.next();
            pg.words << PdfWord{unescape(w.captured(5)), w.captured(1).toDouble(), w.captured(2).toDouble(),
                                w.captured(3).toDouble(), w.captured(4).toDouble()};
        }
        pages << pg;
        at = end < 0 ? html.size() : end;
    }
    return pages;
}
