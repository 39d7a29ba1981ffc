// Takes the manual's pictures from the real windows: builds the demo installation in a temporary
// directory with its devices simulated on pseudo-terminals, runs the main window offscreen until
// every panel shows a value, and grabs the windows an operator meets.
// Usage: kestshots OUTPUT_DIR   (run with QT_QPA_PLATFORM=offscreen)
// Windows that this build does not have (a button or a menu item missing) are left out with a note
// on stderr; the manual then shows its text without that picture.
#include "base/DateTime.h"
#include "base/Dialogs.h"
#include "app/TAboutBox.h"
#include "app/TForm1.h"
#include "config/TSerialParameters.h"
#include "sim/SimLine.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "store/LogRecords.h"
#include "store/MessageLog.h"
#include "tools/DemoInstall.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

// Boxes are not shown: confirmations are answered OK, messages go to stderr.
class QuietDialogs final : public Dialogs {
public:
    // Returns Ok whatever the icon and the last argument are, so every box the program raises
    // during the run is accepted without stopping on a modal window.
    Button message(const QString &caption, const QString &text, Icon, int) override
    {
        std::fprintf(stderr, "kestshots: message \"%s\": %s\n", qPrintable(caption), qPrintable(text));
        return Ok;
    }
    void showError(const QString &text) override { std::fprintf(stderr, "kestshots: error: %s\n", qPrintable(text)); }
    // The save dialog returns an empty name and the printer setup returns false, so no file or
    // printer window ever opens while the pictures are taken.
    QString saveFileName(const QString &, const QString &, const QString &) override { return QString(); }
    bool printSetup(QPrinter &) override { return false; }
};

// Runs the event loop until done() or the deadline; true when done.
bool waitFor(const std::function<bool()> &done, int deadlineMs)
{
    // Each pass runs a fresh local event loop for 50 ms, so timers, line reads and repaints go on
    // between checks. The deadline is checked only after done() fails, so a condition that already
    // holds returns true at once, and the wait can overrun the deadline by about one 50 ms slice.
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > deadlineMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Lets timers and repaints run for a while (a window's first load, a chart's first pass).
void settle(int ms)
{
    // A condition that never holds turns waitFor into a plain timed pause; its false result is
    // dropped.
    waitFor([] { return false; }, ms);
}

class Shots {
public:
    explicit Shots(QString dir) : dir_(std::move(dir)) {}

    // processEvents first flushes pending layout and paint work so grab() renders the latest
    // state. Each written path goes to stdout on its own line; a failed write goes to stderr and
    // sets failed_, which main turns into exit code 1.
    void save(QWidget *w, const QString &name)
    {
        QApplication::processEvents();
        const QString path = QDir(dir_).filePath(name + QStringLiteral(".png"));
        if (!w->grab().save(path)) {
            std::fprintf(stderr, "kestshots: cannot write %s\n", qPrintable(path));
            failed_ = true;
            return;
        }
        std::printf("%s\n", qPrintable(path));
    }
    // A skipped picture is only reported; unlike a failed write it does not change the exit code.
    void skip(const char *name, const char *why) { std::fprintf(stderr, "kestshots: no picture %s: %s\n", name, why); }
    bool failed() const { return failed_; }

private:
    QString dir_;
    bool failed_ = false;
};

// Two hours of history before the demo starts: an earlier run with wandering readings, a pause, a
// device that stopped answering for a while, and its stop. Written through the program's own log.
void seedHistory(const QString &dir)
{
    // If the database cannot be opened no history is written, and the history picture shows only
    // what the live run logs.
    auto db = Database::open(dir);
    if (!db)
        return;
    ConfigStore store(db->sql());
    MessageLog log(db->sql());
    // Times are in days, so one minute is 1/1440. The history begins 125 minutes back, and its
    // stop is at begin + 121 minutes, four minutes before the live run starts.
    const double now = DayTime::fromDateTime(QDateTime::currentDateTime());
    const double minute = 1.0 / 1440;
    const double begin = now - 125 * minute;
    // add numbers records from 1 upward in the order they are written; tick advances 60000 per
    // minute step, a millisecond count.
    uint32_t id = 1;
    uint32_t tick = 1000;
    auto add = [&](MessageRecord r) {
        r.id = id++;
        log.append(r);
    };
    add(LogRecords::event(LogEvent::Start, LogCode::DirectionStart, tick, begin));
    const QList<ChannelRow> channels = store.channels();
    // Minutes 1 to 120. PauseOn is written at minute 60 and PauseOff at 70, and minutes 60 to 69
    // carry no readings at all.
    for (int m = 1; m <= 120; ++m) {
        const double at = begin + m * minute;
        tick += 60000;
        if (m == 60)
            add(LogRecords::event(LogEvent::PauseOn, LogCode::DirectionStop, tick, at));
        if (m == 70)
            add(LogRecords::event(LogEvent::PauseOff, LogCode::DirectionStart, tick, at));
        if (m >= 60 && m < 70)
            continue;
        for (const ChannelRow &ch : channels) {
            // Channels that are not main values carry set-points, logged only at minute 1 and, for
            // device 1 register 0x20, again at minute 80. That channel is logged as 250 - 20 = 230
            // at minute 1 and as 250 at minute 80, which is the raise. Register 0x21 gives 200 on
            // any device.
            if (!ch.channelMainValue) {
                // Set-points, as the simulated devices hold them; one was raised during the run.
                const int32_t setPoint = ch.reg == 0x21 ? 200 : ch.address == 3 ? 540 : ch.address == 2 ? 320 : 250;
                if (m == 1)
                    add(LogRecords::reading(ch, setPoint - (ch.reg == 0x20 && ch.address == 1 ? 20 : 0), tick, at));
                if (m == 80 && ch.reg == 0x20 && ch.address == 1)
                    add(LogRecords::reading(ch, setPoint, tick, at));
                continue;
            }
            // Device 3's main values stop from minute 90 to 95: a non-answer record at 90, an
            // offline record at 92, and readings again from 96.
            if (ch.address == 3 && m >= 90 && m < 96) {
                if (m == 90)
                    add(LogRecords::nonAnswer(ch, tick, at));
                if (m == 92)
                    add(LogRecords::offline(ch, tick, at));
                continue;
            }
            // Adding the channel id to the phase keeps channels from moving in step. A type 2
            // channel flips every 30 minutes: m = 29 gives 0, 30 gives 1 and 60 gives 0. Other
            // channels swing around 140 or 230, and device 3 adds 280, so about 510, near its
            // simulated 512 and 528.
            const double phase = m / 20.0 + ch.id;
            int32_t value = 0;
            if (ch.mbType == 2)
                value = (m / 30) % 2;
            else if (ch.multiplier < 0.05)
                value = 140 + int(30 * std::sin(phase));
            else
                value = 230 + int(25 * std::sin(phase)) + (ch.address == 3 ? 280 : 0);
            add(LogRecords::reading(ch, value, tick, at));
        }
    }
    add(LogRecords::event(LogEvent::Stop, LogCode::DirectionStop, tick, begin + 121 * minute));
    // The log is flushed once, after every record is appended and before the main window opens the
    // same directory.
    log.flush();
}

// The demo's devices, as tools/run-monitor.sh starts them with kestsim; values move every second.
struct DemoLines {
    // Two simulated lines are created in the program directory. Their port paths become the ports
    // of the demo installation.
    SimLine com1, com2;
    QTimer walk;
    int step = 0;

    explicit DemoLines(const QDir &dir) : com1(dir.filePath("com1")), com2(dir.filePath("com2"))
    {
        SimDevice d1;
        d1.address = 1;
        d1.inputRegisters = {{0x10, 231}, {0x11, 142}};
        d1.holdingRegisters = {{0x20, 250}, {0x21, 200}};
        SimDevice d2;
        d2.address = 2;
        d2.inputRegisters = {{0x10, 322}};
        d2.discreteInputs = {{0, 1}};
        d2.holdingRegisters = {{0x20, 320}};
        SimDevice d3;
        d3.address = 3;
        d3.inputRegisters = {{0, 512}, {1, 528}};
        d3.holdingRegisters = {{5, 540}};
        com1.addDevice(d1);
        com1.addDevice(d2);
        com2.addDevice(d3);
        // Each second four input registers move around their starting values. The uint16_t cast
        // truncates, so device 1 register 0x10 stays between 225 and 237. One cosine keeps device
        // 1's two registers from peaking together.
        QObject::connect(&walk, &QTimer::timeout, [this] {
            ++step;
            com1.setInputRegister(1, 0x10, uint16_t(231 + 6 * std::sin(step / 2.0)));
            com1.setInputRegister(1, 0x11, uint16_t(142 + 5 * std::cos(step / 3.0)));
            com1.setInputRegister(2, 0x10, uint16_t(322 + 4 * std::sin(step / 2.5)));
            com2.setInputRegister(3, 1, uint16_t(528 + 7 * std::sin(step / 2.0)));
        });
        walk.start(1000);
    }
    // ok() is false if either line failed to open; main then prints both lines' errors and exits
    // 1.
    bool ok() const { return com1.ok() && com2.ok(); }
};

// Compares against a snapshot taken before a click and returns the first visible top-level widget
// that is not in it, or null.
QWidget *newTopLevel(const QList<QWidget *> &before)
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && !before.contains(w))
            return w;
    return nullptr;
}

// A log grid that has rows beyond its header, or no such grid in this build.
bool gridFilled(QWidget *window, const char *name)
{
    // A missing grid, or one without a model, counts as filled, so waiting on a build without that
    // grid ends at once.
    auto *grid = window->findChild<QAbstractItemView *>(QLatin1String(name));
    return !grid || !grid->model() || grid->model()->rowCount() > 1;
}

QAction *actionNamed(QWidget *form, const QString &text)
{
    // Mnemonic ampersands are removed before the prefix match, so "&Name" and a trailing ellipsis
    // still match.
    for (QAction *a : form->findChildren<QAction *>())
        if (a->text().remove(QLatin1Char('&')).startsWith(text)) // "Статистика связи..." too
            return a;
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestmonitor"));
    // Closing the table and other windows must not make the application quit while the run goes
    // on.
    QApplication::setQuitOnLastWindowClosed(false);
    // Numbers and dates are formatted in Russian on every picture, whatever the machine's locale.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    // Arguments are counted only after QApplication is built, because it strips Qt's own options
    // such as -platform from argc and argv.
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestshots OUTPUT_DIR\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    // Declared before lines, so the temporary directory is removed last, after the simulated lines
    // and the form are gone.
    QTemporaryDir tmp;
    const QDir prog(tmp.path());
    DemoLines lines(prog);
    if (!lines.ok()) {
        std::fprintf(stderr, "kestshots: simulated lines: %s %s\n", qPrintable(lines.com1.error()),
                     qPrintable(lines.com2.error()));
        return 1;
    }
    QString error;
    if (!DemoInstall::write(prog.path(), lines.com1.portPath(), lines.com2.portPath(), &error)) {
        std::fprintf(stderr, "kestshots: %s\n", qPrintable(error));
        return 1;
    }
    seedHistory(prog.path());

    QuietDialogs dialogs;
    AppEnvironment env;
    env.iniPath = prog.filePath(QStringLiteral("kestmonitor.INI"));
    env.dialogs = &dialogs;
    env.openUrl = [](const QUrl &) { return true; };
    // openUrl reports success without opening anything. A failed FormCreate exits 1 with no
    // message of its own.
    auto form = std::make_unique<TForm1>(env);
    if (!form->FormCreate())
        return 1;
    form->CreateWindows();
    form->resize(1000, 640);
    form->show();
    Shots shots(out);

    // Monitor: every panel shows a value; the first one also its set-points.
    const auto values = form->PanelHost->findChildren<QLineEdit *>();
    // Waits up to 15 s until every visible MonitorValue field has text. shown > 0 stops a monitor
    // with no panels from counting as ready. A timeout only warns, and the picture is still taken.
    const bool polled = waitFor(
        [&] {
            int shown = 0, filled = 0;
            for (QLineEdit *e : values)
                if (e->objectName().startsWith(QLatin1String("MonitorValue")) && e->isVisibleTo(form.get())) {
                    ++shown;
                    filled += !e->text().isEmpty();
                }
            return shown > 0 && shown == filled;
        },
        15000);
    if (!polled)
        std::fprintf(stderr, "kestshots: not every panel had a value in time\n");
    QList<QToolButton *> graphButtons, tableButtons, moreButtons;
    for (QToolButton *b : form->PanelHost->findChildren<QToolButton *>()) {
        const QString n = b->objectName();
        if (n.startsWith(QLatin1String("GR")))
            graphButtons << b;
        else if (n.startsWith(QLatin1String("TB")))
            tableButtons << b;
        else if (n.startsWith(QLatin1String("MR")))
            moreButtons << b;
    }
    // Buttons are ordered by the number after the two-letter prefix, not by text, so GR2 comes
    // before GR10 and first() is the lowest-numbered panel.
    auto byId = [](QToolButton *a, QToolButton *b) {
        return a->objectName().mid(2).toInt() < b->objectName().mid(2).toInt();
    };
    std::sort(graphButtons.begin(), graphButtons.end(), byId);
    std::sort(tableButtons.begin(), tableButtons.end(), byId);
    std::sort(moreButtons.begin(), moreButtons.end(), byId);
    // Only the first panel's more button is clicked, so only that panel shows its set-points in
    // the monitor picture.
    if (!moreButtons.isEmpty()) {
        QToolButton *more = moreButtons.first();
        more->click();
        // The set-points have their own, slower period.
        QWidget *panel = more->parentWidget();
        if (!waitFor(
                [panel] {
                    for (QLineEdit *e : panel->findChildren<QLineEdit *>())
                        if (e->isVisibleTo(panel) && e->text().isEmpty())
                            return false;
                    return true;
                },
                12000))
            std::fprintf(stderr, "kestshots: the set-points had no value in time\n");
    }
    form->PageControl1->setCurrentWidget(form->MonitorSheet);
    shots.save(form.get(), QStringLiteral("monitor"));

    // History.
    form->PageControl1->setCurrentWidget(form->LogSheet);
    settle(300);
    // The result is ignored: after five seconds the history is grabbed as it stands.
    waitFor([&] { return gridFilled(form.get(), "EventsGrid"); }, 5000);
    shots.save(form.get(), QStringLiteral("history"));

    // A graph window, opened by its panel's button, on the graphs tab.
    if (!graphButtons.isEmpty()) {
        graphButtons.first()->click();
        settle(1500);
        shots.save(form.get(), QStringLiteral("graph"));
    } else {
        shots.skip("graph", "no graph button on the panels");
    }

    // A table window, opened by its panel's button.
    if (!tableButtons.isEmpty()) {
        const QList<QWidget *> before = QApplication::topLevelWidgets();
        tableButtons.first()->click();
        settle(800);
        // The table window is looked up three ways: the active window, then a child named TV plus
        // the panel number (TB3 gives TV3), then any new visible top-level widget.
        QWidget *tv = QApplication::activeWindow();
        if (!tv || tv == form.get())
            tv = form->findChild<QWidget *>(QStringLiteral("TV") + tableButtons.first()->objectName().mid(2));
        if (!tv)
            tv = newTopLevel(before);
        if (tv && tv->isVisible()) {
            waitFor([&] { return gridFilled(tv, "StringGrid1"); }, 5000);
            shots.save(tv, QStringLiteral("table"));
            tv->close();
        } else {
            shots.skip("table", "the table window did not open");
        }
    } else {
        shots.skip("table", "no table button on the panels");
    }

    // Settings: a device's properties, then its port's line parameters.
    form->PageControl1->setCurrentWidget(form->SettingsSheet);
    // The first device is selected so the settings picture shows its properties; an empty or
    // missing tree leaves the page as it is.
    if (auto *tree = form->findChild<QTreeWidget *>(QStringLiteral("MBTree")); tree && tree->topLevelItemCount() > 0) {
        tree->setCurrentItem(tree->topLevelItem(0));
        settle(300);
    }
    shots.save(form.get(), QStringLiteral("settings"));
    auto *portParam = form->findChild<QToolButton *>(QStringLiteral("PortParam"));
    // A missing or hidden button is not reported here; the check of the dialog below then records
    // the skip.
    if (portParam && portParam->isVisibleTo(form.get())) {
        portParam->click();
        settle(300);
    }
    if (form->SerialParameters && form->SerialParameters->isVisible()) {
        shots.save(form->SerialParameters, QStringLiteral("serial"));
        form->SerialParameters->hide();
    } else {
        shots.skip("serial", "the serial parameters dialog did not open");
    }

    // The communication statistics, where this build has them.
    if (QAction *stats = actionNamed(form.get(), QStringLiteral("Статистика связи"))) {
        const QList<QWidget *> before = QApplication::topLevelWidgets();
        stats->trigger();
        settle(800);
        // As with the table window, fallbacks follow: a new top-level widget, then a visible
        // window other than the form whose title contains the statistics word.
        QWidget *w = form->findChild<QWidget *>(QStringLiteral("CommStatistics"));
        if (!w || !w->isVisible())
            w = newTopLevel(before);
        if (!w) {
            for (QWidget *t : QApplication::topLevelWidgets())
                if (t->isVisible() && t != form.get() && t->windowTitle().contains(QStringLiteral("Статистика")))
                    w = t;
        }
        if (w)
            shots.save(w, QStringLiteral("statistics"));
        else
            shots.skip("statistics", "no window appeared");
    } else {
        shots.skip("statistics", "no menu item \"Статистика связи\"");
    }

    // The about box.
    form->HelpMenu->trigger();
    settle(200);
    if (form->AboutBox && form->AboutBox->isVisible())
        shots.save(form->AboutBox, QStringLiteral("about"));

    form->close();
    // The form is destroyed explicitly, before the simulated lines and the temporary directory.
    // The exit code is 1 only when a picture could not be written.
    form.reset();
    return shots.failed() ? 1 : 0;
}
