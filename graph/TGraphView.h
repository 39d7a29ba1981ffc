#pragma once
#include <QStringList>
#include <QWidget>

// A channel's graph window. The first instance, a window of its own, is the template whose size
// and position the per-channel windows copy; those live inside the graphs tab.
class TGraphView : public QWidget {
    Q_OBJECT
public:
    explicit TGraphView(QWidget *parent = nullptr, bool topLevel = true);
    // Stores the window's settings as it closes; canClose stays true.
    virtual void FormCloseQuery(bool &canClose);

    int ChannelKey = -1; // the Channels row ID
    int DeviceID = 0;
    int Register = 0;
    int ChannelNum = 0;
    QStringList Series;
};
