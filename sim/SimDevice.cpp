/*
 * Answers one Modbus ASCII request for a simulated slave. The request is parsed with
 * Modbus::ParseFrameStrict. The address and the device's fault decide whether there is an answer
 * at all, and the function code picks the register map and the reply layout. finish() then
 * distorts the correct reply frame to match the device's fault and letter case. requestAddress
 * lets a caller pick the device before calling answer, and faultFromName maps command-line words
 * to faults.
 */
#include "sim/SimDevice.h"

#include "serial/ModbusFrame.h"

namespace Sim {

namespace {

bool parseRequest(QByteArrayView frame, QByteArray &bytes)
{
    // The frame must start with ':' and hold at least three characters. The rest goes to the
    // strict parser, and the two-byte minimum lets answer read the address and function bytes
    // without a bounds check.
    if (frame.size() < 3 || frame[0] != ':')
        return false;
    return Modbus::ParseFrameStrict(frame.sliced(1), bytes) && bytes.size() >= 2;
}

QByteArray exceptionFrame(int address, int function, int code)
{
    QByteArray b;
    b += char(address);
    // A set high bit marks an exception reply, so function 4 becomes 0x84.
    b += char(function | 0x80);
    b += char(code);
    return Modbus::EncodeFrame(b);
}

// The device's faults applied to a correct answer.
QByteArray finish(const SimDevice &d, QByteArray out)
{
    if (d.fault == SimDevice::Fault::BadLrc) {
        // Change the checksum pair (the two characters before CR LF).
        const qsizetype lrc = out.size() - 4;
        // The uint8_t cast wraps 0xFF + 1 to 0x00, so the checksum always differs.
        const uint8_t wrong = uint8_t(Modbus::HexByte(out.constData() + lrc) + 1);
        Modbus::HexPair(wrong, out.data() + lrc);
    }
    if (d.fault == SimDevice::Fault::WrongAddress) {
        QByteArray bytes;
        if (Modbus::ParseFrameStrict(QByteArrayView(out).sliced(1), bytes) && !bytes.isEmpty()) {
            // The address byte wraps at 255 to 0. The frame is re-encoded so that its own checksum
            // stays correct.
            bytes[0] = char(uint8_t(bytes[0]) + 1);
            out = Modbus::EncodeFrame(bytes);
        }
    }
    if (d.fault == SimDevice::Fault::NoLf)
        out.chop(1);
    // Keeps at most the first eight characters and turns any CR among them into '0'.
    if (d.fault == SimDevice::Fault::Garbled)
        out = out.left(8).replace('\r', '0');
    // Applied after every fault, including to exception replies.
    if (d.lowerCaseHex)
        out = out.toLower();
    return out;
}

} // namespace

int requestAddress(QByteArrayView frame)
{
    QByteArray bytes;
    return parseRequest(frame, bytes) ? uint8_t(bytes[0]) : -1;
}

QByteArray answer(const SimDevice &d, QByteArrayView frame)
{
    QByteArray req;
    if (!parseRequest(frame, req))
        return {};
    const int address = uint8_t(req[0]);
    const int f = uint8_t(req[1]);
    // d.address is masked to a byte, so a device configured as 257 answers requests for address 1.
    // The broadcast address 0 never gets an answer.
    if (address == 0 || address != (d.address & 0xFF) || d.fault == SimDevice::Fault::Silent)
        return {};

    QByteArray out;
    // This fault answers every function this way, including unknown ones and reads with a bad
    // length.
    if (d.fault == SimDevice::Fault::Exception) {
        out = exceptionFrame(address, f, d.exceptionCode);
    } else if ((f == 3 || f == 4) && req.size() == 6) {
        const int reg = uint8_t(req[2]) << 8 | uint8_t(req[3]);
        const int q = uint8_t(req[4]) << 8 | uint8_t(req[5]);
        // The limit 125 keeps the byte count 2 × q at 250 or below, which fits the single count
        // byte.
        if (q < 1 || q > 125)
            return finish(d, exceptionFrame(address, f, 3)); // illegal data value
        const auto &map = f == 4 ? d.inputRegisters : d.holdingRegisters;
        QByteArray b;
        b += char(address);
        b += char(f);
        b += char(2 * q);
        bool known = true;
        // One missing register anywhere in the range turns the whole reply into exception 02. Keys
        // are reg + i with no wrap at 65535.
        for (int i = 0; i < q; ++i) {
            const auto it = map.find(reg + i);
            if (it == map.end()) {
                known = false;
                break;
            }
            b += char(it->second >> 8);
            b += char(it->second & 0xFF);
        }
        out = known ? Modbus::EncodeFrame(b) : exceptionFrame(address, f, 2);
    } else if ((f == 1 || f == 2) && (req.size() == 5 || req.size() == 6)) {
        const int reg = uint8_t(req[2]) << 8 | uint8_t(req[3]);
        // A five-byte request is the one-byte-quantity form, and a six-byte request is the
        // two-byte form.
        const int q = req.size() == 5 ? uint8_t(req[4]) : (uint8_t(req[4]) << 8 | uint8_t(req[5]));
        const auto &map = f == 2 ? d.discreteInputs : d.coils;
        // n is the number of data bytes, one map entry per byte. q = 1 gives n = 1; q = 9 gives n
        // = 2 and reads the entries at reg and reg + 1.
        const int n = (q + 7) / 8;
        if (q < 1 || n > 127)
            return finish(d, exceptionFrame(address, f, 3));
        QByteArray b;
        b += char(address);
        b += char(f);
        b += char(n);
        bool known = true;
        for (int i = 0; i < n; ++i) {
            const auto it = map.find(reg + i);
            if (it == map.end()) {
                known = false;
                break;
            }
            b += char(it->second);
        }
        out = known ? Modbus::EncodeFrame(b) : exceptionFrame(address, f, 2);
    } else {
        // Any other function, or a read whose length fits neither form, gets exception 01.
        out = exceptionFrame(address, f, 1);
    }

    return finish(d, out);
}

bool faultFromName(const QByteArray &name, SimDevice::Fault &fault)
{
    // Names must match exactly, including case. On an unknown name `fault` is left unchanged and
    // the result is false.
    if (name == "none")
        fault = SimDevice::Fault::None;
    else if (name == "silent")
        fault = SimDevice::Fault::Silent;
    else if (name == "badlrc")
        fault = SimDevice::Fault::BadLrc;
    else if (name == "exception")
        fault = SimDevice::Fault::Exception;
    else if (name == "nolf")
        fault = SimDevice::Fault::NoLf;
    else if (name == "garbled")
        fault = SimDevice::Fault::Garbled;
    else if (name == "wrongaddr")
        fault = SimDevice::Fault::WrongAddress;
    else
        return false;
    return true;
}

} // namespace Sim
