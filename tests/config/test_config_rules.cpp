// The editor's plain rules: field checks in their order, numbers as the panel reads and shows them,
// channel numbering, and the port list.
#include "config/ConfigRules.h"
#include "store/ValueKind.h"
#include "support/Print.h"

#include <QTemporaryDir>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace ConfigRules;

namespace {

// Builds a register panel whose four visible fields are all valid, so each case below breaks only
// what it names; the scale "0,1" shows that a comma decimal passes.
PanelFields registerPanel()
{
    PanelFields f;
    f.nameVisible = f.periodVisible = f.numberVisible = f.scaleVisible = true;
    f.name = "Уставка";
    f.period = "1";
    f.number = "10";
    f.scale = "0,1";
    return f;
}

} // namespace

TEST(ConfigRules, FieldChecksStopAtTheFirstBadVisibleField)
{
    struct Case {
        const char *what;
        std::function<void(PanelFields &)> change;
        Field expected;
    };
    // Cases with two bad fields fix the check order: name, then period, then number, then scale,
    // and only the first bad one is reported.
    const std::vector<Case> cases = {
        {"all good", [](PanelFields &) {}, Field::None},
        {"blank name", [](PanelFields &f) { f.name = "   "; }, Field::Name},
        {"name before period",
         [](PanelFields &f) {
             f.name = "";
             // A blank name and a negative period together give Field::Name, so name is checked
             // before period.
             f.period = "-1";
         },
         Field::Name},
        {"negative period", [](PanelFields &f) { f.period = "-1"; }, Field::Period},
        {"fractional period", [](PanelFields &f) { f.period = "1.5"; }, Field::Period},
        {"comma period", [](PanelFields &f) { f.period = "1,5"; }, Field::Period},
        {"period before number",
         [](PanelFields &f) {
             f.period = "";
             // Both empty gives Field::Period, so period is checked before number.
             f.number = "";
         },
         Field::Period},
        {"empty number", [](PanelFields &f) { f.number = ""; }, Field::Number},
        {"prefixed number", [](PanelFields &f) { f.number = "0x10"; }, Field::Number},
        {"signed number", [](PanelFields &f) { f.number = "-1"; }, Field::Number},
        {"number beyond 16 bits", [](PanelFields &f) { f.number = "10000"; }, Field::Number},
        {"number before scale",
         [](PanelFields &f) {
             f.number = "g";
             // The number "g" and the scale "x" are both bad; the number wins because it is
             // checked first.
             f.scale = "x";
         },
         Field::Number},
        {"bad scale", [](PanelFields &f) { f.scale = "0,1,2"; }, Field::Scale},
        {"scale nan", [](PanelFields &f) { f.scale = "nan"; }, Field::Scale},
        {"hidden field is not checked",
         [](PanelFields &f) {
             f.scale = "x";
             // With the scale hidden, its bad text "x" is skipped and the panel passes.
             f.scaleVisible = false;
         },
         Field::None},
    };
    // Each case starts from a fresh panel, so one case's change never carries into the next.
    for (const Case &c : cases) {
        PanelFields f = registerPanel();
        c.change(f);
        EXPECT_EQ(FirstBadField(f), c.expected) << c.what;
    }
}

TEST(ConfigRules, DevicePanelChecksNamePortAddress)
{
    PanelFields f;
    f.nameVisible = f.portVisible = f.addressVisible = true;
    f.name = "Прибор";
    f.address = "1";
    // Accepted ports: COM names in any case, a Windows device path and /dev paths, even with
    // spaces and a tab around them.
    for (const char *port : {"COM5", "\\\\.\\COM12", "com3", "/dev/ttyUSB0", "  /dev/ttyUSB0 \t"}) {
        f.portText = port;
        EXPECT_EQ(FirstBadField(f), Field::None) << port;
    }
    // Rejected: a bare "COM", other device kinds, a COM name with a leading space, empty text and
    // a non-numeric suffix.
    for (const char *port : {"COM", "LPT1", " COM5", "", "COMx"}) {
        f.portText = port;
        EXPECT_EQ(FirstBadField(f), Field::Port) << port;
    }
    f.portText = "nonsense";
    f.portEntrySelected = true; // a list entry is taken as it is
    EXPECT_EQ(FirstBadField(f), Field::None);
    // The address must be a whole number in text; "256" fails, so the highest allowed value is
    // below 256.
    for (const char *address : {"", "-1", "1.5", "256", "abc"}) {
        f.address = address;
        EXPECT_EQ(FirstBadField(f), Field::Address) << address;
    }
    // Each field maps to a label name and a control name for the panel to mark.
    EXPECT_EQ(LabelOf(Field::Address), "DeviceAddressLabel");
    EXPECT_EQ(ControlOf(Field::Port), "DevicePort");
}

TEST(ConfigRules, NumbersReadAndShown)
{
    // Register numbers are read as hex, leading zeros allowed ("0010" is 16), and shown as
    // upper-case hex with no padding.
    EXPECT_EQ(RegisterNumber("ff"), 255);
    EXPECT_EQ(RegisterNumber("FFFF"), 0xFFFF);
    EXPECT_EQ(RegisterNumber("0010"), 16);
    EXPECT_EQ(RegisterText(255), "FF");
    EXPECT_EQ(RegisterText(0), "0");
    // Scales are shown with a comma decimal, but either a comma or a point is read.
    EXPECT_EQ(ScaleText(0.1), "0,1");
    EXPECT_EQ(ScaleText(10000), "10000");
    EXPECT_EQ(Scale("0,1"), 0.1);
    EXPECT_EQ(Scale("2.5"), 2.5);
    EXPECT_EQ(WholeNumber("007"), 7);
    // A number too large to hold reads as false, not as a clipped value.
    EXPECT_FALSE(WholeNumber("99999999999"));
}

TEST(ConfigRules, ControlLists)
{
    // Each level has its own visible and enabled lists; a control can be enabled without being
    // visible, as ChannelNum is at channel level.
    EXPECT_TRUE(InList(VisibleList(DeviceLevel), "portparam"));
    EXPECT_FALSE(InList(VisibleList(ChannelLevel), "ChannelNum"));
    EXPECT_TRUE(InList(EnabledList(ChannelLevel), "ChannelNum"));
    // A set-point may be a holding register: its kind is shown and can be chosen.
    EXPECT_TRUE(InList(VisibleList(RegisterLevel), "RegType"));
    EXPECT_TRUE(InList(EnabledList(RegisterLevel), "RegType"));
    EXPECT_TRUE(InList(VisibleList(RegisterLevel), "ValueKindBox"));
    EXPECT_FALSE(InList(VisibleList(RegisterLevel), "ApplyBtn"));
    // Level 3 has no visible list.
    EXPECT_TRUE(VisibleList(3).isEmpty());
}

TEST(ConfigRules, ChannelNumbersNeverRepeatOneInUse)
{
    // Trace: the counter 2 with {2, 3} in use gives 4 because 3 is taken, while with {1, 2} it
    // gives 3.
    EXPECT_EQ(NextChannelNumber(0, {}), 1);
    EXPECT_EQ(NextChannelNumber(3, {1, 2, 3}), 4);
    // Channel 1 of three deleted: the counter fell to 2, but 3 is still in use.
    EXPECT_EQ(NextChannelNumber(2, {2, 3}), 4);
    // The highest deleted: its number comes back.
    EXPECT_EQ(NextChannelNumber(2, {1, 2}), 3);
    // The free register number is the lowest one not in use, counting from 0.
    EXPECT_EQ(FreeRegisterNumber({0, 1, 2}), 3);
    EXPECT_EQ(FreeRegisterNumber({1, 2}), 0);
}

TEST(ConfigRules, PortListHasMappedNamesThenPresentPorts)
{
    // Mapped names come first in their order, and "junk" is dropped. /dev/ttyS0 is listed as COM1
    // (ttyS2 would be COM3). /dev/ttyUSB0 is left out because COM3 already covers it.
    const QList<QPair<QString, QString>> mapped = {{"COM3", "/dev/ttyUSB0"}, {"junk", "/x"}, {"COM7", "/dev/pts/4"}};
    EXPECT_EQ(PortListEntries(mapped, {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyACM0", "/dev/ttyS2"}),
              QStringList({"COM3", "COM7", "COM1", "/dev/ttyACM0", "/dev/ttyS2"}));
    // /dev/ttyS2 would be COM3, which is mapped elsewhere: it is listed by its path.
    EXPECT_EQ(PortListEntries({{"COM3", "/dev/ttyUSB0"}}, {"/dev/ttyS2"}), QStringList({"COM3", "/dev/ttyS2"}));

    // One entry per physical port: a by-id link and the raw device it points to are one port, and
    // so are two names mapped to it.
    {
        // Fake device files and a relative by-id symlink in a temporary folder let the test
        // compare links with the raw devices they point to.
        QTemporaryDir devs;
        const QString raw = devs.filePath("ttyUSB0"), other = devs.filePath("ttyUSB1");
        for (const QString &p : {raw, other}) {
            QFile dev(p);
            ASSERT_TRUE(dev.open(QIODevice::WriteOnly));
        }
        ASSERT_TRUE(QDir().mkpath(devs.filePath("by-id")));
        const QString link = devs.filePath("by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
        ASSERT_TRUE(QFile::link("../ttyUSB0", link));
        // COM3 (the link), COM4 (the raw path) and COM5 (the link padded with spaces) all lead to
        // ttyUSB0, so only COM3 stays. The present ttyUSB0 is covered by it, and ttyUSB1 is listed
        // by its path.
        EXPECT_EQ(PortListEntries({{"COM3", link}, {"COM4", raw}, {"COM5", " " + link + " "}}, {raw, other}),
                  QStringList({"COM3", other}));
        // A present port given as a link counts as covered by a name mapped to its raw device.
        EXPECT_EQ(PortListEntries({{"COM4", raw}}, {link}), QStringList({"COM4"}));
    }

    QTemporaryDir dir;
    QFile f(dir.filePath("k.INI"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The lower-case section name still matches "SerialPorts", and reading stops at the next
    // section, so COM9 is not returned.
    f.write("[Parameters]\r\nStop=0\r\n[serialports]\r\nCOM2=/dev/ttyUSB1\r\n\r\n[Other]\r\nCOM9=/x\r\n");
    f.close();
    const auto entries = IniSectionEntries(f.fileName(), "SerialPorts");
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].first, "COM2");
    EXPECT_EQ(entries[0].second, "/dev/ttyUSB1");
}

TEST(ValueKind, RegisterBitsBecomeTheReadingOfTheKind)
{
    struct Case {
        uint16_t raw;
        int type;
        int32_t reading;
    };
    // Clamped caps readings at 32766, including 0xFFFB. Kind 99 returns 7 as it is, while -1 caps
    // 40000 at 32766. Signed16 is two's complement, but -32767 and -32768 are raised to -32766 so
    // they never equal the two markers. Unsigned16 keeps the full range.
    const Case cases[] = {
        {250, ValueKind::Clamped, 250},
        {32766, ValueKind::Clamped, 32766},
        {40000, ValueKind::Clamped, 32766},
        {0xFFFB, ValueKind::Clamped, 32766}, // as registers always were
        {7, 99, 7},
        {40000, -1, 32766}, // an unknown kind reads as clamped
        {0xFFFB, ValueKind::Signed16, -5},
        {0x7FFF, ValueKind::Signed16, 32767},
        {0x8002, ValueKind::Signed16, -32766},
        {0x8001, ValueKind::Signed16, -32766}, // -32767: the no-answer marker
        {0x8000, ValueKind::Signed16, -32766}, // -32768: the off-line marker
        {0, ValueKind::Signed16, 0},
        {40000, ValueKind::Unsigned16, 40000},
        {0xFFFF, ValueKind::Unsigned16, 65535},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ValueKind::Reading(c.raw, c.type), c.reading) << c.raw << " kind " << c.type;
    EXPECT_EQ(ValueKind::Names().size(), 3);
    // The first reading after a rebuild is logged whatever it is, except the clamped kind's top.
    EXPECT_EQ(ValueKind::StartValue(ValueKind::Clamped), 32766);
    // For the signed and unsigned kinds, the start value differs from every sampled reading, so
    // the first reading after a rebuild always differs from it.
    for (const int kind : {ValueKind::Signed16, ValueKind::Unsigned16})
        for (const uint16_t raw : {uint16_t(0), uint16_t(32766), uint16_t(0x8000), uint16_t(0xFFFF)})
            EXPECT_NE(ValueKind::Reading(raw, kind), ValueKind::StartValue(kind));
}
