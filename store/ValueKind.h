#pragma once
#include <QString>
#include <QStringList>
#include <cstdint>

// How a register's 16 bits become a reading, kept in the register's Type field (copied into the poll
// list). Readers need nothing of it: a stored Value is the true reading.
namespace ValueKind {

enum Kind {
    Clamped = 0,    // unsigned, limited to 0..32766: what a register has always been read as
    Signed16 = 1,   // two's complement, -32768..32767
    Unsigned16 = 2, // 0..65535
};

// The editor's list: the entry index is the kind.
QStringList Names();
// Whether `type` is a kind this program knows; anything else reads as Clamped.
inline bool Known(int type) { return type >= Clamped && type <= Unsigned16; }

// The reading a register value gives. A signed reading that would fall on a log marker (-32767 no
// answer, -32768 off-line) becomes -32766, so the log never takes a reading for a failure.
int32_t Reading(uint16_t raw, int type);

// A last-value start that no reading of the kind can equal (so the first reading after a rebuild is
// shown and logged), except for Clamped, which keeps its old start at its highest reading.
int32_t StartValue(int type);

} // namespace ValueKind
