/*
 * Converts between Qt dates and the day-count form (days since 1899-12-30, time of day as the
 * fraction), writes day counts as text and reads typed dates back. toDateTime undoes fromDateTime
 * to the millisecond and feeds display, and parseEntry builds its value from fromDate plus the
 * time's fraction. boundNumber starts from number and changes its last digit only when plain
 * rounding would put a bound on the wrong side.
 */
#include "base/DateTime.h"

#include <QLocale>
#include <QRegularExpression>
#include <cmath>

namespace DayTime {

namespace {
const QDate kEpoch(1899, 12, 30);

// The first character of a locale format that is no letter, blank or quote, e.g. '.' from
// "dd.MM.yyyy"; the fallback when there is none.
QChar firstSeparator(const QString &format, QChar fallback)
{
    for (QChar c : format)
        if (!c.isLetter() && !c.isSpace() && c != QLatin1Char('\''))
            return c;
    return fallback;
}
} // namespace

double fromDate(const QDate &d) { return double(kEpoch.daysTo(d)); }

double fromDateTime(const QDateTime &dt) { return fromDate(dt.date()) + dt.time().msecsSinceStartOfDay() / kMsPerDay; }

QDateTime toDateTime(double days)
{
    // floor, not truncation, so a negative value keeps a positive fraction: -0.25 gives whole -1
    // and 18:00 on the day before the epoch.
    double whole = std::floor(days);
    qint64 ms = qint64(std::llround((days - whole) * kMsPerDay));
    // A fraction within half a millisecond of 1 rounds to a whole day; it is carried into the next
    // date, as QTime holds no 24:00.
    if (ms >= qint64(kMsPerDay)) {
        whole += 1;
        ms -= qint64(kMsPerDay);
    }
    return QDateTime(kEpoch.addDays(qint64(whole)), QTime::fromMSecsSinceStartOfDay(int(ms)));
}

QString number(double value) { return QString::number(value, 'g', 15); }

QString boundNumber(double v, bool lower)
{
    const QString plain = DayTime::number(v);
    const double back = plain.toDouble();
    if (lower ? back <= v : back >= v)
        return plain;
    // Otherwise the 15 significant digits become an integer m with exponent x, and m moves by one
    // unit of its last digit: towards zero for a positive lower or a negative upper bound, away
    // from zero otherwise, the sign being put back at the end.
    const QString e = QString::number(v, 'e', 14); // d.dddddddddddddde±x, the same 15 digits
    const int at = e.indexOf(QLatin1Char('e'));
    qint64 m = QString(e.left(at)).remove(QLatin1Char('.')).remove(QLatin1Char('-')).toLongLong();
    int x = e.mid(at + 1).toInt();
    m += (lower == (v >= 0)) ? -1 : 1;
    // A step across a power of ten keeps 15 digits: 100000000000000 − 1 becomes 999999999999999
    // one exponent lower, 999999999999999 + 1 becomes 100000000000000 one higher.
    if (m < 100000000000000LL) {
        m = 999999999999999LL;
        --x;
    } else if (m > 999999999999999LL) {
        m = 100000000000000LL;
        ++x;
    }
    QString digits = QString::number(m);
    QString text;
    // Written positionally: x = 4 with m = 445866666666666 gives "44586.6666666666"; for x < 0 the
    // digits follow "0." and −x−1 zeros; larger exponents fall back to 17 significant digits.
    if (x >= 0 && x < 15) {
        const QString whole = digits.left(x + 1);
        QString frac = digits.mid(x + 1);
        while (frac.endsWith(QLatin1Char('0')))
            frac.chop(1);
        text = frac.isEmpty() ? whole : whole + QLatin1Char('.') + frac;
    } else if (x < 0) {
        while (digits.endsWith(QLatin1Char('0')))
            digits.chop(1);
        text = QStringLiteral("0.") + QString(-x - 1, QLatin1Char('0')) + digits;
    } else {
        return QString::number(v, 'g', 17);
    }
    return v < 0 ? QLatin1Char('-') + text : text;
}

QString display(double days, const QLocale &locale)
{
    const QChar ds = firstSeparator(locale.dateFormat(QLocale::ShortFormat), QLatin1Char('.'));
    const QChar ts = firstSeparator(locale.timeFormat(QLocale::ShortFormat), QLatin1Char(':'));
    // Always day, month, two-digit year, hours, minutes, seconds; only the separators come from
    // the locale.
    const QString fmt = QStringLiteral("dd%1MM%1yy hh%2mm%2ss").arg(ds).arg(ts);
    return toDateTime(days).toString(fmt);
}

bool parseEntry(const QString &text, double &out, const QLocale &locale)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return false;
    const QString decimal = QRegularExpression::escape(locale.decimalPoint());
    static const QString datePart = QStringLiteral("(\\d{1,2})[./-](\\d{1,2})(?:[./-](\\d{1,4}))?");
    const QString timePart = QStringLiteral("(\\d{1,2}):(\\d{1,2})(?::(\\d{1,2})(?:(?:[,.]|%1)(\\d{1,3}))?)?")
                                 .arg(decimal);
    // The whole trimmed text must match: captures 1–3 are day, month and year, 4–7 hours, minutes,
    // seconds and the fraction of a second.
    const QRegularExpression full(QStringLiteral("^(?:%1)?\\s*(?:%2)?$").arg(datePart, timePart));
    const auto m = full.match(t);
    if (!m.hasMatch())
        return false;
    const bool hasDate = m.capturedLength(1) > 0;
    const bool hasTime = m.capturedLength(4) > 0;
    if (!hasDate && !hasTime)
        return false;
    double value = 0;
    if (hasDate) {
        int year = m.captured(3).isEmpty() ? QDate::currentDate().year() : m.captured(3).toInt();
        // One- and two-digit years move back a century when the current century would put them
        // more than 50 years ahead; three- and four-digit years are taken as typed.
        if (m.captured(3).size() > 0 && m.captured(3).size() <= 2) {
            // Two-digit years fall in the century window around today.
            const int now = QDate::currentDate().year();
            year += (now / 100) * 100;
            if (year > now + 50)
                year -= 100;
        }
        // Day is typed first, so the month comes from capture 2 and the day from capture 1; 31.02
        // fails here.
        const QDate d(year, m.captured(2).toInt(), m.captured(1).toInt());
        if (!d.isValid())
            return false;
        value = fromDate(d);
    }
    if (hasTime) {
        // Fraction digits are padded on the right to milliseconds: ",5" is 500 ms, ",05" is 50 ms.
        const int ms = m.captured(7).isEmpty() ? 0 : m.captured(7).leftJustified(3, QLatin1Char('0')).toInt();
        const QTime tm(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
        if (!tm.isValid())
            return false;
        value += tm.msecsSinceStartOfDay() / kMsPerDay;
    }
    out = value;
    return true;
}

} // namespace DayTime
