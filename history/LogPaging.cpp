/*
 * Implements the paging arithmetic and the cell texts declared for the log grids. On each refresh,
 * place syncs the scroll bar to the record count and picks the page's first record, pulling the
 * page back near the end; cursorRow then picks the row the cursor lands on. scrollChanged and
 * navigate turn bar, key and wheel moves into either a cursor move inside the page or a reload
 * with a direction, and that direction feeds the next place and cursorRow. The LogCells functions
 * turn a record's fields into the texts the grids show, building dates from the day number
 * directly.
 */
#include "history/LogPaging.h"

#include "base/DateTime.h"
#include "store/RecordFilter.h"

#include <algorithm>
#include <cmath>

namespace LogPaging {

Placement place(ScrollBar &bar, qint64 rc, int R, int P, int direction, Variant v)
{
    // Read before max changes: a bar that rests at its end follows the end as the log grows.
    const bool atEnd = bar.pos == bar.max;
    bar.max = std::max<qint64>(bar.min, rc);
    if (atEnd || bar.pos > bar.max)
        bar.pos = bar.max;
    Placement out{0, P};
    if (rc <= 0)
        return out;
    const int tail = v == Variant::History ? R - 1 : R; // records of the newest page
    // At the end the newest tail records are shown; e.g. with R = 20 and RC = 100, History starts
    // at 81 and Table at 80, and neither then needs a pull-back.
    qint64 s = bar.pos == bar.max ? std::max<qint64>(0, rc - tail) : bar.pos;
    // Too few records left from s to fill a page: pull the page back so that it ends at the end.
    if (rc - s < R - 1 && rc > R - 1) {
        const qint64 s0 = s;
        s = rc - (R - 1);
        // Stepping up from the first data row starts the page two records further back and leaves
        // the cursor row at P.
        if (P == 1 && direction < 0)
            s -= 2;
        else if (v == Variant::History || P < R - 2)
            out.cursorRow = int(s0 - s);
        else
            out.cursorRow = 999; // clamped to the last row by cursorRow()
        s = std::clamp<qint64>(s, 0, rc - 1);
        bar.pos = s;
    }
    out.start = std::clamp<qint64>(s, 0, rc - 1);
    return out;
}

int cursorRow(bool keepSelection, int P, int rowCount, int direction, Variant v)
{
    // Row 0 is the header, so the last data row is rowCount - 1; a grid with only the header gives
    // 0.
    const int last = std::max(0, rowCount - 1);
    if (!keepSelection)
        return last;
    if (P >= rowCount)
        P = last;
    int row = P;
    if (direction < 0)
        row = P > 1 ? P : 1;
    else if (direction > 0 && v == Variant::History)
        row = P < rowCount ? P : last;
    // The lower bound of 1 keeps the cursor off the header whenever a data row exists.
    return std::clamp(row, std::min(1, last), last);
}

// A step that stays inside the page only moves the cursor; a step past the second-to-last or first
// data row reloads with that direction. Example: rowCount = 21 and p = last + 1 give cursorMove 1
// from row 10, but direction 1 and a reload from row 19.
ScrollStep scrollChanged(qint64 p, qint64 last, const ScrollBar &bar, int row, int rowCount)
{
    ScrollStep s;
    if (p > last) {
        s.setDirection = true;
        if (row < rowCount - 2) {
            s.cursorMove = 1;
            s.direction = 0;
        } else {
            s.direction = 1;
            s.reload = true;
        }
    } else if (p < last) {
        s.setDirection = true;
        if (row > 1) {
            s.cursorMove = -1;
            s.direction = 0;
        } else {
            s.direction = -1;
            s.reload = true;
        }
    } else {
        // With no position change, at the bar's end the cursor steps toward the last row unless it
        // is there; at the bar's start it steps up one but never above row 1, and on a single page
        // the two cancel.
        if (p == bar.max) {
            if (row >= rowCount - 1)
                return s;
            s.cursorMove = 1;
        }
        if (p == bar.min && row + s.cursorMove >= 2)
            s.cursorMove -= 1;
    }
    return s;
}

Nav navigate(Input input, int row, int rowCount, int R, const ScrollBar &bar, Variant v)
{
    Nav n;
    // The bar moves only when the cursor sits at a page edge and the bar can go that way;
    // otherwise the caller's own one-row move works inside the page.
    const bool canUp = bar.pos > bar.min, canDown = bar.pos < bar.max;
    switch (input) {
    case Input::KeyUp:
        if (row < 2 && canUp)
            n.barMove = -1;
        break;
    case Input::KeyDown:
        if (row > R - 2 && canDown)
            n.barMove = 1;
        break;
    case Input::WheelUp:
        // History moves the bar by wheel-up only from the first data row of a page with at least
        // two data rows.
        if (v == Variant::History) {
            if (rowCount > 2 && row < 2 && canUp)
                n.barMove = -1;
        } else if (canUp) {
            n.barMove = -1;
        } else if (row > 1) {
            n.cursorMove = -1;
        }
        break;
    case Input::WheelDown:
        // History moves the bar down only once the cursor is past row 1, while Table always tries
        // the bar first and moves the cursor only at the bar's end.
        if (v == Variant::History ? row > 1 : true) {
            if (canDown)
                n.barMove = 1;
            else if (v == Variant::Table && row < rowCount - 1)
                n.cursorMove = 1;
        } else if (row < rowCount - 1) {
            n.cursorMove = 1;
        }
        break;
    }
    return n;
}

} // namespace LogPaging

namespace LogCells {

QString number(double v, const QLocale &locale)
{
    QLocale l = locale;
    // The option is set on a copy, so the caller's locale is unchanged; 12345.5 is written with no
    // thousands separator.
    l.setNumberOptions(l.numberOptions() | QLocale::OmitGroupSeparator);
    return l.toString(v, 'g', 15);
}

QString valueText(const MessageRecord &r, Kinds kinds, const QLocale &locale)
{
    // The special codes are checked before the multiplication, so they never print as numbers.
    if (r.value == LogCode::ValueNoAnswer)
        return QStringLiteral("Нет ответа");
    if (r.value == LogCode::ValueOffline) {
        if (kinds == Kinds::History) {
            if (r.direction == LogCode::DirectionStart)
                return QStringLiteral("Монитор пуск");
            if (r.direction == LogCode::DirectionStop)
                return QStringLiteral("Монитор стоп");
        } else if (r.status == LogCode::StatusEvent) {
            return (r.direction & LogCode::DirectionStart) ? QStringLiteral("Монитор пуск")
                                                           : QStringLiteral("Монитор стоп");
        }
        return QStringLiteral("Нет связи");
    }
    // Example: value 1234 with multiplier 0.1 prints as 123.4; 15 significant digits hide the
    // binary rounding of the product.
    return number(double(r.value) * r.multiplier, locale);
}

QString deviceText(int deviceId, const QStringList &deviceNames)
{
    // IDs of 32000 and up, and negative ones, give an empty cell even when the list is that long.
    if (deviceId < 0 || deviceId >= 32000 || deviceId >= deviceNames.size())
        return {};
    return deviceNames.at(deviceId);
}

bool isField(const QString &name)
{
    return RecordFilter::findField(RecordFilter::messagesCatalogue(), name) != nullptr;
}

QString dateText(double days, const QLocale &locale)
{
    // The separators are looked up once per locale, and the text is put together from the day number
    // without a local-time conversion: exports write it a million times.
    thread_local QLocale cachedFor;
    thread_local QChar ds, ts;
    thread_local bool known = false;
    // Each thread keeps one locale and its two separators; a call with a different locale
    // recomputes both.
    if (!known || !(cachedFor == locale)) {
        // The separator is the first character of the format that is not a letter, a space or a
        // quote; e.g. "dd.MM.yyyy" gives '.' and "h:mm" gives ':'.
        const auto separator = [](const QString &f, QChar fallback) {
            for (QChar c : f)
                if (!c.isLetter() && !c.isSpace() && c != QLatin1Char('\''))
                    return c;
            return fallback;
        };
        ds = separator(locale.dateFormat(QLocale::ShortFormat), QLatin1Char('.'));
        ts = separator(locale.timeFormat(QLocale::ShortFormat), QLatin1Char(':'));
        cachedFor = locale;
        known = true;
    }
    // Day 0 is 30 December 1899, the OLE Automation date base; the fraction of a day is the time.
    static const QDate epoch(1899, 12, 30);
    double whole = std::floor(days);
    qint64 ms = std::llround((days - whole) * DayTime::kMsPerDay);
    // Rounding can reach a whole day: a fraction just below 1 rounds to 86,400,000 ms, and the
    // carry turns it into 00:00:00 of the next day instead of 24:00:00.
    if (ms >= qint64(DayTime::kMsPerDay)) {
        whole += 1;
        ms -= qint64(DayTime::kMsPerDay);
    }
    const QDate d = epoch.addDays(qint64(whole));
    const int secs = int(ms / 1000);
    const auto two = [](int v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); };
    // The double modulo keeps the year at two digits, years before 1 included.
    return two(d.day()) + ds + two(d.month()) + ds + two(((d.year() % 100) + 100) % 100) + u' ' + two(secs / 3600) +
           ts + two(secs / 60 % 60) + ts + two(secs % 60);
}

QString fieldText(const MessageRecord &r, const QString &name, const QStringList &deviceNames, const QLocale &locale)
{
    if (name.compare(QLatin1String("Date"), Qt::CaseInsensitive) == 0)
        return dateText(r.date, locale);
    if (name.compare(QLatin1String("Name"), Qt::CaseInsensitive) == 0)
        return r.name;
    if (name.compare(QLatin1String("DeviceID"), Qt::CaseInsensitive) == 0)
        return deviceText(r.deviceId, deviceNames);
    if (name.compare(QLatin1String("Value"), Qt::CaseInsensitive) == 0)
        return valueText(r, Kinds::History, locale);
    // Any other name is looked up in the catalogue and read by the catalogue's own spelling, so
    // the caller's letter case does not matter.
    const RecordFilter::Field *f = RecordFilter::findField(RecordFilter::messagesCatalogue(), name);
    if (!f)
        return {};
    const QVariant v = RecordFilter::toRecord(r).value(f->name);
    if (f->kind == RecordFilter::Field::Real)
        return number(v.toDouble(), locale);
    return v.toString();
}

QStringList headers(const QStringList &fields)
{
    // Column 0 always exists, so the result has at least one entry; e.g. {"x", "Date"} with x no
    // field gives {"", "Время"}.
    QStringList out{QString()};
    for (int j = 0; j < fields.size(); ++j) {
        const QString &name = fields.at(j);
        if (!isField(name))
            continue;
        // Positions of skipped names before this one are padded with empty headers.
        while (out.size() < j + 1)
            out << QString();
        QString h = name;
        // Names are matched by containment in this order, so the first of these words found in the
        // name decides the header.
        if (h.contains(QLatin1String("DeviceID"), Qt::CaseInsensitive))
            h = QStringLiteral("Прибор");
        else if (h.contains(QLatin1String("Name"), Qt::CaseInsensitive))
            h = QStringLiteral("Канал");
        else if (h.contains(QLatin1String("Date"), Qt::CaseInsensitive))
            h = QStringLiteral("Время");
        else if (h.contains(QLatin1String("Value"), Qt::CaseInsensitive))
            h = QStringLiteral("Значение");
        out[j] = h;
    }
    return out;
}

} // namespace LogCells
