/*
 * Fills an empty demo configuration store and then maps COM1 and COM2 in the settings file
 * kestmonitor.INI. configureStore inserts the two ports first, because each device looks up its
 * port's id by name. It then inserts every device, and for each channel it adds one main register
 * and one register per set-point, each with a matching channel row. write only fills the store
 * when it holds no devices, turns any exception from the store into an error text, and then writes
 * both serial port links.
 */
#include "tools/DemoInstall.h"
#include "base/IniFile.h"
#include "config/ConfigOps.h"
#include "store/ConfigStore.h"
#include "store/Database.h"

#include <QDir>
#include <iterator>

namespace {

struct Channel {
    const char *name;
    int reg;
    int mbType;
    int period;
    double multiplier;
    const char *units;
    QList<QPair<const char *, int>> setPoints; // name, holding register
};

struct Device {
    const char *name;
    int address;
    const char *port;
    QList<Channel> channels;
};

const QList<Device> kDemo = {
    {"Печь 1",
     1,
     "COM1",
     {{"Температура печи 1", 0x10, 0, 1, 0.1, "°C", {{"Уставка верхняя", 0x20}, {"Уставка нижняя", 0x21}}},
      {"Давление печи 1", 0x11, 0, 2, 0.01, "МПа", {}}}},
    {"Печь 2",
     2,
     "COM1",
     {{"Температура печи 2", 0x10, 0, 1, 0.1, "°C", {{"Уставка", 0x20}}}, {"Дверь печи 2", 0x00, 2, 1, 1, "", {}}}},
    {"Сушилка",
     3,
     "COM2",
     {{"Влажность", 0x00, 0, 3, 0.1, "%", {}}, {"Температура сушилки", 0x01, 0, 1, 0.1, "°C", {{"Уставка", 0x05}}}}},
};

void configureStore(ConfigStore &store)
{
    // Ports must exist before the devices below, because portByName(...)->id dereferences the
    // result; every port used in kDemo is one of these two.
    for (const char *port : {"COM1", "COM2"}) {
        PortRow p;
        p.name = p.userName = QString::fromLatin1(port);
        p.speed = 9600;
        p.params = PortDefaults::params();
        store.insertPort(p);
    }
    for (const Device &d : kDemo) {
        DeviceRow dev;
        dev.name = QString::fromUtf8(d.name);
        dev.address = d.address;
        dev.portName = QString::fromLatin1(d.port);
        dev.portId = store.portByName(dev.portName)->id;
        // The device records how many channels it has, here always 2.
        dev.channels = int(d.channels.size());
        dev.id = store.insertDevice(dev);
        // Channels are numbered from 1 within each device, and the main register and its
        // set-points share one number.
        int channelNum = 0;
        for (const Channel &c : d.channels) {
            ++channelNum;
            // Each line of a graph in its own colour: the main value red, the set-points blue, green, ...
            static constexpr int kSetPointColours[] = {0xFF0000, 0x008000, 0x800080, 0x808000};
            // Declared per channel, so each channel's first set-point takes the first colour of
            // the list again.
            int setPoint = 0;
            auto add = [&](const QString &name, int reg, int mbType, int period, double mult, bool main) {
                RegisterRow r;
                r.name = name;
                r.deviceId = dev.id;
                r.channelNum = channelNum;
                r.channelMainValue = main;
                r.reg = reg;
                r.mbType = mbType;
                r.status = true;
                r.period = period;
                r.multiplier = mult;
                r.typeName = QString::fromUtf8(c.units);
                // The main register and the set-points get different rwAccess values, 1 and 3.
                r.rwAccess = main ? 1 : 3;
                r.graph = true;
                // The main register gets 255, and set-points cycle through the four colours: for
                // "Печь 1" the two set-points get 0xFF0000 and 0x008000.
                r.color = main ? 255 : kSetPointColours[setPoint++ % std::size(kSetPointColours)];
                r.id = store.insertRegister(r);
                store.insertChannel(ChannelFor(r, dev));
            };
            add(QString::fromUtf8(c.name), c.reg, c.mbType, c.period, c.multiplier, true);
            for (const auto &[name, reg] : c.setPoints)
                add(QString::fromUtf8(name), reg, 1, 5, c.multiplier, false);
        }
    }
}

} // namespace

namespace DemoInstall {

bool write(const QString &dir, const QString &com1Link, const QString &com2Link, QString *error)
{
    // The result of mkpath is not checked; a directory that cannot be made shows up as a failure
    // of Database::open.
    QDir().mkpath(dir);
    auto db = Database::open(dir, error);
    if (!db)
        return false;
    try {
        ConfigStore store(db->sql());
        // Filling only an empty store keeps existing devices, so running this again adds no
        // duplicates.
        if (store.devices().isEmpty())
            configureStore(store);
    } catch (const std::exception &e) {
        if (error)
            *error = QString::fromUtf8(e.what());
        return false;
    }
    IniFile ini(QDir(dir).filePath(QStringLiteral("kestmonitor.INI")));
    // Because of ||, COM2 is not written when the COM1 write fails, and either failure replaces
    // *error with the same "cannot write" text.
    if (!ini.writeString(QStringLiteral("SerialPorts"), QStringLiteral("COM1"), com1Link) ||
        !ini.writeString(QStringLiteral("SerialPorts"), QStringLiteral("COM2"), com2Link)) {
        if (error)
            *error = QStringLiteral("cannot write %1").arg(ini.path());
        return false;
    }
    return true;
}

} // namespace DemoInstall
