#pragma once
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

struct ChannelRow;

// Communication counters of one poll row, kept since start or the last reset. Written by the poll
// pass on the acquisition's thread and read by the statistics window and the value tooltips on the
// window's: both sides hold CommStats::lock() while they touch them, for a few microseconds.
struct RowStats {
    // Which row: what the statistics table sorts by.
    int channelId = -1;
    QString portName; // as the row names it
    QString line;     // the port it is polled on (two names of one line are one port)
    int address = 0;
    int reg = 0;
    int mbType = 0;
    QString channelName;

    uint64_t requests = 0;
    uint64_t answers = 0;    // accepted readings
    uint64_t noAnswer = 0;   // silence, a cut-off answer, a request that did not leave
    uint64_t garbled = 0;    // short garbled answers and answers the buffer could not hold
    uint64_t rejected = 0;   // complete frames with a bad checksum, another address or function
    uint64_t exceptions = 0; // exception answers
    int lastException = 0;   // its code, 0 when none was seen
    uint64_t lateBytes = 0;  // bytes discarded while the line settled after this row's exchange
    uint64_t echoes = 0;     // echoes of the request skipped (a line with local echo)
    int backoffMs = 0;       // an off-line row's current spacing of its polls; 0: its own period
    uint64_t backedOff = 0;  // due polls let pass while backed off

    // Answer time: from the request having left the line to the answer's LF.
    uint64_t timedAnswers = 0;
    double lastAnswerMs = -1;
    double sumAnswerMs = 0;
    double maxAnswerMs = 0;

    void recordAnswerTime(double ms);
    double meanAnswerMs() const { return timedAnswers ? sumAnswerMs / double(timedAnswers) : -1; }
    void clearCounters();
};

// Totals of one port's rows.
struct PortTotals {
    QString portName;
    QString address; // the device path, or the TCP line's address
    QString peer;    // a TCP line's far end while connected
    int rows = 0;
    uint64_t requests = 0, answers = 0, noAnswer = 0, garbled = 0, rejected = 0, exceptions = 0, lateBytes = 0;
    uint64_t echoes = 0;
    uint64_t missedCycles = 0; // passes the port let by, busy with earlier ones
    uint64_t refused = 0;      // incoming connections refused while its line was up
    QString lastRefusedPeer;
    QString state; // empty while the port is open; else why it is not
    uint64_t failures() const { return noAnswer + garbled + rejected + exceptions; }
};

// The counters of every poll row, keyed by the row's Channels ID so that they survive a rebuild of the
// poll table (rows that are gone are dropped).
class CommStats {
public:
    using Lock = std::unique_lock<std::recursive_mutex>;
    // Held around every read or write of the counters that may meet the other thread.
    Lock lock() const { return Lock(mutex_); }
    // The counters of a row, made on first use; its description is refreshed from the row.
    RowStats *bind(const ChannelRow &row);
    // Drops the counters of every row not in `ids`.
    void retain(const std::set<int> &ids);
    // Zeroes every counter and notes when (invalid: counting since start).
    void reset(const QDateTime &at);
    const QDateTime &since() const { return since_; }

    // Rows in Channels ID order.
    std::vector<const RowStats *> rows() const;
    const RowStats *find(int channelId) const;
    // One entry per port, in port name order.
    QList<PortTotals> portTotals() const;
    // Why a port is not open (empty: it is); shown with its totals.
    void setPortState(const QString &portName, const QString &state);
    // Where the port leads, and the far end of its connection.
    void setPortLine(const QString &portName, const QString &address, const QString &peer);
    void countMissedCycle(const QString &portName);
    void addRefused(const QString &portName, uint64_t n, const QString &lastPeer);

private:
    struct PortInfo {
        QString state, address, peer, lastRefusedPeer;
        uint64_t missedCycles = 0, refused = 0;
    };
    mutable std::recursive_mutex mutex_;
    std::map<int, RowStats> rows_; // node-stable: the poll table keeps pointers into it
    std::map<QString, PortInfo> ports_;
    QDateTime since_;
};

// The Russian meaning of a Modbus exception code.
QString ExceptionMeaning(int code);

// The value field's tooltip for a row.
QString StatsToolTip(const RowStats &s);

// The statistics window's table, as text and sort keys; plain so that tests read it without widgets.
namespace CommStatsTable {
enum Column {
    Port,
    Address,
    Register,
    Channel,
    Requests,
    Answers,
    NoAnswer,
    Garbled,
    Rejected,
    Exceptions,
    LastException,
    LateBytes,
    Echoes,
    LastMs,
    MeanMs,
    MaxMs,
    Backoff,
    BackedOff,
    ColumnCount
};
QString header(int column);
QString text(const RowStats &s, int column);
// What the column sorts by: numbers as numbers, names as text.
QVariant sortKey(const RowStats &s, int column);

enum TotalsColumn {
    TPort,
    TAddress,
    TRows,
    TRequests,
    TAnswers,
    TFailures,
    TNoAnswer,
    TGarbled,
    TRejected,
    TExceptions,
    TLateBytes,
    TEchoes,
    TMissed,
    TRefused,
    TState,
    TotalsColumnCount
};
QString totalsHeader(int column);
QString totalsText(const PortTotals &t, int column);
} // namespace CommStatsTable
