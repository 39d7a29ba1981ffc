#!/usr/bin/python3
"""Reference Modbus ASCII slave (pymodbus) for the interop test of the serial link.

Makes two pseudo-terminals joined by a relay (a null-modem cable): pymodbus serves on the far end
of one, the test's ComPort opens the far end of the other. Prints "READY <path> <pymodbus version>"
once serving, and exits when its standard input closes.

Devices: address 1 with input register 0x10 = 250, 0x11 = 32767, holding register 0x20 = 1234,
and address 17 with input register 5 = 65535. Registers 0–199 exist; others give exception 02.
Unknown addresses get no answer.
"""
import asyncio
import os
import select
import sys
import threading
import tty

import pymodbus
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartAsyncSerialServer
from pymodbus.transaction import ModbusAsciiFramer


def make_pty():
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave, os.ttyname(slave)


def relay(a, b):
    while True:
        ready, _, _ = select.select([a, b], [], [])
        for src in ready:
            data = os.read(src, 4096)
            os.write(b if src == a else a, data)


def watch_stdin():
    sys.stdin.buffer.read()
    os._exit(0)


def device(values):
    blocks = {k: ModbusSequentialDataBlock(0, [0] * 201) for k in ("di", "co", "hr", "ir")}
    ctx = ModbusSlaveContext(**blocks, zero_mode=False)
    for function, address, value in values:
        ctx.setValues(function, address, [value])
    return ctx


async def main():
    ours_master, ours_slave, ours_path = make_pty()
    ref_master, ref_slave, ref_path = make_pty()
    threading.Thread(target=relay, args=(ours_master, ref_master), daemon=True).start()
    threading.Thread(target=watch_stdin, daemon=True).start()

    context = ModbusServerContext(
        slaves={
            1: device([(4, 0x10, 250), (4, 0x11, 32767), (3, 0x20, 1234)]),
            17: device([(4, 5, 65535)]),
        },
        single=False,
    )
    server = await StartAsyncSerialServer(
        context=context,
        framer=ModbusAsciiFramer,
        port=ref_path,
        baudrate=9600,
        bytesize=8,
        parity="N",
        stopbits=1,
        ignore_missing_slaves=True,
        defer_start=True,
    )
    await server.start()
    print("READY", ours_path, pymodbus.__version__, flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
