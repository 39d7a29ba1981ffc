// Property and fuzz tests of the pure serial logic: the byte ring against a model, request building
// and answer decoding against the simulator's independent encoder, the decoder on random and
// mutated input, and the Params codec and port-name checks on random text.
//
// Every input reaches the code under test as an exactly-sized heap copy, so that AddressSanitizer
// sees a read one byte past its end (a QByteArray has a terminating NUL and spare capacity behind it).
//
// KEST_FUZZ_ITERATIONS sets the number of rounds (default 300000, a few seconds; the sanitizer CI uses a short run).
// KEST_FUZZ_SEED fixes the seed (default: random, printed so that a failure can be replayed).
// Each test prints how many inputs it fed.
#include "serial/ByteRing.h"
#include "serial/ModbusFrame.h"
#include "serial/PortNames.h"
#include "serial/PortParams.h"
#include "sim/SimDevice.h"
#include "sim/SimLine.h"

#include <QString>
#include <cstring>
#include <memory>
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

// A copy of the bytes in a heap block of exactly their size.
class Exact {
public:
    explicit Exact(QByteArrayView v) : n_(v.size()), p_(new char[size_t(v.size())])
    {
        if (n_ > 0)
            std::memcpy(p_.get(), v.data(), size_t(n_));
    }
    QByteArrayView view() const { return QByteArrayView(p_.get(), n_); }
    const char *data() const { return p_.get(); }

private:
    qsizetype n_;
    std::unique_ptr<char[]> p_;
};

struct Fuzz : ::testing::Test {
    std::mt19937 rng{seed()};
    // Inputs fed to the answer decoder, to the simulator's request parser, and chunks to the line framer.
    long long decoderInputs = 0, parserInputs = 0, framerInputs = 0;
    void SetUp() override
    {
        RecordProperty("seed", int(seed()));
        std::printf("KEST_FUZZ_SEED=%u\n", seed());
    }
    void TearDown() override
    {
        std::printf("inputs: decoder %lld, request parser %lld, framer %lld\n", decoderInputs, parserInputs,
                    framerInputs);
    }
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    // The answer decoder and its checks on one input; returns DecodeAnswer's result.
    int decode(QByteArrayView text, int capacity, Modbus::Answer &a)
    {
        ++decoderInputs;
        const Exact e(text);
        (void)Modbus::FrameLrc(e.view());
        const bool lrcOk = Modbus::AnswerLrcOk(e.view());
        const int r = Modbus::DecodeAnswer(e.view(), capacity, a);
        EXPECT_TRUE(r == 0 || lrcOk);
        EXPECT_TRUE(r == 0 || r == 1 || r == 2 || r == 3 || r == 4 || r == 5 || r == 6 || r == 15 || r == 16) << r;
        if (r == 0) {
            EXPECT_TRUE(a.values.empty());
        }
        return r;
    }
    // The simulator's request parser on one input.
    QByteArray simAnswer(const SimDevice &d, QByteArrayView request)
    {
        ++parserInputs;
        const Exact e(request);
        (void)Sim::requestAddress(e.view());
        return Sim::answer(d, e.view());
    }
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
        ASSERT_TRUE(Modbus::ParseFrameStrict(Exact(QByteArrayView(req).sliced(1)).view(), bytes)) << req.toStdString();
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
        const QByteArray answer = simAnswer(d, req);
        if (d.address == 0) {
            ASSERT_TRUE(answer.isEmpty()); // broadcast: no answer
            continue;
        }
        Modbus::Answer a;
        ASSERT_EQ(decode(QByteArrayView(answer).sliced(1), 1, a), Modbus::FunctionOfKind(kind)) << answer.toStdString();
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
        // Sometimes a byte count that does not match the data (with a right checksum).
        const int claimed = uniform(0, 3) == 0 ? uniform(0, 255) : count;
        bytes += char(claimed);
        for (int j = 0; j < count; ++j)
            bytes += char(uniform(0, 255));
        const QByteArray frame = Modbus::EncodeFrame(bytes);
        const QByteArrayView body = QByteArrayView(frame).sliced(1);
        const int capacity = uniform(0, 8);
        Modbus::Answer a;
        const int result = decode(body, capacity, a);
        if (result != 0) {
            ASSERT_EQ(result, f);
            ASSERT_LE(int(a.values.size()), capacity);
        }
        if (f >= 1 && f <= 4) {
            // A count beyond the data would read the checksum and past the end of the answer.
            const bool fits = claimed <= count && (f >= 3 || claimed <= 127);
            ASSERT_EQ(result, fits ? f : 0) << frame.toStdString();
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
        ASSERT_EQ(decode(QByteArrayView(bad).sliced(1), capacity, a), 0) << bad.toStdString();

        // Random bytes, random cuts: never reads outside the input (ASan watches), never throws.
        QByteArray junk(uniform(0, 40), '\0');
        for (char &ch : junk)
            ch = uniform(0, 3) == 0 ? "\r\n:0F"[uniform(0, 4)] : char(uniform(0, 255));
        (void)decode(junk, uniform(-2, 4), a);
        QByteArray parsed;
        (void)Modbus::ParseFrameStrict(Exact(junk).view(), parsed);
        (void)simAnswer(SimDevice{}, junk);
        const QByteArrayView cut = QByteArrayView(frame).first(uniform(0, int(frame.size())));
        // Cut before the CR: no value; the CR kept but not the LF: still the same answer.
        const int cutResult = decode(cut.isEmpty() ? cut : cut.sliced(1), capacity, a);
        ASSERT_EQ(cutResult, cut.size() >= frame.size() - 1 ? result : 0) << cut.toByteArray().toStdString();
    }
}

TEST_F(Fuzz, SimulatorAnswersOnlyWellFormedRequestsEvenWhenTheyAreMutatedOrCut)
{
    const int n = iterations();
    for (int i = 0; i < n; ++i) {
        // A valid request of one of the forms the simulator reads, or of another function.
        const int address = uniform(0, 255);
        const int reg = uniform(0, 0xFFFF);
        QByteArray request;
        switch (uniform(0, 3)) {
        case 0:
            request = Modbus::MakeReadRequest(uniform(0, 3), address, reg, uniform(0, 3) == 0 ? uniform(0, 255) : 1);
            break;
        case 1: { // the two-byte quantity form of any read, any quantity
            QByteArray b;
            b += char(address);
            b += char(uniform(1, 4));
            b += char(reg >> 8);
            b += char(reg);
            b += char(uniform(0, 3) == 0 ? uniform(0, 255) : 0);
            b += char(uniform(0, 130));
            request = Modbus::EncodeFrame(b);
            break;
        }
        default: {
            QByteArray b(uniform(0, 8), '\0');
            for (char &c : b)
                c = char(uniform(0, 255));
            if (!b.isEmpty())
                b[0] = char(address);
            request = Modbus::EncodeFrame(b);
            break;
        }
        }
        SimDevice d;
        d.address = address;
        d.lowerCaseHex = uniform(0, 1) == 1;
        for (int r = reg; r < reg + 3; ++r) {
            d.inputRegisters[r & 0xFFFF] = uint16_t(r);
            d.holdingRegisters[r & 0xFFFF] = uint16_t(r);
            d.discreteInputs[r & 0xFFFF] = uint8_t(r);
            d.coils[r & 0xFFFF] = uint8_t(r);
        }
        QByteArray bytes;
        const bool validRequest = Modbus::ParseFrameStrict(Exact(QByteArrayView(request).sliced(1)).view(), bytes) &&
                                  bytes.size() >= 2;
        const QByteArray original = simAnswer(d, request);
        ASSERT_EQ(!original.isEmpty(), validRequest && address != 0) << request.toStdString();

        // Mutations: a character replaced, removed or added, the text cut short, the case changed.
        QByteArray m = request;
        const int edits = uniform(1, 3);
        for (int e = 0; e < edits && !m.isEmpty(); ++e) {
            const int pos = uniform(0, int(m.size()) - 1);
            switch (uniform(0, 5)) {
            case 0: m[pos] = "0123456789ABCDEFabcdef:\r\n"[uniform(0, 24)]; break;
            case 1: m[pos] = char(uniform(0, 255)); break;
            case 2: m.remove(pos, 1); break;
            case 3: m.insert(pos, "0F:\r\n"[uniform(0, 4)]); break;
            case 4: m.truncate(pos); break;
            default: m = m.toLower(); break;
            }
        }
        const QByteArray answer = simAnswer(d, m);
        // An answer only to a request that is still a whole frame with a right checksum, for this device.
        QByteArray mb;
        const bool mValid = m.size() >= 3 && m[0] == ':' &&
                            Modbus::ParseFrameStrict(Exact(QByteArrayView(m).sliced(1)).view(), mb) && mb.size() >= 2;
        ASSERT_EQ(!answer.isEmpty(), mValid && uint8_t(mb[0]) == address && address != 0) << m.toStdString();
        if (!answer.isEmpty()) {
            QByteArray ab;
            ASSERT_TRUE(Modbus::ParseFrameStrict(QByteArrayView(answer).sliced(1), ab)) << answer.toStdString();
            ASSERT_EQ(uint8_t(ab[0]), address);
        }
    }
}

TEST_F(Fuzz, LineFramerCutsEveryRequestOutOfAJunkStream)
{
    const int n = iterations() / 4 + 1;
    SimFramer framer; // one for the whole run: a stream may begin inside the last one's junk
    QList<QByteArray> frames;
    for (int i = 0; i < n; ++i) {
        QByteArray stream;
        QList<QByteArray> sent;
        for (int s = uniform(1, 6); s > 0; --s) {
            if (uniform(0, 1) == 0) {
                sent << Modbus::MakeReadRequest(uniform(0, 3), uniform(0, 255), uniform(0, 0xFFFF));
                stream += sent.last();
            } else {
                QByteArray junk(uniform(0, uniform(0, 9) == 0 ? 1300 : 40), '\0');
                for (char &c : junk)
                    c = uniform(0, 2) == 0 ? ":\r\n0A"[uniform(0, 4)] : char(uniform(0, 255));
                stream += junk;
            }
        }
        frames.clear();
        for (qsizetype at = 0; at < stream.size();) {
            const qsizetype chunk = std::min<qsizetype>(uniform(1, 64), stream.size() - at);
            const Exact e(QByteArrayView(stream).sliced(at, chunk));
            ++framerInputs;
            framer.feed(e.data(), chunk, [&](const QByteArray &f) { frames << f; });
            at += chunk;
        }
        QList<QByteArray> requests;
        for (const QByteArray &f : frames) {
            ASSERT_TRUE(f.startsWith(':') && f.endsWith('\n')) << f.toStdString();
            ASSERT_EQ(f.count(':'), 1);
            ASSERT_LE(f.size(), SimFramer::kMaxFrame);
            if (sent.contains(f))
                requests << f;
        }
        // Junk around a request, whatever it holds, never costs the request.
        ASSERT_EQ(requests, sent) << stream.toHex().toStdString();
    }
}

TEST_F(Fuzz, ParamsCodecOnRandomText)
{
    const int n = iterations();
    const QStringList pieces = {QStringLiteral("8"),        QStringLiteral("7"),     QStringLiteral(","),
                                QStringLiteral("."),        QStringLiteral(";"),     QStringLiteral("Нет"),
                                QStringLiteral("Чет"),      QStringLiteral("Нечет"), QStringLiteral("1"),
                                QStringLiteral("1,5"),      QStringLiteral("2"),     QStringLiteral("Аппаратное"),
                                QStringLiteral("XON/XOFF"), QStringLiteral(" "),     QStringLiteral("x")};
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
