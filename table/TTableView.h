#pragma once
#include <QWidget>

// A channel's table window. The first instance is the template the per-channel windows copy.
class TTableView : public QWidget {
    Q_OBJECT
public:
    explicit TTableView(QWidget *parent = nullptr);

    int ChannelKey = -1; // the Channels row ID
    int DeviceID = 0;
    int Register = 0;
    int ChannelNum = 0;
    QString ChannelName;
    bool Browsing = false;
};
