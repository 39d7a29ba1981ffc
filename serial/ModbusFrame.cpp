/*
 * Builds and checks Modbus ASCII frames: read requests with their LRC, decoding of answers into
 * register or byte values, and encoding and strict parsing of whole frames. Writing goes through
 * HexPair; reading goes through HexDigitValue, HexByte and HexWord. FrameLrc sums the data pairs
 * up to the CR. AnswerLrcOk compares that sum with the checksum pair, and DecodeAnswer runs
 * AnswerLrcOk before it reads any field. No state is shared between calls.
 */
#include "serial/ModbusFrame.h"

#include <algorithm>

namespace Modbus {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Index of the first CR in the view, or -1.
qsizetype crIndex(QByteArrayView t)
{
    for (qsizetype i = 0; i < t.size(); ++i)
        if (t[i] == '\r')
            return i;
    return -1;
}

} // namespace

int FunctionOfKind(int kind)
{
    switch (kind) {
    case InputRegister: return 4;
    case HoldingRegister: return 3;
    case DiscreteInputs: return 2;
    case Coils: return 1;
    default: return 0;
    }
}

QByteArray MakeReadRequest(int kind, int address, int reg, int quantity)
{
    const int f = FunctionOfKind(kind);
    if (f == 0)
        return {};
    const bool words = f == 3 || f == 4;
    // The letters are placeholders that are overwritten below. The address sits at 1–2, the
    // function digit at 4, the register at 5–8, then the quantity and LRC at 11 and 13 for word
    // kinds, or at 9 and 11 for bit kinds.
    QByteArray t = words ? QByteArrayLiteral(":aa0fpppp00nnLL\r\n") : QByteArrayLiteral(":aa0fppppnnLL\r\n");
    t[4] = char('0' + f);
    HexPair(uint8_t(address & 0xFF), t.data() + 1);
    HexPair(uint8_t((reg >> 8) & 0xFF), t.data() + 5);
    HexPair(uint8_t(reg & 0xFF), t.data() + 7);
    HexPair(uint8_t(quantity & 0xFF), t.data() + (words ? 11 : 9));
    // The LL placeholder is the pair before CR, so FrameLrc sums exactly the pairs before it.
    HexPair(FrameLrc(QByteArrayView(t).sliced(1)), t.data() + (words ? 13 : 11));
    return t;
}

int HexDigitValue(char c)
{
    const int u = static_cast<unsigned char>(c); // an 8-bit character, as on the original platform
    // 'Y' is 89, so 'a' gives 97 − 87 = 10, 'A' gives 65 − 55 = 10 and '0' gives 0.
    if (u > 'Y')
        return u - 87;
    if (u > '9')
        return u - 55;
    return u - 48;
}

int HexByte(const char *two) { return HexDigitValue(two[0]) * 16 | HexDigitValue(two[1]); }

uint16_t HexWord(const char *four) { return uint16_t((HexByte(four) * 256 | HexByte(four + 2)) & 0xFFFF); }

void HexPair(uint8_t b, char *out)
{
    out[0] = kHex[b >> 4];
    out[1] = kHex[b & 0x0F];
}

QByteArray HexPair(uint8_t b)
{
    QByteArray s(2, '0');
    HexPair(b, s.data());
    return s;
}

uint8_t FrameLrc(QByteArrayView t)
{
    qsizetype end = crIndex(t);
    if (end < 0)
        end = t.size();
    const qsizetype pairs = end / 2;
    unsigned sum = 0;
    // The pair just before the CR is the checksum, so it is left out. With an odd count before the
    // CR, end / 2 drops the lone last character.
    for (qsizetype p = 0; p + 1 < pairs; ++p) // every pair followed by one more before the end
        sum += unsigned(HexByte(t.data() + 2 * p));
    // Negation modulo 256: a sum of 5 gives 0xFB.
    return uint8_t((0u - sum) & 0xFF);
}

bool AnswerLrcOk(QByteArrayView t)
{
    const qsizetype cr = crIndex(t);
    // An odd length or a missing checksum pair cannot be split into pairs.
    if (cr < 2 || cr % 2 != 0)
        return false;
    return int(FrameLrc(t)) == HexByte(t.data() + cr - 2);
}

int DecodeAnswer(QByteArrayView t, int capacity, Answer &out)
{
    out = Answer();
    if (!AnswerLrcOk(t))
        return 0;
    const qsizetype dataEnd = crIndex(t) - 2; // start of the checksum pair
    // Fewer than four data characters means there is no address pair and function pair.
    if (dataEnd < 4)
        return 0; // no function code among the data pairs
    const int address = HexByte(t.data());
    const int f = HexByte(t.data() + 2);
    const int m = std::max(capacity, 0);
    switch (f) {
    case 3:
    case 4: {
        if (dataEnd < 6)
            return 0;
        const int n = HexByte(t.data() + 4);
        // The byte count n promises 2n characters from offset 6 onward. With n = 4, two words are
        // read, at offsets 6 and 10.
        if (n < 0 || 6 + 2 * qsizetype(n) > dataEnd)
            return 0;
        const int k = std::min(m, n / 2);
        for (int i = 0; i < k; ++i)
            out.values.push_back(HexWord(t.data() + 6 + 4 * i));
        break;
    }
    case 1:
    case 2: {
        if (dataEnd < 6)
            return 0;
        const int n = HexByte(t.data() + 4);
        // For bit functions, each data byte becomes one value.
        if (n > 127 || n < 0 || 6 + 2 * qsizetype(n) > dataEnd)
            return 0;
        const int k = std::min(m, n);
        for (int i = 0; i < k; ++i)
            out.values.push_back(uint16_t(HexByte(t.data() + 6 + 2 * i) & 0xFFFF));
        break;
    }
    case 5:
    case 6:
    case 15:
    case 16: break;
    default: return 0;
    }
    // These are set only on success, so an answer rejected above leaves `out` at its defaults.
    out.address = address;
    out.function = f;
    return f;
}

QByteArray EncodeFrame(QByteArrayView bytes)
{
    QByteArray t;
    // The reserve covers ':', two characters per byte, the LRC pair and CR LF, which is 2n + 5.
    t.reserve(2 * bytes.size() + 5);
    t += ':';
    unsigned sum = 0;
    char pair[2];
    for (char c : bytes) {
        const uint8_t b = static_cast<uint8_t>(c);
        sum += b;
        HexPair(b, pair);
        t.append(pair, 2);
    }
    HexPair(uint8_t((0u - sum) & 0xFF), pair);
    t.append(pair, 2);
    t += "\r\n";
    return t;
}

bool ParseFrameStrict(QByteArrayView t, QByteArray &bytes)
{
    bytes.clear();
    const qsizetype cr = crIndex(t);
    if (cr < 2 || cr % 2 != 0)
        return false;
    // The rest includes the CR itself: 1 means a bare CR, and 2 must be CR LF.
    const qsizetype rest = t.size() - cr;
    if (rest > 2 || (rest == 2 && t[cr + 1] != '\n'))
        return false;
    auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); };
    unsigned sum = 0;
    for (qsizetype i = 0; i < cr; i += 2) {
        if (!isHex(t[i]) || !isHex(t[i + 1]))
            return false;
        const int b = HexByte(t.data() + i);
        sum += unsigned(b);
        // The last pair is the LRC: it is counted in the sum but kept out of the bytes.
        if (i + 2 < cr)
            bytes += char(b);
    }
    // With a correct LRC, the data pairs plus the LRC add up to 0 modulo 256.
    if ((sum & 0xFF) != 0) {
        bytes.clear();
        return false;
    }
    return true;
}

} // namespace Modbus
