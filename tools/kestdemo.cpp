// Prepares the demo installation in a program directory: the configuration of three simulated
// devices on two lines (only into an empty database, so a reused demo keeps its log and any edits),
// and the settings file's mapping of COM1 and COM2 to the simulators' links.
// Usage: kestdemo PROGRAM_DIR COM1_LINK COM2_LINK
#include "tools/DemoInstall.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: kestdemo PROGRAM_DIR COM1_LINK COM2_LINK\n");
        return 2;
    }
    QString error;
    if (!DemoInstall::write(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                            QString::fromLocal8Bit(argv[3]), &error)) {
        std::fprintf(stderr, "kestdemo: %s\n", qPrintable(error));
        return 1;
    }
    return 0;
}
