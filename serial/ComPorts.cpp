#include "serial/ComPorts.h"

#include "base/Dialogs.h"
#include "base/IniFile.h"
#include "serial/NetLine.h"
#include "serial/PortNames.h"
#include "store/Rows.h"

#include <QFileInfo>

// ---------------------------------------------------------------- FailedPorts

bool FailedPorts::Report(const QString &name, Dialogs &dialogs)
{
    if (contains(name))
        return false;
    dialogs.message(QStringLiteral("Ошибка COM"), QStringLiteral("Ошибка открытия порта ") + name, Dialogs::Icon::Stop,
                    Dialogs::Ok);
    text_ += QLatin1Char('<') + name + QLatin1Char('>');
    return true;
}

bool FailedPorts::contains(const QString &name) const
{
    return text_.contains(QLatin1Char('<') + name + QLatin1Char('>'));
}

// ---------------------------------------------------------------- ComPorts

ComPorts::ComPorts() = default;

ComPorts::~ComPorts()
{
    // Each port waits for its re-open thread and joins its reader and writer.
    ports_.clear();
}

ComPort *ComPorts::at(int index) const { return index >= 0 && index < count() ? ports_[size_t(index)].get() : nullptr; }

int ComPorts::indexOf(const QString &name) const
{
    for (int i = 0; i < count(); ++i)
        if (ports_[size_t(i)]->name() == name)
            return i;
    return -1;
}

ComPort *ComPorts::find(const QString &name) const { return at(indexOf(name)); }

namespace {
// The device file a port name leads to, links resolved; a TCP line's address however it is spelt.
QString lineOf(const QString &name, const IniFile &ini)
{
    const QString path = PortNames::resolve(name, &ini);
    if (NetLine::isNetwork(path))
        return NetLine::canonical(path);
    const QString canonical = path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}
} // namespace

int ComPorts::indexOfLine(const QString &name, const IniFile &ini) const
{
    const int exact = indexOf(name);
    if (exact >= 0)
        return exact;
    const QString line = lineOf(name, ini);
    if (line.isEmpty())
        return -1;
    for (int i = 0; i < count(); ++i)
        if (lineOf(ports_[size_t(i)]->name(), ini) == line)
            return i;
    return -1;
}

ComPort *ComPorts::create(const IniFile &ini)
{
    const QString iniPath = ini.path();
    auto resolver = [iniPath](const QString &name) {
        const IniFile settings(iniPath); // read, used and closed at each use
        return PortNames::resolve(name, &settings);
    };
    ports_.push_back(std::make_unique<ComPort>(resolver));
    ports_.back()->setTimingSource([iniPath](const QString &name, const QString &path) {
        const IniFile settings(iniPath);
        return PortNames::timing(name, path, &settings);
    });
    // The poll pass's thread reads the answers it waits for: one wake-up an answer, not two.
    ports_.back()->setReadByWaiter(true);
    return ports_.back().get();
}

ComPort *ComPorts::openForChannel(const QString &portName, const QList<PortRow> &ports, const IniFile &ini,
                                  Dialogs &dialogs)
{
    ComPort *port = openForChannel(portName, ports, ini);
    if (!port->isOpen() && !port->isReopening()) // a connection under way is no failure yet
        failed_.Report(port->name(), dialogs);
    return port;
}

ComPort *ComPorts::openForChannel(const QString &portName, const QList<PortRow> &ports, const IniFile &ini)
{
    ComPort *port = at(indexOfLine(portName, ini));
    if (port && port->isOpen())
        return port;
    const QString name = port ? port->name() : portName;
    const PortLineSettings line = LineSettingsForPort(name, ports);
    if (!port)
        port = create(ini);
    // Both the retry of a known closed port and a new port take the Ports row's settings. (The
    // Windows program's retry passed hardware handshake off and kept the object's older data bits,
    // parity and stop bits, so a port's line settings depended on whether it had failed before.)
    port->setLineParams(line.params);
    port->Configure(name, line.speed, line.params.hardwareFlow(), true);
    return port;
}

void ComPorts::openFromConfiguration(const QList<ChannelRow> &channels, const QList<PortRow> &ports, const IniFile &ini,
                                     Dialogs &dialogs)
{
    for (const ChannelRow &row : channels)
        openForChannel(row.portName, ports, ini, dialogs);
}

void ComPorts::closeAll()
{
    for (auto &p : ports_)
        p->Close();
}
