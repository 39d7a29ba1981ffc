/*
 * Converts a register's raw 16 bits into a reading by kind and gives each kind's last-value start.
 * The editor's list of names follows the enum order.
 */
#include "store/ValueKind.h"
#include "store/Rows.h"

#include <algorithm>
#include <limits>

namespace ValueKind {

QStringList Names()
{
    return {QStringLiteral("без знака, 0…32766"), QStringLiteral("со знаком, −32766…32767"),
            QStringLiteral("без знака, 0…65535")};
}

int32_t Reading(uint16_t raw, int type)
{
    switch (type) {
    // For example, raw 0x8001 casts to -32767, which is the no-answer marker, so max() raises it
    // to -32766.
    case Signed16: return std::max<int32_t>(int16_t(raw), LogCode::ValueNoAnswer + 1);
    case Unsigned16: return raw;
    default: return std::min<int32_t>(raw, 32766);
    }
}

int32_t StartValue(int type)
{
    return type == Signed16 || type == Unsigned16 ? std::numeric_limits<int32_t>::min() : 32766;
}

} // namespace ValueKind
