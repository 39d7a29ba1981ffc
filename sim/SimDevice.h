#pragma once
#include <QByteArray>
#include <cstdint>
#include <map>

// A simulated Modbus ASCII slave of the kind the monitor polls, and the pure logic
// that answers a request. Used in-process by the tests (through SimLine) and by the `kestsim` tool.
//
// The devices' discrete inputs (function 02) and status flags (function 01) are 8-bit registers
// ("дискретные входы 8бит", "флаги состояний 8бит"): a bit read carries one data byte per 8 bits
// asked for, and for the quantity 1 the monitor always asks for, that byte is the register's value.
// Both the devices' one-byte-quantity request form (":aa02ppppnnLL") and the published two-byte form
// are understood.
struct SimDevice {
    enum class Fault {
        None,
        Silent,       // never answers
        BadLrc,       // answers with a wrong checksum
        Exception,    // answers every read with an exception, code `exceptionCode` (04: slave device failure)
        NoLf,         // answers without the final LF (the poll pass then ends on 50 ms of silence)
        Garbled,      // a short printable answer without LF (":0104020", seven characters)
        WrongAddress, // answers with the address of the next device (a correct frame otherwise)
    };

    int address = 1;
    std::map<int, uint16_t> inputRegisters;   // function 04
    std::map<int, uint16_t> holdingRegisters; // function 03
    std::map<int, uint8_t> discreteInputs;    // function 02
    std::map<int, uint8_t> coils;             // function 01
    Fault fault = Fault::None;
    int exceptionCode = 4;
    int answerDelayMs = 0; // from the request's last character having arrived
    bool lowerCaseHex = false;
};

namespace Sim {

// The answer frame (":" … CR LF) a device gives to one request, or empty when it stays silent: a
// request that is not a valid frame (bad characters, bad LRC), addressed to another device or to the
// broadcast address 0, or a device with the Silent fault. Unknown registers give exception 02,
// a quantity of 0 or above the limit (125 registers, 127 data bytes) exception 03,
// unknown functions exception 01.
QByteArray answer(const SimDevice &device, QByteArrayView requestFrame);
// The address a request frame (":" … CR LF) is for, -1 when it is not a valid frame.
int requestAddress(QByteArrayView requestFrame);
// Fault names for the command line: silent, garbled, badlrc, exception, nolf, wrongaddr, none.
bool faultFromName(const QByteArray &name, SimDevice::Fault &fault);

} // namespace Sim
