// The channel table window offscreen, on a log written by the program's own appender.
#include "app/TForm1.h"
#include "base/DateTime.h"
#include "base/IniFile.h"
#include "sim/SimLine.h"
#include "station/Station.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "store/LogPageReader.h"
#include "store/LogRecords.h"
#include "support/Fakes.h"
#include "support/PdfText.h"
#include "support/Plant.h"
#include "support/Print.h"
#include "table/TTableView.h"
#include "table/TableLogic.h"

#include <QApplication>
#include <QComboBox>
#include <QCheckBox>
#include <QFile>
#include <QListWidget>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

// 23.09.2020 at a minute of the day, as the log's dates and typed bounds both give it.
double at(int minute) { return DayTime::fromDateTime(QDateTime(QDate(2020, 9, 23), QTime(0, 0).addSecs(60 * minute))); }

// A program directory with a log and a table window of channel 1 of device 3.
struct TableFixture {
    QTemporaryDir dir;
    ManualClock clock;
    ScriptedDialogs dialogs;
    std::unique_ptr<Station> station;
    std::unique_ptr<TTableView> tv;

    TableFixture()
    {
        clock.day = 44097.5; // 23.09.2020 12:00
        station = std::make_unique<Station>(dir.filePath("kestmonitor.INI"), clock, dialogs);
        station->ProgramDir = dir.path();
        QString why;
        EXPECT_TRUE(station->openStore(&why)) << why.toStdString();
    }

    void reading(double date, int value, int reg = 16, int device = 3, int channel = 1)
    {
        MessageRecord r;
        r.date = date;
        r.value = value;
        r.multiplier = 0.1;
        r.name = QStringLiteral("Темп%1").arg(reg);
        r.reg = reg;
        r.deviceId = device;
        r.channelNum = channel;
        r.status = LogCode::StatusReading;
        ASSERT_TRUE(station->AppendRecord(r));
        ASSERT_TRUE(station->waitLogWritten());
    }
    void event(double date, int direction)
    {
        auto r = LogRecords::event(LogEvent::Start, direction, 0, date);
        ASSERT_TRUE(station->AppendRecord(r));
        ASSERT_TRUE(station->waitLogWritten());
    }

    TTableView &open()
    {
        tv = std::make_unique<TTableView>(*station);
        tv->setObjectName("TV7");
        tv->DeviceID = 3;
        tv->ChannelNum = 1;
        tv->ChannelName = "Темп16";
        tv->resize(520, 400);
        tv->show();
        applied();
        return *tv;
    }
    // Waits for the first apply after a show.
    void applied()
    {
        ASSERT_TRUE(waitFor([&] { return !tv->TimerOnShow->isActive(); }));
    }

    QStringList column(int c) const
    {
        QStringList out;
        for (int r = 0; r < tv->StringGrid1->rowCount(); ++r) {
            auto *item = tv->StringGrid1->item(r, c);
            out << (item ? item->text() : QString());
        }
        return out;
    }
    void apply(const QString &from, const QString &to)
    {
        tv->TableFrom->setEditText(from);
        tv->TableTo->setEditText(to);
        tv->ApplyBtn->click();
    }
};

QString values(int from, int to) // "from".."to" as the value column shows them with a 0.1 multiplier
{
    QStringList out;
    for (int i = from; i <= to; ++i)
        out << QString::number(i);
    return out.join(',');
}

} // namespace

TEST(TableView, FreshWindowFollowsTheNewestPageOfTheChannel)
{
    TableFixture f;
    f.event(44097.0, 4);
    for (int i = 1; i <= 60; ++i) {
        f.reading(at(i), i * 10);
        f.reading(at(i), 7, 16, 3, 2); // another channel of the device
    }
    TTableView &tv = f.open();
    const int r = tv.PageRows();
    ASSERT_GE(r, 5);
    ASSERT_LT(r, 60);
    // The newest R records of the channel; the start event is far behind.
    EXPECT_EQ(f.column(2).join(','), values(61 - r, 60));
    EXPECT_EQ(f.column(0).last(), DayTime::display(at(60)));
    EXPECT_EQ(f.column(1).last(), "Темп16");
    EXPECT_EQ(tv.CursorRow(), tv.RowCount() - 1);
    EXPECT_EQ(tv.HistoryScrollBar->maximum(), 61);
    EXPECT_EQ(tv.HistoryScrollBar->value(), 61);

    // A new record shows at the next tick, the cursor following it.
    f.reading(at(61), 610);
    tv.Timer1Timer();
    EXPECT_EQ(f.column(2).last(), "61");
    EXPECT_EQ(tv.CursorRow(), tv.RowCount() - 1);

    // Settings keys written by the apply, shared by every table window.
    IniFile ini(f.dir.filePath("kestmonitor.INI"));
    EXPECT_EQ(ini.readString("Filters", "TableFields"), "Date,Name,Value");
    EXPECT_TRUE(ini.readBool("Filters", "TableShowEvents", false));
}

TEST(TableView, BoundsStrictUpperAndEventsKeepToTheRange)
{
    TableFixture f;
    f.event(44096.9, 4); // the day before, before any lower bound
    for (int i = 1; i <= 10; ++i)
        f.reading(at(i * 60), i * 10); // 01:00 … 10:00 today
    f.event(at(630), 2);
    TTableView &tv = f.open();

    // "До" exactly at the 05:00 record: the record at the bound is not shown. The start of the day
    // before lies outside the range: not listed.
    f.apply("23.09.2020 02:00", "23.09.2020 05:00");
    EXPECT_EQ(f.column(2).join(','), "2,3,4");

    // A time alone in "До" is that time today, as in "От".
    f.apply("02:00", "05:00");
    EXPECT_EQ(f.column(2).join(','), "2,3,4");

    // Without events the lower bound holds for everything.
    tv.EventsBox->click();
    EXPECT_EQ(f.column(2).join(','), "2,3,4");
    tv.EventsBox->click();

    // Events inside the range show.
    f.apply("08:00", "");
    EXPECT_EQ(f.column(2).join(','), "8,9,10,Монитор стоп");
}

TEST(TableView, ShorterPageLeavesNoStaleRow)
{
    TableFixture f;
    for (int i = 1; i <= 40; ++i)
        f.reading(at(i), i * 10);
    TTableView &tv = f.open();
    ASSERT_EQ(tv.StringGrid1->rowCount(), tv.PageRows());
    f.apply("23.09.2020 00:38", "");
    EXPECT_EQ(f.column(2).join(','), "38,39,40");
    EXPECT_EQ(tv.RowCount(), 4);
    f.apply("23.09.2020 01:00", "");
    EXPECT_EQ(tv.StringGrid1->rowCount(), 1); // one blank row
    EXPECT_EQ(f.column(2), QStringList({""}));
}

TEST(TableView, IntervalWritesTheStartAndBadTextStopsTheApply)
{
    TableFixture f;
    for (int i = 47; i >= 0; --i)
        f.reading(at(720 - i * 15), 1000 + i); // every quarter of an hour up to 12:00
    TTableView &tv = f.open();
    tv.TableInterval->setCurrentIndex(tv.TableInterval->findText("1ч"));
    EXPECT_EQ(tv.TableFrom->currentText(), "23.09.20 11:00:00,000");
    EXPECT_EQ(tv.TableTo->currentText(), "Сейчас");
    tv.ApplyBtn->click();
    EXPECT_EQ(f.column(2).join(';'), "100,4;100,3;100,2;100,1;100"); // 11:00 … 12:00

    // Junk in "От": the focus goes there, nothing is applied or saved.
    IniFile ini(f.dir.filePath("kestmonitor.INI"));
    ini.writeString("Filters", "TableShowEvents", "1");
    tv.TableInterval->setEditText("");
    tv.activateWindow();
    tv.EventsBox->setChecked(false);
    f.apply("abc", "Сейчас");
    EXPECT_TRUE(ini.readBool("Filters", "TableShowEvents", false));
    EXPECT_EQ(f.column(2).join(';'), "100,4;100,3;100,2;100,1;100");
}

TEST(TableView, RegisterListSelectsRegistersForEveryTableWindow)
{
    TableFixture f;
    ConfigStore store(f.station->database()->sql());
    for (int reg : {16, 17, 18}) {
        RegisterRow r;
        r.name = QStringLiteral("Рег%1").arg(reg);
        r.deviceId = 3;
        r.channelNum = 1;
        r.channelMainValue = reg == 16;
        r.reg = reg;
        store.insertRegister(r);
    }
    RegisterRow other;
    other.name = "Чужой";
    other.deviceId = 3;
    other.channelNum = 2;
    other.reg = 17;
    store.insertRegister(other);
    for (int i = 1; i <= 6; ++i)
        f.reading(at(i), i * 10, 16 + i % 3);
    TTableView &tv = f.open();
    EXPECT_EQ(f.column(2).join(','), "1,2,3,4,5,6");

    tv.RegFBtn->click();
    ASSERT_TRUE(tv.RegFBox->isVisible());
    ASSERT_EQ(tv.RegFBox->count(), 3);
    EXPECT_EQ(tv.RegFBox->item(1)->text(), "Рег17");
    EXPECT_EQ(tv.ShownRegisterNumbers, QStringList({"16", "17", "18"}));
    tv.RegFBox->item(2)->setCheckState(Qt::Checked);
    tv.RegFBox->item(1)->setCheckState(Qt::Checked);
    EXPECT_EQ(tv.TableRegisterSelection, QStringList({"18", "17"}));
    tv.EventsBox->setChecked(false);
    tv.ApplyBtn->click();
    EXPECT_FALSE(tv.RegFBox->isVisible());
    EXPECT_EQ(tv.RegisterClause, "([DeviceID]='3' AND  [Register]='18') OR ([DeviceID]='3' AND  [Register]='17')");
    EXPECT_EQ(f.column(2).join(','), "1,2,4,5");
    IniFile ini(f.dir.filePath("kestmonitor.INI"));
    EXPECT_EQ(ini.readString("Filters", "TableRegisters"), "18,17");
    EXPECT_FALSE(ini.readBool("Filters", "TableShowEvents", true));

    // Another channel's window shown now starts from the same choice.
    TTableView other2(*f.station);
    other2.DeviceID = 3;
    other2.ChannelNum = 2;
    other2.show();
    EXPECT_EQ(other2.TableRegisterSelection, QStringList({"18", "17"}));
    EXPECT_FALSE(other2.EventsBox->isChecked());
    other2.RegFBtn->click();
    ASSERT_EQ(other2.RegFBox->count(), 1);
    EXPECT_EQ(other2.RegFBox->item(0)->checkState(), Qt::Checked);

    // Unchecking removes the register again.
    tv.RegFBtn->click();
    tv.RegFBox->item(2)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(tv.TableRegisterSelection, QStringList({"17"}));
}

TEST(TableView, PagingUpAndBackToTheNewest)
{
    TableFixture f;
    for (int i = 1; i <= 100; ++i)
        f.reading(at(i), i * 10);
    TTableView &tv = f.open();
    const int r = tv.PageRows();
    ASSERT_EQ(f.column(2).first(), QString::number(101 - r));

    // The cursor on the top row, the scroll bar one up: the page starts one record earlier.
    tv.KeepSelection = true;
    tv.StringGrid1->setCurrentCell(0, 0);
    tv.HistoryScrollBar->setValue(tv.HistoryScrollBar->value() - 1);
    EXPECT_EQ(tv.ScrollDirection, -1);
    EXPECT_EQ(f.column(2).first(), QString::number(99 - r + 1));
    EXPECT_EQ(tv.CursorRow(), 1);
    // The scroll bar at the top: the oldest records.
    tv.StringGrid1->setCurrentCell(0, 0);
    tv.HistoryScrollBar->setValue(0);
    EXPECT_EQ(f.column(2).first(), "1");
    EXPECT_EQ(tv.StringGrid1->rowCount(), r);
    // Wheel down with the cursor high only moves the cursor; from the bottom rows it pages.
    tv.StringGrid1MouseWheelDown();
    EXPECT_EQ(tv.HistoryScrollBar->value(), 1);
    EXPECT_EQ(tv.CursorRow(), 2);
    EXPECT_EQ(f.column(2).first(), "1");
    // A real notch on the grid: the handler, then the grid's own one-row move.
    {
        QWheelEvent wheel(QPointF(10, 10), tv.StringGrid1->viewport()->mapToGlobal(QPointF(10, 10)), QPoint(),
                          QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(tv.StringGrid1->viewport(), &wheel);
    }
    EXPECT_EQ(tv.HistoryScrollBar->value(), 2);
    EXPECT_EQ(tv.CursorRow(), 4);
    EXPECT_EQ(f.column(2).first(), "1");
    // Back to the end: the newest page again, the cursor on the last row following new records.
    tv.StringGrid1->setCurrentCell(tv.StringGrid1->rowCount() - 1, 0);
    tv.HistoryScrollBar->setValue(tv.HistoryScrollBar->maximum());
    EXPECT_EQ(f.column(2).last(), "100");
    f.reading(at(101), 1010);
    tv.Timer1Timer();
    EXPECT_EQ(f.column(2).last(), "101");
    EXPECT_EQ(tv.CursorRow(), tv.RowCount() - 1);
}

TEST(TableView, RefreshWaitsForTheHistoryLockAndAFailedReadLeavesNoGuardSet)
{
    TableFixture f;
    for (int i = 1; i <= 3; ++i)
        f.reading(at(i), i * 10);
    TTableView &tv = f.open();
    f.reading(at(4), 40);

    // Another reader holds the log: the refresh waits, woken when it is released.
    ASSERT_TRUE(f.station->HistoryBusy.tryAcquire());
    QTimer::singleShot(20, [&] {
        EXPECT_TRUE(tv.TableBusy);
        EXPECT_EQ(f.column(2).last(), "3");
        f.station->HistoryBusy.release();
    });
    tv.Timer1Timer();
    EXPECT_EQ(f.column(2).last(), "4");
    EXPECT_FALSE(tv.TableBusy);
    EXPECT_FALSE(f.station->HistoryBusy.isHeld());

    // The log cannot be read: one error box, the page stays, both guards are down.
    {
        QSqlQuery q(f.station->database()->sql());
        ASSERT_TRUE(q.exec("ALTER TABLE Messages RENAME TO Gone"));
    }
    tv.Timer1Timer();
    tv.Timer1Timer();
    EXPECT_EQ(f.dialogs.errors.size(), 1);
    EXPECT_FALSE(tv.TableBusy);
    EXPECT_FALSE(f.station->HistoryBusy.isHeld());
    EXPECT_EQ(f.column(2).last(), "4");
    {
        QSqlQuery q(f.station->database()->sql());
        ASSERT_TRUE(q.exec("ALTER TABLE Gone RENAME TO Messages"));
    }
    f.reading(at(5), 50);
    tv.Timer1Timer();
    EXPECT_EQ(f.column(2).last(), "5");
}

TEST(TableView, CloseStopsTheTimerAndHiddenWindowsDoNotRead)
{
    TableFixture f;
    f.reading(at(1), 10);
    TTableView &tv = f.open();
    EXPECT_TRUE(tv.Timer1->isActive());
    EXPECT_EQ(tv.Timer1->interval(), 10000);
    QTest::keyClick(&tv, Qt::Key_Escape);
    EXPECT_FALSE(tv.isVisible());
    EXPECT_FALSE(tv.Timer1->isActive());
    f.reading(at(2), 20);
    tv.Timer1Timer();
    EXPECT_EQ(f.column(2).last(), "1");
    // Shown again: the settings are read and the page applied afresh, the typed range kept.
    tv.TableFrom->setEditText("23.09.2020 00:02");
    tv.show();
    f.applied();
    EXPECT_EQ(tv.TableFrom->currentText(), "23.09.2020 00:02");
    EXPECT_EQ(f.column(2).join(','), "2");
    EXPECT_TRUE(tv.Timer1->isActive());
}

// From a monitor panel's table button to the rows and an export file, on the log the monitor writes
// while polling a simulated device.
TEST(TableView, PanelButtonToRowsAndExportOnTheMonitorsLog)
{
    QTemporaryDir dir;
    SimLine line(dir.filePath("com1"));
    ScriptedDialogs dialogs;
    const QString ini = dir.filePath("kestmonitor.INI");
    IniFile(ini).writeString("SerialPorts", "COM1", line.portPath());
    int channelId = 0;
    {
        auto db = Database::open(dir.path());
        ASSERT_TRUE(db);
        ConfigStore store(db->sql());
        PortRow port;
        port.name = port.userName = "COM1";
        store.insertPort(port);
        DeviceRow d;
        d.name = "Котёл";
        d.address = 1;
        d.portName = "COM1";
        d.channels = 1;
        const int deviceId = store.insertDevice(d);
        RegisterRow rr;
        rr.name = "Температура";
        rr.deviceId = deviceId;
        rr.channelNum = 1;
        rr.channelMainValue = true;
        rr.reg = 0x10;
        rr.status = true;
        rr.multiplier = 0.1;
        channelId = store.insertRegister(rr);
        ChannelRow c;
        c.id = channelId;
        c.deviceId = deviceId;
        c.channelNum = 1;
        c.channelName = rr.name;
        c.channelMainValue = true;
        c.reg = rr.reg;
        c.status = true;
        c.multiplier = 0.1;
        c.portName = "COM1";
        c.address = 1;
        store.insertChannel(c);
    }
    SimDevice sim;
    sim.address = 1;
    sim.inputRegisters[0x10] = 250;
    line.addDevice(sim);

    AppEnvironment env;
    env.iniPath = ini;
    env.dialogs = &dialogs;
    TForm1 form(env);
    form.station().acquisition().setAnswerWindowMs(500); // a busy machine may miss the real 50 ms
    ASSERT_TRUE(form.FormCreate());
    form.CreateWindows();
    form.MainTimer->stop(); // the test runs the poll passes itself
    form.show();
    ASSERT_TRUE(PollOnce(form));
    line.setInputRegister(1, 0x10, 263);
    ASSERT_TRUE(PollOnce(form));

    auto *button = form.PanelHost->findChild<QToolButton *>(QStringLiteral("TB%1").arg(channelId));
    ASSERT_TRUE(button);
    button->click();
    auto *tv = form.PanelHost->findChild<TTableView *>(QStringLiteral("TV%1").arg(channelId));
    ASSERT_TRUE(tv);
    ASSERT_TRUE(waitFor([&] { return !tv->TimerOnShow->isActive(); }));
    QStringList shown;
    for (int r = 0; r < tv->StringGrid1->rowCount(); ++r)
        shown << tv->StringGrid1->item(r, 1)->text() + "=" + tv->StringGrid1->item(r, 2)->text();
    EXPECT_EQ(shown, QStringList({"КЕСТМонитор=Монитор пуск", "Температура=25", "Температура=26,3"}));
    EXPECT_EQ(tv->CursorRow(), 3);

    const QString csv = dir.filePath("out.csv");
    dialogs.saveNames.push_back(csv);
    tv->SaveBtn->click();
    QFile f(csv);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // Windows-1251: "Время" is C2 F0 E5 EC FF.
    EXPECT_TRUE(bytes.startsWith(QByteArray("\xC2\xF0\xE5\xEC\xFF;", 6)));
    EXPECT_EQ(bytes.count("\r\n"), 4);
    EXPECT_TRUE(bytes.endsWith(QByteArray(";26,3\r\n"))) << bytes.toStdString();
    EXPECT_TRUE(
        bytes.contains(QByteArray(";\"\xCC\xEE\xED\xE8\xF2\xEE\xF0 \xEF\xF3\xF1\xEA\"\r\n"))); // "Монитор пуск" quoted

    // Printed on a PDF printer: the page holds the grid's texts.
    const QString pdf = dir.filePath("out.pdf");
    dialogs.onPrint = [&](QPrinter &p) {
        p.setOutputFormat(QPrinter::PdfFormat);
        p.setOutputFileName(pdf);
        return true;
    };
    tv->PrintBtn->click();
    ASSERT_TRUE(QFile::exists(pdf));
    QProcess text;
    text.start("pdftotext", {pdf, "-"});
    ASSERT_TRUE(text.waitForFinished(10000) && text.exitCode() == 0) << "pdftotext (poppler-utils) is needed";
    const QString printed = QString::fromUtf8(text.readAllStandardOutput());
    EXPECT_TRUE(printed.contains("Монитор пуск")) << printed.toStdString();
    EXPECT_TRUE(printed.contains("26,3")) << printed.toStdString();
    form.close();
}

TEST(TableView, UpperBoundBeforeTheLowerSkipsRefreshesUntilNowIsChosen)
{
    TableFixture f;
    for (int i = 1; i <= 5; ++i)
        f.reading(at(i * 60), i * 10);
    TTableView &tv = f.open();
    tv.EventsBox->setChecked(false);
    f.apply("02:00", "");
    EXPECT_EQ(f.column(2).join(','), "2,3,4,5");
    // The cursor row kept, "До" before "От": the apply's own refresh is skipped, the page stays.
    tv.KeepSelection = true;
    f.apply("04:00", "03:00");
    EXPECT_EQ(f.column(2), QStringList({""})); // the apply cut the grid
    f.reading(at(6 * 60), 60);
    tv.Timer1Timer();
    EXPECT_EQ(f.column(2), QStringList({""}));
    // "Сейчас" again: the range is whole and the refreshes run.
    tv.TableTo->setCurrentIndex(0);
    tv.ApplyBtn->click();
    EXPECT_EQ(f.column(2).join(','), "4,5,6");
}

TEST(TableView, ClauseRunsAsOneSelectionPerBranch)
{
    // Each register (or the channel) and the events are selections of their own, united by ID.
    TableFixture f;
    struct Case {
        QStringList regs;
        bool events;
        int branches;
    };
    const Case cases[] = {{{}, false, 1}, {{}, true, 2}, {{"12", "13"}, true, 3}, {{"12", "13"}, false, 2}};
    for (const Case &c : cases) {
        LogPageReader reader(f.station->database()->sql());
        ASSERT_TRUE(reader.setFilter(
            TableLogic::filterText(TableLogic::registerClause(3, 1, c.regs, 44097.5, 44098.0), c.events)));
        EXPECT_EQ(reader.branchCount(), c.branches) << c.regs.join(',').toStdString() << c.events;
    }
}

TEST(TableView, ChannelColumnHoldsItsNamesAndThePrintoutSaysWhatItShows)
{
    TableFixture f;
    MessageRecord r;
    r.date = at(600);
    r.value = 249;
    r.multiplier = 0.1;
    r.name = QStringLiteral("Температура печи второй зоны");
    r.reg = 16;
    r.deviceId = 3;
    r.channelNum = 1;
    r.status = LogCode::StatusReading;
    ASSERT_TRUE(f.station->AppendRecord(r));
    ASSERT_TRUE(f.station->waitLogWritten());
    TTableView &tv = f.open();
    ASSERT_EQ(f.column(1), QStringList{r.name});
    // Wide enough for the delegate to draw the whole name on one line.
    const int width = tv.StringGrid1->columnWidth(1);
    tv.StringGrid1->resizeColumnToContents(1);
    EXPECT_GE(width, tv.StringGrid1->columnWidth(1));

    if (QStandardPaths::findExecutable("pdftotext").isEmpty())
        GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    const QString pdf = f.dir.filePath("table.pdf");
    f.dialogs.onPrint = [&](QPrinter &p) {
        p.setOutputFormat(QPrinter::PdfFormat);
        p.setOutputFileName(pdf);
        return true;
    };
    tv.setWindowTitle("Табличный просмотр - Температура");
    tv.PrintBtn->click();
    const QList<PdfPage> pages = pdfPages(pdf);
    ASSERT_EQ(pages.size(), 1);
    const QString text = pages[0].text();
    EXPECT_TRUE(text.contains("Табличный просмотр - Температура")) << text.toStdString();
    EXPECT_TRUE(text.contains("Период: с начала журнала по настоящее время")) << text.toStdString();
    EXPECT_TRUE(text.contains("Напечатано: " + DayTime::display(f.clock.day))) << text.toStdString();
    // The whole name, beside its value on the same line, not run into it.
    const PdfWord *name = pages[0].find("зоны"), *value = pages[0].find("24,9");
    ASSERT_TRUE(name && value) << text.toStdString();
    EXPECT_LE(name->xMax, value->xMin);
    EXPECT_NEAR(name->yMin, value->yMin, 2);
}

TEST(TableView, JunkInATimeBoundIsSaidAndStopsTheApply)
{
    TableFixture f;
    f.reading(at(600), 10);
    TTableView &tv = f.open();
    for (const char *junk : {"abc", "12:61"}) {
        const size_t boxes = f.dialogs.shown.size();
        f.apply(QString::fromUtf8(junk), "");
        ASSERT_EQ(f.dialogs.shown.size(), boxes + 1) << junk;
        EXPECT_TRUE(f.dialogs.shown.back().text.contains(QStringLiteral("«%1»").arg(QString::fromUtf8(junk))));
        EXPECT_EQ(f.dialogs.shown.back().icon, Dialogs::Icon::Warning);
    }
    const size_t boxes = f.dialogs.shown.size();
    f.apply("", "zz");
    ASSERT_EQ(f.dialogs.shown.size(), boxes + 1);
    EXPECT_TRUE(f.dialogs.shown.back().text.contains("«zz»"));
    f.apply("", "");
    EXPECT_EQ(f.dialogs.shown.size(), boxes + 1);
    EXPECT_EQ(f.column(2).last(), "1");
    (void)tv;
}

TEST(TableView, EventsKeepToTheChosenInterval)
{
    TableFixture f;
    f.event(at(-3 * 365 * 1440), LogCode::DirectionStart); // years before
    f.event(at(600), LogCode::DirectionStart);
    f.reading(at(610), 10);
    TTableView &tv = f.open();
    tv.EventsBox->setChecked(true);
    f.apply("23.09.2020 09:00", "");
    EXPECT_EQ(f.column(0).size(), 2) << f.column(0).join(" | ").toStdString();
    EXPECT_EQ(f.column(2).last(), "1");
    (void)tv;
}

TEST(TableView, ARegisterChoiceOfAnotherChannelDoesNotApply)
{
    TableFixture f;
    ConfigStore store(f.station->database()->sql());
    auto channel = [&](int num, int reg, bool main) {
        RegisterRow r;
        r.name = QStringLiteral("Рег%1").arg(reg);
        r.deviceId = 3;
        r.channelNum = num;
        r.channelMainValue = main;
        r.reg = reg;
        store.insertRegister(r);
    };
    channel(1, 16, true);
    channel(1, 17, false);
    channel(2, 18, true);
    f.reading(at(600), 10, 16);
    f.reading(at(601), 20, 17);
    f.reading(at(602), 30, 18, 3, 2);
    IniFile ini(f.dir.filePath("kestmonitor.INI"));
    ini.writeString("Filters", "TableRegisters", "18"); // chosen in channel 2's window
    ini.writeBool("Filters", "TableShowEvents", false);
    TTableView &tv = f.open();
    EXPECT_TRUE(tv.TableRegisterSelection.isEmpty());
    EXPECT_EQ(f.column(2), (QStringList{"1", "2"})); // the whole channel, not nothing
    // A choice that names one of its registers applies.
    ini.writeString("Filters", "TableRegisters", "17");
    TTableView again(*f.station);
    again.DeviceID = 3;
    again.ChannelNum = 1;
    again.show();
    EXPECT_EQ(again.TableRegisterSelection, QStringList{"17"});
    (void)tv;
}

TEST(TableView, ClearingFromDropsTheInterval)
{
    TableFixture f;
    f.reading(at(60), 10);  // 01:00
    f.reading(at(700), 20); // 11:40
    TTableView &tv = f.open();
    tv.EventsBox->setChecked(false);
    const int hour = tv.TableInterval->findText(QStringLiteral("1ч"));
    ASSERT_GE(hour, 0);
    tv.TableInterval->setCurrentIndex(hour);
    tv.ApplyBtn->click();
    EXPECT_EQ(f.column(2), QStringList{"2"});
    tv.TableFrom->setEditText(QString());
    tv.ApplyBtn->click();
    EXPECT_EQ(f.column(2), (QStringList{"1", "2"}));
    EXPECT_TRUE(tv.TableInterval->currentText().isEmpty());
    EXPECT_TRUE(tv.TableFrom->currentText().isEmpty());
}

// After a file or print dialog the table window is in front again, not behind the main window.
TEST(TableView, ComesBackToTheFrontAfterExportAndPrint)
{
    TableFixture f;
    f.reading(at(600), 10);
    TTableView &tv = f.open();
    QWidget main;
    main.resize(300, 200);
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    const QString pdf = f.dir.filePath("front.pdf");
    f.dialogs.onPrint = [&](QPrinter &p) {
        main.activateWindow(); // the dialog closes onto the main window
        main.raise();
        EXPECT_TRUE(waitFor([&] { return QApplication::activeWindow() == &main; }));
        p.setOutputFormat(QPrinter::PdfFormat);
        p.setOutputFileName(pdf);
        return true;
    };
    tv.PrintBtn->click();
    EXPECT_TRUE(waitFor([&] { return QApplication::activeWindow() == &tv; }));
    main.activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &main; }));
    f.dialogs.saveNames.push_back(f.dir.filePath("front.csv"));
    tv.SaveBtn->click();
    EXPECT_TRUE(waitFor([&] { return QApplication::activeWindow() == &tv; }));
}

// Placed partly above or left of the screen (a template never shown sits at 0,0 with its frame
// above it): the window comes whole onto the screen, its title bar where the operator can take it.
TEST(TableView, OpensWithItsTitleBarOnTheScreen)
{
    TableFixture f;
    f.tv = std::make_unique<TTableView>(*f.station);
    f.tv->setGeometry(-60, -40, 400, 300);
    f.tv->show();
    const QRect avail = f.tv->screen()->availableGeometry();
    ASSERT_TRUE(waitFor([&] { return avail.contains(f.tv->frameGeometry().topLeft()); }))
        << f.tv->frameGeometry().x() << "," << f.tv->frameGeometry().y();
    EXPECT_EQ(f.tv->frameGeometry().topLeft(), avail.topLeft()); // moved no further than needed
}

TEST(TableView, DefaultExportNameOfAChannelWithASlashIsAFileName)
{
    TableFixture f;
    f.reading(44097.4, 250);
    TTableView &tv = f.open();
    tv.ChannelName = "Т/Д подачи";
    const QString csv = f.dir.filePath("out.csv");
    f.dialogs.saveNames.push_back(csv);
    tv.SaveBtn->click();
    ASSERT_EQ(f.dialogs.saveDefaults, QStringList{"Т_Д подачи.csv"});
    EXPECT_TRUE(QFile::exists(csv));
}
