/*
 * Keeps the history tab's filter choice as lists of Registers row IDs in text, reads and writes
 * them in the settings' Filters section, builds the drop-down check lists, and turns the choice
 * plus the events switch and the time bounds into a record filter text. The item lists and the
 * Shown*Ids lists are built together, position for position, so channelItems or registerItems must
 * run before channelChecked or registerChecked, which look the index up there. Time text is parsed
 * into bounds separately, with refused text kept apart from an empty field.
 */
#include "history/HistoryFilter.h"

#include "base/DateTime.h"
#include "base/IniFile.h"

#include <cmath>

namespace HistoryFilter {

namespace {

struct Key {
    const char *name;
    QStringList Lists::*list;
};

// One table drives both load and save, so the eight keys and their lists stay paired;
// ShownChannelIds and ShownRegisterIds are not in it and are never stored.
const Key kKeys[] = {
    {"Channels", &Lists::SelectedChannels},
    {"Registers", &Lists::SelectedRegisters},
    {"Events", &Lists::Events},
    {"Fields", &Lists::HistoryFields},
    {"ChannelsF", &Lists::ChannelsF},
    {"RegistersF", &Lists::RegistersF},
    {"EventsF", &Lists::EventsF},
    {"FieldsF", &Lists::FieldsF},
};

const RegisterRow *findRow(const QList<RegisterRow> &registers, const QString &idText)
{
    // A linear search comparing each row's ID, as decimal text, with the entry: the entry 12 finds
    // the row with id 12, and text that is no row's number finds nothing.
    for (const RegisterRow &r : registers)
        if (QString::number(r.id).compare(idText, Qt::CaseInsensitive) == 0)
            return &r;
    return nullptr;
}

bool listed(const QStringList &list, int id) { return list.contains(QString::number(id), Qt::CaseInsensitive); }

bool shownFor(const QString &name, const QString &search)
{
    const QString s = search.trimmed();
    return s.isEmpty() || name.contains(s, Qt::CaseInsensitive);
}

} // namespace

void load(const IniFile &ini, Lists &lists)
{
    for (const Key &k : kKeys) {
        // Only Fields has a default, the four standard columns as comma text; every other absent
        // key gives an empty list.
        const QString def = k.list == &Lists::HistoryFields ? CommaText::join(Lists::defaultFields()) : QString();
        lists.*k.list = CommaText::split(ini.readString(Section, QLatin1String(k.name), def));
    }
}

bool save(IniFile &ini, const Lists &lists)
{
    bool ok = true;
    for (const Key &k : kKeys)
        ok = ini.writeString(Section, QLatin1String(k.name), CommaText::join(lists.*k.list)) && ok;
    return ok;
}

QList<Item> channelItems(const QList<RegisterRow> &registers, const QString &search, Lists &lists)
{
    QList<Item> items;
    // Rebuilt in step with items: the item at position i belongs to the ID at ShownChannelIds[i].
    lists.ShownChannelIds.clear();
    for (const RegisterRow &r : registers) {
        if (!r.channelMainValue || !shownFor(r.name, search))
            continue;
        items << Item{r.name, r.id, listed(lists.SelectedChannels, r.id)};
        lists.ShownChannelIds << QString::number(r.id);
    }
    return items;
}

QList<Item> registerItems(const QList<RegisterRow> &registers, const QString &search, Lists &lists)
{
    QList<Item> items;
    lists.ShownRegisterIds.clear();
    // Registers come grouped by selected channel, in selection order; a channel entry that names
    // no row adds nothing.
    for (const QString &entry : lists.SelectedChannels) {
        const RegisterRow *channel = findRow(registers, entry);
        if (!channel)
            continue;
        for (const RegisterRow &r : registers) {
            if (r.deviceId != channel->deviceId || r.channelNum != channel->channelNum || !shownFor(r.name, search))
                continue;
            items << Item{r.name, r.id, listed(lists.SelectedRegisters, r.id)};
            lists.ShownRegisterIds << QString::number(r.id);
        }
    }
    return items;
}

void channelChecked(const QList<RegisterRow> &registers, Lists &lists, int index, bool checked)
{
    if (index < 0 || index >= lists.ShownChannelIds.size())
        return;
    const QString id = lists.ShownChannelIds.at(index);
    // Checking an ID that is selected already changes nothing, so no duplicates build up.
    const int at = int(lists.SelectedChannels.indexOf(id));
    if (checked) {
        if (at < 0)
            lists.SelectedChannels << id;
        return;
    }
    if (at < 0)
        return;
    const RegisterRow *channel = findRow(registers, id);
    lists.SelectedChannels.removeAt(at);
    // A channel ID that names no row is removed alone; its registers cannot be matched to it and
    // stay selected.
    if (!channel)
        return;
    // Every register of the channel, also those the search text hides now.
    for (int i = int(lists.SelectedRegisters.size()) - 1; i >= 0; --i) {
        // Walks backwards so that removeAt does not shift entries still to be visited; register
        // entries that name no row stay.
        const RegisterRow *r = findRow(registers, lists.SelectedRegisters.at(i));
        if (r && r->deviceId == channel->deviceId && r->channelNum == channel->channelNum)
            lists.SelectedRegisters.removeAt(i);
    }
}

void registerChecked(Lists &lists, int index, bool checked)
{
    if (index < 0 || index >= lists.ShownRegisterIds.size())
        return;
    const QString id = lists.ShownRegisterIds.at(index);
    if (checked) {
        if (!lists.SelectedRegisters.contains(id))
            lists.SelectedRegisters << id;
    } else {
        // removeAll also drops any duplicate of the ID.
        lists.SelectedRegisters.removeAll(id);
    }
}

QString build(const Lists &lists, const QList<RegisterRow> &registers, bool showEvents, double from, double to)
{
    QString f;
    for (const QString &entry : lists.SelectedChannels) {
        const RegisterRow *channel = findRow(registers, entry);
        if (!channel)
            continue;
        const QString d = QString::number(channel->deviceId), c = QString::number(channel->channelNum);
        if (!f.isEmpty())
            f += QLatin1String(" OR ");
        // With events shown, each channel's clause also lets status-255 records through.
        const QString s = showEvents ? QStringLiteral(" OR [Status]='255'") : QString();
        bool any = false;
        for (const QString &regEntry : lists.SelectedRegisters) {
            const RegisterRow *r = findRow(registers, regEntry);
            if (!r || r->deviceId != channel->deviceId || r->channelNum != channel->channelNum)
                continue;
            if (any)
                f += QLatin1String(" OR ");
            f += QStringLiteral("([DeviceID]='%1' AND [Register]='%2')").arg(d).arg(r->reg);
            any = true;
        }
        // No selected register of this channel: the whole channel. Example: device 3, channel 2
        // with events shown gives ([DeviceID]='3' AND [ChannelNum]='2') OR [Status]='255'; with
        // its register 40 selected, ([DeviceID]='3' AND [Register]='40') OR [Status]='255'.
        if (!any)
            f += QStringLiteral("([DeviceID]='%1' AND [ChannelNum]='%2')").arg(d, c);
        f += s;
    }
    // No channel chosen: every record but status 255 when events are hidden, and the empty filter,
    // every record, when they are shown.
    if (f.isEmpty() && !showEvents)
        f = QStringLiteral("[Status]<>'255'");
    if (from > 0 || to > 0) {
        QString joint;
        if (!f.isEmpty()) {
            // Parenthesised so that the date terms apply to the whole OR chain, not only to its
            // last clause.
            f = u'(' + f + u')';
            joint = QStringLiteral(" AND ");
        }
        if (from > 0) {
            f += joint + QStringLiteral("([Date]>='%1')").arg(DayTime::boundNumber(from, true));
            joint = QStringLiteral(" AND ");
        }
        if (to > 0)
            f += joint + QStringLiteral("([Date]<='%1')").arg(DayTime::boundNumber(to, false));
    }
    return f;
}

Bound parseBound(const QString &text, double now, const QLocale &locale)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return {};
    double v = 0;
    const bool parsed = DayTime::parseEntry(t, v, locale);
    bool isInt = false;
    const qlonglong asInt = t.toLongLong(&isInt);
    const bool nonZeroInteger = isInt && asInt != 0;
    // Text that is no date or time is refused, not taken for "no bound": the operator would never
    // learn that the filter he typed is not in force. "0" alone stays the empty bound.
    if (!parsed)
        return nonZeroInteger || t != QLatin1String("0") ? Bound{Bound::Invalid, 0} : Bound{};
    // A time alone parses below one day, so the whole days of now are added: with now = 44000.7,
    // 12:00 (0.5) becomes 44000.5, today at noon.
    if (v < 1)
        v += std::floor(now);
    return {Bound::Value, v};
}

QString badBoundMessage(const QString &text)
{
    return QStringLiteral("«%1» — не дата и не время. Введите, например, 23.09.2020 12:00 или 12:00; пустое поле — без "
                          "ограничения.")
        .arg(text.trimmed());
}

} // namespace HistoryFilter
