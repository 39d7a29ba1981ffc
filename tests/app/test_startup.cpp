/*
 * Drives the main window TForm1 through start-up, closing, menus and the status line, each test in
 * a temporary program directory with a ManualClock and ScriptedDialogs passed in through
 * AppEnvironment, so dates and answers are set by the test. Rig builds the window but does not
 * start it: a test can first write the settings file or the log and then call FormCreate itself.
 * records() waits for the window's log writer and reads Messages back through a connection of its
 * own. seedLog writes records directly, either before the window exists or, as another writer
 * would, while it runs.
 */
#include "base/QtDialogs.h"
#include "app/TAboutBox.h"
#include "app/TForm1.h"
#include "monitor/MonitorPanels.h"
#include "monitor/TCommStatistics.h"
#include "config/ConfigOps.h"
#include "graph/TGraphView.h"
#include "historian/HistorianPanel.h"
#include "historian/HistorianSettings.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "store/MessageLog.h"
#include "support/Fakes.h"
#include "support/OldLog.h"
#include "support/Print.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QScopeGuard>
#include <QComboBox>
#include <QCryptographicHash>
#include <QLabel>
#include <QLayout>
#include <QFile>
#include <QFrame>
#include <QMenu>
#include <QMenuBar>
#include <QSqlQuery>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

// A program directory with its settings file, and a main window made in it.
struct Rig {
    // Each Rig has its own directory, clock and scripted answers, so tests share no state.
    QTemporaryDir dir;
    ManualClock clock;
    ScriptedDialogs dialogs;
    // Collects the URLs the window asks to open; openUrl reports success without opening anything.
    QList<QUrl> opened;
    std::unique_ptr<TForm1> form;

    QString ini() const { return dir.filePath("kestmonitor.INI"); }
    QString dbPath() const { return dir.filePath("dirarev.mdb"); }

    // Builds the window only. FormCreate is left to the test, so settings and log can be prepared
    // first.
    TForm1 &make()
    {
        AppEnvironment env;
        env.iniPath = ini();
        env.clock = &clock;
        env.dialogs = &dialogs;
        env.openUrl = [this](const QUrl &u) {
            opened << u;
            return true;
        };
        form = std::make_unique<TForm1>(env);
        return *form;
    }

    // Rows of Messages as "ID|Response|Date", read through a connection of the test's own.
    QStringList records() const
    {
        // The log is written on its own thread, so the read first waits for pending writes to
        // finish.
        if (form)
            form->station().waitLogWritten();
        auto db = Database::open(dir.path());
        QStringList out;
        if (!db)
            return out;
        QSqlQuery q(db->sql());
        // Each row becomes five fields joined by '|': for example
        // "1|ZAZUDurazurStart|44097.5|255|4", where the last field is Direction.
        q.exec("SELECT ID, Response, Date, Status, Direction FROM Messages ORDER BY ID");
        while (q.next())
            out << QStringLiteral("%1|%2|%3|%4|%5")
                       .arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), q.value(3).toString(),
                            q.value(4).toString());
        return out;
    }
};

// Appends Start events with the given IDs and dates through MessageLog, without any window; an
// ASSERT failure returns only from this helper.
void seedLog(const QString &dir, const QList<QPair<uint32_t, double>> &idDates)
{
    auto db = Database::open(dir);
    ASSERT_TRUE(db);
    MessageLog log(db->sql());
    for (const auto &[id, date] : idDates) {
        MessageRecord r = LogRecords::event(LogEvent::Start, 4, 1, date);
        r.id = id;
        ASSERT_TRUE(log.append(r));
    }
}

} // namespace

// With an empty log the start record takes ID 1 at the clock's day, 44097.5, so NextMessageID
// becomes 2. Closing at 44097.75 writes the stop as ID 2 with Direction 2.
TEST(StartUp, EmptyLogStartsAtOneAndCloseWritesTheStop)
{
    Rig s;
    TForm1 &f = s.make();
    ASSERT_TRUE(f.FormCreate());
    EXPECT_TRUE(s.dialogs.shown.empty());
    EXPECT_EQ(f.station().NextMessageID, 2u);
    EXPECT_DOUBLE_EQ(f.station().FirstLogDate, s.clock.day);
    EXPECT_FALSE(f.station().Stopped);
    EXPECT_FALSE(f.station().Closing);
    EXPECT_EQ(f.PageControl1->currentWidget(), f.MonitorSheet);
    EXPECT_TRUE(f.MainTimer->isActive());
    EXPECT_EQ(s.records(), QStringList({"1|ZAZUDurazurStart|44097.5|255|4"}));

    s.clock.day = 44097.75;
    f.close();
    EXPECT_TRUE(f.station().Closing);
    EXPECT_EQ(s.records(), QStringList({"1|ZAZUDurazurStart|44097.5|255|4", "2|ZAZUDurazurStop|44097.75|255|2"}));
    // Nothing is appended after the stop record.
    EXPECT_FALSE(f.station().AppendRecord(LogRecords::event(LogEvent::PauseOn, 2, 1, s.clock.day)));
    EXPECT_EQ(s.records().size(), 2);
}

// Seeded IDs 1, 2 and 40: the start takes 41, one past the last ID with the gap kept, and
// NextMessageID becomes 42. FirstLogDate comes from the earliest record.
TEST(StartUp, ExistingLogContinuesAfterItsLastRecord)
{
    Rig s;
    seedLog(s.dir.path(), {{1, 44000.25}, {2, 44001.0}, {40, 44002.75}});
    TForm1 &f = s.make();
    ASSERT_TRUE(f.FormCreate());
    EXPECT_DOUBLE_EQ(f.station().FirstLogDate, 44000.25);
    EXPECT_DOUBLE_EQ(f.station().LastRecordDate, 44002.75); // the start event does not move it
    EXPECT_EQ(f.station().NextMessageID, 42u);
    EXPECT_EQ(s.records().last(), "41|ZAZUDurazurStart|44097.5|255|4");
}

TEST(StartUp, UnusableDatabaseIsFatalAndWritesNothing)
{
    Rig s;
    {
        QFile f(s.dbPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("this is no database, but an operator's notes\n");
    }
    // A SHA-256 of the file's bytes taken before start and after close proves that neither
    // FormCreate nor close changed the file.
    const auto hash = [&] {
        QFile f(s.dbPath());
        f.open(QIODevice::ReadOnly);
        return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
    };
    const QByteArray before = hash();
    TForm1 &f = s.make();
    EXPECT_FALSE(f.FormCreate());
    ASSERT_EQ(s.dialogs.shown.size(), 1u);
    EXPECT_EQ(s.dialogs.shown[0].caption, "Фатальная ошибка");
    EXPECT_EQ(s.dialogs.shown[0].text, "Нет базы данных! Не могу продолжить работу!");
    EXPECT_EQ(s.dialogs.shown[0].icon, Dialogs::Icon::Stop);
    EXPECT_EQ(s.dialogs.shown[0].buttons, int(Dialogs::Ok));
    EXPECT_FALSE(f.MainTimer->isActive());
    f.close(); // closing after a refused start writes nothing either
    EXPECT_EQ(hash(), before);
    EXPECT_FALSE(QFile::exists(s.dbPath() + "-wal"));
}

// Run once with each answer. The start record is written before the question in both cases. OK
// keeps the pause: grey button and Stop still true. Cancel resumes polling and writes Stop as "0".
TEST(StartUp, PausedLastRunAsksWhetherToStayPaused)
{
    for (const auto answer : {Dialogs::Ok, Dialogs::Cancel}) {
        Rig s;
        IniFile(s.ini()).writeBool("Parameters", "Stop", true);
        s.dialogs.answers.push_back(answer);
        TForm1 &f = s.make();
        ASSERT_TRUE(f.FormCreate());
        ASSERT_EQ(s.dialogs.shown.size(), 1u);
        EXPECT_EQ(s.dialogs.shown[0].caption, "Останов опроса");
        EXPECT_EQ(s.dialogs.shown[0].text, "Опрос приборов был остановлен - продолжать без опроса?");
        EXPECT_EQ(s.dialogs.shown[0].icon, Dialogs::Icon::Warning);
        EXPECT_EQ(s.dialogs.shown[0].buttons, Dialogs::Ok | Dialogs::Cancel);
        // The buttons say what they do: OK keeps the pause, Cancel resumes.
        EXPECT_EQ(s.dialogs.shown[0].buttonNames, QStringList({"Продолжить без опроса", "Возобновить опрос"}));
        EXPECT_EQ(s.records(), QStringList({"1|ZAZUDurazurStart|44097.5|255|4"})); // written either way
        if (answer == Dialogs::Ok) {
            EXPECT_TRUE(f.station().Stopped);
            EXPECT_EQ(f.PlayBtn->text(), "Опрос приостановлен");
            EXPECT_TRUE(f.PlayBtn->styleSheet().contains("rgb(80,80,80)"));
            EXPECT_TRUE(IniFile(s.ini()).readBool("Parameters", "Stop", false));
        } else {
            EXPECT_FALSE(f.station().Stopped);
            EXPECT_EQ(f.PlayBtn->text(), "Прием данных");
            EXPECT_EQ(IniFile(s.ini()).readString("Parameters", "Stop"), "0");
        }
    }
}

TEST(MainWindow, CaptionsTabsMenusAndPlayButton)
{
    Rig s;
    TForm1 &f = s.make();
    ASSERT_TRUE(f.FormCreate());
    f.show();
    EXPECT_EQ(f.windowTitle(), "КЕСТ Монитор");
    QStringList tabs;
    for (int i = 0; i < f.PageControl1->count(); ++i)
        tabs << f.PageControl1->widget(i)->objectName() + "=" + f.PageControl1->tabText(i);
    EXPECT_EQ(tabs, QStringList(
                        {"MonitorSheet=Монитор", "LogSheet=История", "GraphSheet=Графики", "SettingsSheet=Настройка"}));
    EXPECT_EQ(f.PlayBtn->text(), "Прием данных");
    // The top row: the graph list, hidden until two graphs are open, left of the play button.
    EXPECT_EQ(f.PlayBtn->parentWidget(), f.PageControl1->cornerWidget(Qt::TopRightCorner));
    EXPECT_EQ(f.GraphsList->parentWidget(), f.PlayBtn->parentWidget());
    QLayout *row = f.PlayBtn->parentWidget()->layout();
    EXPECT_LT(row->indexOf(f.GraphsList), row->indexOf(f.PlayBtn));
    EXPECT_FALSE(f.GraphsList->isVisible());
    EXPECT_FALSE(f.MPanel->isVisible());
    EXPECT_EQ(f.LessBtn->pos(), f.MoreBtn->pos());

    QStringList menu;
    for (QAction *a : f.MainMenu1->actions()) {
        menu << a->text();
        if (a->menu())
            for (QAction *sub : a->menu()->actions())
                menu << "  " + sub->text();
    }
    // A separator action has empty text, so it appears in the list as just the two-space indent.
    EXPECT_EQ(menu,
              QStringList({"Файл", "  Центральный архив...", "  ", "  Выход", "Настройка", "  Статистика связи...",
                           "  Центральный архив...", "?", "  Руководство", "  О программе..."}));
    EXPECT_EQ(f.QuestionMenu->menuAction()->toolTip(), "Помощь");

    f.SettingsMenu->trigger();
    EXPECT_EQ(f.PageControl1->currentWidget(), f.SettingsSheet);
    f.PageControl1->setCurrentWidget(f.MonitorSheet);
    // The signal is emitted directly, as opening the menu would do, with no menu actually shown.
    emit f.SetupMenu->aboutToShow(); // opening the menu shows the settings tab, as a click on it did
    EXPECT_EQ(f.PageControl1->currentWidget(), f.SettingsSheet);
    f.CommStatsMenu->trigger();
    ASSERT_TRUE(f.CommStatistics);
    EXPECT_TRUE(f.CommStatistics->isVisible());
    EXPECT_EQ(f.CommStatistics->windowTitle(), "Статистика связи");

    // The about box does not block the main window.
    f.HelpMenu->trigger();
    ASSERT_TRUE(f.AboutBox);
    EXPECT_TRUE(f.AboutBox->isVisible());
    EXPECT_FALSE(f.AboutBox->isModal());

    // The manual: an error while it is missing, opened by the desktop once it is there.
    f.MnuHelpCmd->trigger();
    ASSERT_EQ(s.dialogs.count("Ошибка! Необходимый файл справки не найден."), 1);
    EXPECT_TRUE(s.opened.isEmpty());
    QFile pdf(s.dir.filePath("manual1.pdf"));
    ASSERT_TRUE(pdf.open(QIODevice::WriteOnly));
    pdf.write("%PDF-1.4\n");
    pdf.close();
    f.MnuHelpCmd->trigger();
    ASSERT_EQ(s.opened.size(), 1);
    EXPECT_EQ(s.opened[0], QUrl::fromLocalFile(s.dir.filePath("manual1.pdf")));
    EXPECT_EQ(s.dialogs.shown.size(), 1u);

    // "Выход" closes the window with the stop record.
    f.ExitMenu->trigger();
    EXPECT_FALSE(f.isVisible());
    EXPECT_TRUE(s.records().last().contains("ZAZUDurazurStop"));
}

// Two registers on one channel: the main value with row 0, and a set-point with row 1.
TEST(MainWindow, GraphWindowsOpenAtTheLastExitAreOpenedAgain)
{
    Rig s;
    {
        auto db = Database::open(s.dir.path());
        ASSERT_TRUE(db);
        ConfigStore store(db->sql());
        DeviceRow d;
        d.name = "Прибор";
        d.address = 1;
        d.portName = "COM1";
        d.channels = 1;
        const int deviceId = store.insertDevice(d);
        for (const bool main : {true, false}) {
            RegisterRow r;
            r.name = main ? "Температура1" : "Уставка1";
            r.deviceId = deviceId;
            r.channelNum = 1;
            r.channelMainValue = main;
            r.reg = main ? 16 : 32;
            r.status = true;
            r.id = store.insertRegister(r);
            store.insertChannel(ChannelFor(r, d));
        }
    }
    IniFile ini(s.ini());
    // Maps COM1 to a path that does not exist. The test expects no error dialog from it.
    ini.writeString("SerialPorts", "COM1", s.dir.filePath("no-such-line"));
    // The channel's main row (0), its set-point (1) and a row that is gone (7) were open: only the
    // main row has a graph window to come back.
    for (const char *section : {"GV0", "GV1", "GV7"})
        ini.writeBool(section, "Active", true);

    TForm1 &f = s.make();
    ASSERT_TRUE(f.FormCreate());
    f.CreateWindows();
    f.PageControl1->setCurrentWidget(f.SettingsSheet);
    // FormShow reopens the graph windows and returns to the monitor tab even though the settings
    // tab was current.
    f.FormShow();
    QStringList open;
    for (TGraphView *gv : f.GraphSheet->findChildren<TGraphView *>())
        open << gv->objectName();
    EXPECT_EQ(open, QStringList({"GV0"}));
    EXPECT_TRUE(s.dialogs.errors.isEmpty()) << s.dialogs.errors.join("; ").toStdString();
    EXPECT_EQ(f.PageControl1->currentWidget(), f.MonitorSheet);

    // Ended with the window open: it comes back at the next start.
    f.close();
    EXPECT_TRUE(IniFile(s.ini()).readBool("GV0", "Active", false));
    // The old window is destroyed before the next is made, so only one window works on the
    // directory at a time.
    auto restart = [&s]() -> TForm1 & {
        s.form.reset();
        TForm1 &g = s.make();
        EXPECT_TRUE(g.FormCreate());
        g.CreateWindows();
        g.FormShow();
        return g;
    };
    TForm1 &g = restart();
    auto *gv = g.GraphSheet->findChild<TGraphView *>("GV0");
    ASSERT_TRUE(gv);
    // Closed by hand before the end: not opened again.
    gv->close();
    g.close();
    EXPECT_FALSE(IniFile(s.ini()).readBool("GV0", "Active", true));
    TForm1 &h = restart();
    EXPECT_TRUE(h.GraphSheet->findChildren<TGraphView *>().isEmpty());
}

// Another writer takes IDs 2 and 3 after the start record. The pause, expecting ID 2, must be
// stored as 4; later records follow it, and a single error names both 2 and 4.
TEST(StartUp, LogIdTakenMeanwhileIsRenumberedReportedOnceAndTheCountFollows)
{
    Rig s;
    TForm1 &f = s.make();
    ASSERT_TRUE(f.FormCreate());
    // A writer that is not this program takes the next two IDs.
    seedLog(s.dir.path(), {{2, 44097.6}, {3, 44097.6}});
    // The queued Ok answers the question the pause asks.
    s.dialogs.answers.push_back(Dialogs::Ok);
    f.PlayBtnClick(); // pause: its ID 2 is taken
    f.PlayBtnClick(); // resume
    f.close();
    QStringList ids;
    for (const QString &r : s.records())
        ids << r.section('|', 0, 1);
    EXPECT_EQ(ids, QStringList({"1|ZAZUDurazurStart", "2|ZAZUDurazurStart", "3|ZAZUDurazurStart",
                                "4|ZAZUDurazurPauseON", "5|ZAZUDurazurPauseOFF", "6|ZAZUDurazurStop"}));
    QCoreApplication::processEvents(); // the log's thread tells the window through its event loop
    ASSERT_EQ(s.dialogs.errors.size(), 1);
    EXPECT_TRUE(s.dialogs.errors[0].contains("2") && s.dialogs.errors[0].contains("4"))
        << s.dialogs.errors[0].toStdString();
}

// The immutable flag makes the database refuse the stop record at close. The scope guard clears
// the flag however the test ends, so the directory can still be removed.
TEST(StartUp, CloseWithARefusingDatabaseSavesTheRestBesideItAndSaysSoOnce)
{
    Rig s;
    TForm1 &f = s.make();
    ASSERT_TRUE(f.FormCreate());
    const QStringList files = {s.dbPath(), s.dbPath() + "-wal"};
    QProcess chattr;
    chattr.start("chattr", QStringList{"+i"} + files);
    if (!chattr.waitForFinished(10000) || chattr.exitCode() != 0)
        GTEST_SKIP() << "chattr +i is not available here";
    const auto restore = qScopeGuard([&] {
        QProcess p;
        p.start("chattr", QStringList{"-i"} + files);
        p.waitForFinished(10000);
    });
    f.close();
    // Instead of an error, exactly one Stop-icon message names the file the stop record went to;
    // that file's line starts with ID 2.
    EXPECT_TRUE(s.dialogs.errors.isEmpty()) << s.dialogs.errors.join("\n").toStdString();
    ASSERT_EQ(s.dialogs.shown.size(), 1u);
    EXPECT_EQ(s.dialogs.shown[0].icon, Dialogs::Icon::Stop);
    EXPECT_TRUE(s.dialogs.shown[0].text.contains(s.dir.filePath("dirarev.unsaved.txt")))
        << s.dialogs.shown[0].text.toStdString();
    QFile text(s.dir.filePath("dirarev.unsaved.txt"));
    ASSERT_TRUE(text.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(text.readAll())
                    .contains("\n2\t1000\t44097.5\t-32768\t1\tКЕСТМонитор\t2\t \tZAZUDurazurStop\t"));
}

TEST(MainWindow, StandardButtonsOfTheProgramsBoxesAreRussian)
{
    QtDialogs dialogs;
    QStringList texts;
    // The single shot runs once the modal box's own event loop is turning. It records the button
    // texts and clicks Cancel, which ends the box.
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        for (QAbstractButton *b : box->buttons())
            texts << b->text().remove('&');
        box->button(QMessageBox::Cancel)->click();
    });
    const auto answer = dialogs.message("Останов опроса", "Вы уверены, что хотите остановить опрос приборов?",
                                        Dialogs::Icon::Warning, Dialogs::Ok | Dialogs::Cancel);
    EXPECT_EQ(answer, Dialogs::Cancel);
    // Sorted, because the box's button order is not fixed by this test.
    texts.sort();
    EXPECT_EQ(texts, QStringList({"OK", "Отмена"}));
}

TEST(MainWindow, QuestionButtonsSayWhatTheyDo)
{
    QtDialogs dialogs;
    for (const bool takeFirst : {true, false}) {
        QStringList texts;
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            for (QAbstractButton *b : box->buttons())
                texts << b->text();
            // The two custom captions belong to the Ok and Cancel roles: clicking the Ok role's
            // button must answer Ok.
            box->button(takeFirst ? QMessageBox::Ok : QMessageBox::Cancel)->click();
        });
        const auto answer = dialogs.question("Останов опроса", "Опрос приборов был остановлен - продолжать без опроса?",
                                             Dialogs::Icon::Warning, "Продолжить без опроса", "Возобновить опрос");
        EXPECT_EQ(answer, takeFirst ? Dialogs::Ok : Dialogs::Cancel);
        texts.sort();
        EXPECT_EQ(texts, QStringList({"Возобновить опрос", "Продолжить без опроса"}));
    }
}

TEST(MainWindow, EmptyInstallationSaysWhatToDoInsteadOfNoData)
{
    Rig s;
    TForm1 &f = s.make();
    ASSERT_TRUE(f.FormCreate());
    f.show();
    QLabel *hint = f.Monitor->EmptyHint();
    ASSERT_TRUE(hint);
    EXPECT_TRUE(hint->isVisible());
    EXPECT_TRUE(hint->text().contains("«Настройка»"));
    EXPECT_TRUE(hint->text().contains("«Добавить»"));
    // Nothing to poll is no missing data: the play button does not turn red.
    for (int i = 0; i < 5; ++i) {
        s.clock.advanceMs(3000);
        f.MainTimerTimer();
    }
    EXPECT_NE(f.PlayBtn->text(), "Нет данных");

    // A device without a polled channel: the hint says to switch polling on.
    {
        ConfigStore store(f.station().database()->sql());
        DeviceRow d;
        d.name = "Печь";
        d.address = 1;
        d.portName = "COM1";
        d.id = store.insertDevice(d);
        // A register whose status is not set gives a device with no polled channel, so the hint
        // asks for «Опрашивать».
        store.insertRegister(NewChannelRow("Температура1", d.id, 1, 0, 0));
    }
    ASSERT_TRUE(f.RebuildMonitor());
    EXPECT_TRUE(hint->isVisible());
    EXPECT_TRUE(hint->text().contains("«Опрашивать»"));

    // Once a channel is polled its panel takes the hint's place.
    {
        ConfigStore store(f.station().database()->sql());
        RegisterRow r = *store.reg(0);
        r.status = true;
        store.updateRegister(r);
        // Setting status and adding the channel makes the register polled, so the rebuilt monitor
        // shows one panel in place of the hint.
        store.insertChannel(ChannelFor(r, *store.device(0)));
    }
    ASSERT_TRUE(f.RebuildMonitor());
    EXPECT_EQ(f.Monitor->PanelCount(), 1);
    EXPECT_FALSE(hint->isVisible());
}

TEST(StartUp, OldLogShowsTheWindowAtOnceAndItsConversionInTheStatusLine)
{
    Rig s;
    ASSERT_TRUE(OldLog::make(s.dir.path(), 20000).isEmpty());
    TForm1 &f = s.make();
    ASSERT_TRUE(f.FormCreate());
    f.CreateWindows();
    ASSERT_TRUE(f.station().waitLogWritten());
    const auto scalar = [&](const char *sql) {
        QSqlQuery q(f.station().database()->sql());
        return q.exec(QString::fromLatin1(sql)) && q.next() ? q.value(0).toLongLong() : -1;
    };
    {
        // Another program writing holds the conversion at its first step: the window is there
        // meanwhile, says what is being done, and its records queue.
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other-program");
        other.setDatabaseName(s.dbPath());
        ASSERT_TRUE(other.open());
        // BEGIN IMMEDIATE takes SQLite's write lock at once, holding the conversion at its first
        // step. The window stays usable, and the three pause events wait in the queue.
        ASSERT_TRUE(QSqlQuery(other).exec("BEGIN IMMEDIATE"));
        f.show();
        ASSERT_TRUE(waitFor([&] { return f.LogUpgradeStatus && f.LogUpgradeStatus->isVisible(); }, 20000));
        EXPECT_TRUE(f.station().logUpgradeRunning());
        EXPECT_TRUE(f.isVisible());
        EXPECT_TRUE(f.statusBar()->isVisible());
        EXPECT_EQ(f.LogUpgradeStatus->text(), QStringLiteral("Обновление журнала: подсчёт записей… 0 %"));
        for (int i = 0; i < 3; ++i)
            f.station().AppendEvent(LogEvent::PauseOn, 2);
        QSqlQuery(other).exec("ROLLBACK");
        other.close();
    }
    QSqlDatabase::removeDatabase("other-program");
    ASSERT_TRUE(waitFor([&] { return !f.station().logUpgradeRunning() && !f.LogUpgradeStatus->isVisible(); }, 120000));
    EXPECT_FALSE(f.statusBar()->isVisible()); // the central archive is not enabled
    EXPECT_TRUE(s.dialogs.shown.empty());
    ASSERT_TRUE(f.station().waitLogWritten());
    // 20000 old records, one start and the three queued pauses, with the counter agreeing; closing
    // adds the stop record.
    EXPECT_EQ(scalar(R"(SELECT count(*) FROM "Messages")"), 20000 + 1 + 3);
    EXPECT_EQ(scalar(R"(SELECT "Records" FROM "MessagesCount")"), 20000 + 1 + 3);
    EXPECT_EQ(scalar(R"(SELECT count(*) FROM sqlite_master WHERE name='MessagesChannelValues')"), 1);
    f.close();
    EXPECT_EQ(scalar(R"(SELECT "Records" FROM "MessagesCount")"), 20000 + 1 + 3 + 1);
}

// «Журнал не записывается» shows while records cannot be stored, whatever else the status line holds
// or does not: the central archive off (the line has nothing else to say) or on, and a port's message
// beside it.
TEST(StartUp, TheLogWarningShowsWhileRecordsCannotBeStoredWithTheArchiveOffOrOn)
{
    for (const bool archive : {false, true}) {
        SCOPED_TRACE(archive ? "archive on" : "archive off");
        Rig s;
        if (archive) {
            HistorianSettings h;
            // Enabled with no server named, the archive shows its own status part, so the bar is
            // visible from the start only in this pass.
            h.enabled = true; // no server named: the line says so, nothing is sent
            IniFile ini(s.ini());
            ASSERT_TRUE(h.write(ini));
        }
        TForm1 &f = s.make();
        ASSERT_TRUE(f.FormCreate());
        f.CreateWindows();
        f.resize(1600, 700);
        f.show();
        ASSERT_TRUE(f.station().waitLogWritten());
        QStatusBar *bar = f.statusBar();
        ASSERT_TRUE(f.LogWriteStatus);
        EXPECT_EQ(bar->isVisible(), archive);
        EXPECT_FALSE(f.LogWriteStatus->isVisible());
        EXPECT_EQ(f.Historian->HistorianStatus->isVisible(), archive);

        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other-program");
        other.setDatabaseName(s.dbPath());
        ASSERT_TRUE(other.open());
        ASSERT_TRUE(QSqlQuery(other).exec("BEGIN IMMEDIATE"));
        // With the write lock held by the other connection, this record cannot be stored, which
        // must bring up the warning.
        f.station().AppendEvent(LogEvent::PauseOn, LogCode::DirectionStop);
        EXPECT_TRUE(waitFor([&] { return f.LogWriteStatus->isVisible(); }, 60000));
        EXPECT_TRUE(bar->isVisible());
        EXPECT_TRUE(f.LogWriteStatus->text().startsWith(QStringLiteral("Журнал не записывается: ")))
            << f.LogWriteStatus->text().toStdString();
        // A port's message neither replaces the warning nor stays after the port is back.
        f.Monitor->onPortState(QStringLiteral("COM7"), QStringLiteral("нет такого устройства"));
        EXPECT_TRUE(f.LogWriteStatus->isVisible());
        EXPECT_TRUE(bar->currentMessage().startsWith(QStringLiteral("Порт COM7 не открывается")));
        // The message is drawn left of the permanent parts: they leave it room.
        QApplication::processEvents();
        // The leftmost x of the visible permanent labels must lie beyond the width of the port
        // message, so the message is drawn in full.
        int left = bar->width();
        for (QLabel *part : bar->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly))
            if (part->isVisible())
                left = std::min(left, part->x());
        EXPECT_GT(left, bar->fontMetrics().horizontalAdvance(bar->currentMessage()));
        f.Monitor->onPortState(QStringLiteral("COM7"), QString());
        EXPECT_TRUE(bar->currentMessage().isEmpty());
        EXPECT_TRUE(bar->isVisible());

        QSqlQuery(other).exec("ROLLBACK");
        other.close();
        // The handle is dropped before removeDatabase, so the connection is no longer in use when
        // it is removed.
        other = QSqlDatabase();
        QSqlDatabase::removeDatabase("other-program");
        EXPECT_TRUE(waitFor([&] { return !f.LogWriteStatus->isVisible(); }, 60000));
        EXPECT_EQ(bar->isVisible(), archive);
        // After the lock is released, the warning goes, the bar returns to its earlier visibility,
        // one error dialog has been shown and the pause record is stored exactly once.
        EXPECT_EQ(s.dialogs.errors.size(), 1) << s.dialogs.errors.join('\n').toStdString();
        EXPECT_EQ(s.records().filter("ZAZUDurazurPauseON").size(), 1);
        f.close();
    }
}
