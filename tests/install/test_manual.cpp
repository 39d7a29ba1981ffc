// The manual as the build renders it: every chapter of the text is in the PDF, on the page its
// contents line gives, the page count agrees with the footers, and the screenshots are in it.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

QString run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString() << ": "
                      << p.readAllStandardError().toStdString() << " (poppler-utils installed?)";
        return QString();
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString pageText(int page)
{
    return run("pdftotext",
               {"-layout", "-f", QString::number(page), "-l", QString::number(page), KEST_MANUAL_PDF, "-"});
}

// "## " headings of the source, without the contents heading.
QStringList chapterTitles()
{
    QFile f(KEST_MANUAL_SOURCE);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QStringList out;
    for (const QString &line : QString::fromUtf8(f.readAll()).split('\n'))
        if (line.startsWith("## ") && line.mid(3).trimmed() != "Содержание")
            out << line.mid(3).trimmed();
    return out;
}

} // namespace

TEST(Manual, EveryChapterStartsOnThePageItsContentsLineGives)
{
    const QStringList titles = chapterTitles();
    ASSERT_GE(titles.size(), 10);

    const QString info = run("pdfinfo", {KEST_MANUAL_PDF});
    const auto m = QRegularExpression(R"(Pages:\s+(\d+))").match(info);
    ASSERT_TRUE(m.hasMatch()) << info.toStdString();
    const int pages = m.captured(1).toInt();
    // A title page with the contents, then each chapter from a new page.
    ASSERT_GE(pages, titles.size() + 1);
    EXPECT_TRUE(pageText(pages).contains(QString("Стр. %1 из %1").arg(pages)));

    const QString contents = pageText(1);
    ASSERT_TRUE(contents.contains("Содержание"));
    int previous = 1;
    for (const QString &title : titles) {
        // The contents line: the title, then its page number at the right.
        const auto line = QRegularExpression(QRegularExpression::escape(title) + R"(\s+(\d+)\s*$)",
                                             QRegularExpression::MultilineOption)
                              .match(contents);
        ASSERT_TRUE(line.hasMatch()) << "no contents line for " << title.toStdString();
        const int page = line.captured(1).toInt();
        EXPECT_GT(page, previous) << title.toStdString();
        EXPECT_LE(page, pages) << title.toStdString();
        const QString text = pageText(page);
        const QString firstLine = text.trimmed().section('\n', 0, 0).trimmed();
        EXPECT_EQ(firstLine, title) << "page " << page;
        previous = page;
    }
}

TEST(Manual, HoldsTheScreenshotsOfTheWindows)
{
    const QStringList shots = QDir(KEST_MANUAL_SHOTS).entryList({"*.png"});
    // The windows every build has: the four tabs and the serial parameters dialog.
    for (const char *name : {"monitor.png", "history.png", "graph.png", "settings.png", "serial.png"})
        EXPECT_TRUE(shots.contains(name)) << name;
    QFile source(KEST_MANUAL_SOURCE);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(source.readAll());
    int used = 0;
    for (const QString &shot : shots)
        used += text.contains("](" + shot + ")");
    const QString list = run("pdfimages", {"-list", KEST_MANUAL_PDF});
    const int images =
        list.split('\n', Qt::SkipEmptyParts).filter(QRegularExpression(R"(^\s*\d+\s+\d+\s+image)")).size();
    EXPECT_GE(images, used) << list.toStdString();
    EXPECT_GE(used, 5);
}

TEST(Manual, EveryParagraphOfTheTextIsPrinted)
{
    // The opening words of every plain paragraph of the source, found in the PDF's text: a layout
    // that drops blocks (after tables, pictures or page breaks) shows here.
    QFile source(KEST_MANUAL_SOURCE);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(source.readAll()).split('\n');
    const QString pdf = run("pdftotext", {KEST_MANUAL_PDF, "-"}).simplified();
    ASSERT_FALSE(pdf.isEmpty());
    int checked = 0;
    bool inCode = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.startsWith("```"))
            inCode = !inCode;
        const bool opens = i == 0 || lines[i - 1].trimmed().isEmpty();
        if (inCode || !opens || line.isEmpty() || !line.at(0).isLetter())
            continue;
        QString words = line.section(' ', 0, 3);
        words.remove('*').remove('`');
        EXPECT_TRUE(pdf.contains(words.simplified())) << "not in the PDF: " << words.toStdString();
        ++checked;
    }
    EXPECT_GT(checked, 50);
}

// Nothing runs past the right margin (18 mm): code blocks wrap like the text.
TEST(Manual, NoLinePassesTheRightMargin)
{
    const QString html = run("pdftotext", {"-bbox", KEST_MANUAL_PDF, "-"});
    ASSERT_FALSE(html.isEmpty());
    static const QRegularExpression page(QStringLiteral(R"re(<page width="([\d.]+)")re"));
    static const QRegularExpression word(QStringLiteral(R"re(xMax="([\d.]+)"[^>]*>([^<]*)</word>)re"));
    const auto pm = page.match(html);
    ASSERT_TRUE(pm.hasMatch());
    const double right = pm.captured(1).toDouble() - 18 / 25.4 * 72 + 1;
    QStringList past;
    for (auto it = word.globalMatch(html); it.hasNext();) {
        const auto m = it.next();
        if (m.captured(1).toDouble() > right)
            past << m.captured(2);
    }
    EXPECT_TRUE(past.isEmpty()) << past.join(' ').toStdString();
}
