/*
 * Checks the settings file reader and writer, the comma-list format, day-number dates and checked
 * file replacement, always by comparing the exact bytes that land on disk in a temporary
 * directory. IniFile tests cover defaults, case-insensitive lookup, junk lines, the CP1251 and
 * UTF-8 encodings and values with line breaks. SafeFile tests either fill a real small disk
 * through FullDisk, and skip when it is not mounted, or inject one failing step with
 * failNextForTest. Each failure case checks that the old file is unchanged, that no temporary file
 * is left behind and what the error message says.
 */
#include "base/Cp1251.h"
#include "base/DateTime.h"
#include "base/IniFile.h"
#include "base/SafeFile.h"
#include "support/FullDisk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Returns the file's raw bytes, so that tests can compare line endings and encoding exactly.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Because ASSERT_TRUE sits inside a void helper, a failed open ends only this helper and not the
// calling test.
void writeAll(const QString &path, const QByteArray &data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

} // namespace

TEST(IniFile, PathReplacesOrAppendsExtension)
{
    // Only the dot in the file name counts: "X.exe" becomes "X.INI", while the dot in the
    // directory "k.d" is left alone and ".INI" is appended.
    EXPECT_EQ(IniFile::pathForExecutable("/opt/kest/kestmonitor"), "/opt/kest/kestmonitor.INI");
    EXPECT_EQ(IniFile::pathForExecutable("/opt/kest/X.exe"), "/opt/kest/X.INI");
    EXPECT_EQ(IniFile::pathForExecutable("/opt/k.d/prog"), "/opt/k.d/prog.INI");
}

TEST(IniFile, MissingFileGivesDefaultsAndFirstWriteCreatesIt)
{
    QTemporaryDir dir;
    IniFile ini(dir.filePath("x.INI"));
    EXPECT_FALSE(ini.readBool("Parameters", "Stop", false));
    EXPECT_EQ(ini.readString("Filters", "Fields", "Date,DeviceID,Name,Value"), "Date,DeviceID,Name,Value");
    EXPECT_EQ(ini.readInteger("GV17", "Left", -5), -5);
    // Reading never creates the file; only the first write does.
    EXPECT_FALSE(QFile::exists(ini.path()));

    ASSERT_TRUE(ini.writeBool("Parameters", "Stop", true));
    ASSERT_TRUE(ini.writeString("Filters", "Channels", "3,\"a b\",\"x\"\"y\""));
    ASSERT_TRUE(ini.writeBool("Parameters", "Other", false));
    // Sections and keys appear in the order they were first written, a new section is preceded by
    // a blank line, every line ends in CRLF, and the quotes in the value are stored as given.
    EXPECT_EQ(readAll(ini.path()),
              "[Parameters]\r\nStop=1\r\nOther=0\r\n\r\n[Filters]\r\nChannels=3,\"a b\",\"x\"\"y\"\r\n");
    EXPECT_TRUE(ini.readBool("parameters", "STOP", false)); // Windows compares without case
    EXPECT_EQ(ini.readString("Filters", "Channels"), "3,\"a b\",\"x\"\"y\"");

    ASSERT_TRUE(ini.writeBool("Parameters", "Stop", false));
    EXPECT_FALSE(ini.readBool("Parameters", "Stop", true));
    // A bool is stored as 0 or 1, so the same key also reads as the integer 0.
    EXPECT_EQ(ini.readInteger("Parameters", "Stop", 7), 0);
}

TEST(IniFile, JunkLinesAndMissingFinalNewlineStillRead)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("x.INI");
    writeAll(path, "garbage without equals\n; comment=1\n[Parameters]\r\n  Stop = 1  "
                   "\n=novalue\n[GV3]\nActive=1\nLeft=12\nTop=x1\nW=2,5\n[Broken\nActive=0");
    IniFile ini(path);
    // The key and value are trimmed, so "  Stop = 1  " reads as true.
    EXPECT_TRUE(ini.readBool("Parameters", "Stop", false));
    EXPECT_TRUE(ini.readBool("GV3", "Active", false));
    EXPECT_EQ(ini.readInteger("GV3", "Left", 0), 12);
    EXPECT_EQ(ini.readInteger("GV3", "Top", 99), 99); // not a number: default
    // A decimal comma is accepted: "2,5" reads as 2.5.
    EXPECT_DOUBLE_EQ(ini.readFloat("GV3", "W", 0), 2.5);
    // A write keeps every other line as it was.
    ASSERT_TRUE(ini.writeInteger("GV3", "Left", 40));
    const QByteArray after = readAll(path);
    // Lines that cannot be parsed, comments and spacing are kept; only the line endings become
    // CRLF.
    EXPECT_TRUE(after.startsWith("garbage without equals\r\n; comment=1\r\n[Parameters]\r\n  Stop = 1  \r\n"));
    EXPECT_TRUE(after.contains("Left=40\r\n"));
    EXPECT_EQ(ini.readInteger("GV3", "Left", 0), 40);
    EXPECT_TRUE(ini.readBool("Parameters", "Stop", false));
}

TEST(IniFile, UnwritableLocationReportsFailure)
{
    IniFile ini("/nonexistent-dir/x.INI");
    // The directory does not exist, so the write fails, and a read then falls back to the caller's
    // default.
    EXPECT_FALSE(ini.writeBool("Parameters", "Stop", true));
    EXPECT_TRUE(ini.readBool("Parameters", "Stop", true));
}

TEST(CommaText, RoundTrips)
{
    // An item is quoted when it holds a blank, a comma or a quote, and a quote inside it is
    // doubled. An empty item in the middle stays bare ("x,,y"), but a list of one empty item is
    // written as "\"\"", so that it differs from the empty list.
    const QList<QPair<QStringList, QString>> cases = {
        {{}, ""},
        {{"Date", "DeviceID", "Name", "Value"}, "Date,DeviceID,Name,Value"},
        {{"a b", "c,d", "e\"f", "g"}, "\"a b\",\"c,d\",\"e\"\"f\",g"},
        {{"x", "", "y"}, "x,,y"},
        {{""}, "\"\""},
    };
    for (const auto &[items, text] : cases) {
        EXPECT_EQ(CommaText::join(items), text);
        EXPECT_EQ(CommaText::split(text), items) << text.toStdString();
    }
    // Unquoted blanks separate items like commas do.
    EXPECT_EQ(CommaText::split("a b,c"), QStringList({"a", "b", "c"}));
}

TEST(DayTime, NumberFormAndConversions)
{
    // Days are counted from 1899-12-30 (see the fromDate check below), and the time is the
    // fraction of the day, so noon adds 0.5.
    const double noon = DayTime::fromDateTime(QDateTime(QDate(2020, 9, 23), QTime(12, 0)));
    EXPECT_EQ(DayTime::number(noon), "44097.5");
    const double t = DayTime::fromDateTime(QDateTime(QDate(2020, 9, 23), QTime(14, 5, 7)));
    // 14:05:07 is 50707 s, and 50707/86400 gives 0.5868865741 when printed to ten decimals.
    EXPECT_EQ(DayTime::number(t), "44097.5868865741");
    // A whole number is printed without a decimal point.
    EXPECT_EQ(DayTime::number(0), "0");
    EXPECT_EQ(DayTime::toDateTime(t), QDateTime(QDate(2020, 9, 23), QTime(14, 5, 7)));
    EXPECT_EQ(DayTime::fromDate(QDate(1899, 12, 30)), 0);
    // In the Russian locale the display form is dd.MM.yy HH:mm:ss.
    EXPECT_EQ(DayTime::display(t, QLocale(QLocale::Russian, QLocale::Russia)), "23.09.20 14:05:07");
}

TEST(DayTime, EntryParsing)
{
    const QLocale ru(QLocale::Russian, QLocale::Russia);
    const double day = DayTime::fromDate(QDate(2020, 9, 23));
    struct Case {
        const char *text;
        bool ok;
        double value;
    };
    // A date alone means midnight, and a time alone gives only the day fraction with no date part.
    // Milliseconds follow a comma, seconds may be left out and surrounding blanks are ignored. A
    // bare number, an impossible date and hour 25 are all refused.
    const Case cases[] = {
        {"23.09.2020 12:00:00", true, day + 0.5},
        {"23.09.2020 12:00:00,500", true, day + 0.5 + 500 / 86400000.0},
        {"23.09.2020", true, day},
        {" 23.09.2020 14:05 ", true, day + (14 * 60 + 5) / 1440.0},
        {"12:30", true, 12.5 / 24},
        {"14:05:07", true, 50707 / 86400.0},
        {"25", false, 0},
        {"2020", false, 0},
        {"abc", false, 0},
        {"", false, 0},
        {"31.02.2020", false, 0},
        {"25:00", false, 0},
    };
    for (const Case &c : cases) {
        // v starts at -1 and is compared only when the parse succeeds.
        double v = -1;
        EXPECT_EQ(DayTime::parseEntry(c.text, v, ru), c.ok) << c.text;
        if (c.ok) {
            EXPECT_NEAR(v, c.value, 1e-9) << c.text;
        }
    }
    double v = 0;
    ASSERT_TRUE(DayTime::parseEntry("23.09.20 12:00:00", v, ru)); // two-digit year of this century
    EXPECT_NEAR(v, day + 0.5, 1e-9);
}

TEST(IniFile, WindowsCodePageFileReadsAndIsWrittenBackInItsOwnBytes)
{
    // As the Windows program left it: CP1251 bytes, a Cyrillic comment, keys this program does not know.
    const QByteArray cp1251 = Cp1251::encode(
        QStringLiteral("; Настройки КЕСТ Монитор — «цех №2»\r\n[Parameters]\r\nStop=0\r\n[Filters]\r\n"
                       "Channels=\"Температура печи\",Уставка\r\nЁлка=ёж\r\n[GV17]\r\nActive=1\r\n"));
    // Pins the encoder to fixed bytes, so that the expected file below does not rest on the
    // encoder alone.
    ASSERT_EQ(Cp1251::encode(QStringLiteral("Ёж№—«»Ґ€")), QByteArray("\xA8\xE6\xB9\x97\xAB\xBB\xA5\x88"));
    QTemporaryDir dir;
    const QString path = dir.filePath("kestmonitor.INI");
    writeAll(path, cp1251);

    IniFile ini(path);
    EXPECT_EQ(ini.readString("Filters", "Channels"), "\"Температура печи\",Уставка");
    EXPECT_EQ(ini.readString("Filters", "Ёлка"), "ёж");
    // The Cyrillic comment and the unknown keys must survive this write, and the new Name key is
    // appended at the end of its own section.
    ASSERT_TRUE(ini.writeBool("Parameters", "Stop", true));
    ASSERT_TRUE(ini.writeString("GV17", "Name", "Давление №1"));
    const QByteArray want = Cp1251::encode(QStringLiteral(
        "; Настройки КЕСТ Монитор — «цех №2»\r\n[Parameters]\r\nStop=1\r\n[Filters]\r\n"
        "Channels=\"Температура печи\",Уставка\r\nЁлка=ёж\r\n[GV17]\r\nActive=1\r\nName=Давление №1\r\n"));
    EXPECT_EQ(readAll(path), want);
    EXPECT_EQ(ini.readString("GV17", "Name"), "Давление №1");
    EXPECT_TRUE(ini.readBool("Parameters", "Stop", false));

    // Every byte of the code page survives a read and a write.
    QByteArray all;
    // Builds a value from every byte from 0x20 to 0xFF except '=', ';', '[' and '#', so that the
    // whole run stays one value of key k.
    for (int b = 0x20; b < 0x100; ++b)
        if (b != '=' && b != ';' && b != '[' && b != '#')
            all += char(b);
    writeAll(path, "[A]\r\nk=" + all + "\r\n");
    ASSERT_TRUE(ini.writeInteger("A", "n", 1));
    // Writing another key leaves the bytes of k exactly as they were.
    EXPECT_EQ(readAll(path), "[A]\r\nk=" + all + "\r\nn=1\r\n");

    // A value the code page cannot hold is not mangled: the file goes over to UTF-8 whole.
    ASSERT_TRUE(ini.writeString("A", "j", "温度"));
    EXPECT_EQ(ini.readString("A", "j"), "温度");
    // The old value still reads as the same text after the file is recoded; trimmed() is needed
    // because the value starts with the blank 0x20, which the reader strips.
    EXPECT_EQ(ini.readString("A", "k").toUtf8(), Cp1251::decode(all).trimmed().toUtf8());
}

TEST(IniFile, Utf8FilesStayUtf8AndANewFileIsUtf8)
{
    QTemporaryDir dir;
    struct Case {
        const char *what;
        QByteArray before;
        QByteArray after;
    };
    const Case cases[] = {
        {"new file", {}, "[Графики]\r\nИмя=Печь\r\n"},
        {"utf-8", "[A]\r\nx=Печь\r\n", "[A]\r\nx=Печь\r\n\r\n[Графики]\r\nИмя=Печь\r\n"},
        {"utf-8 with BOM", "\xEF\xBB\xBF[Графики]\r\nx=1\r\n", "\xEF\xBB\xBF[Графики]\r\nx=1\r\nИмя=Печь\r\n"},
    };
    for (const Case &c : cases) {
        const QString path = dir.filePath(QString::fromUtf8(c.what) + ".INI");
        if (!c.before.isEmpty())
            writeAll(path, c.before);
        IniFile ini(path);
        ASSERT_TRUE(ini.writeString("Графики", "Имя", "Печь")) << c.what;
        EXPECT_EQ(readAll(path), c.after) << c.what;
        // Section and key names are matched without case for Cyrillic too.
        EXPECT_EQ(ini.readString("графики", "имя"), "Печь") << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Checked writes: a full disk or any failing step keeps the old file and says why.

TEST(SafeFile, FullDiskKeepsTheSettingsFileAndSaysSoOnce)
{
    FullDisk disk;
    SKIP_UNLESS_MOUNTED(disk);
    const QString path = disk.filePath("kestmonitor.INI");
    IniFile ini(path);
    QStringList reports;
    // The callback receives the human-readable reason when a write fails.
    ini.onWriteFailure = [&reports](const QString &why) { reports << why; };
    ASSERT_TRUE(ini.writeString("SerialPorts", "COM1", "/dev/ttyUSB0"));
    ASSERT_TRUE(ini.writeBool("Parameters", "Stop", true));
    const QByteArray before = readAll(path);
    // From here on every write must fail while the file on disk keeps its earlier bytes.
    ASSERT_TRUE(disk.fill());

    // The history tab's «Применить» writes its eight lists: every one fails, the file stays whole.
    EXPECT_FALSE(ini.writeString("Filters", "Fields", "Date,Name"));
    EXPECT_FALSE(ini.writeString("Filters", "FieldsF", ""));
    EXPECT_EQ(readAll(path), before);
    EXPECT_EQ(ini.readString("SerialPorts", "COM1"), "/dev/ttyUSB0");
    EXPECT_TRUE(ini.readBool("Parameters", "Stop", false));
    ASSERT_EQ(reports.size(), 1); // once for the streak
    EXPECT_TRUE(reports[0].contains("нет места на диске")) << reports[0].toStdString();
    EXPECT_TRUE(reports[0].contains(path)) << reports[0].toStdString();
    EXPECT_TRUE(reports[0].contains("оставлен без изменений")) << reports[0].toStdString();
    EXPECT_EQ(ini.lastError(), reports[0]);
    // No temporary file is left to eat the space.
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 2);

    // After space is freed, one successful write clears lastError and ends the failure streak.
    disk.makeRoom();
    EXPECT_TRUE(ini.writeString("Filters", "Fields", "Date,Name"));
    EXPECT_EQ(ini.readString("Filters", "Fields"), "Date,Name");
    EXPECT_EQ(ini.readString("SerialPorts", "COM1"), "/dev/ttyUSB0");
    EXPECT_TRUE(ini.lastError().isEmpty());
    // A new streak is reported again.
    ASSERT_TRUE(disk.fill());
    // This is a new streak after a success, so it is reported again, which makes two reports in
    // all.
    EXPECT_FALSE(ini.writeBool("Parameters", "Stop", false));
    EXPECT_EQ(reports.size(), 2);
}

TEST(SafeFile, FullDiskKeepsAnExportAndAStreamedFile)
{
    FullDisk disk(512);
    SKIP_UNLESS_MOUNTED(disk);
    const QString path = disk.filePath("История.csv");
    ASSERT_TRUE(SafeFile::replace(path, "old;export\r\n"));
    ASSERT_TRUE(disk.fill());
    QString error;
    // The error text names the file and gives the reason after a colon.
    EXPECT_FALSE(SafeFile::replace(path, QByteArray(3000, 'x'), &error));
    EXPECT_EQ(readAll(path), "old;export\r\n");
    EXPECT_EQ(error, "Не удалось записать файл " + path + ": нет места на диске");

    // Streamed in chunks, as the whole-log export writes: the chunk that does not fit fails, later ones
    // do nothing, and commit refuses.
    disk.makeRoom();
    SafeFile f(path);
    ASSERT_TRUE(f.open());
    int written = 0;
    // Writes 1 KiB chunks until one fails, with at most 2000 of them; written < 2000 below proves
    // that a failure actually happened.
    while (written < 2000 && f.write(QByteArray(1024, 'y')))
        ++written;
    EXPECT_LT(written, 2000);
    // Once a write has failed, later writes refuse as well.
    EXPECT_FALSE(f.write("z"));
    // commit refuses after a failed write, so the old file is never replaced by a partial one.
    EXPECT_FALSE(f.commit());
    EXPECT_TRUE(f.errorString().endsWith("нет места на диске")) << f.errorString().toStdString();
    EXPECT_EQ(readAll(path), "old;export\r\n");
}

TEST(SafeFile, EveryFailingStepKeepsTheOldFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("kestmonitor.INI");
    writeAll(path, "[Parameters]\r\nStop=1\r\n");
    // A mode of 0640 is set here so that the end of the test can check that replacement keeps it.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    struct Case {
        SafeFile::Step step;
        int err;
        const char *reason;
        const char *verb;
    };
    // Only a failure in the Open step uses the verb "создать"; every later step reports
    // "записать".
    const Case cases[] = {
        {SafeFile::Step::Open, EACCES, "нет права записи", "создать"},
        {SafeFile::Step::Write, ENOSPC, "нет места на диске", "записать"},
        {SafeFile::Step::Sync, EIO, "ошибка ввода-вывода", "записать"},
        {SafeFile::Step::Close, EDQUOT, "превышена дисковая квота", "записать"},
        {SafeFile::Step::Rename, EROFS, "диск доступен только для чтения", "записать"},
    };
    for (const Case &c : cases) {
        SafeFile::failNextForTest(c.step, c.err);
        QString error;
        EXPECT_FALSE(SafeFile::replace(path, "[Parameters]\r\nStop=0\r\n", &error)) << c.reason;
        // Clears the injected failure so that it cannot leak into the next case or test.
        SafeFile::failNextForTest(std::nullopt);
        EXPECT_EQ(error, QStringLiteral("Не удалось %1 файл %2: %3").arg(c.verb, path, c.reason));
        EXPECT_EQ(readAll(path), "[Parameters]\r\nStop=1\r\n") << c.reason;
        // The directory holds only the original file, so no temporary file is left behind at any
        // step.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"kestmonitor.INI"}) << c.reason;
    }
    // Written at last: the file's permissions are kept, and a link stays a link to the file replaced.
    ASSERT_TRUE(QFile::link(path, dir.filePath("link.INI")));
    // Replacing through a symlink writes the target file and leaves the link as a link.
    ASSERT_TRUE(SafeFile::replace(dir.filePath("link.INI"), "new"));
    EXPECT_EQ(readAll(path), "new");
    EXPECT_TRUE(QFileInfo(dir.filePath("link.INI")).isSymLink());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A directory under the name is no file to replace.
    QString error;
    // A directory at the target path is refused, with a reason that ends in "это каталог".
    EXPECT_FALSE(SafeFile::replace(dir.path(), "x", &error));
    EXPECT_TRUE(error.endsWith("это каталог")) << error.toStdString();
}

TEST(IniFile, ValueWithALineBreakIsRefusedAndInjectsNothing)
{
    QTemporaryDir dir;
    IniFile ini(dir.filePath("x.INI"));
    ASSERT_TRUE(ini.writeBool("Parameters", "Stop", false));
    const QByteArray before = readAll(ini.path());
    QStringList reports;
    ini.onWriteFailure = [&reports](const QString &why) { reports << why; };
    for (const QString value : {"5\r\n[Parameters]\r\nStop=1", "5\n[Parameters]\nStop=1", "5\rStop=1"}) {
        // Values containing CR, LF or CRLF are all refused before anything reaches the file, so no
        // injected section or key can appear.
        EXPECT_FALSE(ini.writeString("GV5", "stepy", value));
        EXPECT_EQ(readAll(ini.path()), before);
    }
    // Line breaks are refused in section and key names too.
    EXPECT_FALSE(ini.writeString("GV5\r\n[Parameters]", "x", "1"));
    EXPECT_FALSE(ini.writeString("GV5", "x\nStop", "1"));
    EXPECT_EQ(readAll(ini.path()), before);
    EXPECT_FALSE(ini.readBool("Parameters", "Stop", false));
    // Five refusals in a row produce a single report.
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].contains("перевод строки")) << reports[0].toStdString();
    // What the edits that feed the file do with a pasted text: one line, every break a blank.
    EXPECT_EQ(IniFile::oneLine("5\r\n[Parameters]\r\nStop=1"), "5 [Parameters] Stop=1");
    EXPECT_EQ(IniFile::oneLine("\n5\r"), " 5 ");
    EXPECT_EQ(IniFile::oneLine("1,5"), "1,5");
    ASSERT_TRUE(ini.writeString("GV5", "stepy", IniFile::oneLine("5\r\n[Parameters]\r\nStop=1")));
    EXPECT_EQ(ini.readString("GV5", "stepy"), "5 [Parameters] Stop=1");
    EXPECT_FALSE(ini.readBool("Parameters", "Stop", false));
    // Section names come back in file order, and GV5 exists only because of the one write that
    // succeeded.
    EXPECT_EQ(ini.sectionNames(), (QStringList{"Parameters", "GV5"}));
}
