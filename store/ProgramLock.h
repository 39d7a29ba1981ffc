#pragma once
#include <QString>
#include <memory>

// One program per program directory: an exclusive lock on a file beside the database, held from
// before the database is opened until the program ends. Two programs on one directory would number
// their log records alike. The lock is an flock(), so a killed program leaves no stale lock behind.
class ProgramLock {
public:
    static constexpr const char *FileName = "dirarev.mdb.lock";

    enum class Result { Held, TakenByAnother, Failed };

    ~ProgramLock();
    ProgramLock(const ProgramLock &) = delete;
    ProgramLock &operator=(const ProgramLock &) = delete;

    // Tries once, without waiting. The object is returned in every case (its file stays open until
    // it is destroyed); result() tells whether the lock is this program's.
    static std::unique_ptr<ProgramLock> acquire(const QString &programDir);

    Result result() const { return result_; }
    bool held() const { return result_ == Result::Held; }
    const QString &error() const { return error_; }
    const QString &path() const { return path_; }

private:
    ProgramLock() = default;
    int fd_ = -1;
    Result result_ = Result::Failed;
    QString path_;
    QString error_;
};
