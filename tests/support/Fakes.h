#pragma once
#include "base/Clock.h"
#include "base/Dialogs.h"
#include "support/Print.h"

#include <QStringList>
#include <QTemporaryDir>
#include <atomic>
#include <deque>
#include <functional>

// A clock the test sets and moves.
class ManualClock final : public Clock {
public:
    // Atomic: the acquisition's thread reads the clock while a test moves it.
    std::atomic<double> day{44097.5}; // 23.09.2020 12:00
    std::atomic<uint32_t> ms{1000};
    double now() const override { return day; }
    uint32_t tick() const override { return ms; }
    void advanceMs(uint32_t d)
    {
        ms += d;
        day += d / 86400000.0;
    }
};

// Answers dialogs from a queue and records every box shown.
class ScriptedDialogs final : public Dialogs {
public:
    struct Shown {
        QString caption, text;
        Icon icon;
        int buttons;
        QStringList buttonNames; // of a question: what its OK and Cancel buttons say
    };
    std::vector<Shown> shown;
    QStringList errors;
    std::deque<Button> answers;    // next answers to message boxes; Ok when empty
    std::deque<QString> saveNames; // next answers to save dialogs; "" when empty
    QStringList saveDefaults;      // the default names the save dialogs were opened with
    std::function<bool(QPrinter &)> onPrint;

    Button message(const QString &caption, const QString &text, Icon icon, int buttons) override;
    Button question(const QString &caption, const QString &text, Icon icon, const QString &okName,
                    const QString &cancelName) override;
    void showError(const QString &text) override { errors << text; }
    QString saveFileName(const QString &, const QString &, const QString &) override;
    bool printSetup(QPrinter &printer) override { return onPrint ? onPrint(printer) : false; }
    int count(const QString &text) const;
};

// Waits for a condition while the event loop runs; false when the deadline passes first. The default
// deadline is long: it costs nothing while the condition comes, and a machine busy with other builds
// and tests may take seconds to run a thread that is ready.
bool waitFor(const std::function<bool()> &cond, int timeoutMs = 30000);
