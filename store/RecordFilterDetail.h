#pragma once
// Number forms and messages that the filter's parser, compiler and plans share; not for other users.
#include <QString>
#include <QVariant>
#include <optional>

namespace RecordFilter::detail {

// "Ошибка в фильтре (позиция N): what", N 1-based.
QString positioned(int pos, const QString &what);
// A finite number in the filter's own form ("." as decimal point, no blanks), or nothing.
std::optional<double> toNumber(const QString &s);
// The integer whose decimal text is exactly s.
std::optional<qlonglong> toCanonicalInteger(const QString &s);
// A number to bind: an integer when it is written as one and fits, else a double.
std::optional<QVariant> toNumericBind(const QString &s);

} // namespace RecordFilter::detail
