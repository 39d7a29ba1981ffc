// The program on a machine whose locale is C.UTF-8 (a fresh Debian): numbers and dates still come out
// Russian. This executable has its own main, which starts as the program's does.
#include "base/DateTime.h"
#include "base/RussianLocale.h"
#include "graph/TGraphView.h"
#include "history/GridExport.h"
#include "history/LogPaging.h"
#include "poll/PollEngine.h"
#include "store/Rows.h"
#include "support/Fakes.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDateTimeEdit>
#include <QFile>
#include <QFileSystemModel>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <clocale>
#include <gtest/gtest.h>

TEST(Locale, RussianWhateverTheMachinesLocaleAndTheMachineKeepsItsOwn)
{
    EXPECT_EQ(QLocale().language(), QLocale::Russian);
    EXPECT_EQ(QLocale().decimalPoint(), ",");
    EXPECT_EQ(QLocale::system().language(), QLocale::Russian); // what Qt formats its own views with
    // The C library and child processes keep the machine's settings.
    EXPECT_FALSE(qEnvironmentVariableIsSet("LC_ALL"));
    EXPECT_EQ(qgetenv("LANG"), "C.UTF-8");
    const std::string c = std::setlocale(LC_ALL, nullptr);
    EXPECT_TRUE(c == "C.UTF-8" || c == "C.utf8") << c;
}

TEST(Locale, PanelsGridExportAndPickersAreRussian)
{
    // A panel's value edit and the grids' value column.
    EXPECT_EQ(PollEngine::formatValue(256, 0.1), "25,6");
    MessageRecord r;
    r.value = -5;
    r.multiplier = 0.1;
    EXPECT_EQ(LogCells::valueText(r, LogCells::Kinds::History), "-0,5");
    // A logged date as the grids show it, and the same cells in the export file.
    const QString date = DayTime::display(46368.5); // 12.12.2026 12:00
    EXPECT_EQ(date, "12.12.26 12:00:00");
    EXPECT_EQ(GridExport::line({date, PollEngine::formatValue(256, 0.1)}, 2), "\"12.12.26 12:00:00\";25,6\r\n");

    // The graph window's time pickers: day.month.year and Russian month names in the calendar.
    TGraphView gv(nullptr);
    gv.MinXEdt->setDateTime(QDateTime(QDate(2026, 12, 12), QTime(10, 0)));
    EXPECT_EQ(gv.MinXEdt->text(), "12.12.2026 10:00:00");
    ASSERT_TRUE(gv.MinXEdt->calendarWidget());
    EXPECT_EQ(gv.MinXEdt->calendarWidget()->locale().standaloneMonthName(12, QLocale::LongFormat), "декабрь");
}

TEST(Locale, FileDialogsShowRussianSizesAndDates)
{
    QTemporaryDir dir;
    QFile f(dir.filePath("История.csv"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("12345");
    f.close();
    QFileSystemModel model; // what the save dialog lists files with
    const QModelIndex root = model.setRootPath(dir.path());
    ASSERT_TRUE(waitFor([&] { return model.rowCount(root) == 1; }));
    const QModelIndex file = model.index(0, 0, root);
    EXPECT_EQ(model.data(file.siblingAtColumn(1)).toString(), "5 байты");
    EXPECT_TRUE(QRegularExpression("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d$")
                    .match(model.data(file.siblingAtColumn(3)).toString())
                    .hasMatch())
        << model.data(file.siblingAtColumn(3)).toString().toStdString();
}

int main(int argc, char **argv)
{
    // The machine: C.UTF-8 and nothing else said about the locale.
    qputenv("LANG", "C.UTF-8");
    for (const char *v : {"LC_ALL", "LC_NUMERIC", "LC_TIME", "LC_MESSAGES", "LC_MONETARY", "LANGUAGE"})
        qunsetenv(v);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    RussianLocale russian;
    QApplication app(argc, argv);
    russian.settle();
    installRussianQtTranslations(app);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
