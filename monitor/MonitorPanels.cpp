/*
 * Builds the monitor tab's panels, one for each channel that has a main value, by copying named
 * template widgets from a design-time panel, and keeps the value edits that show each polled row.
 * AddVariable runs for each configured channel in turn: it creates the panel from the main row,
 * binds the main value edit and adds hidden register lines for the channel's other rows;
 * ArrangeChannels then lays the panels out in a grid. Poll results arrive through setText and
 * setColor by row index, and the event filter answers tooltip requests on value edits with poll
 * statistics. Buttons cloned into each panel carry the panel key in their names, which keyOf reads
 * to open table and graph windows or to expand and collapse register lines.
 */
#include "monitor/MonitorPanels.h"
#include "graph/TGraphView.h"
#include "serial/ComPorts.h"
#include "station/Station.h"
#include "store/ConfigStore.h"
#include "table/TTableView.h"

#include <QLabel>
#include <QLineEdit>
#include <QResizeEvent>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QToolTip>
#include <QHelpEvent>

// Children marked anchorBottom keep their distance to the bottom edge by moving with each height
// change; the first resize, whose old size is invalid, moves nothing.
void MonitorPanel::resizeEvent(QResizeEvent *e)
{
    QFrame::resizeEvent(e);
    const int dy = e->size().height() - e->oldSize().height();
    if (e->oldSize().isValid() && dy != 0)
        for (QWidget *w : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            if (w->property("anchorBottom").toBool())
                w->move(w->x(), w->y() + dy);
}

MonitorPanels::MonitorPanels(Station &station, MonitorHost host, QObject *parent)
    : QObject(parent), station_(station), host_(std::move(host))
{}

QLineEdit *MonitorPanels::ValueEdit(int row) const
{
    // Out-of-range rows give null, so callers may pass any row.
    return row >= 0 && size_t(row) < valueEdits_.size() ? valueEdits_[size_t(row)].data() : nullptr;
}

// The row is stored on the edit as a property, so the tooltip filter can find the row from the
// widget; a negative row binds nothing.
void MonitorPanels::bind(int row, QLineEdit *edit)
{
    if (row < 0)
        return;
    // The list grows to the highest row bound, and rows never bound stay as empty entries.
    if (valueEdits_.size() <= size_t(row))
        valueEdits_.resize(size_t(row) + 1);
    valueEdits_[size_t(row)] = edit;
    if (edit) {
        edit->setProperty("pollRow", row);
        edit->installEventFilter(this);
    }
}

bool MonitorPanels::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::ToolTip)
        return QObject::eventFilter(watched, event);
    auto *edit = qobject_cast<QLineEdit *>(watched);
    const int row = edit ? edit->property("pollRow").toInt() : -1;
    // Statistics show only for the edit still bound to its row and only for a row that has them;
    // every other tooltip is hidden and the event consumed, so the edit's own tooltip text never
    // appears.
    if (!edit || row < 0 || row >= station_.Poll.RowCount() || ValueEdit(row) != edit ||
        !station_.Poll.row(row).Stats) {
        QToolTip::hideText();
        return true;
    }
    QString text;
    {
        // The statistics are formatted while their lock is held, and the lock is released before
        // the tooltip is shown.
        const auto lock = station_.Poll.Stats.lock();
        text = StatsToolTip(*station_.Poll.row(row).Stats);
    }
    // A port that does not open puts its reason above the statistics.
    if (const QString why = edit->property("portState").toString(); !why.isEmpty())
        text = why + QLatin1Char('\n') + text;
    QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), text, edit);
    return true;
}

void MonitorPanels::setColor(int row, EditColor color)
{
    QLineEdit *e = ValueEdit(row);
    if (!e)
        return;
    // Every pass sets every row's colour: one that has not changed costs the window nothing.
    const QVariant shown = e->property("pollColor");
    // The colour last set is kept on the edit as pollColor; an invalid property means none has
    // been set yet.
    if (shown.isValid() && shown.toInt() == int(color))
        return;
    QPalette pal = e->palette();
    switch (color) {
    // Normal goes back to the style's standard base colour, not to the template's palette.
    case EditColor::Normal: pal.setColor(QPalette::Base, e->style()->standardPalette().color(QPalette::Base)); break;
    case EditColor::Yellow: pal.setColor(QPalette::Base, Qt::yellow); break;
    case EditColor::Red: pal.setColor(QPalette::Base, Qt::red); break;
    }
    e->setPalette(pal);
    e->setProperty("pollColor", int(color));
}

void MonitorPanels::setText(int row, const QString &text)
{
    if (QLineEdit *e = ValueEdit(row); e && e->text() != text) // an unchanged value is not drawn again
        e->setText(text);
}

QWidget *MonitorPanels::cloneEdit(const char *templateName, const QString &name, QWidget *parent)
{
    // The template is found by object name in the design-time panel; a QLabel template makes a
    // label, any other a line edit, and only the properties listed here are copied.
    const QWidget *t = host_.MPanel->findChild<QWidget *>(QLatin1String(templateName));
    QWidget *w = nullptr;
    if (const auto *label = qobject_cast<const QLabel *>(t)) {
        auto *l = new QLabel(parent);
        l->setAlignment(label->alignment());
        l->setAutoFillBackground(label->autoFillBackground());
        l->setPalette(label->palette());
        w = l;
    } else {
        const auto *edit = qobject_cast<const QLineEdit *>(t);
        auto *e = new QLineEdit(parent);
        e->setReadOnly(edit->isReadOnly());
        e->setAlignment(edit->alignment());
        e->setFrame(edit->hasFrame());
        e->setPalette(edit->palette());
        e->setFocusPolicy(edit->focusPolicy());
        w = e;
    }
    // The clone takes the template's geometry, so it sits at the same place in the new panel, and
    // its copied anchorBottom makes resizeEvent move it the same way.
    w->setObjectName(name);
    w->setGeometry(t->geometry());
    w->setFont(t->font());
    w->setEnabled(t->isEnabled());
    w->setToolTip(t->toolTip());
    w->setVisible(!t->isHidden());
    w->setProperty("anchorBottom", t->property("anchorBottom"));
    return w;
}

QToolButton *MonitorPanels::cloneButton(QToolButton *t, const QString &name, QWidget *parent)
{
    auto *b = new QToolButton(parent);
    b->setObjectName(name);
    b->setGeometry(t->geometry());
    b->setIcon(t->icon());
    b->setToolTip(t->toolTip());
    b->setEnabled(t->isEnabled());
    b->setVisible(!t->isHidden());
    b->setAutoRaise(t->autoRaise());
    b->setProperty("anchorBottom", t->property("anchorBottom"));
    return b;
}

QFrame *MonitorPanels::newPanel(const ChannelRow &main, const QString &deviceName)
{
    // Every child name ends in k, the main row's ID; panelOf, keyOf and AddVariable find the parts
    // by these names.
    const int k = main.id;
    auto *p = new MonitorPanel(host_.PanelHost);
    p->setObjectName(QStringLiteral("MPanel%1").arg(k));
    p->setFrameShape(QFrame::StyledPanel);
    // The panel starts at the template's size; ArrangeChannels positions it.
    p->setGeometry(QRect(QPoint(0, 0), host_.MPanel->size()));

    auto *device = static_cast<QLabel *>(
        cloneEdit("MonitorDeviceLabel", QStringLiteral("MonitorDeviceName%1").arg(k), p));
    // With no device found, the label shows its own object name.
    device->setText(deviceName.isNull() ? device->objectName() : deviceName);
    auto *channelName = static_cast<QLineEdit *>(
        cloneEdit("MonitorChannelName", QStringLiteral("MonitorChannelName%1").arg(k), p));
    channelName->setText(main.channelName);
    auto *value = cloneEdit("MonitorValue", QStringLiteral("MonitorValue%1").arg(k), p);
    auto *units = static_cast<QLineEdit *>(cloneEdit("MonitorUnits", QStringLiteral("MonitorUnits%1").arg(k), p));
    units->setText(main.typeName);
    // Screen readers and automation find a panel's parts by the channel they belong to.
    p->setAccessibleName(QStringLiteral("Канал %1").arg(main.channelName));
    channelName->setAccessibleName(QStringLiteral("Канал"));
    value->setAccessibleName(QStringLiteral("Значение: %1").arg(main.channelName));
    units->setAccessibleName(QStringLiteral("Единицы: %1").arg(main.channelName));

    auto *gr = cloneButton(host_.MPanel->findChild<QToolButton *>(QStringLiteral("GraphBtn")),
                           QStringLiteral("GR%1").arg(k), p);
    auto *tb = cloneButton(host_.MPanel->findChild<QToolButton *>(QStringLiteral("TableBtn")),
                           QStringLiteral("TB%1").arg(k), p);
    auto *mr = cloneButton(host_.MoreBtn, QStringLiteral("MR%1").arg(k), p);
    auto *ls = cloneButton(host_.LessBtn, QStringLiteral("LS%1").arg(k), p);
    // Accessible names join the button's tooltip and the channel name; e.g. tooltip "Graph" and
    // channel "T1" give "Graph: T1".
    for (QToolButton *b : {gr, tb, mr, ls})
        b->setAccessibleName(QStringLiteral("%1: %2").arg(b->toolTip(), main.channelName));
    // Each lambda passes its own button, whose name carries the key that the handler reads back.
    connect(gr, &QToolButton::clicked, this, [this, gr] { GraphBtnClick(gr); });
    connect(tb, &QToolButton::clicked, this, [this, tb] { TableBtnClick(tb); });
    connect(mr, &QToolButton::clicked, this, [this, mr] { MoreBtnClick(mr); });
    connect(ls, &QToolButton::clicked, this, [this, ls] { LessBtnClick(ls); });
    p->show();
    return p;
}

void MonitorPanels::CreatePanels()
{
    // Channels go through AddVariable in config order; the hint shows only when no channel exists,
    // and its text depends on whether devices do.
    for (const ChannelRow &ch : station_.config()->channels())
        AddVariable(ch.id);
    ShowEmptyHint(station_.config()->channels().isEmpty() ? EmptyHintText(!station_.config()->devices().isEmpty())
                                                          : QString());
}

void MonitorPanels::clearValues()
{
    // Only the texts are cleared; colours stay as they were.
    for (const auto &e : valueEdits_)
        if (e)
            e->setText(QString());
}

void MonitorPanels::showPortState(const QString &portName, const QString &why)
{
    // Every value edit of the port's rows says why in its tooltip, while the port stays closed.
    const QString text = why.isEmpty() ? QString() : QStringLiteral("Порт %1 не открывается: %2").arg(portName, why);
    for (int row = 0; row < int(valueEdits_.size()); ++row)
        if (QLineEdit *e = valueEdits_[size_t(row)]; e && row < channels_.size() && channels_[row].portName == portName)
            e->setProperty("portState", text);
    // onPortState, when set, is told of the change as well.
    if (onPortState)
        onPortState(portName, why);
}

QString MonitorPanels::EmptyHintText(bool devicesConfigured)
{
    return devicesConfigured
               ? QStringLiteral("Ни один канал не опрашивается.\nОткройте вкладку «Настройка», выберите регистр "
                                "канала, отметьте «Опрашивать» и нажмите «Применить».")
               : QStringLiteral("Приборы ещё не настроены.\nОткройте вкладку «Настройка», нажмите «Добавить», "
                                "укажите порт и адрес прибора и нажмите «Применить».");
}

void MonitorPanels::ShowEmptyHint(const QString &text)
{
    // The hint label is made once and reused; an empty text hides it.
    if (!emptyHint_) {
        emptyHint_ = new QLabel(host_.PanelHost);
        emptyHint_->setObjectName(QStringLiteral("EmptyHint"));
        emptyHint_->setWordWrap(true);
        emptyHint_->setTextFormat(Qt::PlainText);
        QFont f = emptyHint_->font();
        f.setPointSizeF(f.pointSizeF() * 1.4);
        emptyHint_->setFont(f);
        emptyHint_->setGeometry(20, 20, 600, 120);
    }
    emptyHint_->setText(text);
    emptyHint_->setVisible(!text.isEmpty());
}

void MonitorPanels::AddVariable(int id)
{
    // channels_ is refreshed on every call, and its indices are the row numbers that value edits
    // are bound to.
    channels_ = station_.config()->channels();
    int rn = -1;
    // With duplicate IDs, the last match wins.
    for (int i = 0; i < channels_.size(); ++i)
        if (channels_[i].id == id)
            rn = i;
    if (rn < 0)
        return;
    const ChannelRow row = channels_[rn];
    const auto reg = station_.config()->reg(id);
    // A register entry's main-value flag overrides the channel row's own.
    const bool isMain = reg ? reg->channelMainValue : row.channelMainValue;

    int k = id;
    const ChannelRow *main = &channels_[rn];
    if (!isMain) {
        k = -1;
        // The main row is the last one with the same device and channel number that is flagged
        // main; main then points into channels_.
        for (const ChannelRow &c : channels_)
            if (c.deviceId == row.deviceId && c.channelNum == row.channelNum && c.channelMainValue) {
                k = c.id;
                main = &c;
            }
        // A row whose channel has no main value gets no panel; it is still polled and logged.
        if (k < 0) {
            ArrangeChannels(Columns);
            return;
        }
    }

    // The panel is keyed by the main row's ID, so all rows of a channel share one panel.
    QFrame *panel = panelOf(k);
    if (!panel) {
        // Rows come in ID order, so a set-point may precede its main value: the panel is built from
        // the main row, and the main row later binds its edit to this same panel.
        const auto device = station_.config()->device(main->deviceId);
        panel = newPanel(*main, device ? device->name : QString());
        panels_ << panel;
    }
    // A main row binds the panel's main value edit; each other row gets a register line of its
    // own, added once per ID.
    if (k == id || isMain) {
        if (auto *value = panel->findChild<QLineEdit *>(QStringLiteral("MonitorValue%1").arg(k)))
            bind(rn, value);
    } else if (main->channelNum == row.channelNum &&
               !panel->findChild<QWidget *>(QStringLiteral("MBRegName%1").arg(id))) {
        // The new line goes one line height plus Spacing below the lowest register line, or below
        // the top when there is none; e.g. with a 21-pixel name edit and no lines yet, top is 21 +
        // Spacing.
        int lowest = -1;
        for (QWidget *w : panel->findChildren<QWidget *>())
            if (w->objectName().startsWith(QLatin1String("MBRegName")))
                lowest = std::max(lowest, w->y());
        const QWidget *nameEdit = panel->findChild<QWidget *>(QStringLiteral("MonitorChannelName%1").arg(k));
        const int top = std::max(lowest, 0) + (nameEdit ? nameEdit->height() : 21) + Spacing;
        const QWidget *ls = panel->findChild<QWidget *>(QStringLiteral("LS%1").arg(k));
        // The panel counts as expanded when its Less button is showing, so a line added then is
        // visible at once.
        const bool expanded = ls && !ls->isHidden();
        auto *name = static_cast<QLineEdit *>(
            cloneEdit("MonitorChannelName", QStringLiteral("MBRegName%1").arg(id), panel));
        auto *value = static_cast<QLineEdit *>(
            cloneEdit("MonitorValue", QStringLiteral("MBRegValue%1").arg(id), panel));
        auto *units = static_cast<QLineEdit *>(
            cloneEdit("MonitorUnits", QStringLiteral("MBRegUnits%1").arg(id), panel));
        name->setText(reg ? reg->name : row.channelName);
        units->setText(main->typeName);
        name->setAccessibleName(QStringLiteral("Регистр"));
        value->setAccessibleName(QStringLiteral("Значение: %1").arg(name->text()));
        units->setAccessibleName(QStringLiteral("Единицы: %1").arg(name->text()));
        for (QWidget *w :
             {static_cast<QWidget *>(name), static_cast<QWidget *>(value), static_cast<QWidget *>(units)}) {
            w->move(w->x(), top);
            // Register lines are placed from the top, so they must not follow the bottom-anchored
            // moves on resize.
            w->setProperty("anchorBottom", false);
            w->setVisible(expanded);
        }
        bind(rn, value);
    }
    ArrangeChannels(Columns);
}

void MonitorPanels::ClearVariables()
{
    // Graph windows live in the graph sheet rather than in the panel, so they are found by
    // ownerPanel and deleted first; deleting the panel removes its own children.
    for (const auto &p : panels_) {
        if (!p)
            continue;
        for (TGraphView *gv : graphWindows(p))
            delete gv;
        delete p.data(); // with its lines and its table window
    }
    panels_.clear();
    // Bound edits went with their panels, so the row list is emptied too; channels_ and the hint
    // remain.
    valueEdits_.clear();
}

void MonitorPanels::ArrangeChannels(int columns)
{
    // Panels flow left to right, `columns` to a row, and each row is as tall as its tallest panel;
    // e.g. two columns of 100×50 panels put the third at (0, 50 + Spacing).
    int x = 0, y = 0, h = 0, c = 0;
    for (const auto &p : panels_) {
        if (!p)
            continue;
        p->move(x, y);
        h = std::max(h, p->height());
        if (++c < columns) {
            x += p->width() + Spacing;
        } else {
            y += h + Spacing;
            x = 0;
            c = 0;
            h = 0;
        }
    }
    const int bottom = y + h;
    int right = 0;
    for (const auto &p : panels_)
        if (p)
            right = std::max(right, p->geometry().right() + 1);
    // The host's minimum size becomes the extent of the panels: their right edge and the bottom of
    // the last row.
    host_.PanelHost->setMinimumSize(right, bottom);
}

int MonitorPanels::lineCount(QWidget *panel)
{
    // Counts the main line plus one for each register name edit; the panel height is this count
    // times the one-line height.
    int n = 1;
    for (QWidget *w : panel->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        n += w->objectName().contains(QLatin1String("MBRegName"));
    return n;
}

void MonitorPanels::MoreBtnClick(QToolButton *sender)
{
    QWidget *p = sender->parentWidget();
    // Expanding multiplies the one-line height by the line count: two register lines turn a
    // 60-pixel panel into 180, and LessBtnClick divides it back.
    p->resize(p->width(), lineCount(p) * p->height());
    for (QWidget *w : p->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        const QString name = w->objectName();
        // Register names and values are shown while units lines stay hidden; the widget at the
        // sender's position is its counterpart button, which takes its place.
        if (name.contains(QLatin1String("MBReg")) && !name.contains(QLatin1String("MBRegUnits")))
            w->show();
        else if (w != sender && w->pos() == sender->pos())
            w->show();
    }
    sender->hide();
    ArrangeChannels(Columns);
}

void MonitorPanels::LessBtnClick(QToolButton *sender)
{
    QWidget *p = sender->parentWidget();
    // Dividing by the line count returns the height that MoreBtnClick multiplied.
    p->resize(p->width(), p->height() / lineCount(p));
    for (QWidget *w : p->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        const QString name = w->objectName();
        if (name.contains(QLatin1String("MBReg")))
            w->hide();
        else if (w != sender && w->pos() == sender->pos())
            w->show();
    }
    sender->hide();
    ArrangeChannels(Columns);
}

int MonitorPanels::keyOf(QToolButton *sender, const char *prefix)
{
    // The key follows a two-letter prefix, as both callers pass: "TB12" gives 12, and another
    // prefix or no number gives -1.
    const QString name = sender ? sender->objectName() : QString();
    if (!name.startsWith(QLatin1String(prefix)))
        return -1;
    bool ok = false;
    const int k = name.mid(2).toInt(&ok);
    return ok ? k : -1;
}

QFrame *MonitorPanels::panelOf(int k) const
{
    QFrame *panel = nullptr; // the last one of that name, as the lookup by name finds it
    for (const auto &p : panels_)
        if (p && p->objectName() == QStringLiteral("MPanel%1").arg(k))
            panel = p;
    return panel;
}

QList<TGraphView *> MonitorPanels::graphWindows(QWidget *panel) const
{
    QList<TGraphView *> out;
    // Graph windows are found by the ownerPanel property each one stores, not by parentage.
    for (TGraphView *gv : host_.GraphSheet->findChildren<TGraphView *>())
        if (gv->property("ownerPanel").value<QObject *>() == panel)
            out << gv;
    return out;
}

void MonitorPanels::TableBtnClick(QToolButton *sender)
{
    const int k = keyOf(sender, "TB");
    if (k < 0)
        return;
    QWidget *panel = panelOf(k);
    // The panel's existing table window is reused and set up again; otherwise a new one is made.
    TTableView *tv = panel ? panel->findChild<TTableView *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!tv)
        tv = new TTableView(station_, panel); // a window of its own, destroyed with its panel
    tv->setObjectName(QStringLiteral("TV%1").arg(k));
    tv->ChannelKey = k;
    const auto ch = station_.config()->channel(k);
    // A channel no longer configured leaves the window named but not shown.
    if (!ch)
        return;
    tv->DeviceID = ch->deviceId;
    tv->Register = ch->reg;
    tv->ChannelNum = ch->channelNum;
    tv->ChannelName = ch->channelName;
    tv->setWindowTitle(QStringLiteral("Табличный просмотр - ") + ch->channelName);
    tv->setAccessibleName(tv->windowTitle());
    tv->KeepSelection = false;
    // The template getter may be unset or may return null; the window then keeps its own geometry.
    if (host_.TableViewTemplate && host_.TableViewTemplate())
        tv->setGeometry(host_.TableViewTemplate()->geometry());
    tv->show();
    tv->raise();
}

void MonitorPanels::GraphBtnClick(QToolButton *sender)
{
    const int k = keyOf(sender, "GR");
    if (k < 0)
        return;
    QWidget *panel = panelOf(k);
    if (panel) {
        const auto existing = graphWindows(panel);
        // When the panel already has a graph window, the first one is brought forward and focused
        // instead of a new one being made.
        if (!existing.isEmpty()) {
            host_.PageControl1->setCurrentWidget(host_.GraphSheet);
            existing.first()->show();
            existing.first()->setFocus();
            return;
        }
    }
    auto *gv = new TGraphView(&station_, host_.GraphSheet, false);
    gv->setObjectName(QStringLiteral("GV%1").arg(k));
    gv->setProperty("ownerPanel", QVariant::fromValue<QObject *>(panel));
    // The graph is parented to the graph sheet, so it is scheduled for deletion when its panel is
    // destroyed.
    if (panel)
        connect(panel, &QObject::destroyed, gv, &QObject::deleteLater);
    gv->ExtraRegisters.clear();
    gv->ChannelKey = k;
    const auto ch = station_.config()->channel(k);
    if (!ch)
        return;
    gv->DeviceID = ch->deviceId;
    gv->Register = ch->reg;
    gv->ChannelNum = ch->channelNum;
    gv->setWindowTitle(ch->channelName);
    gv->setAccessibleName(QStringLiteral("График: %1").arg(ch->channelName));
    host_.PageControl1->setCurrentWidget(host_.GraphSheet);
    gv->show();
    // The graph fills the sheet, 2 pixels short in each dimension.
    gv->setGeometry(0, 0, host_.GraphSheet->width() - 2, host_.GraphSheet->height() - 2);
    gv->setFocus();
}
