#pragma once
#include "store/Rows.h"

#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>

class IniFile;

// The history browser's filters: the chosen channels and registers, the events switch and the two
// time bounds, turned into a record filter text for the log reader.
namespace HistoryFilter {

inline const QString Section = QStringLiteral("Filters");

// The lists of the "Filters" section, created at start and living for the whole run.
struct Lists {
    QStringList SelectedChannels, SelectedRegisters, Events;
    QStringList HistoryFields = defaultFields();
    QStringList ChannelsF, RegistersF, EventsF, FieldsF; // carried through, used for nothing else
    QStringList ShownChannelIds, ShownRegisterIds;       // not stored

    static QStringList defaultFields()
    {
        return {QStringLiteral("Date"), QStringLiteral("DeviceID"), QStringLiteral("Name"), QStringLiteral("Value")};
    }
};

// Reads the eight lists (comma text); an absent key gives its default. Keys of other readers of the
// section (the table windows') are not touched.
void load(const IniFile &ini, Lists &lists);
// Writes the eight lists; false when the file cannot be written.
bool save(IniFile &ini, const Lists &lists);

// One item of a drop-down check list.
struct Item {
    QString name;
    int id = 0;
    bool checked = false;
    bool operator==(const Item &) const = default;
};

// The channel list: main-value rows whose name contains the trimmed search text (any letter case),
// in table order; sets ShownChannelIds.
QList<Item> channelItems(const QList<RegisterRow> &registers, const QString &search, Lists &lists);
// The register list: every register of each selected channel (its main value included) whose name
// contains the search text; sets ShownRegisterIds.
QList<Item> registerItems(const QList<RegisterRow> &registers, const QString &search, Lists &lists);

// An item checked or unchecked at position index of the shown list. Unchecking a channel also
// unselects all of its registers.
void channelChecked(const QList<RegisterRow> &registers, Lists &lists, int index, bool checked);
void registerChecked(Lists &lists, int index, bool checked);

// The record filter text of the current choice ("" = every record). Values come from the Registers
// rows only, so an entry of the lists that names no row (or holds junk) contributes nothing.
QString build(const Lists &lists, const QList<RegisterRow> &registers, bool showEvents, double from, double to);

// A time bound typed by the operator.
struct Bound {
    enum Kind {
        None,    // empty (or "0"): no bound
        Invalid, // any other text that is no date or time (abc, 25, 31.02.2020): say so, focus back, stop
        Value,
    };
    Kind kind = None;
    double value = 0; // days; 0 unless Value
};
// now: the current local date and time as days; a time alone means today at that time.
Bound parseBound(const QString &text, double now, const QLocale &locale = QLocale());
// What the operator is told about a bound that is refused.
QString badBoundMessage(const QString &text);

} // namespace HistoryFilter
