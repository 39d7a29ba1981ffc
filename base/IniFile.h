#pragma once
#include <QString>
#include <QStringList>
#include <functional>

// Windows-style settings file: [Section] headers and key=value lines, CRLF, booleans as 1/0.
// Nothing is kept open: every call reads the file, and every write rewrites it whole through SafeFile
// (a crash or a full disk never leaves half a file or an empty one). Sections and keys compare
// without regard to case, as on Windows; values are kept verbatim. A value holding CR or LF is refused.
class IniFile {
public:
    explicit IniFile(QString path);

    // The executable's path with its extension replaced by ".INI" (appended when it has none).
    static QString pathForExecutable(const QString &executablePath);

    const QString &path() const { return path_; }

    // Text fit to be a value: each run of CR and LF becomes one blank (for edits that feed the file).
    static QString oneLine(const QString &text);

    QString readString(const QString &section, const QString &key, const QString &def = QString()) const;
    int readInteger(const QString &section, const QString &key, int def) const;
    double readFloat(const QString &section, const QString &key, double def) const;
    bool readBool(const QString &section, const QString &key, bool def) const;
    bool hasKey(const QString &section, const QString &key) const;
    QStringList sectionNames() const;
    // Every key=value of a section, in file order.
    QList<QPair<QString, QString>> entries(const QString &section) const;

    // Writes return false when the file cannot be written; the caller decides whether that matters.
    bool writeString(const QString &section, const QString &key, const QString &value);
    bool writeInteger(const QString &section, const QString &key, int value);
    bool writeFloat(const QString &section, const QString &key, double value);
    bool writeBool(const QString &section, const QString &key, bool value);
    bool eraseSection(const QString &section);

    // Why the last write failed (Russian, for the operator); empty after a write that succeeded.
    const QString &lastError() const { return lastError_; }
    // Called with lastError() on the first failed write of a streak (a dialog of many keys that all
    // fail is reported once); a write that succeeds ends the streak.
    std::function<void(const QString &)> onWriteFailure;

private:
    bool written(const QString &failure); // "" = the file was written
    bool failed(const QString &why);

    QString path_;
    QString lastError_;
    bool failing_ = false;
};

// Comma-text lists: items joined with ","; an item holding a blank, a comma or a double quote is
// enclosed in double quotes with inner quotes doubled. An empty list is the empty string.
namespace CommaText {
QString join(const QStringList &items);
QStringList split(const QString &text);
} // namespace CommaText
