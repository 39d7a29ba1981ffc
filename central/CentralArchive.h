#pragma once
#include "store/LogSource.h"
#include "store/Rows.h"

#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// The central archive as a viewer sees it: one read-only connection, the stations that forward to
// it and each station's logs. Every session is read-only whatever the role may do, so nothing a
// viewer does can write centrally. Throws StoreError (Russian) when a read fails.
class CentralArchive {
public:
    // Opens the connection (a libpq connection string or "service=NAME"; a bare word is taken as a
    // service name). Check ok() / error().
    explicit CentralArchive(const QString &connection);
    ~CentralArchive();
    CentralArchive(const CentralArchive &) = delete;
    CentralArchive &operator=(const CentralArchive &) = delete;

    bool ok() const { return db_.isOpen() && error_.isEmpty(); }
    const QString &error() const { return error_; }
    QSqlDatabase database() const { return db_; }
    const QString &connection() const { return connection_; }

    // One log identity of a station: the part of it that is its own history (a log restored from an
    // old copy repeats the records of the log it was copied from up to fromId - 1; they are shown once,
    // in the older log).
    struct Log {
        QString logId;
        qint64 firstId = 0, lastId = 0; // the whole log
        qint64 fromId = 0;              // its own records start here
        double firstDate = 0, lastDate = 0;
        QDateTime firstAt, lastAt;
        LogSource source; // for the readers, limited to ID >= fromId
    };
    struct Station {
        QString name;
        double lastDate = 0;    // newest record, station's day number (0: none yet)
        QDateTime lastAt;       // its true instant
        double lagSeconds = -1; // how long ago, by the server's clock, the newest record was dated
        int logs = 0;
    };

    QList<Station> stations();
    // The station's logs in time order (oldest first), each limited to its own records.
    QList<Log> logs(const QString &station);

    // The station's channels by its newest configuration snapshot, in device and channel order.
    struct Channel {
        int deviceId = 0, channelNum = 0, reg = 0;
        QString name;
        int color = 0;
        int id = 0; // the Channels row ID
    };
    QList<Channel> channels(const QString &station);
    // The newest configuration snapshot's rows as the station's own tables hold them, in ID order.
    QList<DeviceRow> deviceRows(const QString &station);
    QList<RegisterRow> registerRows(const QString &station);
    QList<ChannelRow> channelRows(const QString &station);
    // Device names by device ID ("" where none), as the history grid shows them.
    QStringList deviceNames(const QString &station);

    // A connection string for a bare service name.
    static QString normalised(const QString &connection);

    // Another read-only connection to the same archive under `name`, for a reader thread (a connection
    // serves only the thread that made it); `interrupt` is set to what cancels its statement under way,
    // from any thread. Not open, with the reason in `why`, when it failed.
    static QSqlDatabase openReader(const QString &connection, const QString &name, QString *why,
                                   std::function<void()> *interrupt);

private:
    QStringList logIds(const QString &station);
    std::optional<Log> logInfo(const QString &station, const QString &logId, qint64 fromId);
    qint64 sharedPrefix(const QString &station, const Log &older, const Log &newer);

    QString name_;
    QString connection_;
    QSqlDatabase db_;
    QString error_;
    bool clockSteps_ = false;
};
