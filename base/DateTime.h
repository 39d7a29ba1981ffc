#pragma once
#include <QDateTime>
#include <QString>

// Date-times travel as days since 1899-12-30 in local time, the time of day being the fraction.
namespace DayTime {

constexpr double kMsPerDay = 86400000.0;

double fromDateTime(const QDateTime &dt);
QDateTime toDateTime(double days);
double fromDate(const QDate &d);

// Shortest general form with at most 15 significant digits, "." as the decimal point
// (44097.5, 44097.5868865741). Used in filter and query texts.
QString number(double value);
// The same form rounded towards the side a bound lets through (down for a lower bound, up for an
// upper one), so that a record dated exactly at a typed bound is never lost to the last digit (a
// plain 15-digit rounding of 00:38 lies above 00:38 itself).
QString boundNumber(double value, bool lower);

// "dd/mm/yy hh:nn:ss" with the locale's date and time separators.
QString display(double days, const QLocale &locale = QLocale());

// Entry form "ДД.ММ.ГГГГ чч:мм:сс,мс" in the locale's separators; a date alone or a time alone
// is accepted. A time alone yields a value below 1 (the caller adds today). Returns false when the
// text is no date or time.
bool parseEntry(const QString &text, double &out, const QLocale &locale = QLocale());

} // namespace DayTime
