/*
 * Drives the station's configuration tab: a tree of devices, their channels and registers read
 * from the ConfigStore, and a property panel beside it. Selecting a node fills the panel for its
 * tree depth, enabling and showing only the controls named by EnabledList and VisibleList for that
 * level. Any change to a shown control reveals Apply and Cancel. Apply checks the shown fields
 * with FirstBadField, then hands a level-specific edit to ConfigOps behind a write gate that
 * pauses the log conversion. settle() then applies port and poll changes under an acquisition hold
 * before the tree is rebuilt and reselected. Nodes added with Add are placeholders marked by
 * channel -1 until Apply stores them.
 */
#include "config/ConfigEditor.h"
#include "config/ConfigRules.h"
#include "config/TSerialParameters.h"
#include "station/Station.h"
#include "serial/ComPorts.h"
#include "serial/PortNames.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "store/ValueKind.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScopeGuard>
#include <QSerialPortInfo>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

using namespace ConfigRules;

namespace {

const QColor kRed(255, 0, 0); // the colour value 255 of a rejected field's label

// Draws a 16×12 sample of the colour with a black frame; the rectangle is shrunk by one pixel so
// its right and bottom edges stay inside the pixmap.
QIcon swatch(int code)
{
    QPixmap pm(16, 12);
    pm.fill(QColor::fromRgb(ColorRgb(code)));
    QPainter p(&pm);
    p.setPen(Qt::black);
    p.drawRect(pm.rect().adjusted(0, 0, -1, -1));
    return QIcon(pm);
}

// A null node gives ID -1 and channel 0, so callers can pass a missing parent without checking it.
int nodeId(const QTreeWidgetItem *n) { return n ? n->data(0, ConfigEditor::NodeIdRole).toInt() : -1; }
int nodeChannel(const QTreeWidgetItem *n) { return n ? n->data(0, ConfigEditor::NodeChannelRole).toInt() : 0; }

// With no parent the node becomes a top-level item of the tree. Device and register nodes carry
// channel 0, channel nodes their channel number, and placeholders -1.
QTreeWidgetItem *addNode(QTreeWidgetItem *parent, QTreeWidget *tree, const QString &text, int id, int channel)
{
    auto *n = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
    n->setText(0, text);
    n->setData(0, ConfigEditor::NodeIdRole, id);
    n->setData(0, ConfigEditor::NodeChannelRole, channel);
    return n;
}

} // namespace

// Parented to the sheet, so the editor lives as long as the tab. PresentPorts lists the system
// paths of the serial ports present now and feeds DevicePortEnter. The widgets must exist before
// wire() connects them.
ConfigEditor::ConfigEditor(Station &station, QWidget *sheet, QTabWidget *pages,
                           QPointer<TSerialParameters> &serialParameters)
    : QObject(sheet), station_(station), sheet_(sheet), pages_(pages), serialParameters_(serialParameters)
{
    setObjectName(QStringLiteral("ConfigEditor"));
    PresentPorts = [] {
        QStringList paths;
        for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
            paths << info.systemLocation();
        return paths;
    };
    buildUi();
    wire();
}

void ConfigEditor::buildUi()
{
    // The tree and its buttons sit on the left and the property panel on the right, with equal
    // stretch.
    auto *outer = new QHBoxLayout(sheet_);

    auto *left = new QVBoxLayout;
    MBTree = new QTreeWidget(sheet_);
    MBTree->setObjectName(QStringLiteral("MBTree"));
    MBTree->setAccessibleName(QStringLiteral("Приборы, каналы и регистры"));
    MBTree->setHeaderHidden(true);
    MBTree->setColumnCount(1);
    MBTree->setSelectionMode(QAbstractItemView::SingleSelection);
    MBTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    left->addWidget(MBTree, 1);
    auto *buttons = new QHBoxLayout;
    AddChan = new QPushButton(QStringLiteral("Добавить"), sheet_);
    AddChan->setObjectName(QStringLiteral("AddChan"));
    DelRegBtn = new QPushButton(QStringLiteral("Удалить"), sheet_);
    DelRegBtn->setObjectName(QStringLiteral("DelRegBtn"));
    CutOffBaseBtn = new QPushButton(QStringLiteral("Обрезать базу"), sheet_);
    CutOffBaseBtn->setObjectName(QStringLiteral("CutOffBaseBtn"));
    // The cut-off and filler buttons are made but start hidden.
    CutOffBaseBtn->hide();
    FillerBtn = new QPushButton(QStringLiteral("Случайные данные"), sheet_);
    FillerBtn->setObjectName(QStringLiteral("FillerBtn"));
    FillerBtn->hide();
    buttons->addWidget(AddChan);
    buttons->addWidget(DelRegBtn);
    buttons->addWidget(CutOffBaseBtn);
    buttons->addWidget(FillerBtn);
    buttons->addStretch();
    left->addLayout(buttons);
    outer->addLayout(left, 1);

    PropPanel = new QWidget(sheet_);
    PropPanel->setObjectName(QStringLiteral("PropPanel"));
    outer->addWidget(PropPanel, 1);
    auto *grid = new QGridLayout(PropPanel);
    int row = 0;
    // Each field's label is its buddy, and each control says its name to screen readers and to
    // automation, which cannot see a label beside it.
    auto label = [this](const char *name, const QString &caption, QWidget *buddy) {
        auto *l = new QLabel(caption, PropPanel);
        l->setObjectName(QLatin1String(name));
        l->setBuddy(buddy);
        buddy->setAccessibleName(caption);
        if (auto *c = qobject_cast<QComboBox *>(buddy); c && c->lineEdit()) // what takes the typing
            c->lineEdit()->setAccessibleName(caption);
        return l;
    };
    auto edit = [this](const char *name, const QString &text, const QString &hint) {
        auto *e = new QLineEdit(text, PropPanel);
        e->setObjectName(QLatin1String(name));
        e->setToolTip(hint);
        return e;
    };
    auto check = [this](const char *name, const QString &caption, bool checked, const QString &hint) {
        auto *c = new QCheckBox(caption, PropPanel);
        c->setObjectName(QLatin1String(name));
        c->setChecked(checked);
        c->setToolTip(hint);
        c->setAccessibleName(caption);
        return c;
    };
    auto combo = [this](const char *name, bool editable, const QStringList &items, const QString &hint) {
        auto *c = new QComboBox(PropPanel);
        c->setObjectName(QLatin1String(name));
        c->setEditable(editable);
        // NoInsert keeps typed text out of the item list, so a typed port or unit never becomes an
        // entry.
        if (editable)
            c->setInsertPolicy(QComboBox::NoInsert);
        c->addItems(items);
        c->setToolTip(hint);
        return c;
    };

    NameEdt = edit("NameEdt", QString(), QStringLiteral("Название для значения"));
    NameLabel = label("NameLabel", QStringLiteral("Название"), NameEdt);
    grid->addWidget(NameLabel, row, 0);
    grid->addWidget(NameEdt, row++, 1, 1, 2);

    DevicePort = combo("DevicePort", true, {},
                       QStringLiteral("Выбор последовательного порта, к которому подключено устройство"));
    PortLabel = label("PortLabel", QStringLiteral("Порт"), DevicePort);
    PortParam = new QToolButton(PropPanel);
    PortParam->setObjectName(QStringLiteral("PortParam"));
    PortParam->setIcon(PropPanel->style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    PortParam->setToolTip(QStringLiteral("Настройка параметров последовательного соединения"));
    PortParam->setAccessibleName(QStringLiteral("Параметры порта"));
    grid->addWidget(PortLabel, row, 0);
    grid->addWidget(DevicePort, row, 1);
    grid->addWidget(PortParam, row++, 2);

    DeviceAddress = edit("DeviceAddress", QString(), QStringLiteral("Адрес устройства"));
    DeviceAddressLabel = label("DeviceAddressLabel", QStringLiteral("Адрес MODBUS"), DeviceAddress);
    grid->addWidget(DeviceAddressLabel, row, 0);
    grid->addWidget(DeviceAddress, row++, 1);

    ChannelNum = edit("ChannelNum", QString(), QStringLiteral("Номер регистра MODBUS в шестнадцатеричной системе"));
    ChannelNumLabel = label("ChannelNumLabel", QStringLiteral("Номер регистра"), ChannelNum);
    // Set after label(), which had given it the plain caption, so screen readers hear that the
    // number is hexadecimal.
    ChannelNum->setAccessibleName(QStringLiteral("Номер регистра (HEX)"));
    HEXLabel = new QLabel(QStringLiteral("HEX"), PropPanel);
    HEXLabel->setObjectName(QStringLiteral("HEXLabel"));
    grid->addWidget(ChannelNumLabel, row, 0);
    grid->addWidget(ChannelNum, row, 1);
    grid->addWidget(HEXLabel, row++, 2);

    ReadPeriod = edit("ReadPeriod", QStringLiteral("1"), QStringLiteral("Период опроса"));
    ReadPeriodLabel = label("ReadPeriodLabel", QStringLiteral("Опрос, сек"), ReadPeriod);
    grid->addWidget(ReadPeriodLabel, row, 0);
    grid->addWidget(ReadPeriod, row++, 1);

    TypeEdt = combo("TypeEdt", true,
                    {QStringLiteral("°C"), QStringLiteral("°K"), QStringLiteral("кг"), QStringLiteral("т"),
                     QStringLiteral("шт")},
                    QStringLiteral("Просто название"));
    TypeEdt->setCurrentIndex(0);
    TypeEdtLabel = label("TypeEdtLabel", QStringLiteral("Единицы измерения"), TypeEdt);
    grid->addWidget(TypeEdtLabel, row, 0);
    grid->addWidget(TypeEdt, row++, 1);

    Scale = edit("Scale", QStringLiteral("1"),
                 QStringLiteral("Множитель значения. Позволяет изменить масштаб величины"));
    ScaleLabel = label("ScaleLabel", QStringLiteral("Масштаб"), Scale);
    grid->addWidget(ScaleLabel, row, 0);
    grid->addWidget(Scale, row++, 1);

    CheckMainValue = check("CheckMainValue", QStringLiteral("Основной показатель"), true,
                           QStringLiteral("Основное значение канала. Дает каналу имя и значение."));
    grid->addWidget(CheckMainValue, row++, 0, 1, 3);
    RegType = combo("RegType", false,
                    {QStringLiteral("регистр ввода 16бит"), QStringLiteral("регистр хранения уставки 16бит"),
                     QStringLiteral("дискретные входы 8бит"), QStringLiteral("флаги состояний 8бит")},
                    QStringLiteral("Тип значения MODBUS"));
    RegType->setCurrentIndex(0);
    RegTypeLabel = label("RegTypeLabel", QStringLiteral("Тип регистра"), RegType);
    grid->addWidget(RegTypeLabel, row, 0);
    grid->addWidget(RegType, row++, 1, 1, 2);
    ValueKindBox = combo("ValueKindBox", false, ValueKind::Names(),
                         QStringLiteral("Как прочитать 16 бит регистра: без знака с ограничением 32766 (как всегда), "
                                        "со знаком или без знака до 65535"));
    // Starts on the clamped reading, the same default ShowProps restores for a register.
    ValueKindBox->setCurrentIndex(ValueKind::Clamped);
    ValueKindLabel = label("ValueKindLabel", QStringLiteral("Значение"), ValueKindBox);
    grid->addWidget(ValueKindLabel, row, 0);
    grid->addWidget(ValueKindBox, row++, 1, 1, 2);
    CheckRead = check("CheckRead", QStringLiteral("Чтение"), true, QString());
    CheckWrite = check("CheckWrite", QStringLiteral("Запись"), false, QString());
    grid->addWidget(CheckRead, row, 0);
    grid->addWidget(CheckWrite, row++, 1);
    ChannelEnabledBox = check("ChannelEnabledBox", QStringLiteral("Опрашивать"), false,
                              QStringLiteral("Включает опрос устройства о  величине этого значения."));
    grid->addWidget(ChannelEnabledBox, row++, 0, 1, 3);
    CheckGraph = check("CheckGraph", QStringLiteral("Показывать на графике"), true,
                       QStringLiteral("Отображать значение  на графике вместе с основной величиной"));
    grid->addWidget(CheckGraph, row++, 0, 1, 3);

    ColorBox = new QComboBox(PropPanel);
    ColorBox->setObjectName(QStringLiteral("ColorBox"));
    ColorBox->setToolTip(QStringLiteral("Цвет на графике"));
    // Each entry holds the colour code as its data, which selectColor and selectedColor look up.
    for (const NamedColor &c : ColorList())
        ColorBox->addItem(swatch(c.code), c.name, c.code);
    ColorBox->setCurrentIndex(ColorBox->findData(DefaultColor));
    ColorBoxLabel = label("ColorBoxLabel", QStringLiteral("Цвет на графике"), ColorBox);
    grid->addWidget(ColorBoxLabel, row, 0);
    grid->addWidget(ColorBox, row++, 1, 1, 2);

    ApplyBtn = new QPushButton(QStringLiteral("Применить"), PropPanel);
    ApplyBtn->setObjectName(QStringLiteral("ApplyBtn"));
    ApplyBtn->setToolTip(QStringLiteral("Применить параметры"));
    CancelBtn = new QPushButton(QStringLiteral("Отменить"), PropPanel);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    CancelBtn->setToolTip(QStringLiteral("Не применять изменения"));
    grid->addWidget(ApplyBtn, row, 0);
    grid->addWidget(CancelBtn, row++, 1);
    // The stretch below the last row keeps the fields packed at the top of the panel.
    grid->setRowStretch(row, 1);

    // Escape anywhere on the tab, the tree included, cancels the edits.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), sheet_);
    // The shortcut fires only while focus is inside the sheet, so Escape on other tabs is left
    // alone.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        // While no edit is pending, Cancel is hidden and Escape does nothing.
        if (!CancelBtn->isHidden() && CancelBtn->isEnabled())
            CancelBtn->click();
    });

    AddChan->setToolTipDuration(-1);
    DelRegBtn->setToolTipDuration(-1);
}

void ConfigEditor::wire()
{
    connect(MBTree, &QTreeWidget::itemSelectionChanged, this, &ConfigEditor::MBTreeGetSelectedIndex);
    connect(AddChan, &QPushButton::clicked, this, &ConfigEditor::AddChanClick);
    connect(DelRegBtn, &QPushButton::clicked, this, &ConfigEditor::DelRegBtnClick);
    connect(ApplyBtn, &QPushButton::clicked, this, &ConfigEditor::ApplyBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &ConfigEditor::CancelBtnClick);
    connect(PortParam, &QToolButton::clicked, this, &ConfigEditor::PortParamClick);

    connect(NameEdt, &QLineEdit::textChanged, this, &ConfigEditor::NameEdtChange);
    // Both a picked entry and typed text count as a change, so either reveals Apply.
    connect(DevicePort, &QComboBox::currentIndexChanged, this, &ConfigEditor::DevicePortChange);
    connect(DevicePort, &QComboBox::editTextChanged, this, &ConfigEditor::DevicePortChange);
    connect(ChannelNum, &QLineEdit::textChanged, this, &ConfigEditor::ChannelNumChange);
    connect(ReadPeriod, &QLineEdit::textChanged, this, &ConfigEditor::ReadPeriodChange);
    connect(DeviceAddress, &QLineEdit::textChanged, this, &ConfigEditor::DeviceAddressChange);
    connect(TypeEdt, &QComboBox::currentIndexChanged, this, &ConfigEditor::TypeEdtChange);
    connect(TypeEdt, &QComboBox::editTextChanged, this, &ConfigEditor::TypeEdtChange);
    connect(Scale, &QLineEdit::textChanged, this, &ConfigEditor::ScaleChange);
    connect(CheckMainValue, &QCheckBox::clicked, this, &ConfigEditor::CheckMainValueClick);
    connect(CheckGraph, &QCheckBox::clicked, this, &ConfigEditor::CheckMainValueClick);
    connect(RegType, &QComboBox::currentIndexChanged, this, &ConfigEditor::RegTypeChange);
    connect(ValueKindBox, &QComboBox::currentIndexChanged, this, &ConfigEditor::ValueKindBoxChange);
    connect(CheckRead, &QCheckBox::clicked, this, &ConfigEditor::CheckReadClick);
    connect(CheckWrite, &QCheckBox::clicked, this, &ConfigEditor::CheckWriteClick);
    connect(ChannelEnabledBox, &QCheckBox::clicked, this, &ConfigEditor::ChannelEnabledBoxClick);
    connect(ColorBox, &QComboBox::currentIndexChanged, this, &ConfigEditor::ColorBoxChange);

    // An editable combo hands focus to its line edit, so both are watched for focus coming in.
    DevicePort->installEventFilter(this);
    if (DevicePort->lineEdit())
        DevicePort->lineEdit()->installEventFilter(this);

    // The tree is read again each time this tab is made current, so it shows what the store holds
    // now.
    if (pages_)
        connect(pages_, &QTabWidget::currentChanged, this, [this](int index) {
            if (pages_->widget(index) == sheet_)
                SettingsSheetShow();
        });
}

bool ConfigEditor::eventFilter(QObject *watched, QEvent *event)
{
    // The focus coming back from the box's own popup is no entering: refilling then would pull the
    // entry just chosen with the mouse out from under the popup.
    if (event->type() == QEvent::FocusIn && (watched == DevicePort || watched == DevicePort->lineEdit()) &&
        static_cast<QFocusEvent *>(event)->reason() != Qt::PopupFocusReason)
        DevicePortEnter();
    // The event always goes on, so the combo still gets its focus.
    return QObject::eventFilter(watched, event);
}

// Hides every field, then derives the panel and buttons again from the selection; the fields stay
// hidden only when nothing is selected.
void ConfigEditor::HideProperties()
{
    VisibleCtrls(QString());
    MBTreeGetSelectedIndex();
}

void ConfigEditor::reportError(const std::exception &e) { station_.dialogs().showError(QString::fromUtf8(e.what())); }

ConfigOps::WriteGate ConfigEditor::writeGate()
{
    // A conversion of the log holds the file for up to minutes: it yields to the save and does its step
    // again afterwards, rather than the save failing after its wait for the lock. Yielding is a rollback
    // of a few milliseconds; the records queued behind it are kept by the appender either way.
    ConfigOps::WriteGate gate;
    // The busy cursor shows only if a conversion was running, and only while pauseLogUpgrade waits
    // for it to yield.
    gate.before = [this] {
        const bool converting = station_.logUpgradeRunning();
        if (converting)
            QApplication::setOverrideCursor(Qt::BusyCursor);
        station_.pauseLogUpgrade();
        if (converting)
            QApplication::restoreOverrideCursor();
    };
    gate.after = [this] { station_.resumeLogUpgrade(); };
    return gate;
}

// ---------------------------------------------------------------- tree and panel

QTreeWidgetItem *ConfigEditor::selectedNode() const
{
    // The tree allows single selection, so the first selected item is the only one.
    const QList<QTreeWidgetItem *> sel = MBTree->selectedItems();
    return sel.isEmpty() ? nullptr : sel.first();
}

// Counts ancestors: a top-level node gives 0, its child 1 and its grandchild 2. A null node gives
// -1.
int ConfigEditor::levelOf(const QTreeWidgetItem *node)
{
    if (!node)
        return -1;
    int level = 0;
    for (const QTreeWidgetItem *p = node->parent(); p; p = p->parent())
        ++level;
    return level;
}

void ConfigEditor::SettingsSheetShow() { UpdateTree(); }

void ConfigEditor::UpdateTree()
{
    ConfigStore *store = station_.config();
    if (!store)
        return;
    try {
        // The devices are read before the tree is cleared, so a failing read leaves the old tree
        // in place.
        const QList<DeviceRow> devices = store->devices();
        MBTree->clear();
        if (devices.isEmpty()) {
            VisibleCtrls(QString());
            MBTreeGetSelectedIndex();
            return;
        }
        for (const DeviceRow &d : devices) {
            QTreeWidgetItem *dn = addNode(nullptr, MBTree, d.name, d.id, 0);
            // A main-value register makes a channel node holding its channel number, with one
            // register child for the same row. For example, register 10 on channel 2 gives a
            // channel node (10, 2) with a child (10, 0).
            const QString base = QStringLiteral("[DeviceID]='%1' AND [ChannelMainValue]=").arg(d.id);
            for (const RegisterRow &r : store->registers(base + QStringLiteral("'1'"))) {
                QTreeWidgetItem *cn = addNode(dn, nullptr, r.name, r.id, r.channelNum);
                addNode(cn, nullptr, r.name, r.id, 0);
            }
            // Registers of a channel with no main value have no place in the tree.
            for (const RegisterRow &r : store->registers(base + QStringLiteral("'0'"))) {
                // A non-main register joins the first channel node with its channel number.
                for (int i = 0; i < dn->childCount(); ++i) {
                    QTreeWidgetItem *cn = dn->child(i);
                    if (nodeChannel(cn) == r.channelNum) {
                        addNode(cn, nullptr, r.name, r.id, 0);
                        break;
                    }
                }
            }
        }
    } catch (const std::exception &e) {
        reportError(e);
    }
    // Clearing the tree dropped the selection, so the port list is refilled and the panel falls
    // back to the no-selection state.
    MBTree->expandAll();
    DevicePortEnter();
    MBTreeGetSelectedIndex();
}

// A selected node shows its level's panel and enables Add and Delete, with tooltips for that
// level. Without a selection, an empty tree lets Add create the first device; otherwise both
// buttons wait for a choice.
void ConfigEditor::MBTreeGetSelectedIndex()
{
    QTreeWidgetItem *node = selectedNode();
    if (node) {
        const int level = levelOf(node);
        ShowProps(level);
        switch (level) {
        case DeviceLevel:
            AddChan->setEnabled(true);
            AddChan->setToolTip(QStringLiteral("Добавить новый прибор"));
            DelRegBtn->setEnabled(true);
            DelRegBtn->setToolTip(QStringLiteral("Удалить прибор"));
            break;
        case ChannelLevel:
            AddChan->setEnabled(true);
            AddChan->setToolTip(QStringLiteral("Добавить новый канал"));
            DelRegBtn->setEnabled(true);
            DelRegBtn->setToolTip(QStringLiteral("Удалить канал"));
            break;
        case RegisterLevel:
            AddChan->setEnabled(true);
            AddChan->setToolTip(QStringLiteral("Добавить новую уставку/регистр"));
            DelRegBtn->setEnabled(true);
            DelRegBtn->setToolTip(QStringLiteral("Удалить значение"));
            break;
        default: break;
        }
        return;
    }
    VisibleCtrls(QString());
    if (MBTree->topLevelItemCount() == 0) {
        AddChan->setEnabled(true);
        AddChan->setToolTip(QStringLiteral("Нажмите чтобы добавить первый прибор"));
        DelRegBtn->setEnabled(false);
        DelRegBtn->setToolTip(QStringLiteral("Удалять пока нечего"));
    } else {
        AddChan->setEnabled(false);
        AddChan->setToolTip(QStringLiteral("Выберите элемент на дереве чтобы добавить ему подобный"));
        DelRegBtn->setEnabled(false);
        DelRegBtn->setToolTip(QStringLiteral("Выберите элемент который вы хотите удалить"));
    }
}

// The order matters: clear, enable for the level, fill from the store, and only then show. A read
// error is reported, but the level's fields are still shown.
void ConfigEditor::ShowProps(int level)
{
    CleanCtrls();
    EnabledCtrls(EnabledList(level));
    QTreeWidgetItem *node = selectedNode();
    ConfigStore *store = station_.config();
    try {
        if (level == DeviceLevel && node && store) {
            if (const auto d = store->device(nodeId(node))) {
                NameEdt->setText(d->name);
                // The port name is matched case-insensitively. A name that is not in the list
                // leaves no entry chosen and is shown as typed text.
                const int i = DevicePort->findText(d->portName, Qt::MatchFixedString);
                DevicePort->setCurrentIndex(i);
                if (i < 0)
                    DevicePort->setEditText(d->portName);
                // Points the serial-parameters dialog at this device's port so it shows that
                // port's settings.
                showPortParamsOf(d->portName);
                DeviceAddress->setText(QString::number(d->address));
            }
        } else if (level == ChannelLevel && node && store) {
            if (store->device(nodeId(node->parent())))
                if (const auto r = store->reg(nodeId(node)))
                    NameEdt->setText(r->name);
        } else if (level == RegisterLevel) {
            // These defaults stay in place for a placeholder, which has no stored row.
            TypeEdt->setEditText(QStringLiteral("°C"));
            Scale->setText(ScaleText(0.1));
            ReadPeriod->setText(QStringLiteral("1"));
            RegType->setCurrentIndex(0);
            ValueKindBox->setCurrentIndex(ValueKind::Clamped);
            CheckRead->setChecked(true);
            // A register node's device is its grandparent.
            if (node && store && store->device(nodeId(node->parent()->parent()))) {
                if (const auto r = store->reg(nodeId(node))) {
                    NameEdt->setText(r->name);
                    ChannelNum->setText(RegisterText(r->reg));
                    // A stored type outside the combo's range leaves the combo with no choice
                    // rather than a wrong one.
                    RegType->setCurrentIndex(r->mbType >= 0 && r->mbType < RegType->count() ? r->mbType : -1);
                    ValueKindBox->setCurrentIndex(ValueKind::Known(r->type) ? r->type : -1);
                    ChannelEnabledBox->setChecked(r->status);
                    Scale->setText(ScaleText(r->multiplier));
                    ReadPeriod->setText(QString::number(r->period));
                    TypeEdt->setEditText(r->typeName);
                    // Bit 1 of rwAccess is read and bit 2 is write; 3 checks both boxes.
                    CheckRead->setChecked(r->rwAccess & 1);
                    CheckWrite->setChecked(r->rwAccess & 2);
                    CheckMainValue->setChecked(r->channelMainValue);
                    // A channel's main value is always graphed, so the graph box is locked on;
                    // EnabledCtrls in the next ShowProps unlocks it.
                    if (CheckMainValue->isChecked()) {
                        CheckGraph->setChecked(true);
                        CheckGraph->setEnabled(false);
                    } else {
                        CheckGraph->setChecked(r->graph);
                    }
                    selectColor(r->color);
                }
            }
        }
    } catch (const std::exception &e) {
        reportError(e);
    }
    VisibleCtrls(VisibleList(level));
}

void ConfigEditor::CleanCtrls()
{
    // Only direct children of the panel are cleared, the same set that EnabledCtrls and
    // VisibleCtrls walk.
    for (QWidget *w : PropPanel->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (w == ColorBox)
            continue; // the colour list keeps its selection
        if (auto *e = qobject_cast<QLineEdit *>(w)) {
            e->clear();
        } else if (auto *c = qobject_cast<QComboBox *>(w)) {
            c->setCurrentIndex(-1);
            if (c->isEditable())
                c->clearEditText();
        } else if (auto *b = qobject_cast<QCheckBox *>(w)) {
            b->setChecked(false);
        }
    }
}

void ConfigEditor::EnabledCtrls(const QString &list)
{
    // Each control named in the list is enabled and every other one, labels and buttons included,
    // is disabled.
    for (QWidget *w : PropPanel->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        w->setEnabled(InList(list, w->objectName()));
}

void ConfigEditor::VisibleCtrls(const QString &list)
{
    // An empty list hides everything, Apply and Cancel too.
    for (QWidget *w : PropPanel->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        w->setVisible(InList(list, w->objectName()));
}

void ConfigEditor::SetDefaultColor()
{
    // Gives every label the application's text colour back, undoing the red mark that
    // ApplyBtnClick leaves on a rejected field.
    for (QLabel *l : PropPanel->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly)) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, QApplication::palette(l).color(QPalette::WindowText));
        l->setPalette(p);
    }
}

void ConfigEditor::selectColor(int code)
{
    int i = ColorBox->findData(code);
    if (i < 0) {
        // A colour stored outside the list stays what it is.
        ColorBox->addItem(swatch(code), QStringLiteral("Свой #%1").arg(ColorRgb(code), 6, 16, QLatin1Char('0')), code);
        i = ColorBox->count() - 1;
    }
    ColorBox->setCurrentIndex(i);
}

int ConfigEditor::selectedColor() const
{
    // With no colour chosen, the default colour is stored.
    return ColorBox->currentIndex() >= 0 ? ColorBox->currentData().toInt() : DefaultColor;
}

bool ConfigEditor::portEntrySelected() const
{
    const int i = DevicePort->currentIndex();
    // True only while the edit text still equals the chosen entry; typing over a picked entry
    // makes it false.
    return i >= 0 && DevicePort->itemText(i) == DevicePort->currentText();
}

void ConfigEditor::DevicePortEnter()
{
    // The list joins the ports named in the settings file's port section with the ports present
    // now.
    const QStringList entries = PortListEntries(IniSectionEntries(station_.settings().path(),
                                                                  QLatin1String(PortNames::kSection)),
                                                PresentPorts ? PresentPorts() : QStringList());
    QStringList shown;
    for (int i = 0; i < DevicePort->count(); ++i)
        shown << DevicePort->itemText(i);
    if (entries == shown)
        return; // nothing to refill: what is chosen or typed stays as it is
    // The index is remembered only when the text still matches an entry; a typed name is kept as
    // text instead.
    const int remembered = portEntrySelected() ? DevicePort->currentIndex() : -1;
    const QString typed = DevicePort->currentText();
    // Refilling is blocked from firing DevicePortChange, so it never reveals Apply by itself.
    const QSignalBlocker block(DevicePort);
    DevicePort->clear();
    DevicePort->addItems(entries);
    if (DevicePort->count() > 0)
        DevicePort->setCurrentIndex(0);
    if (DevicePort->count() >= remembered)
        DevicePort->setCurrentIndex(remembered);
    // A typed name is not lost by refilling the list.
    if (DevicePort->currentIndex() < 0)
        DevicePort->setEditText(typed);
}

void ConfigEditor::CancelBtnClick()
{
    // Rebuilding from the store drops unsaved edits and any placeholder nodes.
    SetDefaultColor();
    SettingsSheetShow();
}

// ---------------------------------------------------------------- change tracking

void ConfigEditor::showApply(QWidget *tested)
{
    // A change only counts when its control is on show.
    if (!tested->isHidden()) {
        ApplyBtn->setVisible(true);
        CancelBtn->setVisible(true);
    }
}

void ConfigEditor::NameEdtChange() { showApply(NameEdt); }
void ConfigEditor::DevicePortChange() { showApply(DevicePort); }
void ConfigEditor::ChannelNumChange() { showApply(ChannelNum); }
void ConfigEditor::ReadPeriodChange() { showApply(ReadPeriod); }
void ConfigEditor::DeviceAddressChange() { showApply(DeviceAddress); }
void ConfigEditor::TypeEdtChange() { showApply(TypeEdt); }
void ConfigEditor::ScaleChange() { showApply(Scale); }
void ConfigEditor::CheckMainValueClick() { showApply(CheckMainValue); }
void ConfigEditor::RegTypeChange() { showApply(RegType); }
void ConfigEditor::ValueKindBoxChange() { showApply(ValueKindBox); }
void ConfigEditor::CheckReadClick() { showApply(CheckRead); }
void ConfigEditor::CheckWriteClick() { showApply(CheckWrite); }
void ConfigEditor::ChannelEnabledBoxClick() { showApply(ChannelEnabledBox); }
void ConfigEditor::ColorBoxChange() { showApply(ColorBox); }

// ---------------------------------------------------------------- serial parameters

TSerialParameters *ConfigEditor::serialDialog()
{
    // Created on first use as a child of the sheet's window. The shared QPointer clears itself if
    // the dialog is destroyed, and the next call then makes a new one.
    if (!serialParameters_)
        serialParameters_ = new TSerialParameters(sheet_->window());
    return serialParameters_;
}

void ConfigEditor::showPortParamsOf(const QString &portName)
{
    // A port without a row of its own is opened with the defaults: show those.
    PortRow port;
    port.speed = PortDefaults::Speed;
    port.params = PortDefaults::params();
    if (ConfigStore *store = station_.config())
        if (const auto row = store->portByName(portName))
            port = *row;
    if (TSerialParameters *dlg = serialDialog()) {
        dlg->ShowPortParams(port);
        const IniFile &ini = station_.settings();
        const QString path = PortNames::resolve(portName, &ini);
        dlg->ShowLine(PortNames::timingKey(portName), path, PortNames::timing(portName, path, &ini));
    }
    // Remembers which port the dialog shows, so PortParamClick keeps the operator's choices while
    // the port stays the same.
    dialogPort_ = portName;
}

void ConfigEditor::PortParamClick()
{
    TSerialParameters *dlg = serialDialog();
    dlg->PortParams.clear();
    // Any port the device can be stored on has parameters: a list entry, a COMn or a device path typed.
    const QString port = ConfigRules::TypedPortName(DevicePort->currentText());
    // A chosen list entry is accepted as it is. A typed name must pass CheckPortName, or focus
    // returns to the box and no dialog opens.
    if (!portEntrySelected() && !CheckPortName(port)) {
        DevicePort->setFocus();
        DevicePortEnter();
        return;
    }
    // The lists show the chosen port's stored settings (the defaults for a port without a row), and
    // keep the operator's choice while the port stays the same.
    if (port.compare(dialogPort_, Qt::CaseInsensitive) != 0)
        showPortParamsOf(port);
    // Opening the parameters counts as an edit, because the dialog's choice is stored with the
    // device on Apply.
    if (!PortParam->isHidden()) {
        ApplyBtn->setVisible(true);
        CancelBtn->setVisible(true);
    }
    // The dialog is not modal; raising and activating it brings it forward if it is already open.
    dlg->show();
    dlg->raise();
    dlg->activateWindow();
}

// ---------------------------------------------------------------- apply, add, delete

void ConfigEditor::rebuildMonitor()
{
    // A failed rebuild leaves no polling behind; the next stored change tries again.
    if (RebuildMonitor)
        monitorStale_ = !RebuildMonitor();
    // Brings the tab back into view after the rebuild.
    if (pages_)
        pages_->setCurrentWidget(sheet_);
}

bool ConfigEditor::settle(const ConfigOutcome &o)
{
    // A refusal shows a stop box and focuses the control named in the outcome; a cancellation
    // returns quietly. Either way nothing more happens.
    if (o.kind == ConfigOutcome::Refused) {
        station_.dialogs().message(QString::fromUtf8(Dialogs::ProgramTitle), o.message, Dialogs::Icon::Stop,
                                   Dialogs::Ok);
        if (!o.focus.isEmpty())
            if (auto *w = PropPanel->findChild<QWidget *>(o.focus, Qt::FindDirectChildrenOnly))
                w->setFocus();
        return false;
    }
    if (o.kind == ConfigOutcome::Cancelled)
        return false;
    // The stored change reaches the ports and the poll table with no pass running; the boxes before
    // it never hold the acquisition up.
    Acquisition::Hold hold(station_.acquisition());
    if (o.portChange && station_.comPorts())
        UpdateLivePort(*station_.comPorts(), station_.settings(), *o.portChange);
    // A rebuild that failed before is retried with any stored change.
    if (o.rebuildMonitor || monitorStale_)
        rebuildMonitor();
    return true;
}

void ConfigEditor::ApplyBtnClick()
{
    QTreeWidgetItem *node = selectedNode();
    // With nothing selected there is nothing to store; the tree is just read again.
    if (!node) {
        UpdateTree();
        return;
    }
    // Earlier red marks are cleared before the fields are checked again.
    SetDefaultColor();

    // Visibility is captured alongside the texts, which FirstBadField receives, so only the
    // level's shown fields are judged.
    PanelFields f;
    f.nameVisible = !NameEdt->isHidden();
    f.portVisible = !DevicePort->isHidden();
    f.periodVisible = !ReadPeriod->isHidden();
    f.numberVisible = !ChannelNum->isHidden();
    f.addressVisible = !DeviceAddress->isHidden();
    f.scaleVisible = !Scale->isHidden();
    f.name = NameEdt->text();
    f.portText = DevicePort->currentText();
    f.portEntrySelected = portEntrySelected();
    f.period = ReadPeriod->text();
    f.number = ChannelNum->text();
    f.address = DeviceAddress->text();
    f.scale = Scale->text();
    // The first rejected field gets focus and a red label, and nothing is stored.
    if (const Field bad = FirstBadField(f); bad != Field::None) {
        if (auto *w = PropPanel->findChild<QWidget *>(ControlOf(bad), Qt::FindDirectChildrenOnly))
            w->setFocus();
        if (auto *l = PropPanel->findChild<QLabel *>(LabelOf(bad), Qt::FindDirectChildrenOnly)) {
            QPalette p = l->palette();
            p.setColor(QPalette::WindowText, kRed);
            l->setPalette(p);
        }
        return;
    }

    ConfigStore *store = station_.config();
    if (!store)
        return;
    // ConfigOps is given the log database's SQL connection when the station has one, otherwise
    // null.
    ConfigOps ops(*store, station_.database() ? &station_.database()->sql() : nullptr);
    ops.gate = writeGate();
    ConfigOutcome outcome;
    try {
        switch (levelOf(node)) {
        case DeviceLevel: {
            DeviceEdit e;
            e.nodeId = nodeId(node);
            // A placeholder made by Add carries channel -1, which marks the device as new.
            e.isNew = nodeChannel(node) < 0;
            e.name = NameEdt->text();
            e.address = ConfigRules::DeviceAddress(DeviceAddress->text()).value_or(0);
            e.portText = DevicePort->currentText();
            // The port parameters chosen in the dialog travel with the device edit.
            if (TSerialParameters *dlg = serialDialog())
                e.dialog = dlg->Choice();
            outcome = ops.ApplyDevice(e);
            break;
        }
        case ChannelLevel: {
            ChannelEdit e;
            e.nodeId = nodeId(node);
            e.deviceId = nodeId(node->parent());
            e.name = NameEdt->text();
            e.read = CheckRead->isChecked();
            e.write = CheckWrite->isChecked();
            outcome = ops.ApplyChannel(e);
            break;
        }
        case RegisterLevel: {
            RegisterEdit e;
            e.nodeId = nodeId(node);
            e.deviceId = nodeId(node->parent()->parent());
            e.parentChannelNum = nodeChannel(node->parent());
            e.name = NameEdt->text();
            e.reg = RegisterNumber(ChannelNum->text()).value_or(0);
            e.mbType = RegType->currentIndex();
            e.valueKind = ValueKindBox->currentIndex();
            e.polled = ChannelEnabledBox->isChecked();
            // These fallbacks match the defaults ShowProps puts in a new register's fields.
            e.multiplier = ConfigRules::Scale(Scale->text()).value_or(0.1);
            e.period = WholeNumber(ReadPeriod->text()).value_or(1);
            e.typeName = TypeEdt->currentText();
            e.read = CheckRead->isChecked();
            e.write = CheckWrite->isChecked();
            e.mainValue = CheckMainValue->isChecked();
            e.graph = CheckGraph->isChecked();
            e.color = selectedColor();
            outcome = ops.ApplyRegister(e);
            break;
        }
        default: break;
        }
        // On refusal or cancel the panel keeps the entered values, so the operator can correct
        // them.
        if (!settle(outcome))
            return;
    } catch (const std::exception &e) {
        reportError(e);
        return;
    }

    UpdateTree();
    QTreeWidgetItem *pick = nullptr;
    // A channel node and its main register share the register's ID, so the level test picks the
    // register row. When several nodes match, the last one wins.
    for (QTreeWidgetItemIterator it(MBTree); *it; ++it) {
        const int level = levelOf(*it);
        if ((level == DeviceLevel && outcome.selectDevice >= 0 && nodeId(*it) == outcome.selectDevice) ||
            (level == RegisterLevel && outcome.selectRegister >= 0 && nodeId(*it) == outcome.selectRegister))
            pick = *it;
    }
    if (pick)
        MBTree->setCurrentItem(pick);
}

void ConfigEditor::AddChanClick()
{
    QTreeWidgetItem *node = selectedNode();
    // With devices listed but nothing selected, Add waits for a choice; in an empty tree it adds a
    // device.
    if (!node && MBTree->topLevelItemCount() > 0)
        return;
    ConfigStore *store = station_.config();
    if (!store)
        return;
    const int level = node ? levelOf(node) : DeviceLevel;
    ShowProps(level);
    try {
        QTreeWidgetItem *placeholder = nullptr;
        switch (level) {
        case DeviceLevel:
            // The placeholder takes the table's next ID and channel -1. A channel or register
            // placeholder becomes a sibling of the selected node.
            placeholder = addNode(nullptr, MBTree, PlaceholderText(), store->nextId(QStringLiteral("Devices")), -1);
            break;
        case ChannelLevel:
            placeholder = addNode(node->parent(), nullptr, PlaceholderText(),
                                  store->nextId(QStringLiteral("Registers")), -1);
            break;
        case RegisterLevel:
            placeholder = addNode(node->parent(), nullptr, PlaceholderText(),
                                  store->nextId(QStringLiteral("Registers")), -1);
            break;
        default: return;
        }
        // Selecting the placeholder fires the selection slot, which shows its level's panel.
        MBTree->setCurrentItem(placeholder);
        MBTree->setFocus();
    } catch (const std::exception &e) {
        reportError(e);
    }
}

void ConfigEditor::DelRegBtnClick()
{
    QTreeWidgetItem *node = selectedNode();
    if (!node)
        return;
    // A node added in the tree has no rows: it just goes.
    if (nodeChannel(node) < 0) {
        SettingsSheetShow();
        return;
    }
    ConfigStore *store = station_.config();
    if (!store)
        return;
    ConfigOps ops(*store, station_.database() ? &station_.database()->sql() : nullptr);
    ops.gate = writeGate();
    // Every deletion question is an OK/Cancel warning box, and only OK lets ConfigOps go on.
    const ConfigOps::Confirm confirm = [this](const QString &question) {
        return station_.dialogs().message(QStringLiteral("Удаление"), question, Dialogs::Icon::Warning,
                                          Dialogs::Ok | Dialogs::Cancel) == Dialogs::Ok;
    };
    try {
        ConfigOutcome outcome;
        switch (levelOf(node)) {
        case DeviceLevel: outcome = ops.DeleteDevice(nodeId(node), confirm); break;
        // A channel is deleted by its device ID and channel number, not by the ID of its main
        // register.
        case ChannelLevel: outcome = ops.DeleteChannel(nodeId(node->parent()), nodeChannel(node), confirm); break;
        case RegisterLevel: outcome = ops.DeleteRegister(nodeId(node), confirm); break;
        default: return;
        }
        if (!settle(outcome))
            return;
    } catch (const std::exception &e) {
        reportError(e);
        return;
    }
    // After a stored deletion the tree is read again from the store.
    SettingsSheetShow();
}
