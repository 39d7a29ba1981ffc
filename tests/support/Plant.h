#pragma once
// A program directory with simulated lines, the configuration written into its database, and the
// main window started on it offscreen; and the poll passes as the window's timer runs them.
#include "app/TForm1.h"
#include "sim/SimLine.h"
#include "support/Fakes.h"

#include <QList>
#include <QPair>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

class QLineEdit;
class QToolButton;

// Asks for one poll pass as the window's timer does and waits until it has run (the event loop runs
// meanwhile, so the window can be used during the pass), its records are stored and its edits shown.
bool PollOnce(TForm1 &form, int timeoutMs = 30000);

struct Plant {
    QTemporaryDir dir;
    std::unique_ptr<SimLine> line;
    ScriptedDialogs dialogs;
    Clock *clock = nullptr; // the system clock unless a test sets one
    std::unique_ptr<TForm1> form;

    Plant();
    QString ini() const { return dir.filePath("kestmonitor.INI"); }

    // Device at `address` with channels; each channel is (register, period, multiplier, set-points);
    // a channel may have its set-points written before its main row, so that they get the lower IDs.
    struct Reg {
        int reg;
        int period = 1;
        double multiplier = 0.1;
        QList<int> setPoints = {};
        bool setPointsFirst = false;
    };
    // On `port` (COM1: this plant's line; another name: mapped to `path`, or left unmapped).
    void configure(const QList<QPair<int, QList<Reg>>> &devices, const QString &port = "COM1",
                   SimLine *onLine = nullptr);
    void mapPort(const QString &port, const QString &path);

    // Starts the window; the test runs the passes itself (PollOnce) unless `timer` is true.
    TForm1 &start(bool timer = false);
    void pass() { ASSERT_TRUE(PollOnce(*form)); }

    QLineEdit *edit(const QString &name) const;
    QToolButton *button(const QString &name) const;
    QStringList records(const QString &where = "Status<>255") const;
    QStringList events() const;
};
