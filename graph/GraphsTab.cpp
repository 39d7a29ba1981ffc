/*
 * Runs the top row of the graphs tab. Entering the tab refills the list with the titles of the
 * windows the callback returns and selects the visible one that was raised last. Leaving the tab
 * hides the row's controls. Choosing a name brings the windows with that title forward, and the
 * add button switches to the monitor sheet.
 */
#include "graph/GraphsTab.h"
#include "graph/TGraphView.h"

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>

GraphsTab::GraphsTab(Controls c, std::function<QList<TGraphView *>()> windows, QObject *parent)
    : QObject(parent), c_(c), windows_(std::move(windows))
{
    // Starts at the page in front, so the first tab change can tell whether the graph sheet was
    // the one left.
    current_ = c_.PageControl1->currentWidget();
    connect(c_.PageControl1, &QTabWidget::currentChanged, this, [this] {
        QWidget *now = c_.PageControl1->currentWidget();
        // The row is hidden only when the graph sheet is left, not on every change between other
        // tabs.
        if (current_ == c_.GraphSheet && now != c_.GraphSheet)
            GraphSheetHide();
        current_ = now;
        if (now == c_.GraphSheet)
            GraphSheetShow();
    });
    connect(c_.GraphsList, &QComboBox::activated, this, &GraphsTab::GraphsListSelect);
    connect(c_.AddGraph, &QPushButton::clicked, this, &GraphsTab::AddGraphClick);
}

void GraphsTab::GraphSheetShow()
{
    c_.GraphsList->clear();
    // The list names the window in front, as the operator sees it (the last raised of its siblings).
    int front = -1;
    qsizetype frontOrder = -1;
    const QList<TGraphView *> windows = windows_();
    for (int i = 0; i < windows.size(); ++i) {
        TGraphView *gv = windows[i];
        c_.GraphsList->addItem(gv->windowTitle());
        const qsizetype order = gv->parent() ? gv->parent()->children().indexOf(gv) : i;
        if (gv->isVisibleTo(c_.GraphSheet) && order > frontOrder) {
            front = i;
            frontOrder = order;
        }
    }
    // When no window is visible, front stays -1, so no item is selected.
    c_.GraphsList->setCurrentIndex(front);
    // The list appears only with two or more windows, and the hint only with none.
    if (c_.GraphsList->count() > 1)
        c_.GraphsList->show();
    if (c_.GraphsList->count() == 0)
        c_.GraphsHintLabel->show();
}

void GraphsTab::GraphSheetHide()
{
    c_.AddGraph->hide();
    c_.GraphsList->hide();
    c_.GraphAddList->hide();
    c_.GraphsHintLabel->hide();
}

void GraphsTab::GraphsListSelect()
{
    const QString name = c_.GraphsList->currentText();
    // Every window with the chosen title is shown and raised, so windows sharing a title all come
    // forward.
    for (TGraphView *gv : windows_()) {
        if (gv->windowTitle() != name)
            continue;
        gv->show();
        gv->raise();
    }
}

void GraphsTab::AddGraphClick() { c_.PageControl1->setCurrentWidget(c_.MonitorSheet); }
