#pragma once
#include <QWidget>

// A channel's graph window. The first instance is the template whose size and position the
// per-channel windows copy.
class TGraphView : public QWidget {
    Q_OBJECT
public:
    explicit TGraphView(QWidget *parent = nullptr);
    // Stores the window's settings as it closes; canClose stays true.
    virtual void FormCloseQuery(bool &canClose);
};
