/*
 * Runs the poll pass over a table of rows built from the channel list. Scheduler spreads the rows
 * over slots; RunSlot or RunPortSlot picks one slot's rows, and PollRow takes each row through its
 * period count, re-open, off-line ladder and back-off before it exchanges a request with the port.
 * Each answer is judged by JudgeAnswer, counted into the shared CommStats, and then accepted or
 * failed under the judging lock, which colours the panel, sets its texts and appends log records
 * through the sink. A generation counter, bumped on every rebuild or clear, lets a pass that
 * waited on a port see that the table changed and stop.
 */
#include "poll/PollEngine.h"
#include "serial/ModbusFrame.h"
#include "store/LogRecords.h"
#include "store/ValueKind.h"

#include <QLocale>
#include <algorithm>
#include <set>

// Rows keep the channel order. Each row costs RowBudget, and a row's slot is the budget so far
// divided by TimerInterval, so slots never decrease along rows_, which RunSlot relies on. With 16
// and 1000, rows 1-62 (budget up to 992) land in slot 0 and row 63 (1008) in slot 1.
void PollEngine::Scheduler(const QList<ChannelRow> &channels, const std::function<int(const QString &)> &portIndexOf)
{
    // A pass that waited on a port compares its saved generation with this one afterwards and
    // stops, instead of indexing a table rebuilt under it.
    ++generation_;
    rows_.clear();
    // Emptied before retain drops the counters of vanished rows, so no settle pointer here
    // outlives its RowStats.
    dirtiedBy_.clear();
    std::set<int> ids;
    rows_.reserve(size_t(channels.size()));
    MaxSlot = 0;
    NoDataThresholdSec = 1;
    int budget = 0;
    for (const ChannelRow &ch : channels) {
        PollEntry e;
        e.PortIndex = portIndexOf(ch.portName);
        e.Register = ch.reg;
        e.ChannelName = ch.channelName;
        e.Address = ch.address;
        e.DeviceID = ch.deviceId;
        e.ChannelNum = ch.channelNum;
        e.Period = ch.period;
        e.Multiplier = ch.multiplier;
        e.Row = ch;
        e.LastValue = ValueKind::StartValue(ch.type);
        NoDataThresholdSec = std::max<double>(NoDataThresholdSec, ch.period);
        // Register kinds 2 and 3 take 4 as the shortest answer and every other kind 11;
        // JudgeAnswer calls incomplete texts up to this length silence or garbled.
        e.MinAnswerLength = (ch.mbType == 2 || ch.mbType == 3) ? 4 : 11;
        // A kind outside 0-3 gets no request at all; the row shows red and is never sent.
        e.RequestFrame = Modbus::MakeReadRequest(ch.mbType, ch.address, ch.reg, 1);
        e.RequestLength = int(e.RequestFrame.size());
        budget += PollConst::RowBudget;
        if (budget >= PollConst::TimerInterval)
            MaxSlot = budget / PollConst::TimerInterval;
        e.Slot = MaxSlot;
        // Counters are keyed by Channels ID, so a row kept through a rebuild keeps its counts.
        e.Stats = Stats.bind(ch);
        ids.insert(ch.id);
        rows_.push_back(std::move(e));
    }
    Stats.retain(ids);
    // Twice the longest period, never under 2: periods 1 and 5 give 10.
    NoDataThresholdSec *= 2;
}

void PollEngine::Clear()
{
    ++generation_;
    rows_.clear();
    MaxSlot = 0;
    CurrentSlot = 0;
}

// Skips the rows of earlier slots, then polls the consecutive run of rows in the current slot;
// because rows_ is in slot order, that run holds all of them. A false from PollRow, or a rebuild
// during it, returns before NextSlot, so the same slot is tried again next time.
bool PollEngine::RunSlot(PollExchanger &ports, PollSink &sink, Times &times, const std::function<double()> &now,
                         const std::function<uint32_t()> &tick)
{
    const uint64_t gen = generation_;
    const int slot = CurrentSlot;
    int r = 0;
    while (r < RowCount() && rows_[size_t(r)].Slot < slot)
        ++r;
    for (; r < RowCount() && rows_[size_t(r)].Slot == slot; ++r) {
        if (!PollRow(r, ports, sink, times, now, tick) || gen != generation_)
            return false;
    }
    NextSlot();
    return true;
}

// Like RunSlot, but only for rows of portIndex, and it leaves CurrentSlot to the caller; each row
// belongs to one port, so calls for different ports poll different rows.
bool PollEngine::RunPortSlot(int slot, int portIndex, PollExchanger &ports, PollSink &sink, Times &times,
                             const std::function<double()> &now, const std::function<uint32_t()> &tick)
{
    const uint64_t gen = generation_;
    int r = 0;
    while (r < RowCount() && rows_[size_t(r)].Slot < slot)
        ++r;
    for (; r < RowCount() && rows_[size_t(r)].Slot == slot; ++r) {
        if (rows_[size_t(r)].PortIndex != portIndex)
            continue;
        if (!PollRow(r, ports, sink, times, now, tick) || gen != generation_)
            return false;
    }
    return true;
}

std::vector<int> PollEngine::PortsOfSlot(int slot) const
{
    // A linear search keeps each port once, in the order of its first row.
    std::vector<int> out;
    for (const PollEntry &e : rows_)
        if (e.Slot == slot && std::find(out.begin(), out.end(), e.PortIndex) == out.end())
            out.push_back(e.PortIndex);
    return out;
}

bool PollEngine::PollRow(int r, PollExchanger &ports, PollSink &sink, Times &times, const std::function<double()> &now,
                         const std::function<uint32_t()> &tick)
{
    {
        PollEntry &e = rows_[size_t(r)];
        // A row of Period 3 counts 1, 2, 0 and is polled only every third time its slot comes
        // round.
        if (e.Period > 1) {
            e.PeriodCounter = (e.PeriodCounter + 1) % e.Period;
            if (e.PeriodCounter != 0)
                return true;
        }
    }
    const uint32_t t1 = tick();
    if (rows_[size_t(r)].ReopenNext) { // after a garbled answer the line is re-opened before anything else
        PollEntry &e = rows_[size_t(r)];
        // Cleared first so the re-open costs only this one due poll; no request goes out on it.
        e.ReopenNext = false;
        if (e.PortIndex >= 0)
            ports.startReopen(e.PortIndex);
        return true;
    }
    // From the third failure on, due polls send nothing. OfflineStep counts them, writes the
    // off-line record when the count reaches 4, and at 8 resets the count and asks for a re-open,
    // which starts only after the judging lock is released.
    if (rows_[size_t(r)].FailCount >= PollConst::OfflineAfter) {
        bool reopen;
        {
            const auto judging = lockJudging();
            reopen = OfflineStep(r, t1, sink, times, now(), tick());
        }
        if (reopen && rows_[size_t(r)].PortIndex >= 0)
            ports.startReopen(rows_[size_t(r)].PortIndex);
        return true;
    }
    {
        // An off-line row backed off sends no request before its time; the ladder's other steps
        // keep the row's own period, so its records and re-opens come as before.
        PollEntry &e = rows_[size_t(r)];
        // The unsigned difference stays right across the tick's wrap.
        if (e.BackoffMs > 0 && uint32_t(t1 - e.BackoffFrom) < e.BackoffMs) {
            if (e.Stats) {
                const auto lock = Stats.lock();
                ++e.Stats->backedOff;
            }
            return true;
        }
    }
    const int portIndex = rows_[size_t(r)].PortIndex;
    const uint64_t gen = generation_;
    if (portIndex < 0 || rows_[size_t(r)].RequestFrame.isEmpty()) { // nothing to send it with: red, never logged
        sink.setColor(r, EditColor::Red);
        return true;
    }
    const bool open = ports.isOpen(portIndex);
    if (!sink.stillValid() || gen != generation_) // isOpen may wait for a re-open
        return false;
    if (!open) {
        // A port that cannot be opened is a device that does not answer: the same ladder, the same
        // records, while the port is tried again in the background.
        const auto judging = lockJudging();
        Failed(r, false, t1, sink, times, now(), tick());
        sink.setColor(r, EditColor::Red);
        return true;
    }
    // Copied before the exchange waits, since a rebuild meanwhile empties rows_.
    const QByteArray request = rows_[size_t(r)].RequestFrame;
    const int minLength = rows_[size_t(r)].MinAnswerLength;
    const PollAnswer answer = ports.exchange(portIndex, request, minLength);
    // The acquisition may have been stopped or held meanwhile.
    if (answer.kind == PollAnswer::Kind::Abandoned || !sink.stillValid() || gen != generation_)
        return false;
    if (answer.kind == PollAnswer::Kind::PortBusy) { // being re-opened right now: like a closed port
        sink.setColor(r, EditColor::Red);
        return true;
    }
    const AnswerVerdict verdict = JudgeAnswer(request, answer, minLength);
    // The part of a failure's time that a window longer than WaitMs accounts for: a 300 ms window
    // gives 250 ms, which Failed subtracts before it judges yellow.
    const int slack = std::max(0, ports.answerWindowMs(portIndex) - PollConst::WaitMs);
    // Held to the end of the row: counting, back-off and records are judged while no other port's
    // row is.
    const auto judging = lockJudging();
    Count(rows_[size_t(r)], answer, verdict, portIndex);
    // Only silence costs the line a whole window: a device that answers, even with an exception, is
    // polled at its own period.
    if (verdict.kind == AnswerVerdict::Kind::NoAnswer)
        BackOff(rows_[size_t(r)], t1);
    switch (verdict.kind) {
    case AnswerVerdict::Kind::Value: Accept(r, verdict.value, sink, times, now(), tick()); break;
    case AnswerVerdict::Kind::Garbled: Failed(r, true, t1, sink, times, now(), tick(), slack); break;
    default:
        // Silence, and complete frames that are no reading (an exception answer among them): the
        // normal ladder; a re-open of the line for one register's fault would starve its neighbours.
        Failed(r, false, t1, sink, times, now(), tick(), slack);
        break;
    }
    return true;
}

// Trace with the default limit: the first silent off-line request changes nothing, the second sets
// 2000, then 4000, 8000, and 10000 from then on. The cap is at least BackoffStartMs even when the
// limit is set lower.
void PollEngine::BackOff(PollEntry &e, uint32_t t1)
{
    if (!e.Offline || OfflineBackoffLimitMs == 0)
        return;
    // The first silent request after the re-open is asked at the row's own period: a device back
    // by then is read at once.
    if (++e.SilentOffline < 2)
        return;
    e.BackoffMs = e.BackoffMs == 0 ? BackoffStartMs : e.BackoffMs * 2;
    e.BackoffMs = std::min(e.BackoffMs, std::max(OfflineBackoffLimitMs, BackoffStartMs));
    e.BackoffFrom = t1;
    if (e.Stats) {
        const auto lock = Stats.lock();
        e.Stats->backoffMs = int(e.BackoffMs);
    }
}

// Late bytes are charged to the row whose exchange left this port unsettled when one is noted,
// otherwise to the row now asking; then this exchange replaces the note, nulling it when the line
// ended clean.
void PollEngine::Count(PollEntry &e, const PollAnswer &answer, const AnswerVerdict &verdict, int portIndex)
{
    if (answer.lateBytes > 0) {
        const auto it = dirtiedBy_.find(portIndex);
        RowStats *late = it != dirtiedBy_.end() && it->second ? it->second : e.Stats;
        if (late) {
            const auto lock = Stats.lock();
            late->lateBytes += uint64_t(answer.lateBytes);
        }
    }
    dirtiedBy_[portIndex] = answer.leftDirty ? e.Stats : nullptr;
    RowStats *s = e.Stats;
    if (!s)
        return;
    const auto lock = Stats.lock();
    ++s->requests;
    s->echoes += uint64_t(answer.echoes);
    switch (verdict.kind) {
    case AnswerVerdict::Kind::Value: ++s->answers; break;
    case AnswerVerdict::Kind::NoAnswer: ++s->noAnswer; break;
    case AnswerVerdict::Kind::Garbled: ++s->garbled; break;
    case AnswerVerdict::Kind::Rejected: ++s->rejected; break;
    case AnswerVerdict::Kind::Exception:
        ++s->exceptions;
        s->lastException = verdict.exceptionCode;
        break;
    }
    // Only an answer from the asked device, a reading or an exception, gives an answer time.
    if (answer.answerMs >= 0 &&
        (verdict.kind == AnswerVerdict::Kind::Value || verdict.kind == AnswerVerdict::Kind::Exception))
        s->recordAnswerTime(answer.answerMs);
}

// Writes the closing reading of a value held unchanged since UnchangedSince, once; zero means none
// is pending.
void PollEngine::CloseUnchanged(int r, PollSink &sink, const Times &times, uint32_t tick)
{
    PollEntry &e = rows_[size_t(r)];
    if (e.UnchangedSince != 0) {
        sink.append(LogRecords::closingReading(e.Row, e.LastValue, e.UnchangedSince, tick, times.LastRecordDate));
        e.UnchangedSince = 0;
    }
}

// Any accepted answer ends the failure series and the off-line state, so the row's next due poll
// goes out at its own period.
void PollEngine::Accept(int r, uint16_t raw, PollSink &sink, Times &times, double now, uint32_t tick)
{
    PollEntry &e = rows_[size_t(r)];
    e.FailCount = 0;
    e.FailTime = 0;
    if (e.Offline || e.BackoffMs) { // back at its own period at once
        e.Offline = false;
        e.SilentOffline = 0;
        e.BackoffMs = 0;
        if (e.Stats) {
            const auto lock = Stats.lock();
            e.Stats->backoffMs = 0;
        }
    }
    const int32_t v = ValueKind::Reading(raw, e.Row.type);
    times.LastAnswerTime = now;
    times.LastRecordDate = now;
    times.LastAnswerTick = tick;
    times.AnswerFresh = true;
    sink.setColor(r, EditColor::Normal);
    // An unchanged reading logs nothing; it moves UnchangedSince forward so that the later closing
    // reading carries the last time the value was seen.
    if (v == e.LastValue) {
        e.UnchangedSince = times.LastRecordDate;
        if (e.ShowNext) // shown again after a pause; nothing is logged for it
            sink.setText(r, formatValue(v, e.Multiplier));
        e.ShowNext = false;
        return;
    }
    e.ShowNext = false;
    // The pending unchanged span is closed before the new reading is appended, keeping the log in
    // time order.
    CloseUnchanged(r, sink, times, tick);
    sink.setText(r, formatValue(v, e.Multiplier));
    e.LastValue = v;
    sink.append(LogRecords::reading(e.Row, v, tick, now));
}

void PollEngine::Failed(int r, bool garbled, uint32_t t1, PollSink &sink, Times &times, double now, uint32_t tick,
                        int slackMs)
{
    CloseUnchanged(r, sink, times, tick);
    PollEntry &e = rows_[size_t(r)];
    if (garbled) {
        // Logged on the ladder like any failed poll; the next due poll re-opens the line.
        sink.setColor(r, EditColor::Red);
        e.ReopenNext = true;
    }
    e.FailCount += 1;
    // Each failure adds its time less slackMs, clamped at zero; for example, 260 ms taken with 250
    // ms of slack adds 10.
    e.FailTime += std::max(0, int(tick - t1) - slackMs);
    // Only a series still under YellowBelowMs turns yellow, and only its first failure writes the
    // non-answer record, so a series is logged once; a first failure already at 200 ms or more
    // writes none.
    if (e.FailTime < PollConst::YellowBelowMs) {
        sink.setColor(r, EditColor::Yellow);
        if (e.FailCount == 1) {
            e.LastValue = LogCode::ValueNoAnswer;
            times.LastRecordDate = now;
            sink.append(LogRecords::nonAnswer(e.Row, tick, now));
        }
    }
}

bool PollEngine::OfflineStep(int r, uint32_t t1, PollSink &sink, Times &times, double now, uint32_t tick)
{
    PollEntry &e = rows_[size_t(r)];
    // At ReopenAt the count restarts from 0, so after the caller's re-open the next due polls send
    // requests again.
    if (e.FailCount >= PollConst::ReopenAt) {
        e.FailCount = 0;
        return true;
    }
    e.FailCount += 1;
    e.FailTime += int(tick - t1);
    sink.setColor(r, EditColor::Red);
    // The LastValue check skips the off-line record while the row's latest record is already
    // off-line.
    if (e.FailCount == PollConst::OfflineRecordAt && e.LastValue != LogCode::ValueOffline) {
        e.LastValue = LogCode::ValueOffline;
        e.Offline = true;
        times.LastRecordDate = now;
        sink.append(LogRecords::offline(e.Row, tick, now));
    }
    return false;
}

void PollEngine::ClearForPause(PollSink &sink, const Times &times, uint32_t tick)
{
    // Under the judging lock, like every other record the engine appends.
    const auto judging = lockJudging();
    for (int r = 0; r < RowCount(); ++r) {
        CloseUnchanged(r, sink, times, tick);
        sink.setText(r, QString());
    }
}

void PollEngine::ShowNextReadings()
{
    for (PollEntry &e : rows_)
        e.ShowNext = true;
}

QString PollEngine::formatValue(int32_t raw, double multiplier)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    // Fifteen significant digits hide the binary error of the scaling: 1234 × 0.1 shows as 123.4,
    // with the locale's decimal separator.
    return locale.toString(raw * multiplier, 'g', 15);
}

std::optional<uint16_t> DecodePollAnswer(const QByteArray &answer)
{
    // The frame starts after whichever comes first, the first ':' or the first CR; a text with
    // neither decodes to nothing.
    const int colon = answer.indexOf(':');
    const int cr = answer.indexOf('\r');
    int start = -1;
    if (colon >= 0 && (cr < 0 || colon < cr))
        start = colon;
    else if (cr >= 0)
        start = cr;
    if (start < 0)
        return std::nullopt;
    Modbus::Answer a;
    const QByteArrayView after = QByteArrayView(answer).sliced(start + 1);
    if (Modbus::DecodeAnswer(after, 1, a) == 0 || a.values.empty())
        return std::nullopt;
    return a.values.front();
}

bool PollEngine::Times::NoData(uint32_t tick, double thresholdSec)
{
    // Once the answer is found stale, AnswerFresh stays false until Accept sets it again, so the
    // wrapped difference of a very old tick cannot look small; a threshold of 10 means more than
    // 10000 ticks.
    if (AnswerFresh && double(uint32_t(tick - LastAnswerTick)) > thresholdSec * 1000.0)
        AnswerFresh = false;
    return !AnswerFresh;
}

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// ":" + an even number (at least 6: address, function, checksum) of hex digits + CR LF, and nothing else.
bool isCompleteFrame(QByteArrayView t)
{
    const qsizetype n = t.size();
    // At least ':' plus 6 hex digits plus CR LF, 9 bytes in all, with an even count of hex digits
    // between.
    if (n < 1 + 6 + 2 || t[0] != ':' || t[n - 2] != '\r' || t[n - 1] != '\n' || (n - 3) % 2 != 0)
        return false;
    for (qsizetype i = 1; i < n - 2; ++i)
        if (!isHex(t[i]))
            return false;
    return true;
}

} // namespace

AnswerVerdict JudgeAnswer(QByteArrayView request, const PollAnswer &answer, int minAnswerLength)
{
    using K = AnswerVerdict::Kind;
    using R = AnswerVerdict::Reason;
    AnswerVerdict v;
    if (answer.kind == PollAnswer::Kind::Garbled) {
        v.kind = K::Garbled;
        return v;
    }
    const QByteArrayView text(answer.text);
    const qsizetype n = text.size();
    const bool complete = isCompleteFrame(text);
    // An incomplete text no longer than the row's minimum counts as silence up to 6 characters and
    // as garbled above that; with a minimum of 11, 8 characters are garbled. Longer incomplete
    // texts are judged by their content.
    if (!complete && n <= minAnswerLength) {
        v.kind = n > PollConst::GarbledAbove ? K::Garbled : K::NoAnswer;
        return v;
    }
    // The frame starts after the first ":" or CR, as the pass has always taken it.
    const qsizetype colon = text.indexOf(':');
    const qsizetype cr = text.indexOf('\r');
    qsizetype start = -1;
    if (colon >= 0 && (cr < 0 || colon < cr))
        start = colon;
    else if (cr >= 0)
        start = cr;
    v.kind = K::Rejected;
    v.reason = R::Malformed;
    // Needs the address and function digits after the start, and a request at least as long as ':'
    // plus its address and function.
    if (start < 0 || text.size() - (start + 1) < 4 || request.size() < 5)
        return v;
    const QByteArrayView body = text.sliced(start + 1);
    const int address = Modbus::HexByte(body.data());
    const int function = Modbus::HexByte(body.data() + 2);
    if (address != Modbus::HexByte(request.data() + 1)) {
        v.reason = R::WrongAddress;
        return v;
    }
    // The function is compared without the exception bit, so an exception answer to the asked
    // function passes here.
    if ((function & 0x7F) != Modbus::HexByte(request.data() + 3)) {
        v.reason = R::WrongFunction;
        return v;
    }
    if (!Modbus::AnswerLrcOk(body)) {
        v.reason = R::BadChecksum;
        return v;
    }
    if (function & 0x80) {
        v.kind = K::Exception;
        v.reason = R::None;
        // A body too short to hold a code records 0.
        v.exceptionCode = body.size() >= 6 ? Modbus::HexByte(body.data() + 4) : 0;
        return v;
    }
    // The byte count must be what the request asked for: an echo of the request, or another
    // request on the line, reads its register's high byte as the count.
    const bool words = function == 3 || function == 4;
    if (body.size() >= 6 && (words || function == 1 || function == 2)) {
        // For word reads the quantity's low byte sits at request offset 11, so a one-register read
        // expects a count of 2.
        const int quantity = Modbus::HexByte(request.data() + (words ? 11 : 9));
        const int expected = words ? 2 * quantity : (quantity + 7) / 8;
        if (request.size() < (words ? 13 : 11) || Modbus::HexByte(body.data() + 4) != expected)
            return v;
    }
    Modbus::Answer a;
    // A frame that fails to decode stays rejected as malformed.
    if (Modbus::DecodeAnswer(body, 1, a) == 0 || a.values.empty())
        return v;
    v.kind = K::Value;
    v.reason = R::None;
    v.value = a.values.front();
    return v;
}
