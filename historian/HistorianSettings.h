#pragma once
#include <QString>

class IniFile;

// Section [Historian] of the settings file. No password is ever kept here: libpq finds it in
// ~/.pgpass (or a service file) as every PostgreSQL client does.
struct HistorianSettings {
    static inline const QString Section = QStringLiteral("Historian");

    bool enabled = false;
    QString connection; // a libpq connection string: "host=… port=… dbname=… user=…" or "service=NAME"
    QString station;    // empty: the host name

    static HistorianSettings read(const IniFile &ini);
    bool write(IniFile &ini) const;

    // The station's name as it goes to the central archive.
    QString stationName() const;
    static QString defaultStation();

    // Why the connection text cannot be used, in Russian; empty when it can.
    static QString connectionProblem(const QString &connection);
};
