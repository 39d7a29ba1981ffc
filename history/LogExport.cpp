/*
 * Builds CSV export text in Windows-1251 bytes from raw log rows, cell for cell as the history
 * grid shows them. The constructor resolves each requested field once into a column kind and
 * prepares the device names, the fixed value texts and the time separator. line then writes one
 * row, and append drives line over a batch read from a LogPageReader, skipping rows outside the
 * from..upper window. Encoded numbers, non-ASCII texts and day parts are cached in maps that are
 * cleared once they pass 100000 entries. Any text Windows-1251 cannot hold makes line return
 * false.
 */
#include "history/LogExport.h"

#include "base/Cp1251.h"
#include "base/DateTime.h"
#include "history/LogPaging.h"
#include "store/RecordFilter.h"

#include <cmath>
#include <cstring>

namespace {

// Positions in a RawRow's cols and text arrays that the Name, Device, Value and direction handling
// read directly.
constexpr int kName = 5, kDirection = 6, kValue = 3, kDeviceId = 13;

// The cell as a grid line writes it (GridExport::lineText), on its Windows-1251 bytes: the characters
// that ask for quotes are the same bytes in the code page.
void appendCell(QByteArray &out, QByteArrayView cell, int columns)
{
    // With a single column, an empty cell is written as a pair of quotes, so the row still shows a
    // cell.
    if (columns == 1 && cell.isEmpty()) {
        out += "\"\"";
        return;
    }
    bool quote = false;
    for (char ch : cell) {
        const auto u = uchar(ch);
        // Control bytes 1..32 (space included), the quote and the semicolon separator force
        // quoting; byte 0 does not.
        if ((u >= 1 && u <= 32) || u == '"' || u == ';') {
            quote = true;
            break;
        }
    }
    if (!quote) {
        out += cell;
        return;
    }
    out += '"';
    // Inside quotes every quote is doubled: a"b becomes "a""b".
    for (char ch : cell) {
        out += ch;
        if (ch == '"')
            out += '"';
    }
    out += '"';
}

} // namespace

LogExport::LogExport(const QStringList &fields, const QStringList &deviceNames, double from, double upper,
                     const QLocale &locale)
    : from_(from), upper_(upper), locale_(locale)
{
    // The column count follows the headers; fields.value gives an empty string for any index past
    // the end of fields.
    const int n = int(LogCells::headers(fields).size());
    for (int j = 0; j < n; ++j) {
        const QString name = fields.value(j);
        Column c;
        const auto is = [&name](const char *f) { return name.compare(QLatin1String(f), Qt::CaseInsensitive) == 0; };
        if (!LogCells::isField(name))
            c.kind = Kind::None;
        else if (is("Date"))
            c.kind = Kind::Date;
        else if (is("Name"))
            c.kind = Kind::Name;
        else if (is("DeviceID"))
            c.kind = Kind::Device;
        else if (is("Value"))
            c.kind = Kind::Value;
        else {
            const RecordFilter::Catalogue &cat = RecordFilter::messagesCatalogue();
            const RecordFilter::Field *f = RecordFilter::findField(cat, name);
            // col is the field's index in the messages catalogue, used by line to pick the raw
            // column or text and to single out the ID and date columns.
            c.col = int(f - cat.data());
            c.kind = f->kind == RecordFilter::Field::Real      ? Kind::Real
                     : f->kind == RecordFilter::Field::Integer ? Kind::Integer
                                                               : Kind::Text;
        }
        columns_ << c;
    }
    for (const QString &d : deviceNames)
        devices_ << cell(d);
    noAnswer_ = cell(QStringLiteral("Нет ответа"));
    start_ = cell(QStringLiteral("Монитор пуск"));
    stop_ = cell(QStringLiteral("Монитор стоп"));
    offline_ = cell(QStringLiteral("Нет связи"));
    // The separator is the character three from the end of the locale's midnight text, e.g. ':' in
    // a text ending "00:00:00"; a non-ASCII or missing one falls back to ':'.
    const QString midnight = LogCells::dateText(0, locale_);
    timeSeparator_ = midnight.size() >= 3 && midnight.at(midnight.size() - 3).unicode() < 128
                         ? char(midnight.at(midnight.size() - 3).unicode())
                         : ':';
}

std::optional<QByteArray> LogExport::cell(const QString &text)
{
    if (!Cp1251::canEncode(text))
        return std::nullopt;
    return Cp1251::encode(text);
}

// Keyed by the double's bit pattern, so 0.0 and -0.0 are cached separately.
const std::optional<QByteArray> &LogExport::number(double v)
{
    quint64 key;
    std::memcpy(&key, &v, sizeof key);
    auto it = numbers_.constFind(key);
    if (it == numbers_.cend()) {
        // Clearing the whole cache bounds its size; callers use the returned reference at once,
        // before any further insert.
        if (numbers_.size() > 100000)
            numbers_.clear();
        it = numbers_.insert(key, cell(LogCells::number(v, locale_)));
    }
    return *it;
}

const std::optional<QByteArray> &LogExport::text(QByteArrayView utf8)
{
    const std::string_view key(utf8.data(), size_t(utf8.size()));
    auto it = texts_.find(key);
    if (it == texts_.end()) {
        if (texts_.size() > 100000)
            texts_.clear();
        it = texts_.emplace(std::string(key), cell(QString::fromUtf8(utf8))).first;
    }
    return it->second;
}

bool LogExport::line(const LogPageReader::RawRow &r, QByteArray &out)
{
    const int columns = int(columns_.size());
    // put returns false when the text has no Windows-1251 form, and that failure ends the line.
    const auto put = [&](const std::optional<QByteArray> &c) {
        if (!c)
            return false;
        appendCell(out, *c, columns);
        return true;
    };
    // Pure ASCII text is written as its own bytes with no cache lookup; only text with a byte of
    // 0x80 or above is decoded from UTF-8 and re-encoded.
    const auto putText = [&](QByteArrayView utf8) {
        for (char ch : utf8)
            if (uchar(ch) >= 0x80)
                return put(text(utf8));
        appendCell(out, utf8, columns); // ASCII: its own bytes
        return true;
    };
    for (int j = 0; j < columns; ++j) {
        if (j > 0)
            out += ';';
        const Column &c = columns_.at(j);
        switch (c.kind) {
        case Kind::None: appendCell(out, {}, columns); break;
        case Kind::Date: {
            // As LogCells::dateText: the day from its number, the time from the rounded milliseconds.
            double whole = std::floor(r.date);
            // Example: date 45000.75 gives whole 45000 and ms 64800000, written as 18:00:00. A
            // fraction that rounds to a full day carries into the next day, so 23:59:59.9996
            // becomes 00:00:00 of the following day.
            qint64 ms = std::llround((r.date - whole) * DayTime::kMsPerDay);
            if (ms >= qint64(DayTime::kMsPerDay)) {
                whole += 1;
                ms -= qint64(DayTime::kMsPerDay);
            }
            // Non-finite or very large day numbers skip the day cache and the fixed-width time,
            // and are formatted whole.
            if (!std::isfinite(whole) || std::abs(whole) > 1e7) {
                if (!put(cell(LogCells::dateText(r.date, locale_))))
                    return false;
                break;
            }
            auto day = days_.constFind(qint64(whole));
            if (day == days_.cend()) {
                const QString t = LogCells::dateText(whole, locale_);
                // The cached day part is the date text minus its last 8 characters, the hh:mm:ss
                // time, so the time built below must be exactly 8 bytes.
                const auto bytes = cell(t.left(t.size() - 8));
                if (!bytes)
                    return false;
                day = days_.insert(qint64(whole), *bytes);
            }
            const int secs = int(ms / 1000);
            char buf[64];
            // The day part is clipped so the 8 time bytes still fit in the 64-byte buffer.
            const qsizetype dayLen = std::min<qsizetype>(day->size(), sizeof buf - 8);
            std::memcpy(buf, day->constData(), size_t(dayLen));
            char *time = buf + dayLen;
            const auto two = [](char *p, int v) {
                p[0] = char('0' + v / 10);
                p[1] = char('0' + v % 10);
            };
            two(time, secs / 3600);
            time[2] = timeSeparator_;
            two(time + 3, secs / 60 % 60);
            time[5] = timeSeparator_;
            two(time + 6, secs % 60);
            appendCell(out, QByteArrayView(buf, dayLen + 8), columns);
            break;
        }
        case Kind::Name:
            if (!putText(r.text[kName]))
                return false;
            break;
        case Kind::Device: {
            const int id = int(r.cols[kDeviceId]);
            // IDs outside the list of names, negative ones included, give an empty cell.
            if (id >= 0 && id < 32000 && id < devices_.size()) {
                if (!put(devices_.at(id)))
                    return false;
            } else {
                appendCell(out, {}, columns);
            }
            break;
        }
        case Kind::Value: {
            const auto value = int32_t(r.cols[kValue]);
            const int direction = int(r.cols[kDirection]);
            const std::optional<QByteArray> *v = nullptr;
            // The no-answer and offline codes become fixed texts; an offline code also looks at
            // the direction to tell monitor start and stop apart. Any other value is scaled by the
            // row's multiplier before formatting.
            if (value == LogCode::ValueNoAnswer)
                v = &noAnswer_;
            else if (value == LogCode::ValueOffline)
                v = direction == LogCode::DirectionStart  ? &start_
                    : direction == LogCode::DirectionStop ? &stop_
                                                          : &offline_;
            else
                v = &number(double(value) * r.multiplier);
            if (!put(*v))
                return false;
            break;
        }
        case Kind::Integer: {
            // As the record holds them: the ID unsigned, every other integer 32 bits.
            const qint64 v = c.col == 0 ? qint64(uint32_t(r.cols[0])) : qint64(int32_t(r.cols[c.col]));
            appendCell(out, QByteArray::number(v), columns);
            break;
        }
        case Kind::Real:
            // A Real column with catalogue index 2 takes the row's date; any other Real column
            // takes its multiplier.
            if (!put(number(c.col == 2 ? r.date : r.multiplier)))
                return false;
            break;
        case Kind::Text:
            if (!putText(r.text[c.col]))
                return false;
            break;
        }
    }
    // Every line, the last included, ends in CRLF.
    out += "\r\n";
    return true;
}

LogExport::Chunk LogExport::append(LogPageReader &reader, qint64 afterId, qint64 upToId, int n, QByteArray &out)
{
    Chunk chunk;
    chunk.lastId = reader.forEachAfter(afterId, upToId, n, [&](const LogPageReader::RawRow &r) {
        // read counts every row handed to the callback, shown or not; the callback returns false
        // only when a line failed to encode.
        ++chunk.read;
        if (!LogPaging::shown(r.date, from_, upper_, LogPaging::Variant::History))
            return true;
        chunk.encoded = line(r, out);
        return chunk.encoded;
    });
    return chunk;
}
