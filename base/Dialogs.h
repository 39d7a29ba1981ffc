#pragma once
#include <QString>

class QPrinter;

// Every message box, question, save and print dialog goes through here, so that tests answer them.
class Dialogs {
public:
    enum class Icon { None, Information, Warning, Stop };
    enum Button { Ok = 1, Cancel = 2, Yes = 4, No = 8 };
    // The program's name: the main window's title and the caption of boxes that have none of their own.
    static constexpr const char *ProgramTitle = "КЕСТ Монитор";

    virtual ~Dialogs() = default;
    // Modal message box; returns the button pressed (Ok when there is only Ok).
    virtual Button message(const QString &caption, const QString &text, Icon icon, int buttons) = 0;
    // A question whose two buttons say what they do (an operator should not have to work out what OK
    // keeps and what Cancel undoes): Ok for the first, Cancel for the second and for a box closed
    // without an answer.
    virtual Button question(const QString &caption, const QString &text, Icon icon, const QString &okName,
                            const QString &cancelName)
    {
        (void)okName;
        (void)cancelName;
        return message(caption, text, icon, Ok | Cancel);
    }
    // The application's standard error box for an error that escaped a handler.
    virtual void showError(const QString &text) = 0;
    // Save dialog; an empty result means cancelled.
    virtual QString saveFileName(const QString &caption, const QString &defaultName, const QString &filter) = 0;
    // Print dialog on the given printer; false means cancelled.
    virtual bool printSetup(QPrinter &printer) = 0;
};
