#pragma once
#include <QList>
#include <QObject>
#include <functional>

class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;
class QTabWidget;
class QWidget;
class TGraphView;

// The graphs tab of the main window: the hint while it holds no graph, and the list on the top row
// that brings one of several graph windows to the front.
class GraphsTab : public QObject {
    Q_OBJECT
public:
    struct Controls {
        QTabWidget *PageControl1 = nullptr;
        QWidget *GraphSheet = nullptr, *MonitorSheet = nullptr;
        QComboBox *GraphsList = nullptr;
        QLabel *GraphsHintLabel = nullptr;
        QPushButton *AddGraph = nullptr;
        QListWidget *GraphAddList = nullptr;
    };
    // windows: the open graph windows, in panel order and, within a panel, in its order.
    GraphsTab(Controls c, std::function<QList<TGraphView *>()> windows, QObject *parent);

    void GraphSheetShow();
    void GraphSheetHide();
    void GraphsListSelect();
    void AddGraphClick();

private:
    Controls c_;
    std::function<QList<TGraphView *>()> windows_;
    QWidget *current_ = nullptr;
};
