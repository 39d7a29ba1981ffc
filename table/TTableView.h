#pragma once
#include <QWidget>

// A channel's table window. The first instance is the template the per-channel windows copy.
class TTableView : public QWidget {
    Q_OBJECT
public:
    explicit TTableView(QWidget *parent = nullptr);
};
