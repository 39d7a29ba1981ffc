// The configuration editor on the main window, offscreen, over a real database; the last test runs a
// simulated device on a pseudo-terminal.
#include "app/TForm1.h"
#include "config/ConfigEditor.h"
#include "config/ConfigOps.h"
#include "config/TSerialParameters.h"
#include "base/IniFile.h"
#include "monitor/MonitorPanels.h"
#include "serial/ComPorts.h"
#include "sim/SimLine.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "store/GraphReader.h"
#include "store/LogUpgrade.h"
#include "history/LogPaging.h"
#include "support/Fakes.h"
#include "support/OldLog.h"
#include "support/Print.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTabWidget>
#include <QAbstractItemView>
#include <QSqlError>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

// Answers boxes like ScriptedDialogs and notes whether polling was held while each was open (it
// never is: a box left open must not stop the lines) and whether the operator's pause was touched.
class SpyDialogs final : public Dialogs {
public:
    ScriptedDialogs inner;
    TForm1 *form = nullptr;
    std::vector<bool> heldAtBox;
    Button message(const QString &c, const QString &t, Icon i, int b) override
    {
        heldAtBox.push_back(form && form->station().acquisition().held());
        return inner.message(c, t, i, b);
    }
    void showError(const QString &t) override { inner.showError(t); }
    QString saveFileName(const QString &a, const QString &b, const QString &c) override
    {
        return inner.saveFileName(a, b, c);
    }
    bool printSetup(QPrinter &p) override { return inner.printSetup(p); }
    QStringList texts() const
    {
        QStringList out;
        for (const auto &s : inner.shown)
            out << s.text;
        return out;
    }
};

struct Rig {
    QTemporaryDir dir;
    SpyDialogs dialogs;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<Database> seedDb;

    QString ini() const { return dir.filePath("kestmonitor.INI"); }

    ConfigStore seed()
    {
        if (!seedDb)
            seedDb = Database::open(dir.path());
        return ConfigStore(seedDb->sql());
    }
    int device(const QString &name, int address, const QString &port = "COM1", int channels = 0)
    {
        DeviceRow d;
        d.name = name;
        d.address = address;
        d.portName = port;
        d.channels = channels;
        return seed().insertDevice(d);
    }
    int reg(int deviceId, int channel, bool main, int number, bool polled, const QString &name)
    {
        ConfigStore s = seed();
        RegisterRow r;
        r.name = name;
        r.deviceId = deviceId;
        r.channelNum = channel;
        r.channelMainValue = main;
        r.reg = number;
        r.status = polled;
        r.typeName = "°C";
        r.id = s.insertRegister(r);
        if (polled)
            s.insertChannel(ChannelFor(r, *s.device(deviceId)));
        return r.id;
    }
    void port(const QString &name, int speed, const QString &params)
    {
        PortRow p;
        p.name = p.userName = name;
        p.speed = speed;
        p.params = params;
        seed().insertPort(p);
    }

    TForm1 &start()
    {
        seedDb.reset();
        AppEnvironment env;
        env.iniPath = ini();
        env.dialogs = &dialogs;
        form = std::make_unique<TForm1>(env);
        dialogs.form = form.get();
        // Generous: these tests are about the editor, not the 50 ms window a busy machine can miss.
        form->station().acquisition().setAnswerWindowMs(500);
        EXPECT_TRUE(form->FormCreate());
        form->CreateWindows();
        form->MainTimer->stop();
        ed().PresentPorts = [] { return QStringList(); };
        form->show();
        form->activateWindow();
        waitFor([this] { return form->isActiveWindow(); }, 2000);
        form->PageControl1->setCurrentWidget(form->SettingsSheet);
        return *form;
    }
    ConfigEditor &ed() { return *form->Editor; }
    ConfigStore &store() { return *form->station().config(); }
    TSerialParameters &dlg() { return *form->SerialParameters; }

    QTreeWidgetItem *node(const QStringList &path)
    {
        QTreeWidgetItem *n = nullptr;
        for (const QString &text : path) {
            QTreeWidgetItem *next = nullptr;
            const int count = n ? n->childCount() : ed().MBTree->topLevelItemCount();
            for (int i = 0; i < count && !next; ++i) {
                QTreeWidgetItem *c = n ? n->child(i) : ed().MBTree->topLevelItem(i);
                if (c->text(0) == text)
                    next = c;
            }
            if (!next)
                return nullptr;
            n = next;
        }
        return n;
    }
    bool select(const QStringList &path)
    {
        QTreeWidgetItem *n = node(path);
        if (n)
            ed().MBTree->setCurrentItem(n);
        return n != nullptr;
    }

    // Every configuration row, to prove that nothing was stored.
    QString snapshot()
    {
        QString out;
        QSqlQuery q(form->station().database()->sql());
        for (const char *t : {"Ports", "Devices", "Registers", "Channels"}) {
            q.exec(QStringLiteral("SELECT * FROM \"%1\" ORDER BY ID").arg(t));
            while (q.next()) {
                out += t;
                for (int i = 0; i < q.record().count(); ++i)
                    out += "|" + q.value(i).toString();
                out += "\n";
            }
        }
        return out;
    }
    QList<int> channelIds()
    {
        QList<int> ids;
        for (const ChannelRow &c : store().channels())
            ids << c.id;
        return ids;
    }
};

bool isRed(QLabel *l) { return l->palette().color(QPalette::WindowText) == QColor(255, 0, 0); }

} // namespace

// A port mapped to a device server: the dialog says where it leads, that the lists do not apply, and
// the line's timing as the settings file sets it.
TEST(ConfigEditor, SerialDialogShowsADeviceServerLine)
{
    Rig s;
    s.device("Шкаф", 2, "COM5");
    {
        IniFile ini(s.ini());
        ASSERT_TRUE(ini.writeString("SerialPorts", "COM5", "tcp://192.0.2.7:4001"));
        ASSERT_TRUE(ini.writeString("SerialPorts", "COM5.AnswerMs", "1500"));
    }
    s.start();
    ASSERT_TRUE(s.select({"Шкаф"}));
    s.ed().PortParam->click();
    EXPECT_TRUE(s.dlg().isVisible());
    EXPECT_TRUE(s.dlg().LineInfo->isVisible());
    EXPECT_EQ(s.dlg().LineInfo->text(),
              "Сервер устройств: tcp://192.0.2.7:4001\n"
              "Скорость, биты и чётность задаёт сервер устройств: здесь они не действуют.\n"
              "Окно ответа 1500 мс, тишина после сбоя 100 мс, пауза между кадрами 0 мс\n"
              "(файл настроек, раздел [SerialPorts]: COM5.AnswerMs, COM5.SettleMs, COM5.GapMs)");
    s.dlg().CancelBtn->click();
}

TEST(ConfigEditor, TreeAndPanelFollowTheSelection)
{
    Rig s;
    const int dev = s.device("Печь", 3, "COM1", 1);
    s.reg(dev, 1, true, 0x10, true, "Температура1");
    s.reg(dev, 1, false, 255, false, "Уставка");
    s.device("Пустой", 4, "COM2");
    s.port("COM1", 9600, "8,Нет.1,5;XON/XOFF");
    s.start();
    ConfigEditor &e = s.ed();

    ASSERT_TRUE(s.node({"Печь", "Температура1", "Температура1"}));
    ASSERT_TRUE(s.node({"Печь", "Температура1", "Уставка"}));
    EXPECT_EQ(s.node({"Пустой"})->childCount(), 0);
    EXPECT_FALSE(e.AddChan->isEnabled()); // nodes, none selected
    EXPECT_EQ(e.DelRegBtn->toolTip(), "Выберите элемент который вы хотите удалить");

    // Device: port entry typed (no list), address, the dialog preselected from the port row.
    ASSERT_TRUE(s.select({"Печь"}));
    EXPECT_EQ(e.NameEdt->text(), "Печь");
    EXPECT_EQ(e.DevicePort->currentText(), "COM1");
    EXPECT_EQ(e.DeviceAddress->text(), "3");
    EXPECT_TRUE(e.ChannelNum->isHidden());
    EXPECT_TRUE(e.ApplyBtn->isHidden());
    EXPECT_EQ(e.AddChan->toolTip(), "Добавить новый прибор");
    EXPECT_EQ(s.dlg().PortSpeed->currentText(), "9600");
    EXPECT_EQ(s.dlg().PortStopBit->currentText(), "1,5");
    EXPECT_EQ(s.dlg().PortFlow->currentText(), "XON/XOFF");
    EXPECT_EQ(s.dlg().LineInfo->text(),
              "Устройство: /dev/ttyS0\n"
              "Окно ответа 50 мс, тишина после сбоя 100 мс, пауза между кадрами 0 мс\n"
              "(файл настроек, раздел [SerialPorts]: COM1.AnswerMs, COM1.SettleMs, COM1.GapMs)");

    // Channel: name only; the number is enabled but hidden.
    ASSERT_TRUE(s.select({"Печь", "Температура1"}));
    EXPECT_FALSE(e.NameEdt->isHidden());
    EXPECT_TRUE(e.ChannelNum->isHidden());
    EXPECT_TRUE(e.ChannelNum->isEnabled());
    EXPECT_TRUE(e.DevicePort->isHidden());

    // Main value: graph box checked and locked; set-point: its own, enabled; hex shown upper case.
    ASSERT_TRUE(s.select({"Печь", "Температура1", "Температура1"}));
    EXPECT_EQ(e.ChannelNum->text(), "10");
    EXPECT_TRUE(e.CheckGraph->isChecked());
    EXPECT_FALSE(e.CheckGraph->isEnabled());
    EXPECT_TRUE(e.ChannelEnabledBox->isChecked());
    EXPECT_FALSE(e.RegType->isHidden()); // a set-point may be a holding register: the kind shows
    ASSERT_TRUE(s.select({"Печь", "Температура1", "Уставка"}));
    EXPECT_EQ(e.ChannelNum->text(), "FF");
    EXPECT_TRUE(e.CheckGraph->isEnabled());
    EXPECT_EQ(e.Scale->text(), "0,1");
    EXPECT_EQ(e.AddChan->toolTip(), "Добавить новую уставку/регистр");

    // An edit shows Apply and Cancel; Cancel drops it with the selection and stores nothing.
    const QString stored = s.snapshot();
    e.NameEdt->setText("Другое");
    e.CheckWrite->click();
    EXPECT_FALSE(e.ApplyBtn->isHidden());
    EXPECT_FALSE(e.CancelBtn->isHidden());
    e.CancelBtn->click();
    EXPECT_EQ(e.selectedNode(), nullptr);
    EXPECT_TRUE(e.NameEdt->isHidden());
    EXPECT_EQ(s.snapshot(), stored);
    ASSERT_TRUE(s.select({"Печь", "Температура1", "Уставка"}));
    EXPECT_EQ(e.NameEdt->text(), "Уставка");
    EXPECT_FALSE(e.CheckWrite->isChecked());
    EXPECT_TRUE(e.ApplyBtn->isHidden());

    // Escape cancels from anywhere on the tab: the panel's edits and the tree alike.
    for (QWidget *where :
         {static_cast<QWidget *>(e.NameEdt), static_cast<QWidget *>(e.MBTree), static_cast<QWidget *>(e.ChannelNum)}) {
        ASSERT_TRUE(s.select({"Печь", "Температура1", "Уставка"}));
        e.NameEdt->setText("Другое");
        ASSERT_FALSE(e.CancelBtn->isHidden());
        where->setFocus();
        QTest::keyClick(where, Qt::Key_Escape);
        EXPECT_EQ(e.selectedNode(), nullptr) << where->objectName().toStdString();
        EXPECT_TRUE(e.CancelBtn->isHidden()) << where->objectName().toStdString();
        EXPECT_EQ(s.snapshot(), stored);
    }

    // Add on a register node: a register placeholder in the same channel, with the defaults.
    ASSERT_TRUE(s.select({"Печь", "Температура1", "Уставка"}));
    e.AddChan->click();
    QTreeWidgetItem *ph = e.selectedNode();
    ASSERT_TRUE(ph);
    EXPECT_EQ(ph->text(0), "[...]");
    EXPECT_EQ(ph->parent(), s.node({"Печь", "Температура1"}));
    EXPECT_EQ(ph->data(0, ConfigEditor::NodeIdRole).toInt(), 2);
    EXPECT_EQ(e.TypeEdt->currentText(), "°C");
    EXPECT_EQ(e.ReadPeriod->text(), "1");
    EXPECT_TRUE(e.CheckRead->isChecked());
    // Add on a channel node: a channel placeholder after the device's channels.
    ASSERT_TRUE(s.select({"Печь", "Температура1"}));
    e.AddChan->click();
    EXPECT_EQ(e.selectedNode()->parent(), s.node({"Печь"}));
    EXPECT_EQ(s.node({"Печь"})->childCount(), 2);
}

TEST(ConfigEditor, EmptyDatabaseAllowsOnlyAddingTheFirstDevice)
{
    Rig s;
    s.start();
    ConfigEditor &e = s.ed();
    EXPECT_EQ(e.MBTree->topLevelItemCount(), 0);
    EXPECT_TRUE(e.AddChan->isEnabled());
    EXPECT_EQ(e.AddChan->toolTip(), "Нажмите чтобы добавить первый прибор");
    EXPECT_FALSE(e.DelRegBtn->isEnabled());
    EXPECT_EQ(e.DelRegBtn->toolTip(), "Удалять пока нечего");
    e.AddChan->click();
    ASSERT_EQ(e.MBTree->topLevelItemCount(), 1);
    EXPECT_EQ(e.selectedNode()->text(0), "[...]");
    EXPECT_EQ(e.selectedNode()->data(0, ConfigEditor::NodeIdRole).toInt(), 0);
    EXPECT_FALSE(e.DevicePort->isHidden());
    // Deleting the placeholder only drops it.
    e.DelRegBtn->click();
    EXPECT_EQ(e.MBTree->topLevelItemCount(), 0);
    EXPECT_TRUE(s.dialogs.texts().isEmpty());
}

TEST(ConfigEditor, FieldChecksPaintTheLabelFocusAndStoreNothing)
{
    Rig s;
    const int dev = s.device("Печь", 3, "COM1", 1);
    s.reg(dev, 1, true, 0, false, "Температура1");
    s.reg(dev, 1, false, 5, false, "Уставка");
    s.port("COM1", 9600, "8,Нет.1;Нет");
    TForm1 &f = s.start();
    ConfigEditor &e = s.ed();
    const QString before = s.snapshot();
    struct Case {
        const char *what;
        QLineEdit *edit;
        QString text;
        QLabel *label;
    };
    const std::vector<Case> cases = {
        {"empty name", e.NameEdt, "  ", e.NameLabel},
        {"negative period", e.ReadPeriod, "-1", e.ReadPeriodLabel},
        {"fractional period", e.ReadPeriod, "1.5", e.ReadPeriodLabel},
        {"empty register", e.ChannelNum, "", e.ChannelNumLabel},
        {"prefixed register", e.ChannelNum, "0x10", e.ChannelNumLabel},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(s.select({"Печь", "Температура1", "Уставка"}));
        c.edit->setText(c.text);
        e.ApplyBtn->click();
        EXPECT_TRUE(isRed(c.label)) << c.what;
        EXPECT_EQ(f.focusWidget(), c.edit) << c.what;
        EXPECT_FALSE(e.ApplyBtn->isHidden()) << c.what; // the edit stays for the operator to fix
        EXPECT_EQ(s.snapshot(), before) << c.what;
        e.CancelBtn->click();
        EXPECT_FALSE(isRed(c.label)) << c.what;
    }
    EXPECT_TRUE(s.dialogs.texts().isEmpty());

    // A typed port that is no port name, on a device.
    ASSERT_TRUE(s.select({"Печь"}));
    e.DevicePort->setEditText("LPT1");
    e.ApplyBtn->click();
    EXPECT_TRUE(isRed(e.PortLabel));
    EXPECT_EQ(s.snapshot(), before);

    // Bare hex digits are the register number.
    ASSERT_TRUE(s.select({"Печь", "Температура1", "Уставка"}));
    e.ChannelNum->setText("ff");
    e.ApplyBtn->click();
    EXPECT_EQ(s.store().reg(1)->reg, 255);
    EXPECT_EQ(e.selectedNode(), s.node({"Печь", "Температура1", "Уставка"})); // selected again
    EXPECT_EQ(e.ChannelNum->text(), "FF");
    EXPECT_TRUE(e.ApplyBtn->isHidden());
}

TEST(ConfigEditor, RefusalsShowTheirMessageStoreNothingAndRestoreStopped)
{
    Rig s;
    const int a = s.device("Печь", 1, "COM1", 2);
    s.reg(a, 1, true, 0, true, "Температура1");  // 0
    s.reg(a, 1, false, 5, true, "Уставка");      // 1
    s.reg(a, 2, true, 1, false, "Температура2"); // 2
    const int b = s.device("Сушка", 2, "COM1", 1);
    s.reg(b, 1, true, 0, false, "Температура3"); // 3
    s.port("COM1", 9600, "8,Нет.1;Нет");
    TForm1 &f = s.start();
    ConfigEditor &e = s.ed();
    const QString before = s.snapshot();

    struct Case {
        const char *what;
        QStringList path;
        std::function<void()> act;
        QString message;
        QWidget *focus;
    };
    const std::vector<Case> cases = {
        {"duplicate address",
         {"Сушка"},
         [&] {
             e.DeviceAddress->setText("1");
             e.ApplyBtnClick();
         },
         "Прибор с таким адресом уже есть!",
         e.DeviceAddress},
        {"duplicate register",
         {"Печь", "Температура1", "Уставка"},
         [&] {
             e.ChannelNum->setText("1");
             e.ApplyBtnClick();
         },
         "Такой регистр в приборе уже есть!",
         e.ChannelNum},
        {"duplicate register of a new one",
         {"Печь", "Температура1", "Уставка"},
         [&] {
             e.AddChanClick();
             e.NameEdt->setText("Новая");
             e.ChannelNum->setText("5");
             e.ApplyBtnClick();
         },
         "Такой регистр в приборе уже есть!",
         e.ChannelNum},
        {"main-value change",
         {"Печь", "Температура2", "Температура2"},
         [&] {
             e.CheckMainValue->click();
             e.ApplyBtnClick();
         },
         "Изменение основного значения пока недоступно!",
         e.ChannelNum},
        {"non-empty device", {"Сушка"}, [&] { e.DelRegBtnClick(); }, "Удалить можно только пустой прибор!", nullptr},
        {"channel with set-points",
         {"Печь", "Температура1"},
         [&] { e.DelRegBtnClick(); },
         "Сначала удалите уставки канала!",
         nullptr},
        {"main value",
         {"Печь", "Температура2", "Температура2"},
         [&] { e.DelRegBtnClick(); },
         "Это главное значение канала! Его можно удалить только удалив весь канал!",
         nullptr},
    };
    for (const bool stopped : {false, true}) {
        for (const Case &c : cases) {
            f.station().Stopped = stopped;
            s.dialogs.inner.shown.clear();
            s.dialogs.heldAtBox.clear();
            ASSERT_TRUE(s.select(c.path)) << c.what;
            c.act();
            EXPECT_EQ(s.dialogs.texts(), QStringList{c.message}) << c.what;
            EXPECT_EQ(s.dialogs.heldAtBox, std::vector<bool>{false}) << c.what;
            EXPECT_EQ(f.station().Stopped, stopped) << c.what;
            EXPECT_EQ(s.snapshot(), before) << c.what;
            if (c.focus) {
                EXPECT_EQ(f.focusWidget(), c.focus) << c.what;
            }
            e.CancelBtnClick();
        }
    }
}

TEST(ConfigEditor, PollListFollowsTheRegisters)
{
    Rig s;
    const int a = s.device("Печь", 1, "COM1", 3);
    s.reg(a, 1, true, 0, true, "Т1");   // 0
    s.reg(a, 1, false, 5, true, "У1");  // 1
    s.reg(a, 2, true, 1, false, "Т2");  // 2
    s.reg(a, 2, false, 6, false, "У2"); // 3
    s.reg(a, 3, true, 2, true, "Т3");   // 4
    s.port("COM1", 9600, "8,Нет.1;Нет");
    TForm1 &f = s.start();
    ConfigEditor &e = s.ed();
    EXPECT_EQ(s.channelIds(), QList<int>({0, 1, 4}));
    EXPECT_EQ(f.Monitor->PanelCount(), 2);

    // A set-point of an unpolled main value: stored as polled, left out of the poll list.
    ASSERT_TRUE(s.select({"Печь", "Т2", "У2"}));
    e.ChannelEnabledBox->click();
    e.ApplyBtnClick();
    EXPECT_TRUE(s.store().reg(3)->status);
    EXPECT_EQ(s.channelIds(), QList<int>({0, 1, 4}));

    // Unpolling a main value takes its whole channel out, panel included.
    ASSERT_TRUE(s.select({"Печь", "Т1", "Т1"}));
    e.ChannelEnabledBox->click();
    e.ApplyBtnClick();
    EXPECT_EQ(s.channelIds(), QList<int>({4}));
    EXPECT_EQ(f.Monitor->PanelCount(), 1);

    // Polling it again brings it back; a polled set-point's edit is copied into its row.
    ASSERT_TRUE(s.select({"Печь", "Т1", "Т1"}));
    e.ChannelEnabledBox->click();
    e.ApplyBtnClick();
    ASSERT_TRUE(s.select({"Печь", "Т1", "У1"}));
    e.Scale->setText("2,5");
    e.ApplyBtnClick();
    EXPECT_EQ(s.channelIds(), QList<int>({0, 1, 4}));
    EXPECT_EQ(s.store().channel(1)->multiplier, 2.5);
    EXPECT_EQ(f.Monitor->PanelCount(), 2);

    // Deleting a polled set-point takes it out of polling, the live poll table included.
    ASSERT_EQ(f.station().Poll.RowCount(), 3);
    ASSERT_TRUE(s.select({"Печь", "Т1", "У1"}));
    e.DelRegBtnClick();
    EXPECT_FALSE(s.store().reg(1));
    EXPECT_EQ(s.channelIds(), QList<int>({0, 4}));
    EXPECT_EQ(f.station().Poll.RowCount(), 2);

    // Delete polled channel 1 (counter 3 → 2): its panel goes; the next channel must not take
    // number 3 again.
    auto hasPanel = [&](int id) {
        for (const QPointer<QFrame> &p : f.Monitor->Panels())
            if (p && p->objectName() == QStringLiteral("MPanel%1").arg(id))
                return true;
        return false;
    };
    ASSERT_TRUE(hasPanel(0));
    ASSERT_TRUE(s.select({"Печь", "Т1"}));
    e.DelRegBtnClick();
    EXPECT_EQ(s.store().device(a)->channels, 2);
    EXPECT_EQ(s.channelIds(), QList<int>({4}));
    EXPECT_EQ(f.Monitor->PanelCount(), 1);
    EXPECT_FALSE(hasPanel(0));
    EXPECT_TRUE(hasPanel(4));
    EXPECT_EQ(f.station().Poll.RowCount(), 1);
    ASSERT_TRUE(s.select({"Печь", "Т3"}));
    e.AddChanClick();
    e.NameEdt->setText("Т4");
    e.ApplyBtnClick();
    const auto added = s.store().registers("[DeviceID]='0' AND [ChannelMainValue]='1'");
    ASSERT_EQ(added.size(), 3);
    EXPECT_EQ(added.last().name, "Т4");
    EXPECT_EQ(added.last().channelNum, 4);
    EXPECT_EQ(added.last().reg, 0); // the lowest free number
    EXPECT_EQ(s.store().device(a)->channels, 3);
    EXPECT_EQ(e.selectedNode(), s.node({"Печь", "Т4", "Т4"}));

    // A new register marked as main value starts a channel of its own.
    ASSERT_TRUE(s.select({"Печь", "Т3", "Т3"}));
    e.AddChanClick();
    e.NameEdt->setText("Т5");
    e.ChannelNum->setText("20");
    e.CheckMainValue->click();
    e.ApplyBtnClick();
    const auto t5 = s.store().registers("[DeviceID]='0' AND [ChannelMainValue]='1'").last();
    EXPECT_EQ(t5.name, "Т5");
    EXPECT_EQ(t5.channelNum, 5);
    EXPECT_EQ(t5.reg, 0x20);
    EXPECT_EQ(s.store().device(a)->channels, 4);
    // Confirmation answered Cancel: nothing goes.
    ASSERT_TRUE(s.select({"Печь", "Т5"}));
    s.dialogs.inner.answers.push_back(Dialogs::Cancel);
    e.DelRegBtnClick();
    EXPECT_TRUE(s.store().reg(t5.id));
    EXPECT_TRUE(s.dialogs.texts().contains("Удалить канал «Т5»?"));
}

TEST(ConfigEditor, StoredApplyAndDeleteGiveStoppedItsValueBack)
{
    Rig s;
    const int a = s.device("Печь", 1, "COM1", 1);
    s.reg(a, 1, true, 0, true, "Т1");
    s.port("COM1", 9600, "8,Нет.1;Нет");
    TForm1 &f = s.start();
    ConfigEditor &e = s.ed();
    for (const bool stopped : {false, true}) {
        f.station().Stopped = stopped;
        ASSERT_TRUE(s.select({"Печь", "Т1", "Т1"}));
        e.AddChanClick();
        e.NameEdt->setText("У");
        e.ChannelNum->setText("5");
        e.ChannelEnabledBox->click();
        e.ApplyBtnClick();
        const QList<RegisterRow> added = s.store().registers("[ChannelMainValue]='0'");
        ASSERT_EQ(added.size(), 1) << stopped;
        EXPECT_EQ(f.station().Poll.RowCount(), 2) << stopped;
        EXPECT_EQ(f.station().Stopped, stopped);

        s.dialogs.heldAtBox.clear();
        ASSERT_TRUE(s.select({"Печь", "Т1", "У"}));
        e.DelRegBtnClick(); // the confirmation is answered OK
        EXPECT_FALSE(s.store().reg(added.first().id)) << stopped;
        EXPECT_EQ(s.dialogs.heldAtBox, std::vector<bool>{false}) << stopped;
        EXPECT_EQ(f.station().Poll.RowCount(), 1) << stopped;
        EXPECT_EQ(f.station().Stopped, stopped);
    }
}

TEST(ConfigEditor, SetPointUnderAnUnappliedChannelIsRefusedAndKeepsTheEdits)
{
    Rig s;
    const int a = s.device("Печь", 1, "COM1", 1);
    s.reg(a, 1, true, 0, false, "Т1");
    TForm1 &f = s.start();
    ConfigEditor &e = s.ed();
    ASSERT_TRUE(s.select({"Печь", "Т1"}));
    e.AddChanClick();
    QTreeWidgetItem *channel = e.selectedNode();
    ASSERT_TRUE(channel);
    // The editor's own buttons give a channel placeholder no children; the apply must still not
    // store a set-point that no channel owns.
    auto *node = new QTreeWidgetItem(channel);
    node->setText(0, ConfigEditor::PlaceholderText());
    node->setData(0, ConfigEditor::NodeIdRole, s.store().nextId("Registers"));
    node->setData(0, ConfigEditor::NodeChannelRole, -1);
    e.MBTree->setCurrentItem(node);
    e.NameEdt->setText("Уставка");
    e.ChannelNum->setText("5");
    const QString before = s.snapshot();
    e.ApplyBtnClick();
    ASSERT_EQ(s.dialogs.inner.shown.size(), 1u);
    EXPECT_EQ(s.dialogs.inner.shown[0].text, "Сначала примените новый канал!");
    EXPECT_EQ(s.dialogs.inner.shown[0].icon, Dialogs::Icon::Stop);
    EXPECT_EQ(s.snapshot(), before);
    EXPECT_FALSE(f.station().Stopped);
    EXPECT_EQ(e.selectedNode(), node); // the tree was not rebuilt under the operator
    EXPECT_EQ(e.NameEdt->text(), "Уставка");
    EXPECT_EQ(e.ChannelNum->text(), "5");
    EXPECT_FALSE(e.ApplyBtn->isHidden());
}

TEST(ConfigEditor, AnApplyKeepsARegisterKindTheListCannotShow)
{
    Rig s;
    const int a = s.device("Печь", 1, "COM1", 1);
    s.reg(a, 1, true, 0, false, "Т1");
    const int sp = s.reg(a, 1, false, 5, false, "Уставка");
    {
        ConfigStore seeded = s.seed();
        RegisterRow r = *seeded.reg(sp);
        r.mbType = 7;
        seeded.updateRegister(r);
    }
    s.start();
    ConfigEditor &e = s.ed();
    ASSERT_TRUE(s.select({"Печь", "Т1", "Уставка"}));
    EXPECT_EQ(e.RegType->currentIndex(), -1);
    e.NameEdt->setText("Уставка2");
    e.ApplyBtnClick();
    EXPECT_EQ(s.store().reg(sp)->name, "Уставка2");
    EXPECT_EQ(s.store().reg(sp)->mbType, 7);
    // A kind chosen in the list is stored.
    ASSERT_TRUE(s.select({"Печь", "Т1", "Уставка2"}));
    e.RegType->setCurrentIndex(1);
    e.ApplyBtnClick();
    EXPECT_EQ(s.store().reg(sp)->mbType, 1);
}

TEST(ConfigEditor, SerialDialogUpdatesThePortRowAndReopensTheOpenPort)
{
    Rig s;
    SimLine line(s.dir.filePath("com1"));
    ASSERT_TRUE(line.ok());
    SimDevice sim;
    sim.address = 1;
    sim.inputRegisters[0] = 0;
    line.addDevice(sim);
    IniFile(s.ini()).writeString("SerialPorts", "COM1", line.portPath());
    const int dev = s.device("Печь", 1, "COM1", 1);
    s.reg(dev, 1, true, 0, true, "Т1");
    s.port("COM1", 9600, "8,Нет.1;Нет");
    TForm1 &f = s.start();
    ConfigEditor &e = s.ed();
    ASSERT_EQ(f.station().comPorts()->count(), 1);
    ComPort *port = f.station().comPorts()->at(0);
    ASSERT_TRUE(port->isOpen());
    EXPECT_EQ(port->currentBaud(), 9600);
    const QString before = s.snapshot();

    // A typed text that is no port name: the button only sends the operator to the port box.
    ASSERT_TRUE(s.select({"Печь"}));
    e.DevicePort->setEditText("LPT1");
    e.PortParam->click();
    EXPECT_FALSE(s.dlg().isVisible());
    EXPECT_EQ(e.DevicePort->currentText(), "LPT1");
    e.CancelBtnClick();

    // OK with the stored values changes nothing.
    ASSERT_TRUE(s.select({"Печь"}));
    ASSERT_EQ(e.DevicePort->currentText(), "COM1");
    e.PortParam->click();
    EXPECT_TRUE(s.dlg().isVisible());
    EXPECT_FALSE(e.ApplyBtn->isHidden());
    s.dlg().OKBtn->click();
    EXPECT_FALSE(s.dlg().isVisible());
    EXPECT_EQ(s.dlg().PortParams, "8,Нет.1;Нет");
    e.ApplyBtnClick();
    EXPECT_EQ(s.snapshot(), before);
    EXPECT_EQ(port->currentBaud(), 9600);

    // Cancel forgets the choice.
    ASSERT_TRUE(s.select({"Печь"}));
    e.PortParam->click();
    s.dlg().PortSpeed->setCurrentText("4800");
    s.dlg().CancelBtn->click();
    EXPECT_TRUE(s.dlg().PortParams.isEmpty());
    e.ApplyBtnClick();
    EXPECT_EQ(s.snapshot(), before);

    // New values: the row is rewritten and the open port reopened with them.
    ASSERT_TRUE(s.select({"Печь"}));
    e.PortParam->click();
    s.dlg().PortSpeed->setCurrentText("19200");
    s.dlg().PortFlow->setCurrentText("XON/XOFF");
    s.dlg().OKBtn->click();
    e.ApplyBtnClick();
    const auto row = s.store().portByName("COM1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->speed, 19200);
    EXPECT_EQ(row->params, "8,Нет.1;XON/XOFF");
    EXPECT_EQ(f.station().comPorts()->count(), 1);
    EXPECT_TRUE(port->isOpen());
    EXPECT_EQ(port->currentBaud(), 19200);
    EXPECT_TRUE(port->softwareFlow());
    EXPECT_FALSE(port->hardwareFlow());
    // Shown again, the stored XON/XOFF reads back as itself.
    EXPECT_EQ(s.dlg().PortFlow->currentText(), "XON/XOFF");
    EXPECT_EQ(s.dlg().PortSpeed->currentText(), "19200");
}

TEST(ConfigEditor, InstallationSetUpFromAnEmptyDatabaseIsPolledWithoutRestart)
{
    Rig s;
    SimLine line(s.dir.filePath("com5"));
    ASSERT_TRUE(line.ok());
    SimDevice sim;
    sim.address = 7;
    sim.inputRegisters[0] = 250;
    sim.inputRegisters[1] = 17;
    sim.inputRegisters[0x10] = 42;
    line.addDevice(sim);
    IniFile(s.ini()).writeString("SerialPorts", "COM5", line.portPath());
    TForm1 &f = s.start();
    ConfigEditor &e = s.ed();
    EXPECT_EQ(f.station().comPorts()->count(), 0);

    // The device, on the port chosen from the list.
    e.AddChan->click();
    e.NameEdt->setText("Печь");
    e.DevicePort->setFocus(); // the list is filled when the box takes the focus
    const int com5 = e.DevicePort->findText("COM5");
    ASSERT_GE(com5, 0);
    e.DevicePort->setCurrentIndex(com5);
    e.DeviceAddress->setText("7");
    e.ApplyBtn->click();
    const auto port = s.store().portByName("COM5");
    ASSERT_TRUE(port);
    EXPECT_EQ(port->speed, 115200); // the dialog's first entries
    EXPECT_EQ(port->params, "8,Нет.1;Нет");
    const auto dev = s.store().device(0);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->channels, 1);
    EXPECT_EQ(dev->portName, "COM5");
    EXPECT_EQ(e.selectedNode(), s.node({"Печь"}));
    ASSERT_TRUE(s.node({"Печь", "Температура1", "Температура1"}));
    EXPECT_FALSE(s.store().reg(0)->status);

    // Main value polled.
    ASSERT_TRUE(s.select({"Печь", "Температура1", "Температура1"}));
    e.ChannelEnabledBox->click();
    e.ApplyBtn->click();
    // A second channel, polled with scale 1.
    ASSERT_TRUE(s.select({"Печь", "Температура1"}));
    e.AddChan->click();
    e.NameEdt->setText("Давление");
    e.ApplyBtn->click();
    ASSERT_TRUE(s.select({"Печь", "Давление", "Давление"}));
    EXPECT_EQ(e.ChannelNum->text(), "1");
    e.ChannelEnabledBox->click();
    e.Scale->setText("1");
    e.ApplyBtn->click();
    // A polled set-point of the first channel.
    ASSERT_TRUE(s.select({"Печь", "Температура1", "Температура1"}));
    e.AddChan->click();
    e.NameEdt->setText("Уставка");
    e.ChannelNum->setText("10");
    e.ChannelEnabledBox->click();
    e.ApplyBtn->click();
    EXPECT_TRUE(s.dialogs.texts().isEmpty()) << s.dialogs.texts().join("; ").toStdString();
    EXPECT_EQ(s.channelIds(), QList<int>({0, 1, 2}));
    EXPECT_FALSE(f.station().Stopped);

    ASSERT_EQ(f.station().comPorts()->count(), 1);
    EXPECT_TRUE(f.station().comPorts()->at(0)->isOpen());
    ASSERT_EQ(f.Monitor->PanelCount(), 2);
    auto shows = [&](int row, const QString &text) {
        QLineEdit *edit = f.Monitor->ValueEdit(row);
        return edit && edit->text() == text;
    };
    EXPECT_TRUE(waitFor(
        [&] {
            f.MainTimerTimer();
            return shows(0, "25") && shows(1, "17") && shows(2, "4,2");
        },
        10000));
}

TEST(ConfigOps, DeviceApplyCarriesAddressAndPortIntoThePollList)
{
    Rig s;
    const int dev = s.device("Печь", 1, "COM1", 1);
    s.reg(dev, 1, true, 0, true, "Т1");
    s.port("COM1", 9600, "8,Нет.1;Нет");
    s.port("COM2", 9600, "8,Нет.1;Нет");
    auto db = Database::open(s.dir.path());
    ASSERT_TRUE(db);
    ConfigStore store(db->sql());
    ConfigOps ops(store, &db->sql());
    DeviceEdit e;
    e.nodeId = dev;
    e.name = "Печь";
    e.address = 9;
    e.portText = "com2"; // the stored spelling is taken
    const ConfigOutcome o = ops.ApplyDevice(e);
    EXPECT_EQ(o.kind, ConfigOutcome::Stored);
    EXPECT_FALSE(o.portChange); // the dialog was not confirmed
    EXPECT_EQ(store.device(dev)->portName, "COM2");
    EXPECT_EQ(store.device(dev)->portId, 1);
    EXPECT_EQ(store.channel(0)->address, 9);
    EXPECT_EQ(store.channel(0)->portName, "COM2");
    EXPECT_EQ(store.ports().size(), 2);

    // A typed device path is stored without the blanks around it.
    e.portText = "  /dev/ttyUSB7\t ";
    EXPECT_EQ(ops.ApplyDevice(e).kind, ConfigOutcome::Stored);
    EXPECT_EQ(store.device(dev)->portName, "/dev/ttyUSB7");
    EXPECT_EQ(store.channel(0)->portName, "/dev/ttyUSB7");
    ASSERT_EQ(store.ports().size(), 3);
    EXPECT_EQ(store.ports().last().name, "/dev/ttyUSB7");
}

TEST(ConfigEditor, RebuildThatCannotReadTheConfigurationStopsPollingUntilTheNextGoodOne)
{
    Rig s;
    const int a = s.device("Печь", 1, "COM1", 1);
    const int t1 = s.reg(a, 1, true, 0, true, "Т1");
    TForm1 &f = s.start();
    ConfigEditor &e = s.ed();
    ASSERT_EQ(f.station().Poll.RowCount(), 1);
    ASSERT_TRUE(f.PanelHost->findChild<QWidget *>(QStringLiteral("MPanel%1").arg(t1)));
    const int errorsBefore = s.dialogs.inner.errors.size();

    // Another program takes the port table away: the change is stored, the rebuild cannot read it.
    auto other = Database::open(s.dir.path());
    ASSERT_TRUE(QSqlQuery(other->sql()).exec("ALTER TABLE Ports RENAME TO PortsAway"));
    ASSERT_TRUE(s.select({"Печь", "Т1", "Т1"}));
    e.NameEdt->setText("Т1а");
    e.ApplyBtnClick();
    EXPECT_EQ(s.store().reg(t1)->name, "Т1а");
    EXPECT_EQ(s.dialogs.inner.errors.size(), errorsBefore + 1);
    EXPECT_EQ(f.station().Poll.RowCount(), 0);
    EXPECT_FALSE(f.PanelHost->findChild<QWidget *>(QStringLiteral("MPanel%1").arg(t1)));
    f.MainTimerTimer(); // nothing to poll, nothing to report again
    f.MainTimerTimer();
    EXPECT_EQ(s.dialogs.inner.errors.size(), errorsBefore + 1);

    // Back again: the next stored change rebuilds everything.
    ASSERT_TRUE(QSqlQuery(other->sql()).exec("ALTER TABLE PortsAway RENAME TO Ports"));
    ASSERT_TRUE(s.select({"Печь", "Т1а", "Т1а"}));
    e.NameEdt->setText("Т1б");
    e.ApplyBtnClick();
    EXPECT_EQ(s.dialogs.inner.errors.size(), errorsBefore + 1);
    EXPECT_EQ(f.station().Poll.RowCount(), 1);
    EXPECT_TRUE(f.PanelHost->findChild<QWidget *>(QStringLiteral("MPanel%1").arg(t1)));
}

TEST(ConfigEditor, OneAdapterUnderTwoNamesIsOnePortAndOneListEntry)
{
    Rig s;
    // COM3 is mapped to a stable link; the second device names the raw device the link points to.
    SimLine line(s.dir.filePath("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"));
    ASSERT_TRUE(line.ok()) << line.error().toStdString();
    for (int address : {1, 2}) {
        SimDevice sim;
        sim.address = address;
        sim.inputRegisters[0] = uint16_t(100 * address);
        line.addDevice(sim);
    }
    IniFile(s.ini()).writeString("SerialPorts", "COM3", line.linkPath());
    const int a = s.device("Печь", 1, "COM3", 1);
    s.reg(a, 1, true, 0, true, "Т1");
    const int b = s.device("Сушка", 2, line.slavePath(), 1);
    s.reg(b, 1, true, 0, true, "Т2");
    s.port("COM3", 115200, "8,Нет.1;Нет");
    TForm1 &f = s.start();
    EXPECT_TRUE(s.dialogs.texts().isEmpty()) << s.dialogs.texts().join("; ").toStdString();
    ASSERT_EQ(f.station().comPorts()->count(), 1);
    ASSERT_EQ(f.station().Poll.RowCount(), 2);
    EXPECT_EQ(f.station().Poll.row(0).PortIndex, 0);
    EXPECT_EQ(f.station().Poll.row(1).PortIndex, 0);
    EXPECT_TRUE(waitFor(
        [&] {
            f.MainTimerTimer();
            return f.Monitor->ValueEdit(0)->text() == "10" && f.Monitor->ValueEdit(1)->text() == "20";
        },
        10000));

    // New line settings stored under the raw name reach the same port; a rebuild makes no second one.
    UpdateLivePort(*f.station().comPorts(), f.station().settings(),
                   PortChange{line.slavePath(), "115200", PortParamsOrDefaults("8,Нет.1;Нет")});
    ASSERT_TRUE(f.RebuildMonitor());
    EXPECT_EQ(f.station().comPorts()->count(), 1);
    EXPECT_TRUE(f.station().comPorts()->at(0)->isOpen());
    EXPECT_EQ(f.station().Poll.row(1).PortIndex, 0);

    // The device panel's list: the mapped name only, not the raw device beside it.
    ConfigEditor &e = s.ed();
    e.PresentPorts = [&] { return QStringList({line.slavePath()}); };
    ASSERT_TRUE(s.select({"Печь"}));
    e.DevicePort->setFocus();
    QStringList entries;
    for (int i = 0; i < e.DevicePort->count(); ++i)
        entries << e.DevicePort->itemText(i);
    EXPECT_EQ(entries, QStringList({"COM3"}));
}

TEST(ConfigEditor, PortChosenWithTheMouseStaysChosenAndIsStored)
{
    Rig s;
    IniFile ini(s.ini());
    ini.writeString("SerialPorts", "COM1", "/dev/ttyUSB0");
    ini.writeString("SerialPorts", "COM2", "/dev/ttyUSB1");
    ini.writeString("SerialPorts", "COM3", "/dev/ttyUSB2");
    s.device("Печь", 1, "COM1");
    s.start();
    ConfigEditor &e = s.ed();
    ASSERT_TRUE(s.select({"Печь"}));

    // As an operator does it: the mouse opens the list and clicks an entry.
    QTest::mouseClick(e.DevicePort->lineEdit(), Qt::LeftButton); // the box takes the focus: the list fills
    ASSERT_TRUE(e.DevicePort->hasFocus());
    const int com3 = e.DevicePort->findText("COM3");
    ASSERT_GE(com3, 0);
    e.DevicePort->showPopup();
    QAbstractItemView *view = e.DevicePort->view();
    ASSERT_TRUE(waitFor([view] { return view->isVisible(); }));
    QTest::qWait(QApplication::doubleClickInterval() + 100); // a release right after opening is not a choice
    const QRect item = view->visualRect(view->model()->index(com3, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
    ASSERT_TRUE(waitFor([view] { return !view->isVisible(); }));
    QApplication::processEvents();

    EXPECT_EQ(e.DevicePort->currentText(), "COM3");
    EXPECT_TRUE(e.portEntrySelected());
    ASSERT_FALSE(e.ApplyBtn->isHidden());
    e.ApplyBtn->click();
    EXPECT_FALSE(e.PortLabel->palette().color(QPalette::WindowText) == QColor(255, 0, 0));
    EXPECT_EQ(s.store().device(0)->portName, "COM3");
}

TEST(ConfigEditor, SerialDialogSetsATypedDevicePath)
{
    Rig s;
    s.device("Печь", 1, "COM1");
    s.port("/dev/ttyUSB8", 4800, "7,Чет.2;Нет");
    s.start();
    ConfigEditor &e = s.ed();

    // A path with a stored row: the dialog shows that row.
    ASSERT_TRUE(s.select({"Печь"}));
    e.DevicePort->setEditText("/dev/ttyUSB8");
    e.PortParam->click();
    ASSERT_TRUE(s.dlg().isVisible());
    EXPECT_EQ(s.dlg().PortSpeed->currentText(), "4800");
    EXPECT_EQ(s.dlg().SelectedParams(), "7,Чет.2;Нет");
    s.dlg().CancelBtn->click();

    // A new path: the defaults, then the operator's speed, stored with the device.
    e.DevicePort->setEditText("  /dev/serial/by-id/usb-FTDI-if00  ");
    e.PortParam->click();
    ASSERT_TRUE(s.dlg().isVisible());
    EXPECT_EQ(s.dlg().PortSpeed->currentText(), "9600");
    EXPECT_EQ(s.dlg().SelectedParams(), "8,Нет.1;Нет");
    s.dlg().PortSpeed->setCurrentText("19200");
    s.dlg().OKBtn->click();
    e.ApplyBtn->click();
    const auto row = s.store().portByName("/dev/serial/by-id/usb-FTDI-if00");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->speed, 19200);
    EXPECT_EQ(row->params, "8,Нет.1;Нет");
    EXPECT_EQ(s.store().device(0)->portName, "/dev/serial/by-id/usb-FTDI-if00");

    // Opened again for the same port, the dialog shows what was stored.
    ASSERT_TRUE(s.select({"Печь"}));
    e.PortParam->click();
    EXPECT_EQ(s.dlg().PortSpeed->currentText(), "19200");
}

TEST(ConfigEditor, SetPointAsHoldingRegisterAndReadingsOutsideTheClampedRange)
{
    Rig s;
    SimLine line(s.dir.filePath("com1"));
    ASSERT_TRUE(line.ok());
    SimDevice sim;
    sim.address = 1;
    sim.inputRegisters[0x10] = 40000;
    sim.holdingRegisters[0x20] = 0xFFFB; // -5
    line.addDevice(sim);
    IniFile(s.ini()).writeString("SerialPorts", "COM1", line.portPath());
    const int dev = s.device("Печь", 1, "COM1", 1);
    s.reg(dev, 1, true, 0x10, false, "Т1");
    s.port("COM1", 115200, "8,Нет.1;Нет");
    TForm1 &f = s.start();
    ConfigEditor &e = s.ed();

    // The main value: unsigned up to 65535, polled.
    ASSERT_TRUE(s.select({"Печь", "Т1", "Т1"}));
    EXPECT_FALSE(e.RegType->isHidden());
    EXPECT_TRUE(e.RegType->isEnabled());
    EXPECT_FALSE(e.ValueKindBox->isHidden());
    EXPECT_EQ(e.ValueKindBox->currentIndex(), 0); // unsigned, limited: as registers always were
    e.ValueKindBox->setCurrentIndex(2);
    e.ChannelEnabledBox->click();
    e.ApplyBtn->click();
    EXPECT_EQ(s.store().reg(0)->type, 2);

    // A set-point added through the editor: a holding register, signed.
    ASSERT_TRUE(s.select({"Печь", "Т1", "Т1"}));
    e.AddChan->click();
    EXPECT_FALSE(e.RegType->isHidden());
    e.NameEdt->setText("Уставка");
    e.ChannelNum->setText("20");
    e.RegType->setCurrentIndex(1);
    e.ValueKindBox->setCurrentIndex(1);
    e.ChannelEnabledBox->click();
    e.ApplyBtn->click();
    ASSERT_TRUE(s.node({"Печь", "Т1", "Уставка"}));
    const auto sp = s.store().reg(1);
    ASSERT_TRUE(sp);
    EXPECT_EQ(sp->mbType, 1);
    EXPECT_EQ(sp->type, 1);
    ASSERT_TRUE(s.store().channel(1));
    EXPECT_EQ(s.store().channel(1)->mbType, 1);
    EXPECT_EQ(s.store().channel(1)->type, 1);
    // Shown again as stored.
    ASSERT_TRUE(s.select({"Печь", "Т1", "Уставка"}));
    EXPECT_EQ(e.RegType->currentIndex(), 1);
    EXPECT_EQ(e.ValueKindBox->currentIndex(), 1);

    auto logged = [&] {
        QStringList out;
        f.station().waitLogWritten();
        QSqlQuery q(f.station().database()->sql());
        q.exec("SELECT Register, Value FROM Messages WHERE Status=0 ORDER BY ID");
        while (q.next())
            out << q.value(0).toString() + "=" + q.value(1).toString();
        return out;
    };
    auto shows = [&](int row, const QString &text) {
        QLineEdit *edit = f.Monitor->ValueEdit(row);
        return edit && edit->text() == text;
    };
    // A set-point answers function 03 (a device would answer 04 for it with exception 02).
    ASSERT_TRUE(waitFor(
        [&] {
            f.MainTimerTimer();
            return shows(0, "4000") && shows(1, "-0,5");
        },
        10000))
        << logged().join(" ").toStdString();
    EXPECT_EQ(logged(), QStringList({"16=40000", "32=-5"}));

    // A signed reading on a marker is kept off it.
    line.setHoldingRegister(1, 0x20, 0x8000);
    ASSERT_TRUE(waitFor(
        [&] {
            f.MainTimerTimer();
            return logged().size() >= 3;
        },
        10000))
        << logged().join(" ").toStdString();
    EXPECT_EQ(logged().last(), "32=-32766");

    // The readers show the true values: grids, export and the graph.
    MessageRecord r;
    r.value = -5;
    r.multiplier = 0.1;
    EXPECT_EQ(LogCells::valueText(r, LogCells::Kinds::History), "-0,5");
    EXPECT_EQ(LogCells::valueText(r, LogCells::Kinds::Table), "-0,5");
    GraphReader graph(f.station().database()->sql());
    GraphSpan span;
    span.from = 0;
    span.to = 1e6;
    QStringList points;
    // A slow pass may log -5 again as its closing reading before the change: the same value, once here.
    for (const GraphRecord &g : graph.read(dev, {0x10, 0x20}, span))
        if (g.hasValue && (points.isEmpty() || points.last() != QString::number(g.y)))
            points << QString::number(g.y);
    EXPECT_EQ(points, QStringList({"4000", "-0.5", "-3276.6"}));
}

// A save while an older log's channel index is being built, through the editor: stored with no box,
// and the conversion still completes. (That the build yields rather than the save waiting is shown
// with a build held long on purpose, in LogUpgrade.ASaveDuringAStepTakesTheFileAndTheStepIsDoneAgain.)
TEST(ConfigEditor, ASaveDuringALogConversionIsStoredAndTheConversionIsDoneAfter)
{
    Rig s;
    ASSERT_TRUE(OldLog::make(s.dir.path(), 600000).isEmpty());
    const int a = s.device("Печь", 1, "COM1", 1);
    s.reg(a, 1, true, 0, false, "Т1");
    s.port("COM1", 9600, "8,Нет.1;Нет");
    TForm1 &f = s.start();
    ConfigEditor &e = s.ed();
    ASSERT_TRUE(waitFor(
        [&] { return f.LogUpgradeStatus && f.LogUpgradeStatus->text().contains(QStringLiteral("построение индекса")); },
        120000));
    ASSERT_TRUE(s.select({"Печь"}));
    e.NameEdt->setText("Печь 2");
    QElapsedTimer t;
    t.start();
    e.ApplyBtnClick();
    std::printf("apply during the index build: %lld ms\n", t.elapsed());
    EXPECT_EQ(s.store().device(a)->name, "Печь 2");
    EXPECT_TRUE(s.dialogs.inner.errors.isEmpty()) << s.dialogs.inner.errors.join('\n').toStdString();
    EXPECT_TRUE(s.dialogs.texts().isEmpty()) << s.dialogs.texts().join('\n').toStdString();
    // The status line is told on the window's thread after the job has ended.
    ASSERT_TRUE(waitFor([&] { return !f.station().logUpgradeRunning() && !f.LogUpgradeStatus->isVisible(); }, 300000));
    EXPECT_FALSE(LogUpgrade::needed(f.station().database()->sql()));
}
