/*
 * Implements the Dialogs interface with Qt's standard modal boxes and dialogs, each opened over
 * parent_. message() and question() share setUp() for the caption and icon. They turn the Dialogs
 * button flags into QMessageBox standard buttons and turn the button pressed back into a
 * Dialogs::Button. showError(), saveFileName() and printSetup() pass straight to Qt's static or
 * modal dialogs.
 */
#include "base/QtDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QPrintDialog>
#include <QPrinter>

namespace {

// An empty caption falls back to the program title. Dialogs::Icon::Stop is shown as Qt's Critical
// icon.
void setUp(QMessageBox &box, const QString &caption, const QString &text, Dialogs::Icon icon)
{
    box.setWindowTitle(caption.isEmpty() ? QString::fromUtf8(Dialogs::ProgramTitle) : caption);
    box.setText(text);
    switch (icon) {
    case Dialogs::Icon::None: box.setIcon(QMessageBox::NoIcon); break;
    case Dialogs::Icon::Information: box.setIcon(QMessageBox::Information); break;
    case Dialogs::Icon::Warning: box.setIcon(QMessageBox::Warning); break;
    case Dialogs::Icon::Stop: box.setIcon(QMessageBox::Critical); break;
    }
}

} // namespace

Dialogs::Button QtDialogs::message(const QString &caption, const QString &text, Icon icon, int buttons)
{
    QMessageBox box(parent_);
    setUp(box, caption, text, icon);
    // Each Dialogs flag adds its own standard button, so buttons = Yes | No gives a box with
    // exactly Yes and No.
    QMessageBox::StandardButtons std;
    if (buttons & Ok)
        std |= QMessageBox::Ok;
    if (buttons & Cancel)
        std |= QMessageBox::Cancel;
    if (buttons & Yes)
        std |= QMessageBox::Yes;
    if (buttons & No)
        std |= QMessageBox::No;
    // With no known flag set (buttons = 0), the box still gets an Ok button so it can be closed.
    box.setStandardButtons(std ? std : QMessageBox::StandardButtons(QMessageBox::Ok));
    switch (box.exec()) {
    case QMessageBox::Ok: return Ok;
    case QMessageBox::Cancel: return Cancel;
    case QMessageBox::Yes: return Yes;
    case QMessageBox::No: return No;
    default:
        // Ended without an answer (the program is closing): never taken as a consent.
        if (buttons & Cancel)
            return Cancel;
        // Cancel is checked before No: with Yes | No | Cancel an unanswered box gives Cancel, with
        // Yes | No it gives No, and with Ok alone it gives Ok.
        if (buttons & No)
            return No;
        return Ok;
    }
}

Dialogs::Button QtDialogs::question(const QString &caption, const QString &text, Icon icon, const QString &okName,
                                    const QString &cancelName)
{
    QMessageBox box(parent_);
    setUp(box, caption, text, icon);
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    // button() finds both buttons because they were set on the line above. The custom names
    // replace only the labels.
    box.button(QMessageBox::Ok)->setText(okName);
    box.button(QMessageBox::Cancel)->setText(cancelName);
    box.setDefaultButton(QMessageBox::Ok);
    // Any result but Ok, including closing the box, counts as Cancel.
    return box.exec() == QMessageBox::Ok ? Ok : Cancel;
}

void QtDialogs::showError(const QString &text)
{
    // Errors always carry the program title and Qt's single Ok button.
    QMessageBox::critical(parent_, QString::fromUtf8(ProgramTitle), text);
}

QString QtDialogs::saveFileName(const QString &caption, const QString &defaultName, const QString &filter)
{
    // The program's exports replace a chosen file without asking, as the operators know them to.
    return QFileDialog::getSaveFileName(parent_, caption, defaultName, filter, nullptr,
                                        QFileDialog::DontConfirmOverwrite);
}

bool QtDialogs::printSetup(QPrinter &printer)
{
    // The dialog writes the operator's choices into the given printer. The result is true only
    // when the dialog is accepted.
    QPrintDialog dlg(&printer, parent_);
    return dlg.exec() == QDialog::Accepted;
}
