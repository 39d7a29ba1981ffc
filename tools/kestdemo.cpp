// Prepares the demo installation in a program directory: the configuration of three simulated
// devices on two lines (only into an empty database, so a reused demo keeps its log and any edits),
// and the settings file's mapping of COM1 and COM2 to the simulators' links.
// Usage: kestdemo PROGRAM_DIR COM1_LINK COM2_LINK
#include "base/IniFile.h"
#include "config/ConfigOps.h"
#include "store/ConfigStore.h"
#include "store/Database.h"

#include <QCoreApplication>
#include <QDir>
#include <cstdio>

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
    {"Печь 1", 1, "COM1",
     {{"Температура печи 1", 0x10, 0, 1, 0.1, "°C", {{"Уставка верхняя", 0x20}, {"Уставка нижняя", 0x21}}},
      {"Давление печи 1", 0x11, 0, 2, 0.01, "МПа", {}}}},
    {"Печь 2", 2, "COM1",
     {{"Температура печи 2", 0x10, 0, 1, 0.1, "°C", {{"Уставка", 0x20}}},
      {"Дверь печи 2", 0x00, 2, 1, 1, "", {}}}},
    {"Сушилка", 3, "COM2",
     {{"Влажность", 0x00, 0, 3, 0.1, "%", {}},
      {"Температура сушилки", 0x01, 0, 1, 0.1, "°C", {{"Уставка", 0x05}}}}},
};

void configure(ConfigStore &store)
{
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
        dev.channels = int(d.channels.size());
        dev.id = store.insertDevice(dev);
        int channelNum = 0;
        for (const Channel &c : d.channels) {
            ++channelNum;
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
                r.rwAccess = main ? 1 : 3;
                r.graph = true;
                r.color = main ? 255 : 0xFF0000;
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

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: kestdemo PROGRAM_DIR COM1_LINK COM2_LINK\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(dir);
    QString error;
    auto db = Database::open(dir, &error);
    if (!db) {
        std::fprintf(stderr, "kestdemo: %s\n", qPrintable(error));
        return 1;
    }
    try {
        ConfigStore store(db->sql());
        if (store.devices().isEmpty())
            configure(store);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kestdemo: %s\n", e.what());
        return 1;
    }
    IniFile ini(QDir(dir).filePath(QStringLiteral("kestmonitor.INI")));
    if (!ini.writeString(QStringLiteral("SerialPorts"), QStringLiteral("COM1"), QString::fromLocal8Bit(argv[2])) ||
        !ini.writeString(QStringLiteral("SerialPorts"), QStringLiteral("COM2"), QString::fromLocal8Bit(argv[3]))) {
        std::fprintf(stderr, "kestdemo: cannot write %s\n", qPrintable(ini.path()));
        return 1;
    }
    return 0;
}
