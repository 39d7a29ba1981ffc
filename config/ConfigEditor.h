#pragma once
#include "config/ConfigOps.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class Station;
class TSerialParameters;

// The configuration editor on the settings tab: device tree, property panel, add, delete, apply.
// The decisions and the rows written live in ConfigRules and ConfigOps; this class reads and fills
// the controls.
class ConfigEditor : public QObject {
    Q_OBJECT
public:
    // `pages` is the main window's tab control; `serialParameters` the port dialog it keeps, made here
    // when first needed.
    ConfigEditor(Station &station, QWidget *sheet, QTabWidget *pages, QPointer<TSerialParameters> &serialParameters);

    // Rebuilds the live monitor after a stored change (panels, poll table); set by the main window.
    // False when the configuration could not be read: polling has stopped and the error was shown.
    std::function<bool()> RebuildMonitor;

    // Start-up: no property control is shown until a node is selected.
    void HideProperties();

    // Tree nodes carry the row ID and the channel number (-1 on a node not stored yet).
    static constexpr int NodeIdRole = Qt::UserRole;
    static constexpr int NodeChannelRole = Qt::UserRole + 1;
    static QString PlaceholderText() { return QStringLiteral("[...]"); }

    // ---- handlers and routines ----
    void SettingsSheetShow();
    void UpdateTree();
    void MBTreeGetSelectedIndex();
    void ShowProps(int level);
    void CleanCtrls();
    void EnabledCtrls(const QString &list);
    void VisibleCtrls(const QString &list);
    void SetDefaultColor();
    void DevicePortEnter();
    void CancelBtnClick();
    void ApplyBtnClick();
    void AddChanClick();
    void DelRegBtnClick();
    void PortParamClick();

    void NameEdtChange();
    void DevicePortChange();
    void ChannelNumChange();
    void ReadPeriodChange();
    void DeviceAddressChange();
    void TypeEdtChange();
    void ScaleChange();
    void CheckMainValueClick();
    void RegTypeChange();
    void ValueKindBoxChange();
    void CheckReadClick();
    void CheckWriteClick();
    void ChannelEnabledBoxClick();
    void ColorBoxChange();

    // The ports present on this system (device paths); QSerialPortInfo unless a test replaces it.
    std::function<QStringList()> PresentPorts;

    // ---- controls ----
    QTreeWidget *MBTree = nullptr;
    QWidget *PropPanel = nullptr;
    QPushButton *AddChan = nullptr, *DelRegBtn = nullptr;
    QPushButton *CutOffBaseBtn = nullptr, *FillerBtn = nullptr; // never shown; the history tools' own
    QLabel *NameLabel = nullptr, *PortLabel = nullptr, *DeviceAddressLabel = nullptr, *ChannelNumLabel = nullptr,
           *HEXLabel = nullptr, *ReadPeriodLabel = nullptr, *TypeEdtLabel = nullptr, *ScaleLabel = nullptr,
           *RegTypeLabel = nullptr, *ValueKindLabel = nullptr, *ColorBoxLabel = nullptr;
    QLineEdit *NameEdt = nullptr, *DeviceAddress = nullptr, *ChannelNum = nullptr, *ReadPeriod = nullptr,
              *Scale = nullptr;
    QComboBox *DevicePort = nullptr, *TypeEdt = nullptr, *RegType = nullptr, *ColorBox = nullptr;
    // How the register's 16 bits read (Registers.Type): unsigned limited to 32766, signed, unsigned to 65535.
    QComboBox *ValueKindBox = nullptr;
    QToolButton *PortParam = nullptr;
    QCheckBox *CheckMainValue = nullptr, *CheckRead = nullptr, *CheckWrite = nullptr, *ChannelEnabledBox = nullptr,
              *CheckGraph = nullptr;
    QPushButton *ApplyBtn = nullptr, *CancelBtn = nullptr;

    // The selected node, or null; its level (-1 for none).
    QTreeWidgetItem *selectedNode() const;
    static int levelOf(const QTreeWidgetItem *node);
    // Whether DevicePort shows one of its list entries (not a typed name).
    bool portEntrySelected() const;
    TSerialParameters *serialDialog();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildUi();
    void wire();
    void showApply(QWidget *tested);
    void selectColor(int code);
    // Preselects the serial dialog from the stored row of a port.
    void showPortParamsOf(const QString &portName);
    QString dialogPort_; // the port the dialog's lists were last preselected for
    int selectedColor() const;
    void rebuildMonitor();
    bool monitorStale_ = false; // the last rebuild failed
    // Shows a refusal, or does what a stored change asks; false for a refusal or a cancel.
    bool settle(const ConfigOutcome &outcome);
    void reportError(const std::exception &e);
    ConfigOps::WriteGate writeGate();

    Station &station_;
    QWidget *sheet_;
    QTabWidget *pages_;
    QPointer<TSerialParameters> &serialParameters_;
};
