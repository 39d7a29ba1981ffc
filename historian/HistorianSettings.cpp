/*
 * Reads and writes the [Historian] section through IniFile and judges a connection string before
 * it is used. Values are trimmed both when read and when written, so stray spaces never reach the
 * forwarder. connectionProblem reports the first fault it finds, in order: empty text, a
 * semicolon, a password key, then no '=' at all.
 */
#include "historian/HistorianSettings.h"
#include "base/IniFile.h"

#include <QRegularExpression>
#include <QSysInfo>

HistorianSettings HistorianSettings::read(const IniFile &ini)
{
    HistorianSettings s;
    // A missing or unreadable key leaves the archive off.
    s.enabled = ini.readBool(Section, QStringLiteral("Enabled"), false);
    s.connection = ini.readString(Section, QStringLiteral("Connection")).trimmed();
    s.station = ini.readString(Section, QStringLiteral("Station")).trimmed();
    return s;
}

bool HistorianSettings::write(IniFile &ini) const
{
    // && stops at the first failed write and returns false; any later keys stay unwritten.
    return ini.writeBool(Section, QStringLiteral("Enabled"), enabled) &&
           ini.writeString(Section, QStringLiteral("Connection"), connection.trimmed()) &&
           ini.writeString(Section, QStringLiteral("Station"), station.trimmed());
}

QString HistorianSettings::defaultStation()
{
    const QString host = QSysInfo::machineHostName();
    // A fallback for when the system reports no host name.
    return host.isEmpty() ? QStringLiteral("station") : host;
}

QString HistorianSettings::stationName() const { return station.isEmpty() ? defaultStation() : station; }

QString HistorianSettings::connectionProblem(const QString &connection)
{
    const QString c = connection.trimmed();
    if (c.isEmpty())
        return QStringLiteral("Не задан сервер центрального архива.");
    // The driver turns ";" into a blank, which would cut a value in two.
    if (c.contains(QLatin1Char(';')))
        return QStringLiteral("Строка подключения не может содержать «;».");
    // Matches "password" at the start or after whitespace, in any case, with optional spaces
    // before '=': "host=a PASSWORD =x" matches, "mypassword=x" does not.
    static const QRegularExpression password(QStringLiteral(R"((^|\s)password\s*=)"),
                                             QRegularExpression::CaseInsensitiveOption);
    if (c.contains(password))
        return QStringLiteral("Пароль не хранится в настройках: укажите его в файле .pgpass пользователя.");
    // Text with no key=value pair at all, such as a bare service name, is rejected.
    if (!c.contains(QLatin1Char('=')))
        return QStringLiteral("Строка подключения пишется как host=… port=… dbname=… user=… или service=ИМЯ.");
    return {};
}
