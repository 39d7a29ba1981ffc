#pragma once
#include <QString>

// The demo installation: three devices on two lines (COM1: two furnaces, COM2: a dryer), as the
// simulators of tools/run-monitor.sh and the manual's screenshots answer them.
namespace DemoInstall {

// Writes the configuration into the database of the program directory `dir`, only when it has no
// devices yet (a reused demo keeps its log and any edits), and maps COM1 and COM2 to the given links
// in the settings file. False with *error when either cannot be written.
bool write(const QString &dir, const QString &com1Link, const QString &com2Link, QString *error = nullptr);

} // namespace DemoInstall
