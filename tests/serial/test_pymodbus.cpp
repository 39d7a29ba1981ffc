// Interop: our ComPort and Modbus ASCII frames against pymodbus's reference slave (functions 03/04;
// pymodbus does not speak the devices' one-byte-quantity form of 01/02). The test fails — never
// skips — when /usr/bin/python3 or pymodbus is missing.
#include "serial/ComPort.h"
#include "serial/ModbusFrame.h"
#include "ChildProcess.h"
#include "SerialTestUtil.h"

#include <QFile>
#include <gtest/gtest.h>

namespace {

struct PymodbusSlave : ::testing::Test {
    ChildProcess python;
    QString path;
    void SetUp() override
    {
        ASSERT_TRUE(QFile::exists(KEST_SYSTEM_PYTHON)) << KEST_SYSTEM_PYTHON << " is missing";
        ASSERT_TRUE(python.start(KEST_SYSTEM_PYTHON, {QStringLiteral("-u"), QStringLiteral(KEST_PYMODBUS_SLAVE)}))
            << "cannot start " << KEST_SYSTEM_PYTHON;
        const QByteArray out = python.readUntil("\n", 30000);
        const QList<QByteArray> words = out.trimmed().split(' ');
        ASSERT_TRUE(words.size() >= 3 && words[0] == "READY")
            << "pymodbus slave did not start; stdout: " << out.toStdString()
            << " stderr: " << python.readError().toStdString();
        path = QString::fromLocal8Bit(words[1]);
        std::printf("pymodbus %s on %s\n", words[2].constData(), qPrintable(path));
    }
    void TearDown() override
    {
        python.closeInput(); // the script exits when its input closes
        EXPECT_TRUE(python.waitFinished(10000));
        EXPECT_EQ(python.exitCode(), 0) << python.readError().toStdString();
    }
};

uint16_t readOne(ComPort &port, int kind, int address, int reg, int expectFunction)
{
    const QByteArray answer = exchange(port, Modbus::MakeReadRequest(kind, address, reg), 3000);
    EXPECT_TRUE(answer.startsWith(':') && answer.endsWith("\r\n")) << answer.toStdString();
    Modbus::Answer a;
    EXPECT_EQ(Modbus::DecodeAnswer(QByteArrayView(answer).sliced(1), 1, a), expectFunction) << answer.toStdString();
    EXPECT_EQ(a.address, expectFunction ? address : 0);
    return a.values.empty() ? 0xDEAD : a.values[0];
}

} // namespace

TEST_F(PymodbusSlave, ReadsInputAndHoldingRegisters)
{
    ComPort port;
    ASSERT_TRUE(port.Configure(path, "9600", false, true));
    EXPECT_EQ(readOne(port, Modbus::InputRegister, 1, 0x10, 4), 250);
    EXPECT_EQ(readOne(port, Modbus::InputRegister, 1, 0x11, 4), 32767);
    EXPECT_EQ(readOne(port, Modbus::HoldingRegister, 1, 0x20, 3), 1234);
    EXPECT_EQ(readOne(port, Modbus::InputRegister, 17, 5, 4), 65535);
    EXPECT_EQ(readOne(port, Modbus::HoldingRegister, 17, 5, 3), 0);
}

TEST_F(PymodbusSlave, ExceptionAnswerIsRejectedAndMissingDeviceIsSilent)
{
    ComPort port;
    ASSERT_TRUE(port.Configure(path, "9600", false, true));
    // Register 0x1000 is outside the slave's blocks: exception answer 0x84 02, decoded as 0.
    const QByteArray answer = exchange(port, Modbus::MakeReadRequest(Modbus::InputRegister, 1, 0x1000), 3000);
    EXPECT_EQ(answer, QByteArray(":01840279\r\n"));
    Modbus::Answer a;
    EXPECT_EQ(Modbus::DecodeAnswer(QByteArrayView(answer).sliced(1), 1, a), 0);
    // Address 9 has no device: no answer at all.
    EXPECT_EQ(exchange(port, Modbus::MakeReadRequest(Modbus::InputRegister, 9, 0x10), 500), QByteArray());
    // And the line still works afterwards.
    EXPECT_EQ(readOne(port, Modbus::InputRegister, 1, 0x10, 4), 250);
}
