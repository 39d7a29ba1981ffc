// Renders the operator's manual (Markdown with pictures) into a PDF with Qt alone: A4, DejaVu fonts,
// each chapter ("## " heading) on a new page, pictures scaled to the text width, a contents page and
// page numbers. Pictures that are missing are left out with a note on stderr.
// Usage: kestmanual MANUAL.md PICTURE_DIR OUTPUT.pdf
// Prints the number of pages it wrote.
#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPrinter>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextTable>
#include <cstdio>

namespace {

constexpr double kMarginMm = 18;
constexpr double kFooterMm = 10;
const QString kContentsTitle = QStringLiteral("Содержание");

QString readText(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

// Drops picture lines whose file is not there, so that the text reads on without a broken image.
QString withPresentPictures(const QString &markdown, const QDir &pictures)
{
    static const QRegularExpression image(QStringLiteral(R"(^\s*!\[[^\]]*\]\(([^)]+)\)\s*$)"));
    QStringList out;
    for (const QString &line : markdown.split(QLatin1Char('\n'))) {
        const auto m = image.match(line);
        if (m.hasMatch() && !pictures.exists(m.captured(1))) {
            std::fprintf(stderr, "kestmanual: picture %s is missing; left out\n", qPrintable(m.captured(1)));
            continue;
        }
        out << line;
    }
    return out.join(QLatin1Char('\n'));
}

// Loads the pictures into the document and fits them to the text width; each stands centred in a
// paragraph of its own.
void placePictures(QTextDocument &doc, const QDir &pictures, double maxWidth)
{
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment frag = it.fragment();
            if (!frag.charFormat().isImageFormat())
                continue;
            QTextImageFormat img = frag.charFormat().toImageFormat();
            const QImage image(pictures.filePath(img.name()));
            if (image.isNull())
                continue;
            doc.addResource(QTextDocument::ImageResource, QUrl(img.name()), image);
            const double w = std::min<double>(image.width(), maxWidth);
            img.setWidth(w);
            img.setHeight(w * image.height() / image.width());
            QTextCursor c(&doc);
            c.setPosition(frag.position());
            c.setPosition(frag.position() + frag.length(), QTextCursor::KeepAnchor);
            c.setCharFormat(img);
            QTextBlockFormat bf = b.blockFormat();
            bf.setAlignment(Qt::AlignHCenter);
            QTextCursor(b).setBlockFormat(bf);
        }
    }
}

QList<QTextBlock> chapters(const QTextDocument &doc)
{
    QList<QTextBlock> out;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        if (b.blockFormat().headingLevel() == 2 && b.text() != kContentsTitle)
            out << b;
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: kestmanual MANUAL.md PICTURE_DIR OUTPUT.pdf\n");
        return 2;
    }
    const QString source = readText(QString::fromLocal8Bit(argv[1]));
    if (source.isEmpty()) {
        std::fprintf(stderr, "kestmanual: cannot read %s\n", argv[1]);
        return 1;
    }
    const QDir pictures(QString::fromLocal8Bit(argv[2]));
    const QString output = QString::fromLocal8Bit(argv[3]);

    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(output);
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageMargins(QMarginsF(kMarginMm, kMarginMm, kMarginMm, kMarginMm), QPageLayout::Millimeter);
    printer.setDocName(QStringLiteral("КЕСТ Монитор. Руководство оператора"));
    printer.setCreator(QStringLiteral("КЕСТ Монитор"));

    QTextDocument doc;
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(10.5);
    doc.setDefaultFont(font);
    doc.setDefaultStyleSheet(QString());
    doc.setMarkdown(withPresentPictures(source, pictures));
    doc.documentLayout()->setPaintDevice(&printer);

    const QRectF page = printer.pageLayout().paintRectPixels(printer.resolution());
    const double footer = kFooterMm / 25.4 * printer.resolution();
    const QSizeF body(page.width(), page.height() - footer);
    doc.setPageSize(body);
    // Text-width in the document's own units (pixels at 96 dpi), which the layout scales to the printer.
    placePictures(doc, pictures, body.width() * 96.0 / printer.resolution() * 0.98);

    // Thin single rules for the tables.
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        if (auto *table = qobject_cast<QTextTable *>(QTextCursor(b).currentTable())) {
            QTextTableFormat tf = table->format();
            if (tf.cellSpacing() == 0)
                continue; // formatted already
            tf.setBorder(0.5);
            tf.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
            tf.setBorderBrush(Qt::darkGray);
            tf.setCellPadding(2.5);
            tf.setCellSpacing(0);
            table->setFormat(tf);
        }
    }

    // Code blocks wrap at the right margin like the text: a long command is never cut off there.
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        QTextBlockFormat bf = b.blockFormat();
        if (bf.nonBreakableLines()) {
            bf.setNonBreakableLines(false);
            QTextCursor(b).setBlockFormat(bf);
        }
    }

    // Chapters start on new pages.
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        QTextBlockFormat bf = b.blockFormat();
        if (bf.headingLevel() == 2 && b.previous().isValid() && b.text() != kContentsTitle) {
            bf.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
            QTextCursor(b).setBlockFormat(bf);
        }
    }

    // The contents: a line per chapter after the "Содержание" heading, numbers filled in once the
    // pages are known (the contents fit on their page, so filling them moves nothing).
    QTextBlock contents;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        if (b.blockFormat().headingLevel() == 2 && b.text() == kContentsTitle)
            contents = b;
    QList<QTextBlock> chapterBlocks = chapters(doc);
    QList<int> contentLines; // positions of the contents lines' number slots
    if (contents.isValid()) {
        QTextCursor c(contents);
        c.movePosition(QTextCursor::EndOfBlock);
        QTextBlockFormat line;
        line.setTabPositions(
            {QTextOption::Tab(body.width() * 96.0 / printer.resolution() * 0.95, QTextOption::RightTab)});
        line.setTopMargin(3);
        QTextCharFormat plain;
        plain.setFont(font);
        for (const QTextBlock &ch : chapterBlocks) {
            c.insertBlock(line, plain);
            c.insertText(ch.text() + QLatin1Char('\t'));
            contentLines << c.position();
        }
    }
    // Lays the whole document out again: edits after the first layout leave some blocks unlaid.
    doc.markContentsDirty(0, doc.characterCount());
    doc.documentLayout()->documentSize();
    chapterBlocks = chapters(doc);
    for (int i = contentLines.size() - 1; i >= 0; --i) {
        const QRectF r = doc.documentLayout()->blockBoundingRect(chapterBlocks.value(i));
        QTextCursor c(&doc);
        c.setPosition(contentLines[i]);
        c.insertText(QString::number(int(r.top() / body.height()) + 1));
    }

    doc.markContentsDirty(0, doc.characterCount());
    const int pages = doc.pageCount();
    QPainter p;
    if (!p.begin(&printer)) {
        std::fprintf(stderr, "kestmanual: cannot write %s\n", qPrintable(output));
        return 1;
    }
    QFont footerFont(font);
    footerFont.setPointSizeF(8.5);
    for (int i = 0; i < pages; ++i) {
        if (i > 0)
            printer.newPage();
        p.save();
        p.setClipRect(QRectF(QPointF(0, 0), body));
        p.translate(0, -i * body.height());
        QAbstractTextDocumentLayout::PaintContext ctx;
        ctx.clip = QRectF(0, i * body.height(), body.width(), body.height());
        doc.documentLayout()->draw(&p, ctx);
        p.restore();
        p.setFont(footerFont);
        p.setPen(Qt::darkGray);
        p.drawText(QRectF(0, body.height(), body.width(), footer), Qt::AlignBottom | Qt::AlignLeft,
                   QStringLiteral("КЕСТ Монитор. Руководство оператора"));
        p.drawText(QRectF(0, body.height(), body.width(), footer), Qt::AlignBottom | Qt::AlignRight,
                   QStringLiteral("Стр. %1 из %2").arg(i + 1).arg(pages));
    }
    p.end();
    std::printf("%d\n", pages);
    return 0;
}
