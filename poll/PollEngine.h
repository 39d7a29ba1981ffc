#pragma once
#include "poll/CommStats.h"
#include "store/Rows.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

// One row of the poll table, built from one Channels row.
struct PollEntry {
    int Slot = 0;
    int RequestLength = 0;
    int PortIndex = -1;
    int FailCount = 0;
    int FailTime = 0; // ms spent in the current series of failed polls
    int Address = 0;
    int ChannelNum = 0;
    int DeviceID = 0;
    int Register = 0;
    int Period = 1;
    int PeriodCounter = 0;
    double Multiplier = 0.1;
    int MinAnswerLength = 11;
    QString ChannelName;
    QByteArray RequestFrame; // empty for a register kind outside 0-3: never sent

    int32_t LastValue = 32766;
    double UnchangedSince = 0;
    bool ShowNext = false;   // resumed after a pause: the next reading shows even if unchanged
    bool ReopenNext = false; // a garbled answer: the next due poll re-opens the port
    // Off-line (its off-line record written) until its next accepted answer. From its second request
    // left without any answer while off-line, the row's requests are spaced BackoffMs apart on the
    // tick, doubling with each further silent one up to the engine's limit: a dead device no longer
    // costs its line an answer window and a settle time every period. Its other ladder steps keep
    // the row's own period.
    bool Offline = false;
    int SilentOffline = 0;     // requests without any answer since it went off-line
    uint32_t BackoffMs = 0;    // 0: polled at its own period
    uint32_t BackoffFrom = 0;  // the tick of the latest silent request
    ChannelRow Row;            // what the log records copy
    RowStats *Stats = nullptr; // the row's communication counters (owned by the engine's CommStats)
};

enum class EditColor { Normal, Yellow, Red };

namespace PollConst {
constexpr int TimerInterval = 1000;
constexpr int RowBudget = 16;
constexpr int WaitMs = 50;
constexpr int OfflineAfter = 3;
constexpr int OfflineRecordAt = 4;
constexpr int ReopenAt = 8;
constexpr int GarbledAbove = 6;
constexpr int YellowBelowMs = 200;
constexpr int AnswerCapacity = 256;
constexpr int32_t MaxReading = 32766;
// After an exchange without a complete answer the line must have been quiet this long before the
// next request on it, so that a late answer is never taken for the next row's; and no longer than
// SettleMaxMs is spent waiting for that quiet.
constexpr int SettleMs = 100;
constexpr int SettleMaxMs = 500;
} // namespace PollConst

// What one exchange brought back.
struct PollAnswer {
    enum class Kind {
        Text,      // the characters collected; empty when there was no answer at all
        Garbled,   // an answer the buffer could not hold
        PortBusy,  // the port could not be used now (being re-opened): no request was sent
        Abandoned, // the application is quitting: the pass must end without judging the row
    };
    Kind kind = Kind::Text;
    QByteArray text;
    double answerMs = -1;   // from the request having left the line to the LF; -1 without an LF
    int lateBytes = 0;      // bytes discarded before this request while the line settled
    int echoes = 0;         // exact echoes of the request skipped while the answer was awaited
    bool leftDirty = false; // the exchange ended without a complete answer of its own: the line must settle

    static PollAnswer of(QByteArray t) { return {Kind::Text, std::move(t)}; }
};

// What an answer is for the row that asked.
struct AnswerVerdict {
    enum class Kind {
        Value,     // a reading
        NoAnswer,  // nothing, a cut-off answer, or at most 6 characters
        Garbled,   // more than 6 and at most MinAnswerLength characters that are no complete frame, or an
                   // answer the buffer could not hold: the port is re-opened
        Rejected,  // a complete frame that is not a reading for this request
        Exception, // an exception answer of the asked device to the asked function
    };
    enum class Reason { None, BadChecksum, WrongAddress, WrongFunction, Malformed };
    Kind kind = Kind::NoAnswer;
    Reason reason = Reason::None;
    uint16_t value = 0;
    int exceptionCode = 0;
};

// Judges an answer against its request. A complete frame (":", hex pairs, CR LF) is judged by its
// content whatever its length; other texts by the length rules of the poll pass.
AnswerVerdict JudgeAnswer(QByteArrayView request, const PollAnswer &answer, int minAnswerLength);

// How the poll pass reaches the ports. The real one waits with the message loop running.
class PollExchanger {
public:
    virtual ~PollExchanger() = default;
    // May wait a little (a re-open finishing) with the message loop running.
    virtual bool isOpen(int portIndex) = 0;
    // Empties the port's buffers, sends the request, waits for it to leave and collects the answer
    // until LF or 50 ms of silence.
    virtual PollAnswer exchange(int portIndex, const QByteArray &request, int minAnswerLength) = 0;
    virtual void startReopen(int portIndex) = 0;
    // Why the port is closed (device path and the system's reason); empty when it is open or unknown.
    virtual QString whyClosed(int) { return {}; }
    // The line's answer window. A failure is judged quick or slow (yellow with its non-answer record,
    // or red) on the time it took beyond what a window longer than the serial 50 ms adds.
    virtual int answerWindowMs(int) { return PollConst::WaitMs; }
};

// What a pass does to the world around it: panel edits and the log.
class PollSink {
public:
    virtual ~PollSink() = default;
    virtual void setColor(int row, EditColor color) = 0;
    virtual void setText(int row, const QString &text) = 0;
    virtual void append(const MessageRecord &record) = 0;
    // Checked after every wait: false ends the pass at once (configuration rebuilt, window closing).
    virtual bool stillValid() = 0;
};

// The poll table, its slots, and the per-row state machine of the poll pass. It runs on the
// acquisition's threads; the window thread touches it only while the acquisition is held.
//
// The rows of one port are polled in row order by one thread at a time; rows of different ports may
// be polled at once (RunPortSlot), since each row belongs to one port. What rows share (the answer
// times, the records, the settle bookkeeping) is judged under one lock, and every record is dated and
// appended inside it, so the log stays in time order.
class PollEngine {
public:
    struct Times {
        // Read by the windows while the acquisition writes them.
        std::atomic<double> LastAnswerTime{0};
        std::atomic<double> LastRecordDate{0};
        // The tick of the latest accepted answer; the "no data" look is measured on it, never on the
        // wall clock (which jumps at clock changes). AnswerFresh is false until the first answer and
        // once the look has found the answers old (so the tick's wrap cannot make them fresh again).
        uint32_t LastAnswerTick = 0;
        bool AnswerFresh = false;
        // True when the latest answer is older than `thresholdSec` at `tick` (or there is none).
        bool NoData(uint32_t tick, double thresholdSec);
    };

    // Builds the table from the poll list. portIndexOf maps a port name to its index (-1: none).
    void Scheduler(const QList<ChannelRow> &channels, const std::function<int(const QString &)> &portIndexOf);

    // Steps 5-7 of a pass: polls the rows of the current slot, then moves to the next slot.
    // Returns false when the sink said the pass must end (the slot is not advanced then).
    bool RunSlot(PollExchanger &ports, PollSink &sink, Times &times, const std::function<double()> &now,
                 const std::function<uint32_t()> &tick);
    // The same for the rows of `slot` on one port only (portIndex -1: the rows without a port), without
    // moving to the next slot. Calls for different ports may run at once on different threads.
    bool RunPortSlot(int slot, int portIndex, PollExchanger &ports, PollSink &sink, Times &times,
                     const std::function<double()> &now, const std::function<uint32_t()> &tick);
    // The ports with a row in `slot`, each once, in the order of their first row (-1: rows without one).
    std::vector<int> PortsOfSlot(int slot) const;
    void NextSlot() { CurrentSlot = CurrentSlot >= MaxSlot ? 0 : CurrentSlot + 1; }
    // Held while the rows' shared judgement runs; whoever reads `Times` beside the passes takes it.
    std::unique_lock<std::mutex> lockJudging() const { return std::unique_lock<std::mutex>(judge_); }

    // Pause: a pending unchanged value is closed with its closing reading (the log shows the value
    // held up to the pause), and every value edit is emptied.
    void ClearForPause(PollSink &sink, const Times &times, uint32_t tick);
    // Resume: the next accepted reading of every row is shown even when it equals LastValue (it is
    // logged only when it differs).
    void ShowNextReadings();

    // No table at all: nothing is polled until the next Scheduler.
    void Clear();

    int RowCount() const { return int(rows_.size()); }
    PollEntry &row(int r) { return rows_[size_t(r)]; } // 0-based
    const std::vector<PollEntry> &rows() const { return rows_; }
    int CurrentSlot = 0;
    int MaxSlot = 0;
    double NoDataThresholdSec = 1;
    // The longest back-off of an off-line row (0: none); the first is BackoffStartMs.
    uint32_t OfflineBackoffLimitMs = 10000;
    static constexpr uint32_t BackoffStartMs = 2000;
    uint64_t generation() const { return generation_; }
    // Communication counters of every row, since start or the last reset.
    CommStats Stats;

    // The text a value edit shows for a reading: scaled, general format, the locale's decimal separator.
    static QString formatValue(int32_t raw, double multiplier);

private:
    // Returns false when the pass must end.
    bool PollRow(int r, PollExchanger &ports, PollSink &sink, Times &times, const std::function<double()> &now,
                 const std::function<uint32_t()> &tick);
    void Accept(int r, uint16_t raw, PollSink &sink, Times &times, double now, uint32_t tick);
    // A failed poll; `garbled` jumps to the re-open at the next due poll.
    // `slackMs`: the part of the failure's time that the line's longer window accounts for.
    void Failed(int r, bool garbled, uint32_t t1, PollSink &sink, Times &times, double now, uint32_t tick,
                int slackMs = 0);
    // Returns whether the row's port is to be re-opened (done by the caller, outside the lock).
    bool OfflineStep(int r, uint32_t t1, PollSink &sink, Times &times, double now, uint32_t tick);
    void CloseUnchanged(int r, PollSink &sink, const Times &times, uint32_t tick);

    // A failed request of an off-line row: its next due polls are spaced further apart.
    void BackOff(PollEntry &e, uint32_t t1);
    void Count(PollEntry &e, const PollAnswer &answer, const AnswerVerdict &verdict, int portIndex);

    std::vector<PollEntry> rows_;
    uint64_t generation_ = 0;
    mutable std::mutex judge_;
    std::map<int, RowStats *> dirtiedBy_; // by port: the row whose exchange left the line to settle
};

// Decodes the value of an answer as the pass takes it: the text after the first ":" or CR.
// nullopt when the answer is rejected (bad checksum, exception, no value).
std::optional<uint16_t> DecodePollAnswer(const QByteArray &answer);
