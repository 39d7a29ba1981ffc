// The history tab on an offscreen window over a real database written by the program's own appender.
#include "base/DateTime.h"
#include "base/IniFile.h"
#include "base/SafeFile.h"
#include "history/GridExport.h"
#include "history/GridOutput.h"
#include "history/HistoryTab.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "store/MessageLog.h"
#include "station/Station.h"
#include "support/Fakes.h"
#include "support/PdfText.h"
#include "support/FullDisk.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QHeaderView>
#include <QStyle>
#include <QLineEdit>
#include <QListWidget>
#include <QPrinter>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

struct TabFixture {
    QTemporaryDir dir;
    ManualClock clock;
    ScriptedDialogs dialogs;
    std::unique_ptr<Station> station;
    ConfigStore *config = nullptr;
    int device = 0;
    ChannelRow temperature, pressure;
    RegisterRow temperatureRow, setPointRow, pressureRow;
    std::unique_ptr<QWidget> window;
    HistoryTab *tab = nullptr;

    explicit TabFixture(const QString &iniPath = QString())
    {
        station = std::make_unique<Station>(iniPath.isEmpty() ? dir.filePath("kestmonitor.INI") : iniPath, clock,
                                            dialogs);
        station->ProgramDir = dir.path() + "/";
        QString why;
        EXPECT_TRUE(station->openStore(&why)) << why.toStdString();
        QSqlQuery(station->database()->sql()).exec("PRAGMA synchronous=OFF"); // speed, not durability, here
        config = station->config();
        DeviceRow d;
        d.name = "Котёл";
        d.portName = "COM3";
        device = config->insertDevice(d);
        auto addReg = [&](const QString &name, int channel, int reg, bool main) {
            RegisterRow r;
            r.name = name;
            r.deviceId = device;
            r.channelNum = channel;
            r.reg = reg;
            r.channelMainValue = main;
            r.id = config->insertRegister(r);
            return r;
        };
        temperatureRow = addReg("Температура", 1, 16, true);
        setPointRow = addReg("Уставка", 1, 17, false);
        pressureRow = addReg("Давление", 2, 18, true);
        temperature.deviceId = pressure.deviceId = device;
        temperature.channelNum = 1;
        temperature.reg = 16;
        temperature.channelName = "Температура";
        temperature.multiplier = 1;
        pressure.channelNum = 2;
        pressure.reg = 18;
        pressure.channelName = "Давление";
        pressure.multiplier = 0.1;
    }
    ~TabFixture()
    {
        window.reset(); // the tab's reader before the station's connection
    }

    IniFile *ini() { return &station->settings(); }
    void append(MessageRecord r)
    {
        ASSERT_TRUE(station->AppendRecord(r));
        ASSERT_TRUE(station->waitLogWritten());
    }
    // n readings of a channel, valued by their record ID, one minute apart.
    void readings(int n, const ChannelRow &ch)
    {
        for (int i = 0; i < n; ++i) {
            const uint32_t id = station->NextMessageID;
            append(LogRecords::reading(ch, int32_t(id), id, 44097.0 + id / 1440.0));
        }
    }

    HistoryTab &show(int height = 400)
    {
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        tab = new HistoryTab(*station, window.get());
        tab->TimerHistory->stop(); // the tests tick it themselves
        layout->addWidget(tab);
        window->resize(900, height);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_TRUE(waitFor([this] { return tab->EventsGrid->columnCount() == 4; }));
        return *tab;
    }

    QString cell(int row, int column) const
    {
        const QTableWidgetItem *it = tab->EventsGrid->item(row, column);
        return it ? it->text() : QString();
    }
    QStringList values() const
    {
        QStringList out;
        for (int i = 0; i < tab->EventsGrid->rowCount(); ++i)
            out << cell(i, 3);
        return out;
    }
    int visit() const { return tab->pageRows() - 1; }
};

QStringList numbers(int from, int to)
{
    QStringList out;
    for (int i = from; i <= to; ++i)
        out << QString::number(i);
    return out;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

} // namespace

TEST(HistoryTab, ControlsCaptionsAndAnEmptyLog)
{
    TabFixture f;
    HistoryTab &tab = f.show();
    for (const char *name :
         {"ChannelFEdit", "ChannelFBox", "RegFEdit", "RegFBox", "EventsBox", "HistTimeFrom", "HistTimeTo",
          "btnApplyFilt", "EventsGrid", "HistoryScrollBar", "UpdHist", "SaveToFileBtn", "HistPrintBtn", "TimerHistory"})
        EXPECT_TRUE(tab.findChild<QObject *>(name)) << name;
    EXPECT_EQ(tab.btnApplyFilt->text(), "Применить");
    EXPECT_EQ(tab.EventsBox->text(), "Отображать события");
    EXPECT_TRUE(tab.EventsBox->isChecked());
    EXPECT_EQ(tab.HistTimeFrom->toolTip(), "ДД.ММ.ГГГГ чч:мм:сс,мс");
    EXPECT_EQ(tab.SaveToFileBtn->text(), "Экспорт");
    EXPECT_EQ(tab.HistPrintBtn->text(), "Печать");
    EXPECT_EQ(tab.TimerHistory->interval(), 5000);
    EXPECT_FALSE(tab.UpdHist->isVisible());
    QStringList headers;
    for (int j = 0; j < 4; ++j)
        headers << tab.EventsGrid->horizontalHeaderItem(j)->text();
    EXPECT_EQ(headers, (QStringList{"Время", "Прибор", "Канал", "Значение"}));
    // The header and one empty row; the scroll bar's maximum 0.
    EXPECT_EQ(tab.EventsGrid->rowCount(), 1);
    EXPECT_EQ(f.values(), QStringList{""});
    EXPECT_EQ(tab.HistoryScrollBar->maximum(), 0);

    // The empty page exports as the header line and a line of separators.
    const QString path = f.dir.filePath("История.csv");
    f.dialogs.saveNames.push_back(path);
    tab.SaveToFileBtn->click();
    EXPECT_EQ(readFile(path), GridExport::toCp1251("Время;Прибор;Канал;Значение") + "\r\n;;;\r\n");
    EXPECT_EQ(tab.HistorySaveName, path);
}

TEST(HistoryTab, FollowsTheNewestPageAndPagesByScrollBarKeysAndWheel)
{
    TabFixture f;
    f.readings(100, f.temperature);
    HistoryTab &tab = f.show();
    const int v = f.visit();
    ASSERT_GT(v, 4);
    ASSERT_LT(v, 60);
    EXPECT_EQ(f.values(), numbers(101 - v, 100));
    EXPECT_EQ(tab.HistoryScrollBar->maximum(), 100);
    EXPECT_EQ(tab.HistoryScrollBar->value(), 100);
    EXPECT_EQ(tab.EventsGrid->currentRow(), v - 1);
    EXPECT_EQ(f.cell(0, 1), "Котёл");
    EXPECT_EQ(f.cell(0, 2), "Температура");
    EXPECT_EQ(f.cell(0, 0), DayTime::display(44097.0 + (101 - v) / 1440.0));

    // New records are followed, whether a poll pass runs or not: the reader never waits for it.
    f.readings(2, f.temperature);
    tab.TimerHistoryTimer();
    EXPECT_EQ(f.values().last(), "102");
    EXPECT_EQ(tab.EventsGrid->currentRow(), v - 1);
    f.station->PollBusy = true;
    f.readings(1, f.temperature);
    tab.TimerHistoryTimer();
    EXPECT_EQ(f.values().last(), "103");
    f.station->PollBusy = false;
    EXPECT_FALSE(f.station->HistoryBusy.isHeld());

    // The scroll bar moved up by one: the cursor moves while it can, then the page reloads there.
    tab.EventsGrid->setFocus();
    tab.EventsGridEnter();
    tab.EventsGrid->setCurrentCell(2, 0);
    tab.HistoryScrollBar->setValue(102);
    EXPECT_EQ(tab.EventsGrid->currentRow(), 1);
    EXPECT_EQ(f.values().first(), QString::number(104 - v));
    tab.EventsGrid->setCurrentCell(0, 0);
    tab.HistoryScrollBar->setValue(101);
    // Too few records left from index 101 for a page: pulled back to end at the end, two more back as
    // the cursor sat on row 1 going up.
    EXPECT_EQ(f.values(), numbers(102 - v, 101));
    // A page in the middle.
    tab.EventsGrid->setCurrentCell(0, 0);
    tab.HistoryScrollBar->setValue(40);
    EXPECT_EQ(f.values(), numbers(41, 40 + v));
    EXPECT_EQ(tab.EventsGrid->currentRow(), 0);

    // Up on the first row scrolls one record back; the wheel too.
    QTest::keyClick(tab.EventsGrid, Qt::Key_Up);
    EXPECT_EQ(f.values().first(), "40");
    QWheelEvent up(QPointF(5, 5), tab.EventsGrid->viewport()->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120),
                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    tab.EventsGrid->setCurrentCell(0, 0);
    QApplication::sendEvent(tab.EventsGrid->viewport(), &up);
    EXPECT_EQ(f.values().first(), "39");
    // Down to the last row, then one more: the page moves on by one.
    tab.EventsGrid->setCurrentCell(v - 1, 0);
    QTest::keyClick(tab.EventsGrid, Qt::Key_Down);
    EXPECT_EQ(f.values().first(), "40");
    EXPECT_FALSE(tab.HistoryRefreshing);
}

TEST(HistoryTab, FewRecordsAndRecordsDatedAhead)
{
    TabFixture f;
    f.readings(5, f.temperature);
    // Three days ahead of the clock: counted, never shown without an upper bound.
    f.append(LogRecords::reading(f.temperature, 999, 1, f.clock.day + 3));
    HistoryTab &tab = f.show();
    ASSERT_GT(f.visit(), 6);
    EXPECT_EQ(f.values(), numbers(1, 5));
    EXPECT_EQ(tab.HistoryScrollBar->maximum(), 6);
    EXPECT_EQ(tab.EventsGrid->currentRow(), 4);
}

// Every text of the page, its header included, fits its column with the margins the style draws
// around it; a later page of shorter texts leaves the columns as wide as they became.
TEST(HistoryTab, ColumnsAreAsWideAsTheirTextsAndOnlyWiden)
{
    TabFixture f;
    ChannelRow longName = f.temperature;
    longName.channelName = "Температура сушильной камеры";
    longName.multiplier = 0.001;
    f.append(LogRecords::reading(longName, 1234567, 1, 44097.5));
    f.append(LogRecords::reading(f.temperature, 1, 1, 44097.6));
    HistoryTab &tab = f.show();
    QTableWidget *grid = tab.EventsGrid;
    ASSERT_EQ(grid->rowCount(), 2);
    QStyle *style = grid->style();
    // The text margins on both sides, and the grid line the cell gives up at its right.
    const int cellMargins = 2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid) + 1) +
                            (grid->showGrid() ? 1 : 0);
    QFont headerFont = grid->horizontalHeader()->font();
    headerFont.setBold(true); // the header of the current row's columns is drawn bold
    const int headerMargins = 2 * style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, grid->horizontalHeader());
    auto check = [&](const char *when) {
        for (int j = 0; j < grid->columnCount(); ++j) {
            const QString header = grid->horizontalHeaderItem(j)->text();
            EXPECT_LE(QFontMetrics(headerFont).horizontalAdvance(header) + headerMargins, grid->columnWidth(j))
                << when << ": header " << header.toStdString();
            for (int i = 0; i < grid->rowCount(); ++i) {
                const QString text = f.cell(i, j);
                EXPECT_LE(grid->fontMetrics().horizontalAdvance(text) + cellMargins, grid->columnWidth(j))
                    << when << ": " << text.toStdString();
            }
        }
    };
    check("first page");
    EXPECT_EQ(f.cell(0, 2), "Температура сушильной камеры");
    QList<int> widths;
    for (int j = 0; j < grid->columnCount(); ++j)
        widths << grid->columnWidth(j);

    // Newer short readings push the long ones off the page: the columns stay as wide as they became.
    f.readings(40, f.temperature);
    tab.UpdHistClick();
    ASSERT_EQ(f.cell(0, 2), "Температура");
    check("newest page");
    for (int j = 0; j < grid->columnCount(); ++j)
        EXPECT_GE(grid->columnWidth(j), widths.at(j)) << j;
}

TEST(HistoryTab, FiltersApplyBoundsAndSettings)
{
    TabFixture f;
    f.readings(3, f.temperature);
    f.append(LogRecords::event(LogEvent::Start, LogCode::DirectionStart, 1, 44097.0 + 4 / 1440.0));
    f.readings(2, f.pressure);
    HistoryTab &tab = f.show();
    EXPECT_EQ(f.values(), (QStringList{"1", "2", "3", "Монитор пуск", "0,5", "0,6"}));
    EXPECT_EQ(f.cell(3, 1), ""); // events carry device 32767

    // Choose the pressure channel from the drop-down list (searched) and apply.
    tab.ChannelFEdit->setText("дав");
    tab.ChannelFEditChange();
    ASSERT_EQ(tab.ChannelFBox->count(), 1);
    EXPECT_TRUE(tab.ChannelFBox->isVisible());
    tab.ChannelFBox->item(0)->setCheckState(Qt::Checked);
    EXPECT_EQ(tab.Filters.SelectedChannels, QStringList{QString::number(f.pressureRow.id)});
    EXPECT_EQ(f.values().size(), 6); // checking alone changes nothing
    tab.btnApplyFilt->click();
    EXPECT_EQ(tab.BuildHistoryFilter(),
              QStringLiteral("([DeviceID]='%1' AND [ChannelNum]='2') OR [Status]='255'").arg(f.device));
    EXPECT_EQ(f.values(), (QStringList{"Монитор пуск", "0,5", "0,6"}));
    EXPECT_EQ(f.ini()->readString("Filters", "Channels"), QString::number(f.pressureRow.id));
    EXPECT_EQ(f.ini()->readString("Filters", "Fields"), "Date,DeviceID,Name,Value");
    tab.EventsBox->click();
    EXPECT_EQ(f.values(), (QStringList{"0,5", "0,6"}));
    tab.EventsBox->click();

    // 25 and abc are no time: the operator is told, the apply stops, nothing saved.
    f.ini()->writeString("Filters", "Channels", "");
    for (const QString &junk : {QStringLiteral("25"), QStringLiteral("abc")}) {
        const size_t boxes = f.dialogs.shown.size();
        tab.HistTimeFrom->setText(junk);
        tab.btnApplyFilt->click();
        EXPECT_EQ(tab.HistFrom, 0);
        EXPECT_EQ(f.ini()->readString("Filters", "Channels"), "");
        ASSERT_EQ(f.dialogs.shown.size(), boxes + 1) << junk.toStdString();
        EXPECT_TRUE(f.dialogs.shown.back().text.contains("«" + junk + "»"));
    }
    tab.HistTimeFrom->clear();
    tab.btnApplyFilt->click();
    EXPECT_EQ(f.ini()->readString("Filters", "Channels"), QString::number(f.pressureRow.id));
    tab.HistTimeFrom->setText("23.09.2020 00:04:30");
    tab.btnApplyFilt->click();
    EXPECT_DOUBLE_EQ(tab.HistFrom, 44097.0 + 4.5 / 1440.0);
    EXPECT_EQ(f.values(), (QStringList{"0,5", "0,6"})); // the bound holds for the events too

    // Showing the tab again reloads the saved lists: an unsaved choice is dropped.
    tab.Filters.SelectedChannels.clear();
    tab.LogSheetShow();
    EXPECT_EQ(tab.Filters.SelectedChannels, QStringList{QString::number(f.pressureRow.id)});
}

TEST(HistoryTab, ReadFailureIsShownOnceAndReleasesTheLog)
{
    TabFixture f;
    f.readings(3, f.temperature);
    HistoryTab &tab = f.show();
    ASSERT_EQ(f.values().size(), 3);
    QSqlQuery q(f.station->database()->sql());
    ASSERT_TRUE(q.exec("ALTER TABLE Messages RENAME TO Gone"));
    tab.TimerHistoryTimer();
    tab.TimerHistoryTimer();
    EXPECT_EQ(f.dialogs.errors.size(), 1);
    EXPECT_FALSE(tab.HistoryRefreshing);
    EXPECT_FALSE(f.station->HistoryBusy.isHeld());
    ASSERT_TRUE(q.exec("ALTER TABLE Gone RENAME TO Messages"));
    f.readings(1, f.temperature);
    tab.TimerHistoryTimer();
    EXPECT_EQ(f.values().last(), "4");
    ASSERT_TRUE(q.exec("ALTER TABLE Messages RENAME TO Gone"));
    tab.TimerHistoryTimer();
    EXPECT_EQ(f.dialogs.errors.size(), 2); // a new fault after a good read is shown again
    // A new filter whose date bound could not be turned into IDs is taken again once the log reads.
    tab.HistFrom = 44097.001;
    tab.TimerHistoryTimer();
    ASSERT_TRUE(q.exec("ALTER TABLE Gone RENAME TO Messages"));
    tab.TimerHistoryTimer();
    EXPECT_EQ(f.values(), (QStringList{"2", "3", "4"}));
    EXPECT_EQ(f.dialogs.errors.size(), 2);
}

TEST(HistoryTab, ExportAndPrintThePage)
{
    TabFixture f;
    f.readings(2, f.temperature);
    f.append(LogRecords::nonAnswer(f.temperature, 1, 44097.0 + 3 / 1440.0));
    f.readings(1, f.pressure);
    HistoryTab &tab = f.show();
    const QString path = f.dir.filePath("out.csv");
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(10000, 'x'));
    }
    f.dialogs.saveNames.push_back(path);
    tab.SaveToFileBtn->click();
    auto line = [](double date, const QString &rest) {
        return GridExport::toCp1251(u'"' + DayTime::display(date) + QStringLiteral("\";") + rest) + "\r\n";
    };
    EXPECT_EQ(readFile(path), GridExport::toCp1251("Время;Прибор;Канал;Значение") + "\r\n" +
                                  line(44097.0 + 1 / 1440.0, "Котёл;Температура;1") +
                                  line(44097.0 + 2 / 1440.0, "Котёл;Температура;2") +
                                  line(44097.0 + 3 / 1440.0, "Котёл;Температура;\"Нет ответа\"") +
                                  line(44097.0 + 4 / 1440.0, "Котёл;Давление;0,4"));
    // Cancel writes nothing.
    QFile::remove(path);
    tab.SaveToFileBtn->click();
    EXPECT_FALSE(QFile::exists(path));

    const QString pdf = f.dir.filePath("page.pdf");
    f.dialogs.onPrint = [&](QPrinter &p) {
        p.setOutputFormat(QPrinter::PdfFormat);
        p.setOutputFileName(pdf);
        return true;
    };
    tab.HistPrintBtn->click();
    QProcess text;
    text.start("pdftotext", {"-layout", pdf, "-"});
    ASSERT_TRUE(text.waitForFinished(20000));
    const QString printed = QString::fromUtf8(text.readAllStandardOutput());
    for (const char *s : {"Время", "Прибор", "Значение", "Котёл", "Давление", "Нет ответа", "0,4"})
        EXPECT_TRUE(printed.contains(QString::fromUtf8(s))) << s << "\n" << printed.toStdString();
    QProcess info;
    info.start("pdfinfo", {pdf});
    ASSERT_TRUE(info.waitForFinished(20000));
    EXPECT_TRUE(QString::fromUtf8(info.readAllStandardOutput()).contains(QRegularExpression("Pages:\\s+1\\b")));
}

TEST(HistoryTab, ExportOfTheWholeFilteredLogAndItsCancel)
{
    TabFixture f;
    f.clock.day = 44110;
    f.readings(4000, f.temperature);
    f.readings(10, f.pressure);
    f.append(LogRecords::reading(f.temperature, 5, 1, f.clock.day + 3)); // dated ahead: not exported
    HistoryTab &tab = f.show();
    const QString path = f.dir.filePath("all.csv");
    f.dialogs.saveNames.push_back(path);
    tab.ExportAllBtn->click();
    const QList<QByteArray> lines = readFile(path).split('\n');
    ASSERT_EQ(lines.size(), 1 + 4010 + 1); // header, records, the empty rest after the last CR LF
    EXPECT_EQ(lines[1], GridExport::toCp1251(u'"' + DayTime::display(44097.0 + 1 / 1440.0) +
                                             QStringLiteral("\";Котёл;Температура;1\r")));
    EXPECT_TRUE(lines[4010].endsWith(GridExport::toCp1251(";Котёл;Давление;401") + "\r"));

    // Cancelled half-way: nothing under the chosen name, an older file there stays as it was.
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
    f.dialogs.saveNames.push_back(path);
    bool cancelled = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *p = qobject_cast<QProgressDialog *>(w); p && p->isVisible() && !cancelled) {
                cancelled = true;
                p->cancel();
            }
    });
    poll.start(0);
    tab.ExportAllBtn->click();
    poll.stop();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(readFile(path), "old");
    EXPECT_FALSE(f.station->HistoryBusy.isHeld());
}

TEST(HistoryTab, RefreshWaitsForAnotherReaderAndDropsARefreshMeanwhile)
{
    TabFixture f;
    f.readings(3, f.temperature);
    HistoryTab &tab = f.show();
    ASSERT_EQ(f.values().size(), 3);
    ASSERT_TRUE(f.station->HistoryBusy.tryAcquire()); // a graph or table window reading
    f.readings(1, f.temperature);
    bool sawWaiting = false;
    QTimer::singleShot(10, [&] {
        sawWaiting = tab.HistoryRefreshing;
        tab.UpdHist->click(); // dropped, not queued: returns at once
        tab.TimerHistoryTimer();
        EXPECT_EQ(f.values().size(), 3);
        f.station->HistoryBusy.release();
    });
    tab.UpdHist->click();
    EXPECT_TRUE(sawWaiting);
    EXPECT_EQ(f.values().last(), "4");
    EXPECT_FALSE(f.station->HistoryBusy.isHeld());
    EXPECT_FALSE(tab.HistoryRefreshing);

    // Closing while it waits ends the wait without reading.
    ASSERT_TRUE(f.station->HistoryBusy.tryAcquire());
    f.readings(1, f.temperature);
    QTimer::singleShot(10, [&] { f.station->BeginClosing(); });
    tab.UpdHist->click();
    EXPECT_EQ(f.values().last(), "4");
    EXPECT_FALSE(tab.HistoryRefreshing);
    f.station->HistoryBusy.release();
}

TEST(GridOutput, PrintsRowsOverSeveralPagesWithTheirText)
{
    // A grid of 300 rows needs more than one page; the last page holds the last rows.
    QTemporaryDir dir;
    QTableWidget grid(300, 2);
    grid.setHorizontalHeaderLabels({"Время", "Значение"});
    for (int i = 0; i < 300; ++i) {
        grid.setItem(i, 0, new QTableWidgetItem(QStringLiteral("строка %1").arg(i + 1)));
        grid.setItem(i, 1, new QTableWidgetItem(QString::number(i * 10)));
    }
    grid.resize(400, 300);
    ScriptedDialogs dialogs;
    EXPECT_FALSE(GridOutput::PrintGrid(grid, dialogs, "Таблица")); // cancelled: nothing printed
    const QString pdf = dir.filePath("grid.pdf");
    dialogs.onPrint = [&](QPrinter &p) {
        p.setOutputFormat(QPrinter::PdfFormat);
        p.setOutputFileName(pdf);
        return true;
    };
    ASSERT_TRUE(GridOutput::PrintGrid(grid, dialogs, "Таблица"));
    QProcess info;
    info.start("pdfinfo", {pdf});
    ASSERT_TRUE(info.waitForFinished(20000));
    const QRegularExpressionMatch m = QRegularExpression("Pages:\\s+(\\d+)")
                                          .match(QString::fromUtf8(info.readAllStandardOutput()));
    ASSERT_TRUE(m.hasMatch());
    EXPECT_GT(m.captured(1).toInt(), 1);
    QProcess text;
    text.start("pdftotext", {"-f", m.captured(1), "-l", m.captured(1), pdf, "-"});
    ASSERT_TRUE(text.waitForFinished(20000));
    const QString last = QString::fromUtf8(text.readAllStandardOutput());
    EXPECT_TRUE(last.contains("строка 300")) << last.toStdString();
    EXPECT_TRUE(last.contains("2990"));
    EXPECT_FALSE(last.contains("строка 1\n"));
}

TEST(GridOutput, HeadingAndColumnsFitThePage)
{
    if (QStandardPaths::findExecutable("pdftotext").isEmpty())
        GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    const QString pdf = dir.filePath("grid.pdf");
    dialogs.onPrint = [&](QPrinter &p) {
        p.setOutputFormat(QPrinter::PdfFormat);
        p.setOutputFileName(pdf);
        return true;
    };
    // A channel name wider than its column on screen: printed whole, beside its value, not into it.
    QTableWidget grid(2, 3);
    grid.setHorizontalHeaderLabels({"Время", "Канал", "Значение"});
    const QStringList row0{DayTime::display(44097.5), "Температура печи", "24,9"};
    const QStringList row1{DayTime::display(44097.51), "Уставка", "130"};
    for (int c = 0; c < 3; ++c) {
        grid.setItem(0, c, new QTableWidgetItem(row0[c]));
        grid.setItem(1, c, new QTableWidgetItem(row1[c]));
    }
    grid.setColumnWidth(1, 30);
    const GridOutput::Heading heading{"Табличный просмотр - Температура печи",
                                      {"Регистры: все; события: показаны", GridOutput::rangeLine(44097.5, 0),
                                       GridOutput::printedLine(44097.6)}};
    ASSERT_TRUE(GridOutput::PrintGrid(grid, dialogs, heading));
    QList<PdfPage> pages = pdfPages(pdf);
    ASSERT_EQ(pages.size(), 1);
    const PdfPage &pg = pages[0];
    const QString text = pg.text();
    for (const QString &s : {QStringLiteral("Табличный просмотр - Температура печи"),
                             QStringLiteral("Период: с ") + DayTime::display(44097.5) + " по настоящее время",
                             QStringLiteral("Напечатано: ") + DayTime::display(44097.6)})
        EXPECT_TRUE(text.contains(s)) << s.toStdString() << "\n" << text.toStdString();
    const PdfWord *name = nullptr, *value = nullptr, *valueHeader = nullptr, *caption = nullptr;
    for (const PdfWord &w : pg.words) {
        if (w.text == "печи" && w.yMin > pg.words.first().yMax)
            name = &w;
        if (w.text == "24,9")
            value = &w;
        if (w.text == "Значение")
            valueHeader = &w;
        if (w.text == "Табличный")
            caption = &w;
    }
    ASSERT_TRUE(name && value && valueHeader && caption) << text.toStdString();
    EXPECT_LE(name->xMax, value->xMin);
    EXPECT_NEAR(name->yMin, value->yMin, 2);
    EXPECT_LT(caption->yMax, valueHeader->yMin); // the heading above the table
    EXPECT_GT(valueHeader->xMin, pg.width / 3);  // the columns spread over the page, not its corner

    // Far wider than the page: set smaller and cut to it, nothing printed past its edge.
    QTableWidget wide(3, 14);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 14; ++c)
            wide.setItem(r, c, new QTableWidgetItem(QStringLiteral("Очень длинный текст ячейки %1").arg(c)));
    ASSERT_TRUE(GridOutput::PrintGrid(wide, dialogs, GridOutput::Heading{"Широкая", {}}));
    pages = pdfPages(pdf);
    ASSERT_EQ(pages.size(), 1);
    for (const PdfWord &w : pages[0].words) {
        EXPECT_LE(w.xMax, pages[0].width) << w.text.toStdString();
        EXPECT_GT(w.height(), 4) << w.text.toStdString();
    }
}

TEST(HistoryTab, CompactRowsAndPagingThroughTheLog)
{
    TabFixture f;
    f.readings(300, f.temperature);
    HistoryTab &tab = f.show();
    // One line of text a row, not 30 px.
    EXPECT_LE(tab.EventsGrid->rowHeight(0), tab.EventsGrid->fontMetrics().height() + 8);
    const int v = f.visit();
    ASSERT_GT(v, 4);
    ASSERT_EQ(f.values().last(), "300");
    const auto firstValue = [&] { return f.values().first().toInt(); };
    const int newest = firstValue();
    auto key = [&](int k) {
        tab.EventsGrid->setFocus();
        QTest::keyClick(tab.EventsGrid, Qt::Key(k));
    };
    // PgUp turns a page back, PgDn forward, Home to the log's start, End to its newest page.
    key(Qt::Key_PageUp);
    EXPECT_EQ(firstValue(), newest - v);
    key(Qt::Key_PageDown);
    EXPECT_EQ(firstValue(), newest);
    key(Qt::Key_Home);
    EXPECT_EQ(firstValue(), 1);
    key(Qt::Key_End);
    EXPECT_EQ(f.values().last(), "300");
    // The thumb dragged to the middle shows the records there at once, not one row further.
    tab.HistoryScrollBar->setSliderPosition(150);
    EXPECT_EQ(firstValue(), 151);
    // A click on the track turns a page.
    tab.HistoryScrollBar->triggerAction(QAbstractSlider::SliderPageStepSub);
    EXPECT_EQ(firstValue(), 151 - v);
    EXPECT_FALSE(f.station->HistoryBusy.isHeld());
}

// A channel filter restored from the settings shows in its field; Escape closes the open list.
TEST(HistoryTab, RestoredFilterShowsAndEscapeClosesTheList)
{
    TabFixture f;
    f.readings(3, f.temperature);
    f.ini()->writeString("Filters", "Channels", QString::number(f.pressureRow.id));
    HistoryTab &tab = f.show();
    tab.LogSheetShow();
    EXPECT_TRUE(tab.ChannelFEdit->text().isEmpty());
    EXPECT_TRUE(tab.ChannelFEdit->placeholderText().contains("Давление"))
        << tab.ChannelFEdit->placeholderText().toStdString();
    tab.ChannelFEdit->setFocus();
    tab.ChannelFEditEnter();
    tab.ChannelFBox->show();
    ASSERT_TRUE(tab.ChannelFBox->isVisible());
    bool ticked = false;
    for (int i = 0; i < tab.ChannelFBox->count(); ++i)
        ticked = ticked || (tab.ChannelFBox->item(i)->text() == "Давление" &&
                            tab.ChannelFBox->item(i)->checkState() == Qt::Checked);
    EXPECT_TRUE(ticked);
    QTest::keyClick(tab.ChannelFBox, Qt::Key_Escape);
    EXPECT_FALSE(tab.ChannelFBox->isVisible());
    // Unticked: the field says every channel.
    tab.ChannelFEditEnter();
    tab.ChannelFBox->show();
    for (int i = 0; i < tab.ChannelFBox->count(); ++i)
        if (tab.ChannelFBox->item(i)->text() == "Давление")
            tab.ChannelFBox->item(i)->setCheckState(Qt::Unchecked);
    QTest::keyClick(tab.ChannelFEdit, Qt::Key_Escape);
    EXPECT_FALSE(tab.ChannelFBox->isVisible());
    EXPECT_EQ(tab.ChannelFEdit->placeholderText(), "все каналы");
}

TEST(HistoryTab, ExportNamesAFieldOutsideWindows1251AndOffersUtf8)
{
    TabFixture f;
    ChannelRow flow = f.pressure;
    flow.channelName = "Расход, м³";
    f.readings(2, f.temperature);
    f.readings(1, flow);
    HistoryTab &tab = f.show();
    const QString path = f.dir.filePath("out.csv");
    ASSERT_TRUE(SafeFile::replace(path, "old"));

    // Refused: nothing written, the old file stays, the box said which field and which character.
    f.dialogs.saveNames = {path};
    f.dialogs.answers = {Dialogs::No};
    tab.SaveToFileBtn->click();
    EXPECT_EQ(readFile(path), "old");
    ASSERT_EQ(f.dialogs.shown.size(), 1u);
    EXPECT_TRUE(f.dialogs.shown[0].text.startsWith("Поле «Канал» содержит знаки, которых нет в кодировке "
                                                   "Windows-1251: «³» (значение «Расход, м³»)"))
        << f.dialogs.shown[0].text.toStdString();

    // Taken: UTF-8 with its mark, every character kept.
    f.dialogs.saveNames = {path};
    f.dialogs.answers = {Dialogs::Yes};
    tab.SaveToFileBtn->click();
    const QByteArray utf8 = readFile(path);
    EXPECT_TRUE(utf8.startsWith("\xEF\xBB\xBF" + QString("Время;Прибор;Канал;Значение\r\n").toUtf8()));
    EXPECT_TRUE(utf8.endsWith(QString(";Котёл;\"Расход, м³\";0,3\r\n").toUtf8())) << utf8.toStdString();
    EXPECT_FALSE(utf8.contains('?'));
}

TEST(HistoryTab, ExportOfTheWholeLogStartsOverInUtf8WhenAFieldNeedsIt)
{
    TabFixture f;
    ChannelRow flow = f.pressure;
    flow.channelName = "Расход, м³";
    f.readings(2500, f.temperature); // past the first chunk
    f.readings(1, flow);
    f.readings(10, f.temperature);
    HistoryTab &tab = f.show();
    const QString path = f.dir.filePath("all.csv");
    ASSERT_TRUE(SafeFile::replace(path, "old"));
    f.dialogs.saveNames = {path};
    f.dialogs.answers = {Dialogs::No};
    tab.ExportAllBtn->click();
    EXPECT_EQ(readFile(path), "old");
    ASSERT_EQ(f.dialogs.shown.size(), 1u);
    EXPECT_TRUE(f.dialogs.shown[0].text.contains("«³»")) << f.dialogs.shown[0].text.toStdString();

    f.dialogs.saveNames = {path};
    f.dialogs.answers = {Dialogs::Yes};
    tab.ExportAllBtn->click();
    const QByteArray all = readFile(path);
    ASSERT_TRUE(all.startsWith("\xEF\xBB\xBF" + QString("Время;Прибор;Канал;Значение\r\n").toUtf8()));
    EXPECT_EQ(all.count("\xEF\xBB\xBF"), 1);
    EXPECT_EQ(all.count("\r\n"), 1 + 2511); // the header and each record once, none twice
    EXPECT_EQ(all.count(QString(";Котёл;Температура;1\r\n").toUtf8()), 1);
    EXPECT_TRUE(all.contains(QString(";Котёл;\"Расход, м³\";250,1\r\n").toUtf8()));
    EXPECT_EQ(f.dialogs.shown.size(), 2u);
    EXPECT_FALSE(f.station->HistoryBusy.isHeld());
}

TEST(HistoryTab, FullDiskKeepsTheSettingsAndTheExportsAndSaysSo)
{
    FullDisk disk(512);
    SKIP_UNLESS_MOUNTED(disk);
    const QString ini = disk.filePath("kestmonitor.INI");
    ASSERT_TRUE(IniFile(ini).writeString("SerialPorts", "COM1", "/dev/ttyUSB0"));
    ASSERT_TRUE(IniFile(ini).writeBool("Parameters", "Stop", true));
    TabFixture f(ini); // the database stays on the roomy disk
    f.readings(30, f.temperature);
    HistoryTab &tab = f.show();
    const QString page = disk.filePath("page.csv"), all = disk.filePath("all.csv");
    ASSERT_TRUE(SafeFile::replace(page, "old page"));
    ASSERT_TRUE(SafeFile::replace(all, "old all"));
    const QByteArray settings = readFile(ini);
    ASSERT_TRUE(disk.fill());

    // «Применить»: eight keys written, each refused; one box; the port mapping and the pause stay.
    tab.btnApplyFilt->click();
    EXPECT_EQ(readFile(ini), settings);
    ASSERT_EQ(f.dialogs.shown.size(), 1u);
    EXPECT_TRUE(f.dialogs.shown[0].text.contains("нет места на диске")) << f.dialogs.shown[0].text.toStdString();
    EXPECT_EQ(f.dialogs.shown[0].icon, Dialogs::Icon::Stop);

    f.dialogs.saveNames = {page, all};
    tab.SaveToFileBtn->click();
    tab.ExportAllBtn->click();
    EXPECT_EQ(readFile(page), "old page");
    EXPECT_EQ(readFile(all), "old all");
    ASSERT_EQ(f.dialogs.shown.size(), 3u);
    EXPECT_EQ(f.dialogs.shown[1].text, "Не удалось записать файл " + page + ": нет места на диске");
    EXPECT_EQ(f.dialogs.shown[2].text, "Не удалось записать файл " + all + ": нет места на диске");
    EXPECT_FALSE(f.station->HistoryBusy.isHeld());
}
