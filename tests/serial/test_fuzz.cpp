// Property and fuzz tests of the pure serial logic: the byte ring against a model, request building
// and answer decoding against the simulator's independent encoder, the decoder on random and
// mutated input, and the Params codec and port-name checks on random text.
//
// KEST_FUZZ_ITERATIONS sets the number of rounds (default 300000, a few seconds; the sanitizer CI uses a short run).
// KEST_FUZZ_SEED fixes the seed (default: random, printed so that a failure can be replayed).
#include "serial/ByteRing.h"
#include "serial/ModbusFrame.h"
#include "serial/PortNames.h"
#include "serial/PortParams.h"
#include "sim/SimDevice.h"

#include <QString>
#include <deque>
#include <gtest/gtest.h>
#include <random>

namespace {

int iterations()
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("KEST_FUZZ_ITERATIONS", &ok);
    return ok && n > 0 ? n : 300000;
}

uint32_t seed()
{
    bool ok = false;
    const int s = qEnvironmentVariableIntValue("KEST_FUZZ_SEED", &ok);
    static const uint32_t chosen = ok ? uint32_t(s) : std::random_device{}();
    return chosen;
}

struct Fuzz : ::testing::Test {
    std::mt19937 rng{seed()};
    void SetUp() override { RecordProperty("seed", int(seed())); std::printf("KEST_FUZZ_SEED=%u\n", seed()); }
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
};

} // namespace

TEST_F(Fuzz, ByteRingBehavesLikeABoundedQueue)
{
    const int n = iterations();
    ByteRing ring;
    std::deque<uint8_t> model;
    for (int i = 0; i < n; ++i) {
        const int op = uniform(0, 99);
        if (op < 45) {
            const int k = uniform(1, op < 5 ? 3000 : 40);
            for (int j = 0; j < k; ++j) {
                const uint8_t b = uint8_t(rng());
                const int before = ring.size();
                ring.Put(b);
                // Grows one step at a time, only when full, never beyond the limit.
                ASSERT_TRUE(ring.size() == before || ring.size() == before + ByteRing::kGrowStep);
                model.push_back(b);
                if (model.size() > size_t(ByteRing::kMaxSize))
                    model.pop_front();
            }
        } else if (op < 85) {
            const int k = uniform(1, 60);
            for (int j = 0; j < k; ++j) {
                uint8_t b = 0xAA;
                const bool took = ring.Take(b);
                ASSERT_EQ(took, !model.empty());
                if (took) {
                    ASSERT_EQ(b, model.front());
                    model.pop_front();
                } else {
                    ASSERT_EQ(b, 0xAA);
                }
            }
        } else if (op < 95) {
            const int k = uniform(0, 200);
            ring.Discard(k);
            if (k >= int(model.size()) && k > 0) {
                model.clear();
                ASSERT_EQ(ring.size(), 0);
            } else {
                model.erase(model.begin(), model.begin() + k);
            }
        } else if (op < 98) {
            std::vector<uint8_t> out(size_t(uniform(0, 300)));
            const int got = ring.TakeBytes(out.data(), int(out.size()));
            ASSERT_EQ(got, int(std::min(out.size(), model.size())));
            for (int j = 0; j < got; ++j) {
                ASSERT_EQ(out[size_t(j)], model.front());
                model.pop_front();
            }
        } else {
            ring.Clear();
            model.clear();
        }
        // Invariants every frame must keep.
        ASSERT_EQ(ring.count(), int(model.size()));
        ASSERT_LE(ring.count(), ring.size());
        ASSERT_LE(ring.size(), ByteRing::kMaxSize);
        ASSERT_EQ(ring.size() % ByteRing::kGrowStep, 0);
        ASSERT_EQ(ring.hasStorage(), ring.size() > 0);
        if (ring.count() > 0) {
            ASSERT_GE(ring.readPos(), 0);
            ASSERT_LT(ring.readPos(), ring.size());
            ASSERT_EQ((ring.readPos() + ring.count()) % ring.size(), ring.writePos() % ring.size());
        }
    }
}

TEST_F(Fuzz, RequestsAreValidFramesThatTheSimulatorAnswersAndTheDecoderReadsBack)
{
    const int n = iterations();
    for (int i = 0; i < n; ++i) {
        const int kind = uniform(0, 3);
        const int address = uniform(-1000, 1000);
        const int reg = uniform(-100000, 200000);
        const QByteArray req = Modbus::MakeReadRequest(kind, address, reg, 1);
        ASSERT_EQ(req.size(), kind < 2 ? 17 : 15);
        ASSERT_EQ(req[0], ':');
        ASSERT_TRUE(req.endsWith("\r\n"));
        QByteArray bytes;
        ASSERT_TRUE(Modbus::ParseFrameStrict(QByteArrayView(req).sliced(1), bytes)) << req.toStdString();
        ASSERT_EQ(uint8_t(bytes[0]), uint8_t(address & 0xFF));
        ASSERT_EQ(uint8_t(bytes[1]), uint8_t(Modbus::FunctionOfKind(kind)));
        ASSERT_EQ(uint8_t(bytes[2]) << 8 | uint8_t(bytes[3]), reg & 0xFFFF);
        ASSERT_EQ(req, req.toUpper());

        SimDevice d;
        d.address = address & 0xFF;
        d.lowerCaseHex = uniform(0, 1) == 1;
        const uint16_t value = uint16_t(uniform(0, 65535));
        const int r16 = reg & 0xFFFF;
        switch (kind) {
        case 0: d.inputRegisters[r16] = value; break;
        case 1: d.holdingRegisters[r16] = value; break;
        case 2: d.discreteInputs[r16] = uint8_t(value); break;
        default: d.coils[r16] = uint8_t(value); break;
        }
        const QByteArray answer = Sim::answer(d, req);
        if (d.address == 0) {
            ASSERT_TRUE(answer.isEmpty()); // broadcast: no answer
            continue;
        }
        Modbus::Answer a;
        ASSERT_EQ(Modbus::DecodeAnswer(QByteArrayView(answer).sliced(1), 1, a), Modbus::FunctionOfKind(kind))
            << answer.toStdString();
        ASSERT_EQ(a.address, d.address);
        ASSERT_EQ(a.values.size(), 1u);
        ASSERT_EQ(a.values[0], kind < 2 ? value : uint16_t(value & 0xFF));
    }
}

TEST_F(Fuzz, DecoderIsBoundedAndRejectsEverySingleDigitChange)
{
    const int n = iterations();
    const char hex[] = "0123456789ABCDEFabcdef";
    for (int i = 0; i < n; ++i) {
        // A valid answer of random shape.
        QByteArray bytes;
        bytes += char(uniform(0, 255));
        const int f = std::array<int, 8>{1, 2, 3, 4, 5, 6, 0x83, uniform(0, 255)}[size_t(uniform(0, 7))];
        bytes += char(f);
        const int count = uniform(0, 12);
        bytes += char(count);
        for (int j = 0; j < count; ++j)
            bytes += char(uniform(0, 255));
        const QByteArray frame = Modbus::EncodeFrame(bytes);
        const QByteArrayView body = QByteArrayView(frame).sliced(1);
        const int capacity = uniform(0, 8);
        Modbus::Answer a;
        const int result = Modbus::DecodeAnswer(body, capacity, a);
        if (result != 0) {
            ASSERT_EQ(result, f);
            ASSERT_LE(int(a.values.size()), capacity);
            ASSERT_TRUE(Modbus::AnswerLrcOk(body));
        } else {
            ASSERT_TRUE(a.values.empty());
        }
        if (f == 3 || f == 4) {
            ASSERT_EQ(result, f);
        }

        // One hex digit changed to a digit of another value: always caught by the checksum.
        QByteArray bad = frame;
        const int pos = uniform(1, int(bad.size()) - 3);
        const int old = Modbus::HexDigitValue(bad[pos]);
        char c;
        do
            c = hex[uniform(0, 21)];
        while (Modbus::HexDigitValue(c) == old);
        bad[pos] = c;
        ASSERT_EQ(Modbus::DecodeAnswer(QByteArrayView(bad).sliced(1), capacity, a), 0) << bad.toStdString();
        ASSERT_TRUE(a.values.empty());

        // Random bytes, random cuts: never reads outside the view (ASan watches), never throws.
        QByteArray junk(uniform(0, 40), '\0');
        for (char &ch : junk)
            ch = uniform(0, 3) == 0 ? "\r\n:0F"[uniform(0, 4)] : char(uniform(0, 255));
        const int r = Modbus::DecodeAnswer(QByteArrayView(junk), uniform(-2, 4), a);
        ASSERT_TRUE(r == 0 || r == 1 || r == 2 || r == 3 || r == 4 || r == 5 || r == 6 || r == 15 || r == 16);
        (void)Modbus::FrameLrc(QByteArrayView(junk));
        (void)Modbus::AnswerLrcOk(QByteArrayView(junk));
        QByteArray parsed;
        (void)Modbus::ParseFrameStrict(QByteArrayView(junk), parsed);
        (void)Sim::answer(SimDevice{}, QByteArrayView(junk));
        const QByteArrayView cut = QByteArrayView(frame).first(uniform(0, int(frame.size())));
        (void)Modbus::DecodeAnswer(cut.isEmpty() ? cut : cut.sliced(1), 1, a);
    }
}

TEST_F(Fuzz, ParamsCodecOnRandomText)
{
    const int n = iterations();
    const QStringList pieces = {QStringLiteral("8"), QStringLiteral("7"), QStringLiteral(","), QStringLiteral("."),
                                QStringLiteral(";"), QStringLiteral("Нет"), QStringLiteral("Чет"), QStringLiteral("Нечет"),
                                QStringLiteral("1"), QStringLiteral("1,5"), QStringLiteral("2"), QStringLiteral("Аппаратное"),
                                QStringLiteral("XON/XOFF"), QStringLiteral(" "), QStringLiteral("x")};
    for (int i = 0; i < n; ++i) {
        QString text;
        const int k = uniform(0, 9);
        for (int j = 0; j < k; ++j)
            text += pieces[uniform(0, int(pieces.size()) - 1)];
        const auto p = ParsePortParams(text);
        if (p) {
            ASSERT_GE(p->parityCode, 0);
            ASSERT_LE(p->parityCode, 2);
            ASSERT_GE(p->stopBitsCode, 0);
            ASSERT_LE(p->stopBitsCode, 2);
            ASSERT_GE(p->flowCode, 0);
            ASSERT_LE(p->flowCode, 2);
            // What the codec writes it reads back the same.
            ASSERT_EQ(ParsePortParams(FormatPortParams(*p)), p) << text.toStdString();
        }
        (void)CheckPortName(text);
        (void)PortNames::resolve(text, nullptr);
    }
}
