/*
 * Desktop implementation of Dialogs: every box and dialog is modal over the current parent widget,
 * or top-level when there is none.
 */
#pragma once
#include "base/Dialogs.h"

class QWidget;

// The desktop's own message boxes and dialogs.
class QtDialogs final : public Dialogs {
public:
    explicit QtDialogs(QWidget *parent = nullptr) : parent_(parent) {}
    // Lets the parent be set after construction, for example once the main window exists.
    void setParent(QWidget *parent) { parent_ = parent; }
    Button message(const QString &caption, const QString &text, Icon icon, int buttons) override;
    Button question(const QString &caption, const QString &text, Icon icon, const QString &okName,
                    const QString &cancelName) override;
    void showError(const QString &text) override;
    QString saveFileName(const QString &caption, const QString &defaultName, const QString &filter) override;
    bool printSetup(QPrinter &printer) override;

private:
    // Not owned, and may be null.
    QWidget *parent_;
};
