// Every control a person or a program works the station with says its name to the accessibility
// tree: screen readers read it, and automation finds controls by it.
#include "app/TForm1.h"
#include "config/ConfigEditor.h"
#include "config/ConfigOps.h"
#include "config/TSerialParameters.h"
#include "graph/TGraphView.h"
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "support/Fakes.h"
#include "table/TTableView.h"

#include <QAccessible>
#include <algorithm>
#include <functional>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTimer>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace {

bool interactive(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::Dial:
    case QAccessible::ScrollBar:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::Tree:
    case QAccessible::Table:
    case QAccessible::List:
    case QAccessible::PageTab:
    case QAccessible::MenuItem:
    case QAccessible::Link:
    case QAccessible::HotkeyField: return true;
    default: return false;
    }
}

// Words, not a sign: "+" or "▲" tells a screen reader's user nothing.
bool words(const QString &name)
{
    return std::any_of(name.begin(), name.end(), [](QChar c) { return c.isLetter(); });
}

// A name, not a value: a combo box's or an edit's text says what is in it, not what it is.
bool named(QAccessibleInterface *iface)
{
    if (auto *w = qobject_cast<QWidget *>(iface->object()); w && !w->accessibleName().isEmpty())
        return words(w->accessibleName());
    for (const auto &rel : iface->relations(QAccessible::Label))
        if (rel.first && words(rel.first->text(QAccessible::Name)))
            return true;
    switch (iface->role()) {
    case QAccessible::MenuItem: return !iface->text(QAccessible::Name).trimmed().isEmpty(); // its caption, as shown
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::ScrollBar:
    case QAccessible::Tree:
    case QAccessible::Table:
    case QAccessible::List: return false;
    default: return words(iface->text(QAccessible::Name));
    }
}

QString describe(QAccessibleInterface *iface)
{
    QString path;
    for (QObject *o = iface->object(); o; o = o->parent())
        path = o->objectName() +
               (o->objectName().isEmpty() ? QString::fromLatin1(o->metaObject()->className()) : QString()) +
               (path.isEmpty() ? QString() : "/" + path);
    return QStringLiteral("%1 (role %2)").arg(path).arg(int(iface->role()));
}

// The unnamed interactive controls shown in `w`, its children and its item views (whose items are
// named by their content and are not walked).
QStringList unnamedIn(QWidget *w)
{
    QStringList out;
    std::function<void(QAccessibleInterface *)> walk = [&](QAccessibleInterface *iface) {
        if (!iface || !iface->isValid() || iface->state().invisible)
            return;
        const QAccessible::Role role = iface->role();
        // Scroll areas' own bars are named by the area; a bar that is a control of its own is not.
        const bool areaBar = role == QAccessible::ScrollBar && iface->object() && iface->object()->parent() &&
                             iface->object()->parent()->objectName().startsWith("qt_scrollarea");
        if (interactive(role) && !areaBar && !named(iface))
            out << describe(iface);
        if (role == QAccessible::Tree || role == QAccessible::Table || role == QAccessible::List)
            return;
        for (int i = 0; i < iface->childCount(); ++i)
            walk(iface->child(i));
    };
    walk(QAccessible::queryAccessibleInterface(w));
    return out;
}

template <typename T> T *first(const QList<T *> &list) { return list.isEmpty() ? nullptr : list.first(); }

struct Rig {
    QTemporaryDir dir;
    ScriptedDialogs dialogs;
    std::unique_ptr<TForm1> form;

    TForm1 &start()
    {
        {
            auto db = Database::open(dir.path());
            ConfigStore s(db->sql());
            DeviceRow d;
            d.name = "Печь";
            d.address = 1;
            d.portName = "COM1";
            d.channels = 1;
            d.id = s.insertDevice(d);
            RegisterRow r = NewChannelRow("Температура", d.id, 1, 0x10, 1);
            r.status = true;
            r.id = s.insertRegister(r);
            s.insertChannel(ChannelFor(r, *s.device(d.id)));
            RegisterRow sp = r;
            sp.name = "Уставка";
            sp.channelMainValue = false;
            sp.reg = 0x20;
            sp.id = s.insertRegister(sp);
            s.insertChannel(ChannelFor(sp, *s.device(d.id)));
        }
        AppEnvironment env;
        env.iniPath = dir.filePath("kestmonitor.INI");
        env.dialogs = &dialogs;
        form = std::make_unique<TForm1>(env);
        EXPECT_TRUE(form->FormCreate());
        form->CreateWindows();
        form->MainTimer->stop();
        form->show();
        return *form;
    }
};

} // namespace

TEST(Accessibility, EveryControlOfEveryWindowHasAName)
{
    QAccessible::setActive(true);
    Rig s;
    TForm1 &f = s.start();
    ConfigEditor &e = *f.Editor;
    QStringList unnamed;
    auto check = [&](QWidget *w, const QString &where) {
        for (const QString &u : unnamedIn(w))
            unnamed << where + ": " + u;
    };

    // Every tab of the main window; the monitor with its panel expanded.
    for (int i = 0; i < f.PageControl1->count(); ++i) {
        f.PageControl1->setCurrentIndex(i);
        check(&f, f.PageControl1->tabText(i));
    }
    f.PageControl1->setCurrentWidget(f.MonitorSheet);
    auto *more = first<QToolButton>(f.PanelHost->findChildren<QToolButton *>(QRegularExpression("^MR\\d+$")));
    ASSERT_TRUE(more);
    more->click();
    check(&f, "Монитор, уставки показаны");

    // The editor with a device, a channel and a register shown.
    f.PageControl1->setCurrentWidget(f.SettingsSheet);
    for (const int depth : {0, 1, 2}) {
        QTreeWidgetItem *n = e.MBTree->topLevelItem(0);
        for (int d = 0; d < depth; ++d)
            n = n->child(0);
        e.MBTree->setCurrentItem(n);
        e.NameEdt->setText(e.NameEdt->text() + "1"); // Apply and Cancel show
        check(&f, QStringLiteral("Настройка, уровень %1").arg(depth));
    }
    // Every label of the property panel is its control's.
    for (QLabel *l : e.PropPanel->findChildren<QLabel *>()) {
        if (l == e.HEXLabel)
            continue;
        EXPECT_TRUE(l->buddy()) << l->objectName().toStdString();
    }

    // The serial dialog, a graph window and a table window.
    e.MBTree->setCurrentItem(e.MBTree->topLevelItem(0));
    e.PortParam->click();
    ASSERT_TRUE(f.SerialParameters && f.SerialParameters->isVisible());
    check(f.SerialParameters, "Параметры порта");

    f.PageControl1->setCurrentWidget(f.MonitorSheet);
    auto *graph = first<QToolButton>(f.PanelHost->findChildren<QToolButton *>(QRegularExpression("^GR\\d+$")));
    ASSERT_TRUE(graph);
    graph->click();
    auto *gv = first<TGraphView>(f.findChildren<TGraphView *>(QRegularExpression("^GV\\d+$")));
    ASSERT_TRUE(gv);
    ASSERT_TRUE(waitFor([gv] { return gv->isVisible(); }));
    EXPECT_FALSE(gv->accessibleName().isEmpty());
    check(gv, "График");

    auto *table = first<QToolButton>(f.PanelHost->findChildren<QToolButton *>(QRegularExpression("^TB\\d+$")));
    ASSERT_TRUE(table);
    table->click();
    auto *tv = first<TTableView>(f.findChildren<TTableView *>(QRegularExpression("^TV\\d+$")));
    ASSERT_TRUE(tv);
    ASSERT_TRUE(waitFor([tv] { return tv->isVisible(); }));
    check(tv, "Таблица");

    EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join("\n").toStdString();
}
