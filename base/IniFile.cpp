/*
 * Reads and edits settings files of sections and key=value lines, going back to the file on every
 * call, so the object keeps only its path and the state of its last write. Reads pass through
 * readLines, findSection and splitEntry; writes take the lines from readTextForWrite, change them
 * in place and hand them to writeText, which keeps the file's encoding and replaces it through
 * SafeFile. failed and written keep lastError_ and report a run of failures once. CommaText joins
 * and splits quoted comma lists.
 */
#include "base/IniFile.h"
#include "base/Cp1251.h"
#include "base/SafeFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

namespace {

// A file's lines and how its bytes were written. Files of the Windows program are in its code page;
// a write keeps the encoding the file was read in, so those bytes never turn into U+FFFD.
struct Text {
    QStringList lines;
    bool cp1251 = false;
    bool bom = false;
};

// A missing or unreadable file gives no lines. Bytes after a UTF-8 BOM are always taken as UTF-8;
// without one, bytes that are not valid UTF-8 are read as the Windows code page.
Text readText(const QString &path)
{
    Text t;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return t;
    QByteArray bytes = f.readAll();
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        t.bom = true;
        bytes.remove(0, 3);
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (utf8.hasError() && !t.bom) {
        text = Cp1251::decode(bytes);
        t.cp1251 = true;
    }
    // CRLF and LF files read alike; the empty piece after the final line break is dropped, so a
    // rewrite adds no blank line.
    t.lines = text.split(QLatin1Char('\n'));
    for (QString &l : t.lines)
        if (l.endsWith(QLatin1Char('\r')))
            l.chop(1);
    if (!t.lines.isEmpty() && t.lines.last().isEmpty())
        t.lines.removeLast();
    return t;
}

QStringList readLines(const QString &path) { return readText(path).lines; }

// The lines a write starts from; false when the file is there but cannot be read, so that a write
// never replaces settings it could not see.
bool readTextForWrite(const QString &path, Text &text)
{
    // A missing file starts the write from no lines; one that exists but cannot be opened stops
    // it.
    if (QFileInfo::exists(path) && !QFile(path).open(QIODevice::ReadOnly))
        return false;
    text = readText(path);
    return true;
}

bool isSection(const QString &trimmed, QString *name = nullptr)
{
    if (!trimmed.startsWith(QLatin1Char('[')))
        return false;
    // Text after ']' is ignored and the name is trimmed: "[ Port ] ;x" names Port.
    const int close = trimmed.indexOf(QLatin1Char(']'));
    if (close < 0)
        return false;
    if (name)
        *name = trimmed.mid(1, close - 1).trimmed();
    return true;
}

// Splits "key=value"; false for comments, blank and junk lines.
bool splitEntry(const QString &line, QString &key, QString &value)
{
    const QString t = line.trimmed();
    if (t.isEmpty() || t.startsWith(QLatin1Char(';')) || t.startsWith(QLatin1Char('#')))
        return false;
    // A line with no '=' or starting with it is junk; a key that is blank once trimmed is refused
    // below.
    const int eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0)
        return false;
    key = line.left(eq).trimmed();
    value = line.mid(eq + 1).trimmed();
    return !key.isEmpty();
}

// Index range [begin, end) of a section's body lines, or begin = -1 when it is absent.
void findSection(const QStringList &lines, const QString &section, int &header, int &end)
{
    header = -1;
    end = lines.size();
    for (int i = 0; i < lines.size(); ++i) {
        QString name;
        if (!isSection(lines[i].trimmed(), &name))
            continue;
        // The first header whose name matches, in any case, opens the section and the next header
        // of any name closes it, so a later section of the same name is never seen.
        if (header >= 0) {
            end = i;
            return;
        }
        if (name.compare(section, Qt::CaseInsensitive) == 0)
            header = i;
    }
}

bool lookup(const QStringList &lines, const QString &section, const QString &key, QString &value)
{
    int header, end;
    findSection(lines, section, header, end);
    if (header < 0)
        return false;
    for (int i = header + 1; i < end; ++i) {
        QString k, v;
        if (splitEntry(lines[i], k, v) && k.compare(key, Qt::CaseInsensitive) == 0) {
            value = v;
            return true;
        }
    }
    return false;
}

bool writeText(const QString &path, const Text &text, QString *error)
{
    // Every line, the last included, ends in CRLF.
    QString all;
    for (const QString &l : text.lines)
        all += l + QStringLiteral("\r\n");
    QByteArray out;
    // A value the code page cannot hold is kept whole: the file becomes UTF-8 rather than lose it.
    if (text.cp1251 && Cp1251::canEncode(all)) {
        out = Cp1251::encode(all);
    } else {
        // A file read as UTF-8 keeps its BOM if it had one; a code-page file turned to UTF-8 gets
        // none.
        if (text.bom)
            out = "\xEF\xBB\xBF";
        out += all.toUtf8();
    }
    return SafeFile::replace(path, out, error);
}

// The file written, or why it was not.
QString writeFile(const QString &path, const Text &text)
{
    QString why;
    return writeText(path, text, &why) ? QString() : why;
}

bool hasLineBreak(const QString &s) { return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n')); }

} // namespace

IniFile::IniFile(QString path) : path_(std::move(path)) {}

QString IniFile::pathForExecutable(const QString &executablePath)
{
    const QFileInfo fi(executablePath);
    const QString name = fi.fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // "dir/app.exe" and "dir/app" both give "dir/app.INI"; a name whose only dot is its first
    // character keeps the dot.
    const QString base = dot > 0 ? name.left(dot) : name;
    return fi.absolutePath() + QLatin1Char('/') + base + QStringLiteral(".INI");
}

QString IniFile::oneLine(const QString &text)
{
    static const QRegularExpression breaks(QStringLiteral("[\r\n]+"));
    // Each run of CR and LF characters becomes one space, so a CR LF pair between two words leaves
    // a single blank.
    return hasLineBreak(text) ? QString(text).replace(breaks, QStringLiteral(" ")) : text;
}

QString IniFile::readString(const QString &section, const QString &key, const QString &def) const
{
    QString v;
    return lookup(readLines(path_), section, key, v) ? v : def;
}

int IniFile::readInteger(const QString &section, const QString &key, int def) const
{
    QString v;
    if (!lookup(readLines(path_), section, key, v))
        return def;
    bool ok = false;
    // "$1F" and "0x1F" both read as 31; a value that does not parse gives def, as does an absent
    // key.
    int n = v.startsWith(QLatin1Char('$'))                           ? v.mid(1).toInt(&ok, 16)
            : v.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? v.mid(2).toInt(&ok, 16)
                                                                     : v.toInt(&ok);
    return ok ? n : def;
}

double IniFile::readFloat(const QString &section, const QString &key, double def) const
{
    QString v;
    if (!lookup(readLines(path_), section, key, v))
        return def;
    // "0,5" reads as 0.5, but "1,234.5" turns into two points and gives def.
    bool ok = false;
    // Files written on a Russian desktop carry a decimal comma.
    const double d = QString(v).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
    return ok ? d : def;
}

bool IniFile::readBool(const QString &section, const QString &key, bool def) const
{
    // Any non-zero number is true; a value that is no number gives def.
    return readInteger(section, key, def ? 1 : 0) != 0;
}

bool IniFile::hasKey(const QString &section, const QString &key) const
{
    QString v;
    return lookup(readLines(path_), section, key, v);
}

QStringList IniFile::sectionNames() const
{
    QStringList names;
    for (const QString &l : readLines(path_)) {
        QString name;
        if (isSection(l.trimmed(), &name))
            names << name;
    }
    return names;
}

QList<QPair<QString, QString>> IniFile::entries(const QString &section) const
{
    QList<QPair<QString, QString>> out;
    const QStringList lines = readLines(path_);
    int header, end;
    findSection(lines, section, header, end);
    // The header >= 0 test makes an absent section an empty list.
    for (int i = header + 1; header >= 0 && i < end; ++i) {
        QString k, v;
        if (splitEntry(lines[i], k, v))
            out.append({k, v});
    }
    return out;
}

bool IniFile::writeString(const QString &section, const QString &key, const QString &value)
{
    // A line break would end the line early and let the rest of the value read back as keys and
    // sections of its own.
    if (hasLineBreak(section) || hasLineBreak(key) || hasLineBreak(value))
        return failed(QStringLiteral("Значение параметра %1 в разделе [%2] содержит перевод строки")
                          .arg(key.simplified(), section.simplified()));
    Text text;
    if (!readTextForWrite(path_, text))
        return failed(QStringLiteral("Не удалось прочитать файл %1").arg(path_));
    QStringList &lines = text.lines;
    int header, end;
    findSection(lines, section, header, end);
    // Written with no blanks around '=', whatever spacing the old line had.
    const QString entry = key + QLatin1Char('=') + value;
    if (header < 0) {
        // An absent section goes to the end, after a blank line unless the file is empty or
        // already ends in one.
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            lines << QString();
        lines << QLatin1Char('[') + section + QLatin1Char(']') << entry;
        return written(writeFile(path_, text));
    }
    // A new key goes right after the section's last entry, or after the header when there is none,
    // so comments and blank lines at the section's end stay before the next header.
    int lastEntry = header;
    for (int i = header + 1; i < end; ++i) {
        QString k, v;
        if (!splitEntry(lines[i], k, v))
            continue;
        lastEntry = i;
        // Only the first entry of that key is replaced; later duplicates stay, unseen by lookup.
        if (k.compare(key, Qt::CaseInsensitive) == 0) {
            lines[i] = entry;
            return written(writeFile(path_, text));
        }
    }
    lines.insert(lastEntry + 1, entry);
    return written(writeFile(path_, text));
}

bool IniFile::writeInteger(const QString &section, const QString &key, int value)
{
    return writeString(section, key, QString::number(value));
}

bool IniFile::writeFloat(const QString &section, const QString &key, double value)
{
    // 15 significant digits and '.' as decimal point, whatever the locale.
    return writeString(section, key, QString::number(value, 'g', 15));
}

bool IniFile::writeBool(const QString &section, const QString &key, bool value)
{
    return writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

bool IniFile::eraseSection(const QString &section)
{
    Text text;
    if (!readTextForWrite(path_, text))
        return failed(QStringLiteral("Не удалось прочитать файл %1").arg(path_));
    QStringList &lines = text.lines;
    int header, end;
    findSection(lines, section, header, end);
    // A section that is not there counts as erased: nothing is written and the error state stays.
    if (header < 0)
        return true;
    // Removes the header and its body up to the next header.
    lines.erase(lines.begin() + header, lines.begin() + end);
    return written(writeFile(path_, text));
}

bool IniFile::written(const QString &failure)
{
    if (!failure.isEmpty())
        return failed(failure);
    // Success ends a run of failures, so the next failure is reported again.
    failing_ = false;
    lastError_.clear();
    return true;
}

bool IniFile::failed(const QString &why)
{
    lastError_ = QStringLiteral("Настройки не сохранены. %1.\nПрежний файл настроек оставлен без изменений.").arg(why);
    // onWriteFailure hears only the first failure of a run; later ones just refresh lastError_.
    if (!failing_ && onWriteFailure)
        onWriteFailure(lastError_);
    failing_ = true;
    return false;
}

namespace CommaText {

QString join(const QStringList &items)
{
    // One empty item is written as "" so that split gives it back; an empty text would split to no
    // items.
    if (items.size() == 1 && items.first().isEmpty())
        return QStringLiteral("\"\"");
    QStringList parts;
    for (const QString &item : items) {
        // An item with a blank or control character, a comma or a quote is quoted with its quotes
        // doubled, so a "b becomes "a ""b"""; empty items among others stay bare, and "a,,b"
        // splits back into three.
        bool quote = false;
        for (QChar c : item)
            if (c <= QLatin1Char(' ') || c == QLatin1Char(',') || c == QLatin1Char('"')) {
                quote = true;
                break;
            }
        if (quote) {
            QString q = item;
            q.replace(QLatin1String("\""), QLatin1String("\"\""));
            parts << QLatin1Char('"') + q + QLatin1Char('"');
        } else {
            parts << item;
        }
    }
    return parts.join(QLatin1Char(','));
}

QStringList split(const QString &text)
{
    QStringList items;
    int i = 0;
    const int n = text.size();
    // Characters up to and including space count as blanks and are skipped around items.
    auto skipBlanks = [&] {
        while (i < n && text[i] <= QLatin1Char(' '))
            ++i;
    };
    skipBlanks();
    while (i < n) {
        QString item;
        if (text[i] == QLatin1Char('"')) {
            ++i;
            while (i < n) {
                if (text[i] == QLatin1Char('"')) {
                    // A doubled quote inside quotes stands for one quote; the next single quote
                    // ends the item.
                    if (i + 1 < n && text[i + 1] == QLatin1Char('"')) {
                        item += QLatin1Char('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += text[i++];
            }
        } else {
            // Like the Windows string list, an unquoted blank ends an item as a comma does.
            while (i < n && text[i] > QLatin1Char(' ') && text[i] != QLatin1Char(','))
                item += text[i++];
        }
        items << item;
        skipBlanks();
        if (i < n && text[i] == QLatin1Char(',')) {
            ++i;
            skipBlanks();
            // A trailing comma means one more, empty, item: "a," splits into a and an empty item.
            if (i >= n)
                items << QString();
        }
    }
    return items;
}

} // namespace CommaText
