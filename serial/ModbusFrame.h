#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>
#include <vector>

// Modbus ASCII read requests and answers. Pure functions, no state.
//
// Texts are raw bytes. "Text after the colon" means the bytes that follow ':' up to and including
// the CR; the view passed in may go on past the CR (LF, junk) and everything is bounded by the
// view: nothing is read beyond its end, and a text without CR fails every check.
namespace Modbus {

// Register kinds, the MBType of a Channels row.
enum RegisterKind : int { InputRegister = 0, HoldingRegister = 1, DiscreteInputs = 2, Coils = 3 };

// Function code of a register kind: 4, 3, 2, 1; 0 for a kind outside 0–3.
int FunctionOfKind(int kind);

// ":aa04pppp00nnLL\r\n" (kinds 0, 1) or ":aa02ppppnnLL\r\n" (kinds 2, 3, one-byte quantity, as the
// devices expect). Low 8 bits of the address, low 16 of the register, low 8 of the quantity.
// Kinds outside 0–3 give an empty request (the row then has none).
QByteArray MakeReadRequest(int kind, int address, int reg, int quantity = 1);

// Digit value as the devices' firmware reads it: c − 87 above 'Y', c − 55 above '9', else c − 48
// (so both letter cases of hex digits work; other characters give odd values, as in the original).
int HexDigitValue(char c);
// (value of the first character) × 16 OR (value of the second). Reads exactly two characters.
int HexByte(const char *two);
// Four characters, first most significant.
uint16_t HexWord(const char *four);
// Two upper-case hex characters, high nibble first.
QByteArray HexPair(uint8_t b);
void HexPair(uint8_t b, char *out);

// LRC of the pairs before the pair that precedes CR (or the end of the view when there is no CR):
// the negated 8-bit sum.
uint8_t FrameLrc(QByteArrayView afterColon);
// True when the CR comes after an even number (≥ 2) of characters and the negated sum of the data
// pairs equals the value of the checksum pair (all pairs add up to 0 modulo 256).
bool AnswerLrcOk(QByteArrayView afterColon);

struct Answer {
    int function = 0;             // what DecodeAnswer returned
    int address = 0;              // the answering device's address (not compared with the request's)
    std::vector<uint16_t> values; // up to the capacity asked for
};

// Checks and decodes an answer. Returns the function code: 3 or 4 with min(capacity, count/2)
// register values, 1 or 2 with min(capacity, count) byte values, 5/6/15/16 (write echoes) with none;
// 0 for a bad checksum, an exception answer, any other function code, a bit-function byte count
// above 127, or a frame shorter than its own header or byte count says (an overlong count would
// read the checksum and beyond). On 0, `out` holds no values.
int DecodeAnswer(QByteArrayView afterColon, int capacity, Answer &out);

// ":" + the bytes as hex pairs + their LRC + CR LF. The simulator and the tests build answers so.
QByteArray EncodeFrame(QByteArrayView bytes);
// Strict reading of a whole frame text after the colon: only hex digits, an even count, CR (and
// optionally LF) at the end, a correct LRC. On success `bytes` gets the data bytes without the LRC.
bool ParseFrameStrict(QByteArrayView afterColon, QByteArray &bytes);

} // namespace Modbus
