#pragma once
#include "config/ConfigOps.h"

#include <QDialog>

#include "serial/PortNames.h"

class QComboBox;
class QLabel;
class QPushButton;
struct PortRow;

// The serial parameters dialog, shown without blocking the main window. Created once and only
// shown and hidden, so its lists keep their selections between openings.
class TSerialParameters : public QDialog {
    Q_OBJECT
public:
    explicit TSerialParameters(QWidget *parent = nullptr);

    QComboBox *PortSpeed = nullptr, *PortBitW = nullptr, *PortParity = nullptr, *PortStopBit = nullptr,
              *PortFlow = nullptr;
    QPushButton *OKBtn = nullptr, *CancelBtn = nullptr;
    // Where the port leads and the line's timing (from the settings file); over TCP, that the lists
    // above do not apply.
    QLabel *LineInfo = nullptr;

    // The result: the Params text of the selections after OK; empty when created, opened or cancelled.
    QString PortParams;

    void OKBtnClick();
    void CancelBtnClick();
    // Preselects the lists from a stored port.
    void ShowPortParams(const PortRow &row);
    // Shows the device path the port name resolves to and its timing; `key` is the settings key prefix.
    void ShowLine(const QString &key, const QString &devicePath, const PortNames::LineTiming &timing);
    // The text LineInfo shows.
    static QString LineText(const QString &key, const QString &devicePath, const PortNames::LineTiming &timing);
    // The Params text of the current selections.
    QString SelectedParams() const;
    // The lists and the result as an apply reads them.
    DialogChoice Choice() const;

    void reject() override; // Escape and the close box cancel
};
