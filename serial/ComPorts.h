#pragma once
#include "serial/ComPort.h"

#include <QList>
#include <QString>
#include <memory>
#include <vector>

class Dialogs;
class IniFile;
struct ChannelRow;
struct PortRow;

// The names of the ports already reported as not opening: "<COM3><COM7>", empty at
// program start and never cleared during a run.
class FailedPorts {
public:
    // Shows "Ошибка открытия порта " + name (caption "Ошибка COM", OK, stop icon) unless the name was
    // reported before in this run; then remembers it. Returns whether a message was shown.
    bool Report(const QString &name, Dialogs &dialogs);
    bool contains(const QString &name) const;
    const QString &text() const { return text_; }

private:
    QString text_;
};

// The program's ports, in creation order. Entries are never removed
// during a run and a port is identified elsewhere by its index (PollEntry.PortIndex); the list grows
// as needed (no fixed limit of 99). Destroying the list stops and joins every port's
// threads, re-open threads included. UI thread only.
class ComPorts {
public:
    ComPorts();
    ~ComPorts();
    ComPorts(const ComPorts &) = delete;
    ComPorts &operator=(const ComPorts &) = delete;

    int count() const { return int(ports_.size()); }
    bool isEmpty() const { return ports_.empty(); }
    ComPort *at(int index) const;
    // Index of the port whose Name equals `name` exactly (case matters), -1 when there is none.
    int indexOf(const QString &name) const;
    ComPort *find(const QString &name) const;
    // Index of the port on the line `name` leads to: the port of that very name, else the port whose
    // device is the same file (COM3 mapped to a /dev/serial/by-id link and the raw /dev/ttyUSB0 it
    // points to are one line, and get one port). -1 when there is none.
    int indexOfLine(const QString &name, const IniFile &ini) const;

    // A new, unconfigured port at the end of the list whose name resolves through the settings
    // file's SerialPorts section (read afresh at every open). Used by the live port update of the
    // configuration editor and by the ports from the configuration below.
    ComPort *create(const IniFile &ini);

    // "Ports from the configuration" for one Channels row's port name (CreatePanels calls this for
    // every row, in row order). The port is looked up by its line (indexOfLine); one found under
    // another name keeps its own name and settings. An open port is left alone; a known closed port is configured again
    // from its Ports row and opened; an unknown name gets a new port configured from its Ports row
    // (defaults 9600 and "8,Нет.1;Нет" when it has none) and opened. A port still closed after that is
    // reported once per run. Returns the port.
    ComPort *openForChannel(const QString &portName, const QList<PortRow> &ports, const IniFile &ini, Dialogs &dialogs);
    // The same without a word to anybody: a port that stays closed is the caller's to show.
    ComPort *openForChannel(const QString &portName, const QList<PortRow> &ports, const IniFile &ini);
    // The same for every row of the poll list, in order.
    void openFromConfiguration(const QList<ChannelRow> &channels, const QList<PortRow> &ports, const IniFile &ini,
                               Dialogs &dialogs);

    FailedPorts &failedPorts() { return failed_; }
    const FailedPorts &failedPorts() const { return failed_; }

    // Closes every port (threads stopped and joined). The objects stay in the list.
    void closeAll();

private:
    std::vector<std::unique_ptr<ComPort>> ports_;
    FailedPorts failed_;
};
