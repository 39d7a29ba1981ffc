#pragma once
#include <QDialog>

// The serial parameters dialog, shown without blocking the main window.
class TSerialParameters : public QDialog {
    Q_OBJECT
public:
    explicit TSerialParameters(QWidget *parent = nullptr);
};
