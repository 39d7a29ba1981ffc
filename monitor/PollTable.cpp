/*
 * Turns the channel list into a polling table and polls the due rows, one timer slot per call.
 * Scheduler builds the rows and spreads them over slots. RunSlot polls the current slot's rows
 * through PollRow, which asks the exchanger for an answer and passes it to Accept or Failed, or to
 * OfflineStep once a row has failed too often. Each of these reports colors, texts and log records
 * to the sink and stamps the shared Times. A generation counter, bumped by Scheduler and Clear,
 * lets a poll that ran the event loop notice that the table was rebuilt meanwhile.
 */
#include "monitor/PollTable.h"
#include "serial/ModbusFrame.h"
#include "store/LogRecords.h"

#include <QLocale>
#include <algorithm>

void PollEngine::Scheduler(const QList<ChannelRow> &channels, const std::function<int(const QString &)> &portIndexOf)
{
    // Bumped first, so that a RunSlot or PollRow waiting inside an exchange sees the rebuild and
    // stops using rows_.
    ++generation_;
    rows_.clear();
    rows_.reserve(size_t(channels.size()));
    MaxSlot = 0;
    // Starts at 1 and is doubled at the end, so the threshold is twice the longest period and
    // never below 2.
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
        NoDataThresholdSec = std::max<double>(NoDataThresholdSec, ch.period);
        // An answer must be longer than this length before it is decoded; kinds 2 and 3 get the
        // shorter minimum.
        e.MinAnswerLength = (ch.mbType == 2 || ch.mbType == 3) ? 4 : 11;
        // A kind outside 0-3 gets no request at all; the row shows red and is never sent.
        e.RequestFrame = Modbus::MakeReadRequest(ch.mbType, ch.address, ch.reg, 1);
        e.RequestLength = int(e.RequestFrame.size());
        // Slots fill in row order. With a RowBudget of 20 and a TimerInterval of 50, the budgets
        // 20, 40, 60, 80, 100 put rows into slots 0, 0, 1, 1, 2. Slots therefore never decrease
        // along rows_, and RunSlot relies on that.
        budget += PollConst::RowBudget;
        if (budget >= PollConst::TimerInterval)
            MaxSlot = budget / PollConst::TimerInterval;
        e.Slot = MaxSlot;
        rows_.push_back(std::move(e));
    }
    NoDataThresholdSec *= 2;
}

void PollEngine::Clear()
{
    ++generation_;
    rows_.clear();
    MaxSlot = 0;
    CurrentSlot = 0;
}

bool PollEngine::RunSlot(PollExchanger &ports, PollSink &sink, Times &times, const std::function<double()> &now,
                         const std::function<uint32_t()> &tick)
{
    const uint64_t gen = generation_;
    const int slot = CurrentSlot;
    int r = 0;
    // Rows are ordered by slot, so skipping the earlier slots and stopping at the first later one
    // visits just this slot's rows.
    while (r < RowCount() && rows_[size_t(r)].Slot < slot)
        ++r;
    for (; r < RowCount() && rows_[size_t(r)].Slot == slot; ++r) {
        // A false result returns before CurrentSlot moves on, so the same slot is tried again on
        // the next call.
        if (!PollRow(r, ports, sink, times, now, tick) || gen != generation_)
            return false;
    }
    // Wraps to 0 after MaxSlot; with MaxSlot 0, every row is polled on every call.
    CurrentSlot = CurrentSlot >= MaxSlot ? 0 : CurrentSlot + 1;
    return true;
}

bool PollEngine::PollRow(int r, PollExchanger &ports, PollSink &sink, Times &times, const std::function<double()> &now,
                         const std::function<uint32_t()> &tick)
{
    {
        PollEntry &e = rows_[size_t(r)];
        // With Period 3 the counter goes 1, 2, 0, so the row is polled on every third call.
        // Periods of 0 and 1 poll on every call.
        if (e.Period > 1) {
            e.PeriodCounter = (e.PeriodCounter + 1) % e.Period;
            if (e.PeriodCounter != 0)
                return true;
        }
    }
    const uint32_t t1 = tick();
    if (rows_[size_t(r)].FailCount >= PollConst::OfflineAfter) {
        OfflineStep(r, t1, ports, sink, times, now(), tick());
        return true;
    }
    const int portIndex = rows_[size_t(r)].PortIndex;
    // Without a port, without a request frame, or with a closed port, the row turns red and no
    // failure is counted.
    if (portIndex < 0 || rows_[size_t(r)].RequestFrame.isEmpty() || !ports.isOpen(portIndex)) {
        sink.setColor(r, EditColor::Red);
        return true;
    }
    // The frame is copied and the generation kept because the exchange runs the event loop, during
    // which rows_ may be rebuilt.
    const uint64_t gen = generation_;
    const QByteArray request = rows_[size_t(r)].RequestFrame;
    const int minLength = rows_[size_t(r)].MinAnswerLength;
    const PollAnswer answer = ports.exchange(portIndex, request, minLength);
    // The message loop ran meanwhile: the table may be rebuilt or the window closing.
    if (answer.kind == PollAnswer::Kind::Abandoned || !sink.stillValid() || gen != generation_)
        return false;
    switch (answer.kind) {
    case PollAnswer::Kind::PortBusy: // being re-opened right now: like a closed port
        sink.setColor(r, EditColor::Red);
        return true;
    case PollAnswer::Kind::Garbled:
        // Reported as longer than GarbledAbove, so that Failed treats it as garbled.
        Failed(r, PollConst::GarbledAbove + 1, t1, sink, times, now(), tick());
        return true;
    default:
        break;
    }
    const int n = int(answer.text.size());
    if (n > minLength) {
        if (const auto v = DecodePollAnswer(answer.text)) {
            Accept(r, *v, sink, times, now(), tick());
            return true;
        }
        // A rejected answer is a garbled one, never a reading of 0.
        Failed(r, std::max(n, PollConst::GarbledAbove + 1), t1, sink, times, now(), tick());
        return true;
    }
    // A short or empty answer counts as garbled only if its length still exceeds GarbledAbove.
    Failed(r, n, t1, sink, times, now(), tick());
    return true;
}

void PollEngine::CloseUnchanged(int r, PollSink &sink, const Times &times, uint32_t tick)
{
    PollEntry &e = rows_[size_t(r)];
    // UnchangedSince is nonzero while repeated identical readings have gone unlogged. The closing
    // record carries the last value and the time it was last seen.
    if (e.UnchangedSince != 0) {
        sink.append(LogRecords::closingReading(e.Row, e.LastValue, e.UnchangedSince, tick, times.LastRecordDate));
        e.UnchangedSince = 0;
    }
}

void PollEngine::Accept(int r, uint16_t raw, PollSink &sink, Times &times, double now, uint32_t tick)
{
    PollEntry &e = rows_[size_t(r)];
    e.FailCount = 0;
    e.FailTime = 0;
    // Readings above MaxReading are clamped to it before they are compared and shown.
    const int32_t v = std::min<int32_t>(raw, PollConst::MaxReading);
    times.LastAnswerTime = now;
    times.LastRecordDate = now;
    sink.setColor(r, EditColor::Normal);
    if (v == e.LastValue) {
        // A repeat is not logged; only the time it was last seen is kept, for the closing record.
        e.UnchangedSince = times.LastRecordDate;
        if (e.ShowNext) // shown again after a pause; nothing is logged for it
            sink.setText(r, formatValue(v, e.Multiplier));
        e.ShowNext = false;
        return;
    }
    e.ShowNext = false;
    // The unchanged run is closed first, so its closing record comes before the new reading in the
    // log.
    CloseUnchanged(r, sink, times, tick);
    sink.setText(r, formatValue(v, e.Multiplier));
    e.LastValue = v;
    sink.append(LogRecords::reading(e.Row, v, tick, now));
}

void PollEngine::Failed(int r, int n, uint32_t t1, PollSink &sink, Times &times, double now, uint32_t tick)
{
    CloseUnchanged(r, sink, times, tick);
    PollEntry &e = rows_[size_t(r)];
    // A garbled answer jumps FailCount to GarbledFailCount before the usual increment, which moves
    // the row toward OfflineAfter faster than a silence does.
    if (n > PollConst::GarbledAbove) {
        sink.setColor(r, EditColor::Red);
        e.FailCount = PollConst::GarbledFailCount;
    }
    e.FailCount += 1;
    e.FailTime += int(tick - t1);
    // While the accumulated failure time is below YellowBelowMs the row turns yellow, overriding
    // the red just set. The no-answer record is written only when this failure brings FailCount to
    // 1, and LastValue takes the no-answer code, so that the next reading is compared against that
    // code.
    if (e.FailTime < PollConst::YellowBelowMs) {
        sink.setColor(r, EditColor::Yellow);
        if (e.FailCount == 1) {
            e.LastValue = LogCode::ValueNoAnswer;
            times.LastRecordDate = now;
            sink.append(LogRecords::nonAnswer(e.Row, tick, now));
        }
    }
}

void PollEngine::OfflineStep(int r, uint32_t t1, PollExchanger &ports, PollSink &sink, Times &times, double now,
                             uint32_t tick)
{
    PollEntry &e = rows_[size_t(r)];
    // Once offline, each call raises FailCount. At ReopenAt the port is re-opened and FailCount
    // drops to 0, so the row is polled normally again until it reaches OfflineAfter once more.
    if (e.FailCount >= PollConst::ReopenAt) {
        if (e.PortIndex >= 0)
            ports.startReopen(e.PortIndex);
        e.FailCount = 0;
        return;
    }
    e.FailCount += 1;
    e.FailTime += int(tick - t1);
    sink.setColor(r, EditColor::Red);
    // The LastValue check keeps later re-open cycles of the same outage from logging offline
    // again.
    if (e.FailCount == PollConst::OfflineRecordAt && e.LastValue != LogCode::ValueOffline) {
        e.LastValue = LogCode::ValueOffline;
        times.LastRecordDate = now;
        sink.append(LogRecords::offline(e.Row, tick, now));
    }
}

void PollEngine::ClearForPause(PollSink &sink, const Times &times, uint32_t tick)
{
    // Runs are closed before the texts are emptied; ShowNextReadings then lets the next identical
    // reading show again.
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
    // The default locale supplies the decimal separator. Fifteen significant digits hide binary
    // rounding: 1234 × 0.1 prints as 123.4.
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(raw * multiplier, 'g', 15);
}

std::optional<uint16_t> DecodePollAnswer(const QByteArray &answer)
{
    const int colon = answer.indexOf(':');
    const int cr = answer.indexOf('\r');
    // The frame starts after whichever of ':' and '\r' comes first; with neither, there is nothing
    // to decode.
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
