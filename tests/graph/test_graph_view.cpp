// The graph window offscreen, on a station whose log the program's appender writes.
#include "base/DateTime.h"
#include "base/IniFile.h"
#include "graph/GraphsTab.h"
#include "graph/TGraphView.h"
#include "station/Station.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "store/LogRecords.h"
#include "support/Fakes.h"
#include "support/PdfText.h"
#include "support/Print.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QSqlQuery>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <gtest/gtest.h>
#include <qcustomplot.h>

namespace {

constexpr double kSec = 1.0 / 86400;
constexpr int kDev = 3;

struct Fixture {
    QTemporaryDir dir;
    ManualClock clock;
    ScriptedDialogs dialogs;
    std::unique_ptr<Station> st;
    std::vector<std::unique_ptr<TGraphView>> views;

    Fixture()
    {
        clock.day = 44097.5 + 3017 * kSec; // 12:50:17
        st = std::make_unique<Station>(dir.filePath("kestmonitor.INI"), clock, dialogs);
        st->ProgramDir = dir.path();
        QString why;
        EXPECT_TRUE(st->openStore(&why)) << why.toStdString();
        QSqlQuery(st->database()->sql()).exec("PRAGMA synchronous=OFF");
        ConfigStore &cfg = *st->config();
        auto row = [&](int id, int reg, bool main, bool graph, const QString &name) {
            ChannelRow r;
            r.id = id;
            r.deviceId = kDev;
            r.channelNum = 1;
            r.channelName = name;
            r.channelMainValue = main;
            r.reg = reg;
            r.graph = graph;
            r.color = main ? 255 : 32768;
            r.portName = "COM1";
            cfg.insertChannel(r);
        };
        row(10, 5, true, true, "Температура");
        row(11, 7, false, true, "Уставка");
        row(12, 9, false, false, "Флаг");
    }
    // A reading (value kNA: no answer) `sec` seconds before the clock's now.
    void add(double secAgo, int reg, int value)
    {
        ChannelRow row;
        row.deviceId = kDev;
        row.channelNum = 1;
        row.reg = reg;
        row.multiplier = 0.5;
        const double at = clock.day - secAgo * kSec;
        MessageRecord r = value == LogCode::ValueNoAnswer ? LogRecords::nonAnswer(row, 0, at)
                                                          : LogRecords::reading(row, value, 0, at);
        ASSERT_TRUE(st->AppendRecord(r));
        ASSERT_TRUE(st->waitLogWritten());
        if (st->FirstLogDate == 0)
            st->FirstLogDate = at;
        st->LastRecordDate = at;
    }
    TGraphView *open(int id = 10, QWidget *parent = nullptr)
    {
        auto *gv = new TGraphView(st.get(), parent, parent == nullptr);
        gv->setObjectName(QStringLiteral("GV%1").arg(id));
        gv->ChannelKey = id;
        gv->DeviceID = kDev;
        gv->Register = 5;
        gv->ChannelNum = 1;
        gv->setWindowTitle("Температура");
        if (!parent)
            views.emplace_back(gv);
        gv->show();
        return gv;
    }
    IniFile ini() { return IniFile(dir.filePath("kestmonitor.INI")); }
};

int nanCount(QCPGraph *g)
{
    int n = 0;
    for (auto it = g->data()->constBegin(); it != g->data()->constEnd(); ++it)
        n += std::isnan(it->value);
    return n;
}

} // namespace

TEST(GraphView, ShowsTheChannelsLinesAndLoadsAtTheTick)
{
    Fixture f;
    f.add(7200, 5, 10); // before the window: its left neighbour
    f.add(600, 5, 20);
    f.add(500, 5, LogCode::ValueNoAnswer);
    f.add(400, 5, 30);
    f.add(300, 5, 40);
    f.add(200, 7, 2);
    f.add(100, 7, 4);
    f.add(50, 9, 1); // not marked for the graph
    TGraphView *gv = f.open();
    EXPECT_EQ(gv->ExtraRegisters, QStringList({"7"}));
    ASSERT_EQ(gv->loader().series.size(), 2u);
    EXPECT_EQ(gv->loader().series[1].name, "GVSRS11");
    EXPECT_TRUE(gv->Chart1->legend->visible());
    // The last hour, reaching six minutes ahead.
    EXPECT_NEAR(gv->xMax() - f.clock.day, 0.1 / 24, 1e-9);
    EXPECT_NEAR(gv->xMax() - gv->xMin(), 1.1 / 24, 1e-9);
    EXPECT_TRUE(gv->Timer1->isActive());
    // Without stored settings the pickers show the hour up to now.
    EXPECT_NEAR(DayTime::fromDateTime(gv->MaxXEdt->dateTime()), f.clock.day, kSec);
    EXPECT_NEAR(DayTime::fromDateTime(gv->MinXEdt->dateTime()), f.clock.day - 1.0 / 24, kSec);
    // The first load comes with the timer.
    ASSERT_TRUE(waitFor([&] { return gv->loader().LoadMark == f.st->NextMessageID - 1; }, 5000));
    QCPGraph *main = gv->Chart1->graph(0);
    EXPECT_EQ(main->data()->size(), 6); // with the left neighbour, and held on to the newest record
    EXPECT_EQ(nanCount(main), 2);       // the no answer and the reading after it
    EXPECT_EQ(main->data()->at(5)->key, (f.st->LastRecordDate - 25569) * 86400);
    EXPECT_EQ(main->data()->at(5)->value, 20); // the last reading, 40 × 0.5, still in force
    EXPECT_EQ(gv->Chart1->graph(1)->data()->size(), 3);
    EXPECT_FALSE(gv->Loading);
    EXPECT_FALSE(f.st->HistoryBusy.isHeld());
    // Hovering a point names its time and value.
    const auto &p = gv->loader().series[0].points.back();
    const QPoint at(int(gv->Chart1->xAxis->coordToPixel((p.x - 25569) * 86400)),
                    int(gv->Chart1->yAxis->coordToPixel(p.y)));
    EXPECT_TRUE(gv->hoverText(at).contains("20")) << gv->hoverText(at).toStdString();
}

TEST(GraphView, WaitsForTheLogLockAndIsWokenByItsRelease)
{
    Fixture f;
    f.add(100, 5, 10);
    TGraphView *gv = f.open();
    gv->Timer1->stop();
    ASSERT_TRUE(f.st->HistoryBusy.tryAcquire());
    QTimer::singleShot(50, [&] { f.st->HistoryBusy.release(); });
    gv->UpdateChrt();
    EXPECT_EQ(gv->loader().LoadMark, f.st->NextMessageID - 1);
    EXPECT_FALSE(f.st->HistoryBusy.isHeld());
}

TEST(GraphView, LoadsWhilePollingRuns)
{
    // With acquisition off the window thread a pass is nearly always running: the window reads anyway.
    Fixture f;
    f.add(100, 5, 10);
    f.st->PollBusy = true;
    TGraphView *gv = f.open();
    ASSERT_TRUE(waitFor([&] { return gv->loader().LoadMark == f.st->NextMessageID - 1; }, 5000));
    f.add(50, 5, 12);
    gv->Timer1Timer();
    EXPECT_EQ(gv->loader().LoadMark, f.st->NextMessageID - 1);
    EXPECT_FALSE(f.st->HistoryBusy.isHeld());
}

TEST(GraphView, FailedReadIsShownOnceAndLeavesNothingSet)
{
    Fixture f;
    f.add(100, 5, 10);
    f.add(50, 5, 12);
    TGraphView *gv = f.open();
    gv->Timer1->stop();
    QSqlQuery(f.st->database()->sql()).exec("ALTER TABLE Messages RENAME TO Hidden");
    gv->UpdateChrt();
    gv->UpdateChrt(); // reads again from nothing, and fails again
    EXPECT_EQ(f.dialogs.errors.size(), 1);
    EXPECT_FALSE(gv->Loading);
    EXPECT_FALSE(f.st->HistoryBusy.isHeld());
    QSqlQuery(f.st->database()->sql()).exec("ALTER TABLE Hidden RENAME TO Messages");
    gv->UpdateChrt();
    EXPECT_EQ(f.dialogs.errors.size(), 1);
    EXPECT_EQ(gv->Chart1->graph(0)->data()->size(), 2);
}

TEST(GraphView, ActiveRecordsWhetherTheWindowWasOpenAtTheEnd)
{
    Fixture f;
    TGraphView *gv = f.open();
    EXPECT_TRUE(f.ini().readBool("GV10", "Active", false));
    gv->CancelBtn->click(); // closed by hand
    EXPECT_FALSE(gv->isVisible());
    EXPECT_FALSE(f.ini().readBool("GV10", "Active", true));
    EXPECT_EQ(f.ini().readInteger("GV10", "stepx", -5), 4);
    gv->show(); // opened again, then the program ends
    EXPECT_TRUE(f.ini().readBool("GV10", "Active", false));
    f.st->Closing = true;
    bool canClose = false;
    gv->FormCloseQuery(canClose);
    EXPECT_TRUE(canClose);
    EXPECT_TRUE(f.ini().readBool("GV10", "Active", false));
}

TEST(GraphView, SettingsRoundTripThroughTheWindow)
{
    for (const bool global : {false, true}) {
        SCOPED_TRACE(global ? "GlobalSettings" : "own section");
        Fixture f;
        if (global)
            f.ini().writeBool("GV10", "GlobalSettings", true);
        const QString section = global ? "Graph" : "GV10";
        TGraphView *gv = f.open();
        gv->MaxYEdt->setText("50");
        gv->MinYEdt->setText("-5");
        gv->TrackBtn->click(); // following off
        gv->close();
        EXPECT_EQ(f.ini().readString(section, "maxyTxt"), "50");
        EXPECT_EQ(f.ini().readInteger(section, "Tracking", 0), 8421504);
        EXPECT_EQ(f.ini().hasKey("Graph", "maxyTxt"), global);
        EXPECT_FALSE(f.ini().readBool("GV10", "Active", true));
        // A second window of the same settings shows what the first stored.
        TGraphView *again = f.open();
        EXPECT_EQ(again->MaxYEdt->text(), "50");
        EXPECT_EQ(again->MinYEdt->text(), "-5");
        EXPECT_FALSE(again->following());
    }
}

TEST(GraphView, StepBoxAndTimeButtons)
{
    Fixture f;
    f.add(86400 * 3, 5, 1);
    f.add(10, 5, 2);
    TGraphView *gv = f.open();
    gv->Timer1->stop();
    gv->MaxXEdt->setDateTime(DayTime::toDateTime(f.clock.day));
    gv->StpXEdt->setCurrentIndex(8);
    gv->StpXEdtChange(); // "1д"
    EXPECT_NEAR(gv->xMax() - gv->xMin(), 1, 1e-9);
    EXPECT_EQ(gv->StpXEdt->currentIndex(), 8);
    EXPECT_TRUE(gv->following());
    gv->XScaleUpButton->click(); // 60 %: no item matches
    EXPECT_EQ(gv->StpXEdt->currentIndex(), -1);
    // The newest record left the window: following is off at once.
    EXPECT_FALSE(gv->following());
    EXPECT_NEAR(gv->xMax() - gv->xMin(), 0.6, 1e-9);
    gv->XScaleDownButton->click();
    EXPECT_NEAR(gv->xMax() - gv->xMin(), 0.84, 1e-9);
    // The pickers: a change shows "Обновить" and "Отменить"; "Обновить" takes the window, brought into
    // the log's range.
    EXPECT_TRUE(gv->UpdateIntervalBtn->isHidden());
    gv->MinXEdt->setDateTime(DayTime::toDateTime(f.clock.day - 2));
    EXPECT_FALSE(gv->UpdateIntervalBtn->isHidden());
    gv->MaxXEdt->setDateTime(DayTime::toDateTime(f.clock.day + 1));
    gv->UpdateIntervalBtn->click();
    EXPECT_TRUE(gv->UpdateIntervalBtn->isHidden());
    EXPECT_NEAR(gv->xMin(), f.clock.day - 2, 1e-6);
    EXPECT_NEAR(gv->xMax(), f.clock.day, 1e-6);
    EXPECT_EQ(gv->StpXEdt->currentIndex(), 9); // exactly "2д"
    // Equal pickers cancel the change; the pickers show the window again.
    gv->MinXEdt->setDateTime(gv->MaxXEdt->dateTime());
    gv->UpdateIntervalBtn->click();
    EXPECT_TRUE(gv->CancelUpdateIntervalBtn->isHidden());
    EXPECT_NEAR(DayTime::fromDateTime(gv->MinXEdt->dateTime()), f.clock.day - 2, 1e-6);
    // Typed text: a one-minute window ending at MaxXEdt.
    gv->StpXEdt->setEditText("abc");
    gv->StpXEdtChange();
    EXPECT_NEAR((gv->xMax() - gv->xMin()) * 1440, 1, 1e-6);
    // Moving left stops with the window starting at the first record.
    gv->StpXEdt->setCurrentIndex(9); // "2д"
    gv->StpXEdtChange();
    for (int i = 0; i < 20; ++i)
        gv->XLeftBtn->click();
    EXPECT_NEAR(gv->xMax() - gv->xMin(), 2, 1e-9);
    EXPECT_DOUBLE_EQ(gv->xMin(), f.st->FirstLogDate);
    // A zoom, then a double-click: the window before the zoom comes back.
    const double min = gv->xMin(), max = gv->xMax();
    gv->zoomTo(min + (max - min) / 4, max - (max - min) / 4, 0, 1);
    EXPECT_TRUE(gv->zoomed());
    gv->Chart1DblClick();
    EXPECT_FALSE(gv->zoomed());
    EXPECT_EQ(gv->xMin(), min);
    EXPECT_EQ(gv->xMax(), max);
}

TEST(GraphView, ValueFieldsAcceptOrEmptyAndANegativeStepIsRefused)
{
    Fixture f;
    f.add(600, 5, 10);
    f.add(300, 5, 30);
    TGraphView *gv = f.open();
    gv->Timer1->stop();
    gv->UpdateChrt();
    gv->MaxYEdt->setText("12,5");
    gv->MaxYEdtExit();
    EXPECT_EQ(gv->valueAxis().max, 12.5);
    EXPECT_FALSE(gv->valueAxis().autoMax);
    EXPECT_EQ(gv->MaxYEdt->text(), "12,5");
    gv->MinYEdt->setText("20"); // above the maximum
    gv->MinYEdtExit();
    EXPECT_EQ(gv->MinYEdt->text(), "");
    EXPECT_TRUE(gv->valueAxis().autoMin);
    gv->StepYEdt->setText("2");
    gv->StepYEdtExit();
    EXPECT_EQ(gv->valueAxis().step, 2);
    gv->StepYEdt->setText("-1");
    gv->StepYEdtExit();
    ASSERT_EQ(f.dialogs.shown.size(), 1u);
    EXPECT_EQ(f.dialogs.shown[0].text, "Шаг линий сетки не может быть отрицательным");
    EXPECT_EQ(gv->StepYEdt->text(), "-1");
    EXPECT_EQ(gv->valueAxis().step, 2);
    EXPECT_TRUE(f.dialogs.errors.isEmpty());
    gv->AutoScaleYBtn->click();
    EXPECT_TRUE(gv->valueAxis().autoMax);
    EXPECT_EQ(gv->MaxYEdt->text(), "");
    EXPECT_EQ(gv->StepYEdt->text(), "");
}

TEST(GraphView, PrintoutIsTheScreensChartAtThePagesSize)
{
    if (QStandardPaths::findExecutable("pdftotext").isEmpty())
        GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    Fixture f;
    for (int i = 0; i < 12; ++i)
        f.add(3000 - i * 240, 5, 100 + (i % 4) * 30);
    f.add(1500, 7, 140);
    f.add(400, 7, 180);
    TGraphView *gv = f.open();
    gv->resize(1000, 600);
    gv->Timer1->stop();
    gv->UpdateChrt();
    const QString pdf = f.dir.filePath("chart.pdf");
    f.dialogs.onPrint = [&](QPrinter &p) {
        p.setOutputFormat(QPrinter::PdfFormat);
        p.setOutputFileName(pdf);
        return true;
    };
    gv->PrintBtn->click();
    const QList<PdfPage> pages = pdfPages(pdf);
    ASSERT_EQ(pages.size(), 1);
    const PdfPage &pg = pages[0];
    ASSERT_GT(pg.width, pg.height);
    int times = 0, valuesLeft = 0;
    const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$"));
    const QRegularExpression number(QStringLiteral("^-?\\d+([.,]\\d+)?$"));
    double right = 0, bottom = 0;
    for (const PdfWord &w : pg.words) {
        // On the page, at a size a person reads (screen fonts are 8-10 pt).
        EXPECT_GE(w.xMin, 0) << w.text.toStdString();
        EXPECT_LE(w.xMax, pg.width) << w.text.toStdString();
        EXPECT_GE(w.yMin, 0) << w.text.toStdString();
        EXPECT_LE(w.yMax, pg.height) << w.text.toStdString();
        EXPECT_LT(w.height(), 20) << w.text.toStdString();
        EXPECT_GT(w.height(), 4) << w.text.toStdString();
        times += time.match(w.text).hasMatch();
        valuesLeft += number.match(w.text).hasMatch() && w.xMax < pg.width / 4;
        right = std::max(right, w.xMax);
        bottom = std::max(bottom, w.yMax);
    }
    const QString text = pg.text();
    EXPECT_GE(times, 3) << text.toStdString(); // the time axis is labelled
    EXPECT_GE(valuesLeft, 3) << text.toStdString();
    EXPECT_TRUE(text.contains("Температура")) << text.toStdString();
    EXPECT_TRUE(text.contains("Уставка")) << text.toStdString(); // the legend names its lines
    // The chart fills the page, not a corner of it.
    EXPECT_GT(right, pg.width * 0.7);
    EXPECT_GT(bottom, pg.height * 0.7);
}

TEST(GraphView, PrintsLandscapeWithCaptionAndWithoutTheOverlay)
{
    if (QStandardPaths::findExecutable("pdftotext").isEmpty())
        GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    Fixture f;
    f.add(600, 5, 10);
    f.add(137, 5, 30); // 12:48:00
    TGraphView *gv = f.open();
    gv->Timer1->stop();
    gv->UpdateChrt();
    gv->Chart1->grab(); // a paint on screen shows the overlay
    EXPECT_TRUE(gv->overlayShown());
    EXPECT_EQ(gv->overlayText(), "12:48:00");
    EXPECT_FALSE(gv->overlayFlatLine()); // the channel is not polled
    // Polled, and unchanged since its last record: the line goes on to now.
    f.st->Poll.Scheduler(f.st->config()->channels(), [](const QString &) { return -1; });
    for (int i = 0; i < f.st->Poll.RowCount(); ++i)
        if (f.st->Poll.row(i).Register == 5)
            f.st->Poll.row(i).UnchangedSince = f.st->LastRecordDate;
    gv->Chart1->grab();
    EXPECT_TRUE(gv->overlayFlatLine());
    EXPECT_GT(gv->PollRow, 0);
    const QString pdf = f.dir.filePath("graph.pdf");
    f.dialogs.onPrint = [&](QPrinter &p) {
        p.setOutputFormat(QPrinter::PdfFormat);
        p.setOutputFileName(pdf);
        return true;
    };
    gv->PrintBtn->click();
    EXPECT_FALSE(gv->Printing);
    QProcess info;
    info.start("pdfinfo", {pdf});
    ASSERT_TRUE(info.waitForFinished());
    const QString infoText = QString::fromUtf8(info.readAllStandardOutput());
    const QRegularExpression size("Page size:\\s+([\\d.]+) x ([\\d.]+)");
    const auto m = size.match(infoText);
    ASSERT_TRUE(m.hasMatch()) << infoText.toStdString();
    EXPECT_GT(m.captured(1).toDouble(), m.captured(2).toDouble());
    QProcess text;
    text.start("pdftotext", {pdf, "-"});
    ASSERT_TRUE(text.waitForFinished());
    const QString out = QString::fromUtf8(text.readAllStandardOutput());
    EXPECT_TRUE(out.contains("Температура")) << out.toStdString();
    EXPECT_FALSE(out.contains("12:48:00")) << out.toStdString();
    // Cancelled: nothing printed.
    QFile::remove(pdf);
    f.dialogs.onPrint = [](QPrinter &) { return false; };
    gv->PrintBtn->click();
    EXPECT_FALSE(QFile::exists(pdf));
}

TEST(GraphsTab, ListShowsWithTwoWindowsAndBringsOneToTheFront)
{
    Fixture f;
    QWidget main;
    QTabWidget tabs(&main);
    auto *monitor = new QWidget;
    auto *sheet = new QWidget;
    tabs.addTab(monitor, "Монитор");
    tabs.addTab(sheet, "Графики");
    GraphsTab::Controls c;
    c.PageControl1 = &tabs;
    c.GraphSheet = sheet;
    c.MonitorSheet = monitor;
    c.GraphsList = new QComboBox(&main);
    c.GraphsList->hide();
    c.GraphsHintLabel = new QLabel("Графики добавляются в окне Монитор", sheet);
    c.AddGraph = new QPushButton("Добавить график", &main);
    c.AddGraph->hide();
    c.GraphAddList = new QListWidget(&main);
    c.GraphAddList->hide();
    QList<TGraphView *> windows;
    GraphsTab tab(
        c, [&] { return windows; }, &main);
    main.show();

    tabs.setCurrentWidget(sheet);
    EXPECT_TRUE(c.GraphsHintLabel->isVisible());
    EXPECT_FALSE(c.GraphsList->isVisible());
    windows << f.open(10, sheet);
    tabs.setCurrentWidget(monitor);
    EXPECT_FALSE(c.GraphsHintLabel->isVisibleTo(&main));
    tabs.setCurrentWidget(sheet);
    EXPECT_FALSE(c.GraphsList->isVisible()); // one window: no list
    TGraphView *second = f.open(11, sheet);
    second->setWindowTitle("Давление");
    windows << second;
    tabs.setCurrentWidget(monitor);
    tabs.setCurrentWidget(sheet);
    EXPECT_TRUE(c.GraphsList->isVisible());
    EXPECT_EQ(c.GraphsList->count(), 2);
    EXPECT_EQ(c.GraphsList->currentText(), "Давление"); // names the window in front, never blank
    EXPECT_FALSE(c.GraphsHintLabel->isVisible());
    // Bring the first to the front.
    c.GraphsList->setCurrentIndex(0);
    tab.GraphsListSelect();
    EXPECT_EQ(sheet->children().last(), windows[0]);
    tabs.setCurrentWidget(monitor);
    tabs.setCurrentWidget(sheet);
    EXPECT_EQ(c.GraphsList->currentIndex(), 0);
    tabs.setCurrentWidget(monitor);
    EXPECT_FALSE(c.GraphsList->isVisible());
    c.AddGraph->click();
    EXPECT_EQ(tabs.currentWidget(), monitor);
}

TEST(GraphView, LongWindowDrawsEachColumnsExtremesAndKeepsBreaks)
{
    Fixture f;
    for (int i = 6000; i > 0; --i)
        f.add(i, 5, i == 3000 ? LogCode::ValueNoAnswer : i == 4321 ? 900 : i == 1234 ? -900 : i % 7);
    TGraphView *gv = f.open();
    gv->Timer1->stop();
    gv->StpXEdt->setCurrentIndex(5); // "2ч"
    gv->MaxXEdt->setDateTime(DayTime::toDateTime(f.clock.day));
    gv->StpXEdtChange();
    QCPGraph *main = gv->Chart1->graph(0);
    // Thinned as it is read, to a few points a column, and again as drawn.
    EXPECT_GT(gv->loader().LoadedInterval, 0);
    EXPECT_LT(gv->loader().series[0].points.size(), 5000u);
    EXPECT_LT(main->data()->size(), 5000);
    double lo = 0, hi = 0;
    for (auto it = main->data()->constBegin(); it != main->data()->constEnd(); ++it) {
        if (!std::isnan(it->value)) {
            lo = std::min(lo, it->value);
            hi = std::max(hi, it->value);
        }
    }
    EXPECT_EQ(hi, 450); // 900 x 0.5
    EXPECT_EQ(lo, -450);
    EXPECT_GE(nanCount(main), 1);
}

// A window over a long stretch of log reads it on a thread of its own: the handler returns at once
// with a busy cursor, the answer is drawn when it comes, and a request made meanwhile for another
// window replaces the older one.
TEST(GraphView, LongWindowsAreReadOffTheWindowThread)
{
    Fixture f;
    for (int d = 20; d >= 0; --d)
        f.add(d * 86400.0 + 600, 5, 100 + d);
    TGraphView *gv = f.open();
    ASSERT_TRUE(waitFor([&] { return !gv->Loading && gv->loader().LoadMark == f.st->NextMessageID - 1; }));
    gv->Timer1->stop();
    gv->setFollowing(false);
    gv->setWindow(f.clock.day - 15, f.clock.day - 5);
    gv->UpdateChrt();
    EXPECT_TRUE(gv->Loading);
    EXPECT_EQ(gv->cursor().shape(), Qt::BusyCursor);
    gv->setWindow(f.clock.day - 12, f.clock.day - 2);
    gv->UpdateChrt();
    ASSERT_TRUE(waitFor([&] { return !gv->Loading; }, 20000));
    EXPECT_NE(gv->cursor().shape(), Qt::BusyCursor);
    EXPECT_EQ(gv->loader().LoadedMin, f.clock.day - 12);
    EXPECT_EQ(gv->loader().LoadedMax, f.clock.day - 2);
    // Days 11 to 2 inside, with the neighbours of days 12 and 1.
    std::vector<double> ys;
    for (const GraphPoint &p : gv->loader().series[0].points)
        ys.push_back(p.y * 2);
    std::vector<double> want;
    for (int d = 12; d >= 1; --d)
        want.push_back(100 + d);
    EXPECT_EQ(ys, want);
    EXPECT_EQ(gv->Chart1->graph(0)->data()->size(), 12);
}

TEST(GraphView, MouseZoomUndoAndPanning)
{
    Fixture f;
    f.add(3000, 5, 10);
    f.add(1800, 5, 30);
    f.add(600, 5, 20);
    TGraphView *gv = f.open();
    gv->Timer1->stop();
    gv->resize(900, 600);
    gv->UpdateChrt();
    QWidget *chart = gv->Chart1;
    gv->Chart1->replot();
    const double min = gv->xMin(), max = gv->xMax();
    const QRect plot = gv->Chart1->axisRect()->rect();
    auto drag = [&](Qt::MouseButton b, QPoint from, QPoint to) {
        QTest::mousePress(chart, b, {}, from);
        QMouseEvent move(QEvent::MouseMove, to, chart->mapToGlobal(to), Qt::NoButton, b, {});
        QCoreApplication::sendEvent(chart, &move);
        QTest::mouseRelease(chart, b, {}, to);
    };
    // A rectangle dragged down and right zooms into it.
    drag(Qt::LeftButton, plot.topLeft() + QPoint(100, 20), plot.topLeft() + QPoint(300, 200));
    EXPECT_TRUE(gv->zoomed());
    EXPECT_GT(gv->xMin(), min);
    EXPECT_LT(gv->xMax(), max);
    EXPECT_FALSE(gv->valueAxis().autoMax);
    EXPECT_EQ(gv->StpXEdt->currentIndex(), -1);
    // Dragged to the left: the zoom is undone.
    drag(Qt::LeftButton, plot.topLeft() + QPoint(300, 200), plot.topLeft() + QPoint(100, 20));
    EXPECT_FALSE(gv->zoomed());
    EXPECT_EQ(gv->xMin(), min);
    // Panning to the right (the window moves back in time) stops before the first record.
    f.st->FirstLogDate = min - 60 * kSec;
    drag(Qt::RightButton, plot.center(), plot.center() + QPoint(plot.width() / 2, 0));
    EXPECT_EQ(gv->xMin(), min); // refused: the new minimum would lie before the log
    drag(Qt::RightButton, plot.center(), plot.center() + QPoint(5, 0));
    EXPECT_LT(gv->xMin(), min);
    EXPECT_GE(gv->xMin(), f.st->FirstLogDate);

    // A double-click undoes a zoom, and the fields show the view again.
    const double panned = gv->xMin();
    const ValueAxis before = gv->valueAxis();
    drag(Qt::LeftButton, plot.topLeft() + QPoint(100, 20), plot.topLeft() + QPoint(300, 200));
    ASSERT_TRUE(gv->zoomed());
    EXPECT_NE(gv->MaxYEdt->text(), before.autoMax ? QString() : GraphNav::numberText(before.max));
    QTest::mouseDClick(chart, Qt::LeftButton, {}, plot.center());
    EXPECT_FALSE(gv->zoomed());
    EXPECT_EQ(gv->xMin(), panned);
    EXPECT_NEAR(DayTime::fromDateTime(gv->MinXEdt->dateTime()), panned, kSec);
    EXPECT_EQ(gv->MaxYEdt->text(), before.autoMax ? QString() : GraphNav::numberText(before.max));
}

// A window reopened when it did not follow now shows the time its pickers show; one that follows
// now and gets a short step shows the last of it, not the future.
TEST(GraphView, ReopenedShowsItsSavedTimeAndAShortStepShowsNow)
{
    Fixture f;
    f.add(7200, 5, 10);
    f.add(60, 5, 20);
    TGraphView *gv = f.open();
    ASSERT_TRUE(gv->following());
    const int fiveMinutes = int(GraphNav::stepItems().indexOf(QStringLiteral("5 мин")));
    ASSERT_GE(fiveMinutes, 0);
    gv->UpdateEditFields(); // the pickers take the window's end: a tenth of the hour ahead
    ASSERT_NEAR(DayTime::fromDateTime(gv->MaxXEdt->dateTime()), f.clock.day + 360 * kSec, kSec);
    gv->StpXEdt->setCurrentIndex(fiveMinutes);
    gv->StpXEdtChange();
    EXPECT_NEAR(gv->xMin(), f.clock.day - 270 * kSec, kSec);
    EXPECT_NEAR(gv->xMax(), f.clock.day + 30 * kSec, kSec);

    const double from = f.clock.day - 2.0 / 24, to = f.clock.day - 1.5 / 24;
    gv->TrackBtn->click(); // following off
    gv->close();
    GraphNav::Settings s = GraphNav::readSettings(f.ini(), "GV10", {});
    ASSERT_EQ(s.Tracking, GraphNav::TrackingOff);
    s.minx = from;
    s.maxx = to;
    IniFile ini = f.ini();
    ASSERT_TRUE(GraphNav::writeSettings(ini, "GV10", s, std::nullopt));
    TGraphView *again = f.open();
    EXPECT_NEAR(again->xMin(), from, kSec);
    EXPECT_NEAR(again->xMax(), to, kSec);
    EXPECT_NEAR(DayTime::fromDateTime(again->MinXEdt->dateTime()), from, kSec);
}

// On the graphs tab at the usual size: the window hides the tab's hint beneath it entirely, and every
// button shows its whole caption.
TEST(GraphView, CoversTheTabsHintAndShowsEveryCaption)
{
    Fixture f;
    QWidget sheet;
    sheet.resize(1000, 596);
    auto *hint = new QLabel("Графики добавляются в окне Монитор", &sheet);
    QFont hintFont("Arial");
    hintFont.setPixelSize(27);
    hint->setFont(hintFont);
    hint->move(20, 20);
    hint->adjustSize();
    TGraphView *gv = f.open(10, &sheet);
    gv->setGeometry(0, 0, sheet.width() - 2, sheet.height() - 2);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));

    // The window looks the same whether the hint lies beneath it or not.
    const QRect covered = hint->geometry() & gv->geometry();
    ASSERT_FALSE(covered.isEmpty());
    const QImage withHint = sheet.grab(covered).toImage();
    hint->hide();
    const QImage withoutHint = sheet.grab(covered).toImage();
    EXPECT_TRUE(withHint == withoutHint);

    for (QPushButton *b : gv->findChildren<QPushButton *>()) {
        if (!b->isVisible())
            continue;
        b->ensurePolished(); // the follow button's bold caption comes from its style sheet
        // The room the style gives the caption inside the button's frame.
        QStyleOptionButton option;
        option.initFrom(b);
        option.text = b->text();
        const QRect contents = b->style()->subElementRect(QStyle::SE_PushButtonContents, &option, b);
        EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()), contents.width()) << b->objectName().toStdString();
    }
    EXPECT_TRUE(gv->TrackBtn->font().bold());
    // The pickers show their whole date and time.
    for (QDateTimeEdit *p : {gv->MinXEdt, gv->MaxXEdt})
        EXPECT_GE(p->width(), p->sizeHint().width()) << p->objectName().toStdString();
}

// The channel's name shows even without set-points; neither the legend nor the newest-record label
// covers what the window is for.
TEST(GraphView, LegendAndNewestLabelLeaveDataAndAxisFree)
{
    Fixture f;
    ChannelRow row;
    row.id = 20;
    row.deviceId = kDev;
    row.channelNum = 2;
    row.channelName = "Давление";
    row.channelMainValue = true;
    row.reg = 11;
    row.portName = "COM1";
    f.st->config()->insertChannel(row);
    f.add(600, 11, 10);
    f.add(137, 11, 30);
    auto *gv = new TGraphView(f.st.get(), nullptr, true); // a channel with no lines beside its own
    f.views.emplace_back(gv);
    gv->setObjectName("GV20");
    gv->ChannelKey = 20;
    gv->DeviceID = kDev;
    gv->Register = 11;
    gv->ChannelNum = 2;
    gv->show();
    gv->resize(900, 600);
    gv->Timer1->stop();
    gv->UpdateChrt();
    gv->Chart1->replot();
    gv->Chart1->grab();
    ASSERT_EQ(gv->loader().series.size(), 1u);
    EXPECT_TRUE(gv->Chart1->legend->visible());
    ASSERT_EQ(gv->Chart1->legend->itemCount(), 1);
    EXPECT_EQ(gv->Chart1->graph(0)->name(), "Давление");
    const QRect plot = gv->Chart1->axisRect()->rect();
    const QRect legend = gv->Chart1->legend->outerRect();
    EXPECT_LT(legend.right(), plot.left() + plot.width() / 2); // the newest data lie on the right
    ASSERT_TRUE(gv->overlayShown());
    EXPECT_LE(gv->overlayBox().bottom(), plot.bottom());
    EXPECT_GE(gv->overlayBox().top(), plot.top());
}

// «Метки» on dense points: a readable few, none on another.
TEST(GraphView, PointLabelsDoNotPileUp)
{
    Fixture f;
    for (int i = 0; i < 200; ++i)
        f.add(3000 - i * 15, 5, 100 + (i % 2));
    TGraphView *gv = f.open();
    gv->resize(900, 600);
    gv->Timer1->stop();
    gv->UpdateChrt();
    gv->LblBtn->click();
    gv->Chart1->replot();
    gv->Chart1->grab();
    const int drawn = gv->marksDrawn();
    EXPECT_GT(drawn, 3);
    const int labelWidth = gv->Chart1->fontMetrics().horizontalAdvance("50,5");
    EXPECT_LE(drawn, 2 * gv->Chart1->axisRect()->width() / labelWidth); // two rows of values at most
}

// The value fields are named, and show a bound in full, not a clipped 15-digit number.
TEST(GraphView, ValueFieldsAreNamedAndShowShortNumbers)
{
    Fixture f;
    f.add(600, 5, 10);
    TGraphView *gv = f.open();
    gv->Timer1->stop();
    for (const auto &[name, field] : {std::pair{"MaxYLabel", gv->MaxYEdt}, std::pair{"MinYLabel", gv->MinYEdt},
                                      std::pair{"StepYLabel", gv->StepYEdt}}) {
        auto *label = gv->findChild<QLabel *>(name);
        ASSERT_TRUE(label) << name;
        EXPECT_EQ(label->buddy(), field) << name;
        EXPECT_FALSE(label->text().isEmpty()) << name;
    }
    gv->MaxYEdt->setText("123,456789012345");
    gv->MaxYEdtExit();
    EXPECT_EQ(gv->MaxYEdt->text(), "123,4568");
    EXPECT_NEAR(gv->yMax(), 123.4568, 1e-4);
    EXPECT_LE(gv->MaxYEdt->fontMetrics().horizontalAdvance(gv->MaxYEdt->text()), gv->MaxYEdt->width());
}

// Inside the graphs tab the window follows the main window's size, whatever size it was saved with.
TEST(GraphView, EmbeddedWindowFollowsItsTabsSize)
{
    Fixture f;
    f.ini().writeInteger("GV10", "width", 1024);
    f.ini().writeInteger("GV10", "height", 700);
    QWidget sheet;
    sheet.resize(800, 560);
    sheet.show();
    TGraphView *gv = f.open(10, &sheet);
    EXPECT_EQ(gv->geometry(), QRect(0, 0, 798, 558));
    sheet.resize(1600, 1000);
    EXPECT_EQ(gv->geometry(), QRect(0, 0, 1598, 998));
}

TEST(GraphView, PastedLineBreaksNeverReachTheSettingsFile)
{
    Fixture f;
    TGraphView *gv = f.open();
    gv->Timer1->stop();
    gv->StepYEdt->clear();
    gv->StepYEdt->insert("5\r\n[Parameters]\r\nStop=1"); // as a paste does
    EXPECT_EQ(gv->StepYEdt->text(), "5 [Parameters] Stop=1");
    gv->MaxYEdt->setText("7\n[GV10]\nActive=0");
    EXPECT_EQ(gv->MaxYEdt->text(), "7 [GV10] Active=0");
    gv->MinYEdt->setText("1\r");
    EXPECT_EQ(gv->MinYEdt->text(), "1 ");
    gv->close();
    EXPECT_FALSE(f.ini().sectionNames().contains("Parameters", Qt::CaseInsensitive));
    EXPECT_FALSE(f.ini().hasKey("Parameters", "Stop"));
    for (const auto &[key, value] : f.ini().entries("GV10"))
        EXPECT_FALSE(value.contains('\r') || value.contains('\n')) << key.toStdString();
}
