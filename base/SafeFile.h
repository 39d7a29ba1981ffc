#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

// The one way the program replaces a file: the new contents go to a temporary file beside the target,
// every step is checked (each write, the flush to disk, the close, the rename), and only then does the
// new file take the target's name. On any failure the temporary file is removed and the old file stays
// exactly as it was. A full disk is reported, never turned into an empty file.
class SafeFile {
public:
    explicit SafeFile(QString path);
    ~SafeFile(); // an uncommitted file is cancelled
    SafeFile(const SafeFile &) = delete;
    SafeFile &operator=(const SafeFile &) = delete;

    const QString &path() const { return path_; }

    bool open();
    // False once any write has failed; later writes do nothing.
    bool write(const QByteArray &data);
    // Flushes, syncs, closes and renames into place; false (and the old file kept) on any failure.
    bool commit();
    void cancel();

    // The reason of the first failure in Russian, the file named: "Не удалось записать файл …: нет
    // места на диске". Empty while nothing failed.
    const QString &errorString() const { return error_; }

    // The whole file in one go; error (optional) gets errorString().
    static bool replace(const QString &path, const QByteArray &data, QString *error = nullptr);

    // The Russian text of an errno value as this class reports it.
    static QString reason(int err);

    // For tests: the next file operation of this kind fails with err (once; cleared by nullopt).
    enum class Step { Open, Write, Sync, Close, Rename };
    static void failNextForTest(std::optional<Step> step, int err = 0);

private:
    bool fail(Step step, int err);

    QString path_;   // the name as given
    QString target_; // what is replaced: a symbolic link's target
    QString temp_;
    int fd_ = -1;
    QString error_;
};
