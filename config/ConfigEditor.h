#pragma once
#include <QObject>

class QWidget;
class TForm1;

// The configuration editor on the settings tab: device tree, property panel, add, delete, apply.
class ConfigEditor : public QObject {
    Q_OBJECT
public:
    ConfigEditor(TForm1 &form, QWidget *sheet);

    // Start-up: no property control is shown until a node is selected.
    void HideProperties();

private:
    TForm1 &form_;
    QWidget *sheet_;
};
