// The graph window's cursors, statistics read-out, comparison overlay, units and exports, offscreen, on a
// station whose log the program's appender writes.
#include "base/DateTime.h"
#include "graph/GraphChart.h"
#include "graph/GraphTools.h"
#include "graph/TGraphView.h"
#include "station/Station.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "store/LogRecords.h"
#include "support/Fakes.h"
#include "support/PdfText.h"

#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QPushButton>
#include <QSpinBox>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <qcustomplot.h>

namespace {

constexpr double kMin = 1.0 / 1440;
constexpr int kDev = 3;

// Station with a config store in a temporary directory and two graph channels of device 3, both in
// °C: register 5 is the main value and register 7 the set-point. The clock stands at 13:00, so a
// window over [12:00, 13:00] ends exactly at now.
struct Fixture {
    QTemporaryDir dir;
    ManualClock clock;
    ScriptedDialogs dialogs;
    std::unique_ptr<Station> st;
    std::unique_ptr<TGraphView> gv;
    const double t0 = 44097.5; // 23.09.2020 12:00

    Fixture()
    {
        clock.day = t0 + 60 * kMin; // 13:00
        st = std::make_unique<Station>(dir.filePath("kestmonitor.INI"), clock, dialogs);
        st->ProgramDir = dir.path();
        QString why;
        EXPECT_TRUE(st->openStore(&why)) << why.toStdString();
        // SQLite then does not wait for each write to reach the disk, which keeps the many appends
        // of these tests fast.
        QSqlQuery(st->database()->sql()).exec("PRAGMA synchronous=OFF");
        ConfigStore &cfg = *st->config();
        auto row = [&](int id, int reg, bool main, const QString &name, const QString &unit) {
            ChannelRow r;
            r.id = id;
            r.deviceId = kDev;
            r.channelNum = 1;
            r.channelName = name;
            r.channelMainValue = main;
            r.reg = reg;
            r.graph = true;
            r.color = main ? 255 : 32768;
            // The unit becomes the value axis label and the unit in the read-out, as the first
            // test expects.
            r.typeName = unit;
            r.portName = "COM1";
            cfg.insertChannel(r);
        };
        row(10, 5, true, "Температура", "°C");
        row(11, 7, false, "Уставка", "°C");
    }
    // A reading (kNA: no answer) of a register at `min` minutes after 12:00; shown value = value.
    void add(double min, int reg, int value)
    {
        ChannelRow row;
        row.deviceId = kDev;
        row.channelNum = 1;
        row.reg = reg;
        row.channelName = reg == 5 ? "Температура" : "Уставка";
        // The log stores twice the value, and Multiplier 0.5 brings it back, so the shown value
        // equals `value`.
        row.multiplier = 0.5;
        const double at = t0 + min * kMin;
        MessageRecord r = value == LogCode::ValueNoAnswer ? LogRecords::nonAnswer(row, 0, at)
                                                          : LogRecords::reading(row, value * 2, 0, at);
        ASSERT_TRUE(st->AppendRecord(r));
        // The window reads from the database, so each record must be written before the next step.
        // A failed ASSERT here leaves only `add`, not the test.
        ASSERT_TRUE(st->waitLogWritten());
        // The station's log range is kept by hand: FirstLogDate is taken from the first record
        // added, and LastRecordDate from the newest.
        if (st->FirstLogDate == 0)
            st->FirstLogDate = at;
        st->LastRecordDate = at;
    }
    // The window over [12:00, 13:00], loaded and laid out.
    TGraphView *open()
    {
        gv = std::make_unique<TGraphView>(st.get(), nullptr, true);
        gv->setObjectName("GV10");
        gv->ChannelKey = 10;
        gv->DeviceID = kDev;
        gv->Register = 5;
        gv->ChannelNum = 1;
        gv->setWindowTitle("Температура");
        gv->resize(1000, 700);
        gv->show();
        // With the timer stopped and following off, the window stays on [12:00, 13:00] and loads
        // only on the explicit UpdateChrt.
        gv->Timer1->stop();
        gv->setFollowing(false);
        gv->setWindow(t0, t0 + 60 * kMin);
        gv->UpdateChrt();
        gv->Chart1->replot();
        return gv.get();
    }
    // Maps minutes after 12:00 to a pixel: the day number is turned into the axis key in seconds,
    // and the y is the plot's middle.
    QPoint pixel(double min) const
    {
        const QRect plot = gv->Chart1->axisRect()->rect();
        return QPoint(int(std::lround(gv->Chart1->xAxis->coordToPixel((t0 + min * kMin - 25569.0) * 86400.0))),
                      plot.center().y());
    }
};

// Returns the first line that starts with `start`, or an empty string; the tests treat an empty
// result as "no such line".
QString lineOf(const QString &text, const QString &start)
{
    for (const QString &l : text.split('\n'))
        if (l.startsWith(start))
            return l;
    return {};
}

} // namespace

TEST(GraphTools, DraggedCursorsReadValuesDifferenceAndStatisticsWithUnits)
{
    Fixture f;
    f.add(10, 5, 20);
    f.add(15, 7, 25);
    f.add(30, 5, 30);
    f.add(40, 5, LogCode::ValueNoAnswer);
    f.add(50, 5, 10);
    TGraphView *gv = f.open();
    GraphTools *t = gv->Tools;
    EXPECT_EQ(gv->Chart1->yAxis->label(), "°C");
    EXPECT_FALSE(t->Readout->isVisible());
    t->CursorsBtn->click();
    ASSERT_TRUE(t->cursorsOn());
    EXPECT_TRUE(t->Readout->isVisible());
    // The axes must be laid out before pixel coordinates are taken for the mouse events.
    gv->Chart1->replot();
    // Drag cursor 1 to 12:25 and cursor 2 to 12:45 with the mouse.
    const auto drag = [&](int i, double toMin) {
        // The press starts at the cursor's current pixel so that it grabs that cursor; the moves
        // then carry it to the target.
        const QPoint from(int(std::lround(gv->Chart1->xAxis->coordToPixel(ChartTime::toKey(t->cursor(i))))),
                          f.pixel(0).y());
        QTest::mousePress(gv->Chart1, Qt::LeftButton, {}, from);
        QTest::mouseMove(gv->Chart1, (from + f.pixel(toMin)) / 2);
        QTest::mouseMove(gv->Chart1, f.pixel(toMin));
        QTest::mouseRelease(gv->Chart1, Qt::LeftButton, {}, f.pixel(toMin));
    };
    drag(0, 25);
    drag(1, 45);
    // Pixel rounding makes the dragged position inexact, hence a tolerance of half a minute.
    EXPECT_NEAR(t->cursor(0), f.t0 + 25 * kMin, 0.5 * kMin);
    EXPECT_NEAR(t->cursor(1), f.t0 + 45 * kMin, 0.5 * kMin);
    EXPECT_FALSE(gv->zoomed()) << "a cursor drag is no zoom";
    const QString text = t->Readout->toPlainText();
    EXPECT_EQ(text, t->readoutText());
    EXPECT_TRUE(lineOf(text, "Курсор 1: 23.09.20 12:2").size() > 0) << text.toStdString();
    EXPECT_TRUE(text.contains("Δt = 00:")) << text.toStdString();
    // At 12:25 the reading of 12:10 (20) is in force; at 12:45 the no-answer of 12:40.
    EXPECT_EQ(lineOf(text, "Температура:"), "Температура: 20 °C | нет данных | Δ —") << text.toStdString();
    EXPECT_EQ(lineOf(text, "Уставка:"), "Уставка: 25 °C | 25 °C | Δ 0 °C") << text.toStdString();
    // Between the cursors (about 12:25 to 12:45): 30 from 12:30 is the maximum; no-answer from 12:40.
    const QString stats = lineOf(text, "Температура: мин");
    EXPECT_TRUE(stats.contains("макс 30 °C (23.09.20 12:30:00)")) << text.toStdString();
    EXPECT_TRUE(stats.contains("показаний 1")) << text.toStdString();
    EXPECT_TRUE(lineOf(text, "  выше «Уставка»").size() > 0) << text.toStdString();

    // The keyboard moves the active cursor (2, the last dragged) point to point: back to 12:40, 12:30.
    gv->Chart1->setFocus();
    // Point-to-point moves land exactly on record dates, hence the tight tolerance: 12:45 goes to
    // 12:40 (the no-answer), then to 12:30.
    QTest::keyClick(gv->Chart1, Qt::Key_Left);
    EXPECT_NEAR(t->cursor(1), f.t0 + 40 * kMin, 1e-9);
    QTest::keyClick(gv->Chart1, Qt::Key_Left);
    EXPECT_NEAR(t->cursor(1), f.t0 + 30 * kMin, 1e-9);
    // At 12:25 the 20 holds and at 12:30 the 30 holds, so Δ = 30 − 20 = 10.
    EXPECT_EQ(lineOf(t->readoutText(), "Температура:"), "Температура: 20 °C | 30 °C | Δ 10 °C")
        << t->readoutText().toStdString();
    // Key 1 makes cursor 1 active; Right then moves it from about 12:25 to the next record at
    // 12:30.
    QTest::keyClick(gv->Chart1, Qt::Key_1);
    QTest::keyClick(gv->Chart1, Qt::Key_Right);
    EXPECT_NEAR(t->cursor(0), f.t0 + 30 * kMin, 1e-9);

    // Off: the statistics cover the window (12:00 to 13:00, now).
    t->CursorsBtn->click();
    // With the cursors off, the statistics cover the whole window up to now.
    t->StatsBtn->click();
    const QString window = t->readoutText();
    EXPECT_TRUE(window.startsWith("В окне с 23.09.20 12:00:00 по 23.09.20 13:00:00")) << window.toStdString();
    // 20 for 20 min, 30 for 10, 10 for 10 (up to now): mean 20; 20 minutes without data (before 12:10,
    // 12:40-12:50).
    EXPECT_TRUE(lineOf(window, "Температура: мин")
                    .contains("мин 10 °C (23.09.20 12:50:00), макс 30 °C (23.09.20 12:30:00), среднее 20 °C, "
                              "показаний 3, с данными 00:40:00, без данных 00:20:00"))
        << window.toStdString();
}

TEST(GraphTools, CompareOverlaysTheDayBeforeAtItsTrueTimes)
{
    Fixture f;
    // Yesterday's 11:00 record lies before the shifted window, so the overlay has a value from its
    // very start.
    f.add(-60 - 1440, 5, 5); // yesterday 11:00: the line is known from before the window
    f.add(20 - 1440, 5, 7);  // yesterday 12:20
    f.add(40 - 1440, 5, 9);  // yesterday 12:40
    f.add(10, 5, 20);
    TGraphView *gv = f.open();
    GraphTools *t = gv->Tools;
    const int lines = gv->Chart1->graphCount();
    t->CompareEdt->setCurrentIndex(1);
    // A programmatic setCurrentIndex does not emit QComboBox::activated, so the signal is emitted
    // by hand to run the handler.
    emit t->CompareEdt->activated(1);
    EXPECT_EQ(t->compareSeconds(), 86400);
    // Two series (value and set-point) give two dashed overlay lines.
    ASSERT_EQ(gv->Chart1->graphCount(), lines + 2); // a dashed line per series
    QCPGraph *o = gv->Chart1->graph(lines);
    EXPECT_EQ(o->pen().style(), Qt::DashLine);
    EXPECT_TRUE(o->name().contains("−1 сут")) << o->name().toStdString();
    // Yesterday's 12:20 is drawn at today's 12:20 with its value.
    bool found = false;
    for (auto it = o->data()->constBegin(); it != o->data()->constEnd(); ++it)
        found |= std::abs(it->key - ChartTime::toKey(f.t0 + 20 * kMin)) < 1e-3 && it->value == 7;
    EXPECT_TRUE(found);
    // Its tooltip tells the true time.
    gv->Chart1->replot();
    const QPoint p(int(gv->Chart1->xAxis->coordToPixel(ChartTime::toKey(f.t0 + 20 * kMin))),
                   int(gv->Chart1->yAxis->coordToPixel(7)));
    EXPECT_TRUE(gv->hoverText(p).startsWith("22.09.20 12:20:00 (−1 сут)")) << gv->hoverText(p).toStdString();
    // A typed interval that does not read is said and changes nothing; a good one replaces the day.
    EXPECT_FALSE(t->setCompare("сорок"));
    ASSERT_EQ(f.dialogs.shown.size(), 1u);
    EXPECT_TRUE(f.dialogs.shown[0].text.contains("мин, ч, сут или нед")) << f.dialogs.shown[0].text.toStdString();
    EXPECT_EQ(t->compareSeconds(), 86400);
    EXPECT_EQ(t->CompareEdt->currentText(), "сутки назад");
    EXPECT_TRUE(t->setCompare("24 ч"));
    // Off again: the dashed lines go.
    EXPECT_TRUE(t->setCompare("не сравнивать"));
    EXPECT_EQ(gv->Chart1->graphCount(), lines);
}

TEST(GraphTools, ExportsTheWindowsRecordsInTheHistoryFormat)
{
    Fixture f;
    f.add(5 - 60, 5, 1); // before the window: not exported
    f.add(10, 5, 20);
    f.add(20, 7, 25);
    // Register 9 is no channel of this view: it is neither drawn nor exported.
    f.add(30, 9, 99); // another register of the device: not shown, not exported
    // A stop event is exported under the program's name with its text quoted, as the expected CSV
    // shows.
    ASSERT_TRUE(f.st->AppendRecord(LogRecords::event(LogEvent::PauseOn, LogCode::DirectionStop, 0, f.t0 + 40 * kMin)));
    ASSERT_TRUE(f.st->waitLogWritten());
    f.add(50, 5, LogCode::ValueNoAnswer);
    TGraphView *gv = f.open();
    const QString path = f.dir.filePath("records.csv");
    // The scripted save dialog answers with the queued names in order; once the queue is empty it
    // cancels.
    f.dialogs.saveNames.push_back(path);
    ASSERT_TRUE(gv->Tools->ExportRecordsBtnClick());
    EXPECT_TRUE(f.dialogs.saveDefaults.value(0).endsWith("Температура.csv"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString expected = QStringLiteral("Время;Прибор;Канал;Значение\r\n"
                                            "\"23.09.20 12:10:00\";;Температура;20\r\n"
                                            "\"23.09.20 12:20:00\";;Уставка;25\r\n"
                                            "\"23.09.20 12:40:00\";;КЕСТМонитор;\"Монитор стоп\"\r\n"
                                            "\"23.09.20 12:50:00\";;Температура;\"Нет ответа\"\r\n");
    // The file is in Windows-1251: ASCII stays as it is, and each Cyrillic letter U+0410..U+044F
    // is shifted to 0xC0..0xFF.
    QByteArray cp1251; // А..я are 0xC0..0xFF in Windows-1251
    for (QChar c : expected)
        cp1251 += c.unicode() < 128 ? char(c.unicode()) : char(c.unicode() - 0x410 + 0xC0);
    EXPECT_EQ(file.readAll(), cp1251);
    // Cancelled: nothing written.
    EXPECT_FALSE(gv->Tools->ExportRecordsBtnClick());
}

TEST(GraphTools, PngAtScreenAndChosenSizeAndMarksOnPaper)
{
    Fixture f;
    f.add(10, 5, 20);
    f.add(30, 5, 37);
    TGraphView *gv = f.open();
    const QString screen = f.dir.filePath("screen.png"), chosen = f.dir.filePath("chosen.png");
    f.dialogs.saveNames.push_back(screen);
    ASSERT_TRUE(gv->Tools->ExportPngBtnClick());
    // With no size chosen, the PNG is exactly the chart widget's size; after 640×480 is set, that
    // size is used.
    EXPECT_EQ(QImage(screen).size(), gv->Chart1->size());
    gv->Tools->PngWidthEdt->setValue(640);
    gv->Tools->PngHeightEdt->setValue(480);
    f.dialogs.saveNames.push_back(chosen);
    ASSERT_TRUE(gv->Tools->ExportPngBtnClick());
    EXPECT_EQ(QImage(chosen).size(), QSize(640, 480));
    EXPECT_NE(QImage(chosen).pixel(10, 10), 0u);

    // The PNG checks above have already run; only the printed part needs pdftotext.
    if (QStandardPaths::findExecutable("pdftotext").isEmpty())
        GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    // The point labels print as they show: off, the value 37 is on no axis; on, it is on the page.
    const auto printed = [&](const QString &name) {
        const QString pdf = f.dir.filePath(name);
        // The scripted print dialog sends the output to a PDF file, and returning true accepts
        // printing.
        f.dialogs.onPrint = [pdf](QPrinter &p) {
            p.setOutputFormat(QPrinter::PdfFormat);
            p.setOutputFileName(pdf);
            return true;
        };
        gv->PrintBtn->click();
        const QList<PdfPage> pages = pdfPages(pdf);
        // Anything other than one page yields an empty page, which fails the word check that
        // follows.
        return pages.size() == 1 ? pages[0] : PdfPage();
    };
    const PdfPage without = printed("plain.pdf");
    ASSERT_FALSE(without.words.isEmpty());
    // 37 lies on no axis tick, so it can appear only as a point label; it must be absent while
    // labels are off.
    EXPECT_EQ(without.find("37"), nullptr) << without.text().toStdString();
    gv->LblBtn->click();
    const PdfPage with = printed("marks.pdf");
    EXPECT_NE(with.find("37"), nullptr) << with.text().toStdString();
}
