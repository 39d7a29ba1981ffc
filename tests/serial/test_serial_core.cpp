// Plain logic of the serial link: byte ring, Modbus ASCII frames, Params codec, port names and the
// choice of line settings.
#include "base/IniFile.h"
#include "serial/ByteRing.h"
#include "serial/ModbusFrame.h"
#include "serial/NetLine.h"
#include "serial/PortNames.h"
#include "serial/PortParams.h"
#include "serial/WireTime.h"
#include "store/Rows.h"

#include <QFile>
#include <cmath>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace Modbus;

// ---------------------------------------------------------------- ByteRing

TEST(ByteRing, EmptyRingHoldsNoStorageAndGrowsInSteps)
{
    // A fresh ring reports size() 0, which is its capacity, and holds no storage; count() is the
    // number of bytes held.
    ByteRing r;
    EXPECT_EQ(r.size(), 0);
    EXPECT_FALSE(r.hasStorage());
    // The first byte allocates a 128-byte ring, and the next 127 bytes fill it without any growth.
    r.Put(0);
    EXPECT_EQ(r.size(), 128);
    for (int i = 1; i < 128; ++i)
        r.Put(uint8_t(i));
    EXPECT_EQ(r.size(), 128);
    // The 129th byte finds the ring full, so its capacity doubles from 128 to 256. The loop below
    // checks that all 129 bytes come back oldest first.
    r.Put(128);
    EXPECT_EQ(r.size(), 256);
    EXPECT_EQ(r.count(), 129);
    for (int i = 0; i < 129; ++i) {
        uint8_t b = 0;
        ASSERT_TRUE(r.Take(b));
        EXPECT_EQ(b, uint8_t(i));
    }
}

// Capacity stops at 4096. Once the ring is full, each new byte pushes out the oldest one instead
// of growing the ring.
TEST(ByteRing, FiveThousandBytesLeaveTheNewest4096)
{
    ByteRing r;
    // Values repeat every 251 bytes, a period that divides neither 256 nor 4096, so reading from a
    // position off by a whole ring would give a different byte.
    for (int i = 0; i < 5000; ++i)
        r.Put(uint8_t(i % 251));
    EXPECT_EQ(r.count(), 4096);
    EXPECT_EQ(r.size(), 4096);
    // 5000 - 4096 = 904, so bytes 0 to 903 were dropped and byte 904 is the first one left.
    for (int i = 5000 - 4096; i < 5000; ++i) {
        uint8_t b = 0;
        ASSERT_TRUE(r.Take(b));
        ASSERT_EQ(b, uint8_t(i % 251)) << i;
    }
    EXPECT_EQ(r.count(), 0);
    EXPECT_EQ(r.size(), 0); // released on the last take
}

// Storage is released on the last Take only for a ring grown beyond 128. Here 200 bytes grew the
// ring to 256, and it keeps that size while even one byte remains.
TEST(ByteRing, GrownRingReleasesStorageOnLastTakeButA128RingKeepsIt)
{
    ByteRing big;
    for (int i = 0; i < 200; ++i)
        big.Put(uint8_t(i));
    EXPECT_EQ(big.size(), 256);
    uint8_t b;
    for (int i = 0; i < 199; ++i)
        big.Take(b);
    EXPECT_EQ(big.size(), 256);
    // Taking the 200th byte empties the ring and frees its 256 bytes.
    big.Take(b);
    EXPECT_EQ(big.size(), 0);
    EXPECT_FALSE(big.hasStorage());

    // 100 bytes fit the first 128-byte allocation, and that allocation stays after the ring
    // empties.
    ByteRing small;
    for (int i = 0; i < 100; ++i)
        small.Put(uint8_t(i));
    for (int i = 0; i < 100; ++i)
        small.Take(b);
    EXPECT_EQ(small.size(), 128);
    EXPECT_TRUE(small.hasStorage());
}

TEST(ByteRing, RingReleasedByTakeGrowsAgainFromScratch)
{
    // Found by the fuzz test: the release on the last Take left the read position behind, and the
    // next Put's growth copied from it.
    ByteRing r;
    uint8_t b;
    for (int i = 0; i < 200; ++i)
        r.Put(uint8_t(i));
    // Taking until Take returns false drains all 200 bytes and releases the 256-byte ring.
    while (r.Take(b)) {
    }
    EXPECT_EQ(r.size(), 0);
    // The next byte gets a fresh 128-byte ring and must come back as the only byte held.
    r.Put(42);
    EXPECT_EQ(r.size(), 128);
    ASSERT_TRUE(r.Take(b));
    EXPECT_EQ(b, 42);
}

TEST(ByteRing, TakeFromEmptyLeavesDestinationUntouched)
{
    ByteRing r;
    uint8_t b = 77;
    // Take reports an empty ring by returning false and does not write its argument, so the 77 set
    // before survives.
    EXPECT_FALSE(r.Take(b));
    EXPECT_EQ(b, 77);
}

TEST(ByteRing, GrowthAfterWrapKeepsOrder)
{
    ByteRing r;
    uint8_t b;
    // 100 bytes in and 60 out leave 40 bytes held, with the read position part way through the
    // 128-byte ring.
    for (int i = 0; i < 100; ++i)
        r.Put(uint8_t(i));
    for (int i = 0; i < 60; ++i)
        r.Take(b);
    for (int i = 100; i < 300; ++i) // wraps inside 128, then grows twice
        r.Put(uint8_t(i));
    // 40 held plus 200 put gives 240, more than 128, so the ring is now 256. The loop checks the
    // order from byte 60 to byte 299 across both the wrap and the growth.
    EXPECT_EQ(r.count(), 240);
    EXPECT_EQ(r.size(), 256);
    for (int i = 60; i < 300; ++i) {
        ASSERT_TRUE(r.Take(b));
        ASSERT_EQ(b, uint8_t(i));
    }
}

TEST(ByteRing, Discard)
{
    ByteRing r;
    // Discarding 0 bytes, or discarding from an empty ring, changes nothing.
    r.Discard(0);
    EXPECT_EQ(r.count(), 0);
    for (int i = 0; i < 10; ++i)
        r.Put(uint8_t(i));
    r.Discard(0);
    EXPECT_EQ(r.count(), 10);
    // Discard drops the oldest bytes: once 0, 1 and 2 are gone, the next Take yields 3.
    r.Discard(3);
    EXPECT_EQ(r.count(), 7);
    uint8_t b;
    r.Take(b);
    EXPECT_EQ(b, 3);
    // One Take leaves six bytes, so Discard(6) drops exactly all of them.
    r.Discard(6); // n == count: storage released, everything reset
    EXPECT_EQ(r.count(), 0);
    EXPECT_EQ(r.size(), 0);
    EXPECT_EQ(r.readPos(), 0);
    EXPECT_EQ(r.writePos(), 0);
    r.Put(9);
    // A count larger than what is held (100 against 1) also empties the ring and frees its
    // storage.
    r.Discard(100);
    EXPECT_EQ(r.size(), 0);
}

TEST(ByteRing, BulkOperationsMatchSingleOnes)
{
    ByteRing a, b;
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    // PutBytes must leave the same count and capacity as byte-by-byte Puts. In both rings 3000
    // bytes need 4096 bytes of capacity, since 2048 is too small.
    a.PutBytes(data.data(), int(data.size()));
    for (uint8_t x : data)
        b.Put(x);
    EXPECT_EQ(a.count(), b.count());
    EXPECT_EQ(a.size(), b.size());
    std::vector<uint8_t> out(5000);
    // TakeBytes returns how many bytes it copied, bounded by what is held: room for 5000 still
    // yields 3000.
    EXPECT_EQ(a.TakeBytes(out.data(), 5000), 3000);
    for (size_t i = 0; i < data.size(); ++i) {
        uint8_t x;
        ASSERT_TRUE(b.Take(x));
        ASSERT_EQ(out[i], x);
    }
    // Both rings are empty now, so they must have freed or kept their storage alike.
    EXPECT_EQ(a.size(), b.size());
}

// A frame is taken up to its LF and never past it, across the ring's wrap as well.
TEST(ByteRing, TakeUntilStopsAfterTheStopByte)
{
    ByteRing r;
    for (int i = 0; i < 120; ++i) // the next frame wraps at 128
        r.Put('x');
    uint8_t junk[128];
    // Taking the 120 filler bytes leaves the read position near the end of the 128-byte ring, so
    // the 14 wire bytes that follow cross the wrap.
    ASSERT_EQ(r.TakeBytes(junk, 120), 120);
    const char wire[] = ":0104\r\n:01\r\nab";
    // sizeof wire - 1 leaves out the string's terminating NUL, giving 14 bytes.
    r.PutBytes(reinterpret_cast<const uint8_t *>(wire), int(sizeof wire - 1));
    uint8_t out[32];
    struct Case {
        int room;
        const char *taken;
    };
    // Each call takes up to room bytes and stops just after the first LF. The first frame comes
    // out whole, room 2 cuts the second after ":0", and the next call finishes it. Bytes with no
    // LF come out as they are, and an empty ring yields 0.
    for (const Case c : {Case{32, ":0104\r\n"}, Case{2, ":0"}, Case{32, "1\r\n"}, Case{32, "ab"}, Case{32, ""}}) {
        const int n = r.TakeUntil(out, c.room, '\n');
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(out), size_t(n)), c.taken);
    }
    EXPECT_EQ(r.count(), 0);
}

// ---------------------------------------------------------------- Modbus frames

// The wire examples: every request and answer as it is on the line.
TEST(ModbusFrame, RequestsOnTheWire)
{
    // kind selects the function code: 0 gives 04, 1 gives 03, 2 gives 02 and 3 gives 01. The bit
    // reads (kinds 2 and 3) carry a one-byte quantity, so their frames are 15 characters long
    // against 17.
    const struct {
        int kind, address, reg;
        QByteArray wire;
    } cases[] = {
        {0, 1, 0x10, ":010400100001EA\r\n"},
        {1, 1, 0x10, ":010300100001EB\r\n"},
        {2, 1, 0x10, ":0102001001EC\r\n"},
        {3, 1, 0x10, ":0101001001ED\r\n"},
        {0, 300, 0x12345, ":2C042345000167\r\n"}, // low 8 bits of the address, low 16 of the register
        {4, 1, 0x10, ""},                         // no kind 4: no request
        {-1, 1, 0x10, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire.toStdString());
        // The request asks for one item. The address is cut to 8 bits (300 = 0x12C sends 2C), the
        // register is cut to 16 bits (0x12345 sends 2345), and kinds 4 and -1 give an empty array.
        const QByteArray r = MakeReadRequest(c.kind, c.address, c.reg, 1);
        EXPECT_EQ(r, c.wire) << c.kind;
        if (!r.isEmpty()) {
            // AnswerLrcOk takes the text after the colon, hence the slice from index 1. Every
            // built request must pass its own check.
            EXPECT_TRUE(AnswerLrcOk(QByteArrayView(r).sliced(1)));
        }
    }
    // A kind with no function code maps to 0.
    EXPECT_EQ(FunctionOfKind(7), 0);
}

TEST(ModbusFrame, AnswersOnTheWire)
{
    // 128 repetitions of "01" make 256 hex digits, which is 128 data bytes to go with a byte count
    // of 0x80.
    const QByteArray ones128 = QByteArray("01").repeated(128);
    const struct {
        const char *what;
        QByteArray wire;
        // capacity caps how many values DecodeAnswer keeps: a two-register answer read with
        // capacity 1 yields only the first value, 10.
        int capacity;
        int function; // DecodeAnswer's result
        bool lrcOk;
        std::vector<uint16_t> values;
    } cases[] = {
        {"register 250", ":01040200FAFF\r\n", 1, 4, true, {250}},
        {"discrete input set", ":01020101FB\r\n", 1, 2, true, {1}},
        {"lower-case hex", ":01040200faff\r\n", 1, 4, true, {250}},
        {"holding register", ":0103021234B4\r\n", 1, 3, true, {0x1234}},
        {"bad LRC", ":01040200FAFE\r\n", 1, 0, false, {}},
        {"two registers, capacity 1", ":010404000A000BE2\r\n", 1, 4, true, {10}},
        {"two registers, capacity 5", ":010404000A000BE2\r\n", 5, 4, true, {10, 11}},
        {"four registers, capacity 1", ":010408000A000B000C000DC5\r\n", 1, 4, true, {10}},
        {"four registers, capacity 5", ":010408000A000B000C000DC5\r\n", 5, 4, true, {10, 11, 12, 13}},
        {"byte count 128 on 02", ":010280" + ones128 + "FD\r\n", 1, 0, true, {}},
        {"byte count 128 on 01", ":010180" + ones128 + "FE\r\n", 1, 0, true, {}},
        {"byte count 127 on 02", ":01027F" + QByteArray("05").repeated(127) + "03\r\n", 1, 2, true, {5}},
        {"exception 0x84", ":01840279\r\n", 1, 0, true, {}},
        {"unknown function 07", ":0107020001F5\r\n", 1, 0, true, {}},
        {"write echo 05", ":010500100001E9\r\n", 1, 5, true, {}},
        {"write echo 06", ":010600100001E8\r\n", 1, 6, true, {}},
        {"write echo 0F", ":010F00100001DF\r\n", 1, 15, true, {}},
        {"write echo 10", ":011000100001DE\r\n", 1, 16, true, {}},
        // Byte count 4 with two data bytes: reading on would take the checksum and beyond.
        {"byte count past the data", ":01040400FAFD\r\n", 1, 0, true, {}},
        {"CR after an odd count", ":0104020\r\n", 1, 0, false, {}},
        {"no CR", ":01040200FAFF", 1, 0, false, {}},
        {"cut short", ":01040200", 1, 0, false, {}},
        {"no checksum pair", ":\r\n", 1, 0, false, {}},
        {"checksum only", ":00\r\n", 1, 0, true, {}},
        {"no function code", ":0000\r\n", 1, 0, true, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // DecodeAnswer and AnswerLrcOk both expect the frame without its leading colon.
        const QByteArrayView text = QByteArrayView(c.wire).sliced(1);
        EXPECT_EQ(AnswerLrcOk(text), c.lrcOk);
        Answer a;
        a.values = {999}; // stale values must not survive
        // A byte count of 128 is refused while 127 is read. An exception reply, an unknown
        // function and a byte count running past the data all return 0 even with a good LRC. Write
        // echoes return their function with no values.
        EXPECT_EQ(DecodeAnswer(text, c.capacity, a), c.function);
        EXPECT_EQ(a.values, c.values);
        // Address and function are filled only when the decode succeeds, so they are checked only
        // then.
        if (c.function != 0) {
            EXPECT_EQ(a.address, 1);
            EXPECT_EQ(a.function, c.function);
        }
    }
}

// HexDigitValue accepts both letter cases, and so do HexByte and HexWord; HexPair writes upper
// case with a leading zero.
TEST(ModbusFrame, HexHelpers)
{
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('9'), 9);
    EXPECT_EQ(HexDigitValue('A'), 10);
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('a'), 10);
    EXPECT_EQ(HexDigitValue('f'), 15);
    EXPECT_EQ(HexByte("FA"), 0xFA);
    EXPECT_EQ(HexByte("fa"), 0xFA);
    EXPECT_EQ(HexWord("12aB"), 0x12AB);
    EXPECT_EQ(HexPair(0x0E), QByteArray("0E"));
    EXPECT_EQ(HexPair(0xFF), QByteArray("FF"));
    // FrameLrc is the two's complement of the byte sum before the checksum pair: 01+04+00+10+00+01
    // = 0x16, and 0x100 - 0x16 = 0xEA.
    EXPECT_EQ(FrameLrc("010400100001EA\r"), 0xEA);
    // The checksum characters themselves are not read, so LL in their place gives the same 0xEA.
    EXPECT_EQ(FrameLrc("010400100001LL\r\n"), 0xEA);
}

TEST(ModbusFrame, EncodeAndStrictParse)
{
    // EncodeFrame adds the colon, upper-case hex, the LRC and CR LF. Here 0x01+0x84+0x02 = 0x87,
    // and 0x100 - 0x87 = 0x79.
    EXPECT_EQ(EncodeFrame(QByteArray::fromHex("018402")), QByteArray(":01840279\r\n"));
    const QByteArray f = EncodeFrame(QByteArray::fromHex("0104020102"));
    QByteArray bytes;
    ASSERT_TRUE(ParseFrameStrict(QByteArrayView(f).sliced(1), bytes));
    EXPECT_EQ(bytes, QByteArray::fromHex("0104020102"));
    // ParseFrameStrict refuses a non-hex character, an odd digit count, and a wrong checksum (00
    // where 01 04 02 01 02 needs F6).
    EXPECT_FALSE(ParseFrameStrict("0104G20102F6\r\n", bytes));
    EXPECT_FALSE(ParseFrameStrict("01040201020\r\n", bytes));
    EXPECT_FALSE(ParseFrameStrict("010402010200\r\n", bytes));
}

// ---------------------------------------------------------------- Params codec

TEST(PortParams, InitialSelectionsGiveTheDefaultText)
{
    // The text is data bits, a comma, parity, a dot, stop bits, a semicolon, then flow. A default
    // LineParams and the first entry of every list give the same text.
    EXPECT_EQ(FormatPortParams(LineParams{}), QStringLiteral("8,Нет.1;Нет"));
    EXPECT_EQ(FormatPortParams(0, 0, 0, 0), QStringLiteral("8,Нет.1;Нет"));
    // defaultText() must match what PortDefaults hands out.
    EXPECT_EQ(PortParamsText::defaultText(), PortDefaults::params());
    // Index 1 in each list gives 7 data bits, Чет, 1,5 stop bits and Аппаратное flow.
    EXPECT_EQ(FormatPortParams(1, 1, 1, 1), QStringLiteral("7,Чет.1,5;Аппаратное"));
}

TEST(PortParams, ReadsTheDocumentedExample)
{
    // Parsing gives back codes equal to the dialog list indexes, here 1 for each field.
    const auto p = ParsePortParams(QStringLiteral("7,Чет.1,5;Аппаратное"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->dataBits, 7);
    EXPECT_EQ(p->parityCode, 1);
    EXPECT_EQ(p->stopBitsCode, 1);
    EXPECT_EQ(p->flowCode, 1);
    EXPECT_TRUE(p->hardwareFlow());
    EXPECT_FALSE(p->softwareFlow());
}

TEST(PortParams, ChetIsOddAndNechetIsEvenOnPurpose)
{
    // Parity codes follow the list order: Нет is 0, Чет is 1 (Odd) and Нечет is 2 (Even).
    EXPECT_EQ(ParsePortParams(QStringLiteral("8,Чет.1;Нет"))->parityCode, int(ParityCode::Odd));
    EXPECT_EQ(ParsePortParams(QStringLiteral("8,Нечет.1;Нет"))->parityCode, int(ParityCode::Even));
    EXPECT_EQ(ParsePortParams(QStringLiteral("8,Нет.1;Нет"))->parityCode, int(ParityCode::None));
}

TEST(PortParams, OneAndAHalfStopBitsSurviveTheCommaInside)
{
    // The stop-bits field runs from the dot to the semicolon, so the comma inside 1,5 does not
    // split it; 1,5 reads as code 1.
    const auto p = ParsePortParams(QStringLiteral("8,Нет.1,5;Нет"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->stopBitsCode, 1);
    EXPECT_EQ(ParsePortParams(QStringLiteral("8,Нет.2;Нет"))->stopBitsCode, 2);
    // A stop-bits value not in the list (3) falls back to code 0 rather than failing the parse.
    EXPECT_EQ(ParsePortParams(QStringLiteral("8,Нет.3;Нет"))->stopBitsCode, 0);
}

TEST(PortParams, ComparisonIsExactLetterCaseIncluded)
{
    // Wrong letter case is not a parse failure: the word matches no entry and gets code 0.
    EXPECT_EQ(ParsePortParams(QStringLiteral("8,ЧЕТ.1;Нет"))->parityCode, 0);
    EXPECT_EQ(ParsePortParams(QStringLiteral("8,чет.1;Нет"))->parityCode, 0);
    EXPECT_EQ(ParsePortParams(QStringLiteral("8,Нет.1;аппаратное"))->flowCode, 0);
}

TEST(PortParams, XonXoffIsReadBackAsItselfAndMeansSoftwareFlow)
{
    const auto p = ParsePortParams(QStringLiteral("8,Нет.1;XON/XOFF"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->flowCode, 2);
    EXPECT_TRUE(p->softwareFlow());
    EXPECT_FALSE(p->hardwareFlow());
    // Code 2 formats back to the same XON/XOFF text.
    EXPECT_EQ(FormatPortParams(*p), QStringLiteral("8,Нет.1;XON/XOFF"));
}

TEST(PortParams, EveryDialogCombinationRoundTrips)
{
    using namespace PortParamsText;
    // Every combination of list indexes must format, parse and format again to the same text. Data
    // bits come back as a number, so their index is found by looking the number up in the list.
    for (int d = 0; d < dataBitsEntries().size(); ++d)
        for (int p = 0; p < parityEntries().size(); ++p)
            for (int s = 0; s < stopBitsEntries().size(); ++s)
                for (int f = 0; f < flowEntries().size(); ++f) {
                    const QString text = FormatPortParams(d, p, s, f);
                    const auto parsed = ParsePortParams(text);
                    ASSERT_TRUE(parsed) << text.toStdString();
                    EXPECT_EQ(dataBitsEntries().indexOf(QString::number(parsed->dataBits)), d);
                    EXPECT_EQ(parsed->parityCode, p);
                    EXPECT_EQ(parsed->stopBitsCode, s);
                    EXPECT_EQ(parsed->flowCode, f);
                    EXPECT_EQ(FormatPortParams(*parsed), text);
                }
}

TEST(PortParams, UnreadableTextsGiveTheDefaults)
{
    // Each of these texts lacks a separator or a numeric data-bits field, so parsing fails and
    // PortParamsOrDefaults falls back to a default LineParams.
    for (const QString &t : {QStringLiteral(""), QStringLiteral("8"), QStringLiteral("8,Нет"),
                             QStringLiteral("8,Нет.1"), QStringLiteral("x,Нет.1;Нет"), QStringLiteral(",Нет.1;Нет")}) {
        EXPECT_FALSE(ParsePortParams(t)) << t.toStdString();
        EXPECT_EQ(PortParamsOrDefaults(t), LineParams{});
    }
    // A number outside the list is read (the line then rejects it at open).
    EXPECT_EQ(ParsePortParams(QStringLiteral("9,Нет.1;Нет"))->dataBits, 9);
}

TEST(PortParams, ListEntries)
{
    using namespace PortParamsText;
    // The list has ten speeds, with 9600 at index 6.
    EXPECT_EQ(speedEntries().size(), 10);
    EXPECT_EQ(speedEntries().indexOf(QStringLiteral("9600")), 6);
    EXPECT_EQ(flowEntries().at(2), QStringLiteral("XON/XOFF"));
}

// ---------------------------------------------------------------- port names and line settings

TEST(PortNames, ComNamesResolveToTtySDevices)
{
    EXPECT_EQ(PortNames::resolve("COM1", nullptr), "/dev/ttyS0");
    EXPECT_EQ(PortNames::resolve("COM12", nullptr), "/dev/ttyS11");
    EXPECT_EQ(PortNames::resolve("com3", nullptr), "/dev/ttyS2");
    EXPECT_EQ(PortNames::resolve("\\\\.\\COM12", nullptr), "/dev/ttyS11");
    EXPECT_EQ(PortNames::resolve("/dev/ttyUSB0", nullptr), "/dev/ttyUSB0");
    EXPECT_EQ(PortNames::resolve("COM0", nullptr), "");
    EXPECT_EQ(PortNames::resolve("LPT1", nullptr), "");
    EXPECT_EQ(PortNames::resolve("", nullptr), "");
    // comNumber needs digits with nothing after them; otherwise it returns -1.
    EXPECT_EQ(PortNames::comNumber("COM7"), 7);
    EXPECT_EQ(PortNames::comNumber("COM"), -1);
    EXPECT_EQ(PortNames::comNumber("COM7a"), -1);
}

TEST(PortNames, SettingsFileSectionMapsComNames)
{
    QTemporaryDir dir;
    IniFile ini(dir.filePath("kestmonitor.INI"));
    // A COM name listed in the SerialPorts section maps to its value, with section and key matched
    // in any letter case. Unlisted COM names fall back to the ttyS rule.
    ASSERT_TRUE(ini.writeString("SerialPorts", "COM3", "/dev/ttyUSB0"));
    ASSERT_TRUE(ini.writeString("serialports", "com4", "/dev/serial/by-id/usb-FTDI-if00-port0"));
    EXPECT_EQ(PortNames::resolve("COM3", &ini), "/dev/ttyUSB0");
    EXPECT_EQ(PortNames::resolve("com3", &ini), "/dev/ttyUSB0");
    EXPECT_EQ(PortNames::resolve("COM4", &ini), "/dev/serial/by-id/usb-FTDI-if00-port0");
    EXPECT_EQ(PortNames::resolve("COM5", &ini), "/dev/ttyS4");
    // A path is returned as it is, even when a settings file is given.
    EXPECT_EQ(PortNames::resolve("/dev/x", &ini), "/dev/x");
}

TEST(PortNames, CheckPortName)
{
    // CheckPortName judges only the form: COM0 passes though resolve gives it no device. A leading
    // space, extra letters before or after, a bare / and empty text all fail.
    EXPECT_TRUE(CheckPortName("COM5"));
    EXPECT_TRUE(CheckPortName("com5"));
    EXPECT_TRUE(CheckPortName("\\\\.\\COM12"));
    EXPECT_TRUE(CheckPortName("COM0"));
    EXPECT_TRUE(CheckPortName("/dev/ttyUSB0"));
    EXPECT_FALSE(CheckPortName("COM"));
    EXPECT_FALSE(CheckPortName("LPT1"));
    EXPECT_FALSE(CheckPortName(" COM5"));
    EXPECT_FALSE(CheckPortName("COM5x"));
    EXPECT_FALSE(CheckPortName("xCOM5"));
    EXPECT_FALSE(CheckPortName("/"));
    EXPECT_FALSE(CheckPortName(""));
}

// A device server's address, mapped or typed, stays as it is; its timing defaults to the network's
// window, and the settings file sets each value per port, bounded.
TEST(PortNames, DeviceServerAddressesAndLineTiming)
{
    QTemporaryDir dir;
    IniFile ini(dir.filePath("kestmonitor.INI"));
    ASSERT_TRUE(ini.writeString("SerialPorts", "COM5", "tcp://192.0.2.7:4001"));
    ASSERT_TRUE(ini.writeString("SerialPorts", "COM5.SettleMs", "250"));
    ASSERT_TRUE(ini.writeString("SerialPorts", "COM3.AnswerMs", "120"));
    ASSERT_TRUE(ini.writeString("SerialPorts", "COM3.GapMs", "5"));
    ASSERT_TRUE(ini.writeString("SerialPorts", "COM4.AnswerMs", "1"));      // below the bound
    ASSERT_TRUE(ini.writeString("SerialPorts", "COM4.SettleMs", "999999")); // above it
    ASSERT_TRUE(ini.writeString("SerialPorts", "COM4.GapMs", "много"));     // no number: the default
    // A mapped network address comes back unchanged, and an unmapped one passes through as given.
    EXPECT_EQ(PortNames::resolve("COM5", &ini), "tcp://192.0.2.7:4001");
    EXPECT_EQ(PortNames::resolve("tcp://[::1]:502", nullptr), "tcp://[::1]:502");
    using T = PortNames::LineTiming;
    struct Case {
        const char *name;
        QString path;
        T timing;
    };
    // Read from the cases, a LineTiming lists AnswerMs, SettleMs and GapMs in that order. A serial
    // line defaults to 50, 100 and 0, a network line to 1000, 100 and 0. AnswerMs 1 is raised to
    // 10, SettleMs 999999 is cut to 10000, and a non-numeric GapMs keeps its default.
    const Case cases[] = {
        {"com5", "tcp://192.0.2.7:4001", T{1000, 250, 0}},
        {"COM3", "/dev/ttyS2", T{120, 100, 5}},
        {"COM4", "/dev/ttyS3", T{10, 10000, 0}},
        {"COM6", "/dev/ttyS5", T{50, 100, 0}},
        {"tcp://127.0.0.1:4001", "tcp://127.0.0.1:4001", T{1000, 100, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Keys are matched through timingKey, so com5 still finds COM5's entries. The network
        // defaults follow the resolved path, not the name.
        EXPECT_EQ(PortNames::timing(c.name, c.path, &ini), c.timing);
    }
    // Without a settings file only the defaults apply.
    EXPECT_EQ(PortNames::timing("COM5", "tcp://192.0.2.7:4001", nullptr), (T{1000, 100, 0}));
    EXPECT_EQ(PortNames::timingKey("\\\\.\\com5"), "COM5");
}

TEST(NetLine, AddressesAndTheirErrors)
{
    struct Case {
        const char *text;
        bool ok;
        const char *host;
        int port;
        const char *canonical = ""; // the same line however it is spelt
    };
    const Case cases[] = {
        {"tcp://192.0.2.7:4001", true, "192.0.2.7", 4001, "tcp://192.0.2.7:4001"},
        {"TCP://Gateway.Plant:0502", true, "Gateway.Plant", 502, "tcp://gateway.plant:502"},
        {"tcp://[::1]:4001", true, "::1", 4001, "tcp://[::1]:4001"},
        // A gateway dials in: the address listened on may be left out (every address of the station).
        {"tcp-listen://4001", true, "", 4001, "tcp-listen://:4001"},
        {"tcp-listen://:4001", true, "", 4001, "tcp-listen://:4001"},
        {"TCP-LISTEN://127.0.0.1:4001", true, "127.0.0.1", 4001, "tcp-listen://127.0.0.1:4001"},
        {"tcp-listen://[::]:4001", true, "::", 4001, "tcp-listen://[::]:4001"},
        {"tcp-listen://", false, "", 0},
        {"tcp-listen://127.0.0.1:70000", false, "", 0},
        {"tcp://192.0.2.7", false, "", 0},
        {"tcp://:4001", false, "", 0},
        {"tcp://host:0", false, "", 0},
        {"tcp://host:65536", false, "", 0},
        {"tcp://host:40x", false, "", 0},
        {"tcp://[::1]4001", false, "", 0},
        {"/dev/ttyUSB0", false, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        NetLine::Address a;
        QString why;
        // parse fails in these cases: a missing or zero port, a port above 65535 or with
        // non-digits, an empty host on a dialling line, a missing colon after a bracketed host, or
        // no tcp scheme. The reason is written into why.
        EXPECT_EQ(NetLine::parse(c.text, a, &why), c.ok);
        // CheckPortName accepts exactly the addresses parse accepts, plus device paths starting
        // with /.
        EXPECT_EQ(CheckPortName(c.text), c.ok || QString(c.text).startsWith('/'));
        if (c.ok) {
            EXPECT_EQ(a.host, c.host);
            EXPECT_EQ(a.port, c.port);
            // listen is set only for the tcp-listen scheme, in any letter case.
            EXPECT_EQ(a.listen, QString(c.text).startsWith("tcp-listen", Qt::CaseInsensitive));
            // canonical lower-cases the scheme and host, drops leading zeros from the port and
            // keeps IPv6 hosts in brackets. A listen address with no host is written as :port.
            EXPECT_EQ(NetLine::canonical(c.text), c.canonical);
        } else {
            // Every reason starts with the refused text followed by a colon and a space.
            EXPECT_TRUE(why.startsWith(QString(c.text) + ": ")) << why.toStdString();
        }
    }
}

// LineSettingsForPort takes speed and params from the Ports row whose name matches exactly, and
// keeps the speed as text.
TEST(LineSettings, PortsRowOrDefaults)
{
    QList<PortRow> rows;
    PortRow a;
    a.name = "COM3";
    a.speed = 19200;
    a.params = QStringLiteral("8,Нечет.2;XON/XOFF");
    rows << a;

    const PortLineSettings found = LineSettingsForPort("COM3", rows);
    EXPECT_TRUE(found.fromRow);
    EXPECT_EQ(found.speed, "19200");
    // Нечет reads as parity code 2, .2 as stop-bits code 2, and XON/XOFF as software flow.
    EXPECT_EQ(found.params.parityCode, 2);
    EXPECT_EQ(found.params.stopBitsCode, 2);
    EXPECT_TRUE(found.params.softwareFlow());

    // No Ports row: the defaults, never another row's settings.
    const PortLineSettings none = LineSettingsForPort("COM4", rows);
    EXPECT_FALSE(none.fromRow);
    // Without a row the speed is 9600 and the params are a default LineParams.
    EXPECT_EQ(none.speed, "9600");
    EXPECT_EQ(none.params, LineParams{});
    // Names compare exactly.
    EXPECT_FALSE(LineSettingsForPort("com3", rows).fromRow);
}

// ---------------------------------------------------------------- WireTime

TEST(WireTime, RequestsLeaveAfterTheirWireTimeAtEverySpeedOfTheDialog)
{
    // bitsPerChar counts a start bit, the data bits, one parity bit when parity is set, and the
    // stop bits, with stop-bits code 1 counted as two.
    const LineParams n81; // 8 data bits, no parity, one stop bit: 10 bits a character
    LineParams e72;
    e72.dataBits = 7;
    e72.parityCode = 2;
    e72.stopBitsCode = 2; // 1 + 7 + 1 + 2 = 11 bits
    LineParams o815;
    o815.parityCode = 1;
    o815.stopBitsCode = 1; // "1,5" runs as two on POSIX lines: 12 bits
    EXPECT_EQ(WireTime::bitsPerChar(n81), 10);
    EXPECT_EQ(WireTime::bitsPerChar(e72), 11);
    EXPECT_EQ(WireTime::bitsPerChar(o815), 12);
    const QStringList speeds = PortParamsText::speedEntries();
    ASSERT_EQ(speeds.size(), 10);
    for (const QString &speed : speeds) {
        SCOPED_TRACE(speed.toStdString());
        // Every speed of the dialog list is checked with all three formats. leaveWaitMs rounds the
        // wire time up to whole milliseconds, and the 1e-9 keeps floating-point error on a
        // whole-number time from adding a millisecond.
        const int baud = speed.toInt();
        for (const LineParams &p : {n81, e72, o815}) {
            const double bits = WireTime::bitsPerChar(p);
            // 17 characters: a register request.
            const double exactMs = 17 * bits * 1000.0 / baud;
            // charsNs returns nanoseconds and must match the exact time within one microsecond.
            EXPECT_NEAR(WireTime::charsNs(17, baud, p) / 1e6, exactMs, 0.001);
            EXPECT_GE(WireTime::charsNs(17, baud, p) / 1e6, exactMs); // never short
            // The leave wait gives the wire time and 50 ms more.
            EXPECT_EQ(WireTime::leaveWaitMs(17, baud, p), int(std::ceil(exactMs - 1e-9)) + 50);
        }
    }
    // 1200 baud, 8N1: a 17-character request is 141.7 ms on the wire, far beyond the 50 ms of old.
    EXPECT_EQ(WireTime::leaveWaitMs(17, 1200, n81), 142 + 50);
    // At 115200 baud the request takes 17*10*1000/115200 = 1.476 ms, which rounds up to 2.
    EXPECT_EQ(WireTime::leaveWaitMs(17, 115200, n81), 2 + 50);
    // charNs gives a zero rate the 9600 timing instead of dividing by it.
    EXPECT_EQ(WireTime::charNs(0, n81), WireTime::charNs(9600, n81)); // not a rate: 9600
    // No characters take no time, whatever the rate.
    EXPECT_EQ(WireTime::charsNs(0, 9600, n81), 0);
}
