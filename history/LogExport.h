#pragma once
#include "store/LogPageReader.h"

#include <QByteArray>
#include <QHash>
#include <QLocale>
#include <QStringList>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// The whole-log export's lines in Windows-1251 straight from the log's rows: the bytes that
// HistoryTab::exportRows and GridExport::bytes make of the same records, without a QString or QVariant
// per cell (a million records in a few seconds, memory flat). A cell that does not encode stops it, and
// the caller takes the general way, which asks the operator about UTF-8.
class LogExport {
public:
    LogExport(const QStringList &fields, const QStringList &deviceNames, double from, double upper,
              const QLocale &locale = QLocale());

    struct Chunk {
        int read = 0;        // records read (shown or not)
        qint64 lastId = 0;   // the last of them (afterId when none)
        bool encoded = true; // false: a cell does not encode; out is then incomplete
    };
    // Appends the lines of up to n records after afterId, up to upToId, to out. Throws StoreError.
    Chunk append(LogPageReader &reader, qint64 afterId, qint64 upToId, int n, QByteArray &out);

private:
    enum class Kind { None, Date, Name, Device, Value, Integer, Real, Text };
    struct Column {
        Kind kind = Kind::None;
        int col = 0; // the Messages column for Integer, Real and Text
    };
    bool line(const LogPageReader::RawRow &r, QByteArray &out);
    // A cell's text as written: quoted when it must be; nullopt when it does not encode.
    static std::optional<QByteArray> cell(const QString &text);
    const std::optional<QByteArray> &number(double v);
    const std::optional<QByteArray> &text(QByteArrayView utf8);

    QList<Column> columns_;
    QList<std::optional<QByteArray>> devices_;
    double from_, upper_;
    QLocale locale_;
    QHash<qint64, QByteArray> days_; // "dd.mm.yy " by day number
    char timeSeparator_ = ':';
    QHash<quint64, std::optional<QByteArray>> numbers_;
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    // Looked up by the row's bytes without a copy.
    std::unordered_map<std::string, std::optional<QByteArray>, TextHash, std::equal_to<>> texts_;
    std::optional<QByteArray> noAnswer_, start_, stop_, offline_;
};
