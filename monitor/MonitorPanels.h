#pragma once
#include "poll/Acquisition.h"

#include <QFrame>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <functional>
#include <vector>

class QLineEdit;
class QTabWidget;
class QToolButton;
class Station;
class TGraphView;
class TTableView;

// A live panel: controls marked as bottom-anchored follow its lower edge when it grows or shrinks.
class MonitorPanel : public QFrame {
    Q_OBJECT
public:
    using QFrame::QFrame;
    static void anchorBottom(QWidget *w) { w->setProperty("anchorBottom", true); }

protected:
    void resizeEvent(QResizeEvent *e) override;
};

// The main window's controls the panels are built from and shown in.
struct MonitorHost {
    QTabWidget *PageControl1 = nullptr;
    QWidget *GraphSheet = nullptr;
    QWidget *PanelHost = nullptr;
    QFrame *MPanel = nullptr; // invisible template of the live panels
    QToolButton *MoreBtn = nullptr, *LessBtn = nullptr;
    std::function<QWidget *()> TableViewTemplate; // the table windows' template, once it exists
};

// The monitor tab's panels, one per channel, with their register lines, and the value edit bound
// to every poll row.
class MonitorPanels : public QObject, public AcquisitionView {
    Q_OBJECT
public:
    static constexpr int Spacing = 10;
    static constexpr int Columns = 3;

    MonitorPanels(Station &station, MonitorHost host, QObject *parent);

    void CreatePanels();
    void AddVariable(int id);
    void ClearVariables();
    void ArrangeChannels(int columns);
    // What the monitor says when it has no panel: what to do, on the settings tab, to get some.
    static QString EmptyHintText(bool devicesConfigured);
    void ShowEmptyHint(const QString &text); // empty: hidden
    QLabel *EmptyHint() const { return emptyHint_; }

    void MoreBtnClick(QToolButton *sender);
    void LessBtnClick(QToolButton *sender);
    void GraphBtnClick(QToolButton *sender);
    void TableBtnClick(QToolButton *sender);

    const QList<QPointer<QFrame>> &Panels() const { return panels_; }
    int PanelCount() const { return int(panels_.size()); }
    QLineEdit *ValueEdit(int row) const; // by the row's position in the poll list
    QList<TGraphView *> graphWindows(QWidget *panel) const;

    // The poll pass's view of the edits (from the window's event loop).
    void setColor(int row, EditColor color) override;
    void setText(int row, const QString &text) override;
    void showNoData(bool noData) override
    {
        if (onNoData)
            onNoData(noData);
    }
    void showPortState(const QString &portName, const QString &why) override;
    // Every value edit emptied (a pause).
    void clearValues();
    void showError(const QString &text) override
    {
        if (onError)
            onError(text);
    }
    // The rest of the acquisition's news, for the main window.
    std::function<void(bool)> onNoData;
    std::function<void(const QString &, const QString &)> onPortState;
    std::function<void(const QString &)> onError;

protected:
    // A value edit's tooltip: its row's communication counters, made when it is asked for, so that
    // the poll pass never spends anything on it.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QFrame *newPanel(const ChannelRow &main, const QString &deviceName);
    QWidget *cloneEdit(const char *templateName, const QString &name, QWidget *parent);
    QToolButton *cloneButton(QToolButton *tmpl, const QString &name, QWidget *parent);
    void bind(int row, QLineEdit *edit);
    static int keyOf(QToolButton *sender, const char *prefix);
    static int lineCount(QWidget *panel); // 1 + its register lines
    QFrame *panelOf(int k) const;

    Station &station_;
    MonitorHost host_;
    QList<QPointer<QFrame>> panels_;
    std::vector<QPointer<QLineEdit>> valueEdits_;
    QList<ChannelRow> channels_; // as read by the last CreatePanels
    QPointer<QLabel> emptyHint_;
};
