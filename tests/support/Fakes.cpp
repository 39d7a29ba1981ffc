/*
 * Scripted dialogs that answer from queues and record each box they show, plus waitFor, which
 * polls a condition while running the Qt event loop.
 */
#include "support/Fakes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

Dialogs::Button ScriptedDialogs::message(const QString &caption, const QString &text, Icon icon, int buttons)
{
    shown.push_back({caption, text, icon, buttons, {}});
    if (answers.empty())
        return Ok;
    const Button b = answers.front();
    answers.pop_front();
    return b;
}

Dialogs::Button ScriptedDialogs::question(const QString &caption, const QString &text, Icon icon, const QString &okName,
                                          const QString &cancelName)
{
    // Goes through message() so the box is recorded and takes the next queued answer; the next
    // line then adds the button names to that entry.
    const Button b = message(caption, text, icon, Ok | Cancel);
    shown.back().buttonNames = {okName, cancelName};
    return b;
}

QString ScriptedDialogs::saveFileName(const QString &, const QString &defaultName, const QString &)
{
    saveDefaults << defaultName;
    // The default name is recorded before this check, so even unanswered save dialogs appear in
    // saveDefaults.
    if (saveNames.empty())
        return {};
    QString s = saveNames.front();
    saveNames.pop_front();
    return s;
}

int ScriptedDialogs::count(const QString &text) const
{
    int n = 0;
    for (const auto &s : shown)
        n += s.text == text;
    return n;
}

bool waitFor(const std::function<bool()> &cond, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        // The deadline is checked only after a false condition, so a condition already true
        // returns true even with timeout 0.
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}
