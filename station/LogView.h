#pragma once
#include "graph/GraphSource.h"
#include "graph/GraphStats.h"
#include "store/Rows.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <functional>
#include <memory>

class Clock;
class Dialogs;
class HistoryLock;
class IniFile;
class PollEngine;

// A filtered log read a page at a time, in history order: what the paged windows ask of a log,
// whether it is the station's own file or a station's logs in the central archive.
class LogPages {
public:
    virtual ~LogPages() = default;
    // The filter text ("" = every record). The same text keeps the count; another starts over. False,
    // with error() in Russian, for a text that is no filter; nothing passes until a good one is set.
    virtual bool setFilter(const QString &text) = 0;
    virtual const QString &filter() const = 0;
    virtual const QString &error() const = 0;
    bool valid() const { return error().isEmpty(); }
    // Forgets the count (after a failed read): the next count() counts the whole filtered log.
    virtual void invalidate() = 0;
    // Records passing the filter, up to the newest one there now.
    virtual qint64 count() = 0;
    // Up to n of them from the 0-based index start of those count() counted.
    virtual QList<MessageRecord> page(qint64 start, int n) = 0;
};

// What a log's windows (the table window, the graph window and its tools) use of whoever shows them
// the log: the station over its own file, or the central viewer over one station's logs in the
// archive (read-only). Everything runs on the window thread unless said otherwise; reads throw
// StoreError (Russian).
class LogView {
public:
    virtual ~LogView() = default;

    // The windows' settings (filters, graph windows). The viewer keeps its own, never the station's.
    virtual IniFile &settings() = 0;
    virtual Clock &clock() = 0;
    virtual Dialogs &dialogs() = 0;
    // One reader of the log at a time, and the flag that ends every wait for it (the program closes).
    virtual HistoryLock &readLock() = 0;
    virtual const bool &closing() const = 0;

    // The configuration the log was written with: devices, registers and channels in ID order.
    virtual QList<DeviceRow> devices() = 0;
    virtual QList<RegisterRow> registers() = 0;
    virtual QList<ChannelRow> channels() = 0;

    // Whether there is a log to read now (the station before its database opens has none).
    virtual bool hasLog() const = 0;
    // A new page reader on the log; null when there is none.
    virtual std::unique_ptr<LogPages> pageReader() = 0;

    // The graph's reads on the window thread; null when there is no log.
    virtual std::unique_ptr<GraphSource> graphSource() = 0;
    // The graph tools' reads (statistics, cursor values, the records export); null when there is no log.
    virtual std::unique_ptr<GraphStatsSource> statsSource() = 0;
    // Long graph reads run on a thread of their own with a connection of their own (a connection
    // belongs to the thread that opened it). threadKey: windows of the same key share one such thread;
    // openConnection opens the connection on the calling thread (the reader thread) under the given
    // name, or returns one not open with the reason, and sets `interrupt` (when it can) to what stops
    // a statement under way from another thread; graphSourceOn gives the source on it. The functions
    // are made on the window thread and called on the reader thread.
    struct ReadThread {
        QString threadKey;
        std::function<QSqlDatabase(const QString &name, QString *why, std::function<void()> *interrupt)> openConnection;
        std::function<std::unique_ptr<GraphSource>(QSqlDatabase)> graphSourceOn;
    };
    virtual ReadThread readThread() = 0;

    // The newest record's ID as the graph numbers them (it grows as records come), its date, and the
    // date of the log's first record (0: none).
    virtual qint64 newestId() = 0;
    virtual double lastRecordDate() = 0;
    virtual double firstLogDate() = 0;

    // The live poll table, where there is one (the station; the viewer has none).
    virtual PollEngine *poll() { return nullptr; }
};
