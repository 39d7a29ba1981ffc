/*
 * Keeps the counters of each poll row, keyed by channel ID, and what is known of each port, keyed
 * by port name, and turns both into table cells and tooltips. bind and retain shape the rows when
 * a poll table is built. The counters are bumped elsewhere, and reset zeroes them and moves the
 * start time. portTotals sums the rows by the line each one is on and joins the port's own info.
 * The CommStatsTable functions give each column a header, a sort key and a display text, so the
 * model and the totals grid read from one place.
 */
#include "poll/CommStats.h"
#include "store/Rows.h"

#include <QLocale>
#include <algorithm>

// timedAnswers counts only answers that were timed, so sumAnswerMs divided by it gives their mean.
// For example, 12.5 then 7.5 leaves timedAnswers 2, last 7.5, sum 20 and max 12.5.
void RowStats::recordAnswerTime(double ms)
{
    ++timedAnswers;
    lastAnswerMs = ms;
    sumAnswerMs += ms;
    maxAnswerMs = std::max(maxAnswerMs, ms);
}

// Only the counters are cleared: the row's identity, line and backoffMs stay. A lastAnswerMs of -1
// shows as a dash through ms().
void RowStats::clearCounters()
{
    requests = answers = noAnswer = garbled = rejected = exceptions = lateBytes = echoes = backedOff = 0;
    lastException = 0;
    timedAnswers = 0;
    lastAnswerMs = -1;
    sumAnswerMs = maxAnswerMs = 0;
}

// operator[] makes the row on an ID's first bind and reuses it afterwards, so a rebuild keeps the
// counters of a channel it keeps. The returned pointer stays valid until retain erases that ID.
RowStats *CommStats::bind(const ChannelRow &row)
{
    const Lock l = lock();
    RowStats &s = rows_[row.id];
    s.channelId = row.id;
    s.portName = row.portName;
    s.address = row.address;
    s.reg = row.reg;
    s.mbType = row.mbType;
    s.channelName = row.channelName;
    s.backoffMs = 0; // a new poll table starts every row at its own period
    return &s;
}

// Erases every row whose ID is not in ids; erase returns the next iterator, so the loop never
// steps on an erased node. An empty set drops all rows.
void CommStats::retain(const std::set<int> &ids)
{
    const Lock l = lock();
    for (auto it = rows_.begin(); it != rows_.end();)
        it = ids.count(it->first) ? std::next(it) : rows_.erase(it);
}

// Rows and port entries survive; only counts, the refusal count and its last peer are zeroed,
// while port state, address and peer stay as last reported.
void CommStats::reset(const QDateTime &at)
{
    const Lock l = lock();
    for (auto &[id, s] : rows_)
        s.clearCounters();
    for (auto &[name, p] : ports_) {
        p.missedCycles = p.refused = 0;
        p.lastRefusedPeer.clear();
    }
    since_ = at;
}

// Unlike the writers, rows() and find() take no lock themselves. The pointers they return point
// into rows_ and last only while the row is not erased.
std::vector<const RowStats *> CommStats::rows() const
{
    std::vector<const RowStats *> out;
    out.reserve(rows_.size());
    for (const auto &[id, s] : rows_)
        out.push_back(&s);
    return out;
}

const RowStats *CommStats::find(int channelId) const
{
    const auto it = rows_.find(channelId);
    return it == rows_.end() ? nullptr : &it->second;
}

// ports_[portName] creates the port's entry the first time any setter names it.
void CommStats::setPortState(const QString &portName, const QString &state)
{
    const Lock l = lock();
    ports_[portName].state = state;
}

void CommStats::setPortLine(const QString &portName, const QString &address, const QString &peer)
{
    const Lock l = lock();
    PortInfo &p = ports_[portName];
    p.address = address;
    p.peer = peer;
}

// Counts a tick that found the port still busy with an earlier pass.
void CommStats::countMissedCycle(const QString &portName)
{
    const Lock l = lock();
    ++ports_[portName].missedCycles;
}

// Adds n to the running total of refused connections, but keeps only the newest peer.
void CommStats::addRefused(const QString &portName, uint64_t n, const QString &lastPeer)
{
    const Lock l = lock();
    PortInfo &p = ports_[portName];
    p.refused += n;
    p.lastRefusedPeer = lastPeer;
}

// Each port total collects the rows that name the same line. If "COM3" and its raw device both
// have line "COM3", they give one total with rows 2. The list comes out in the order of the port
// names.
QList<PortTotals> CommStats::portTotals() const
{
    const Lock l = lock();
    std::map<QString, PortTotals> byPort;
    for (const auto &[id, s] : rows_) {
        // A row whose line was never set counts under the port name it was bound with.
        const QString &port = s.line.isEmpty() ? s.portName : s.line;
        PortTotals &t = byPort[port];
        t.portName = port;
        ++t.rows;
        t.requests += s.requests;
        t.answers += s.answers;
        t.noAnswer += s.noAnswer;
        t.garbled += s.garbled;
        t.rejected += s.rejected;
        t.exceptions += s.exceptions;
        t.lateBytes += s.lateBytes;
        t.echoes += s.echoes;
    }
    // Port info is joined only for names that have rows, so a port entry with no row appears in no
    // total.
    for (auto &[name, t] : byPort)
        if (const auto it = ports_.find(name); it != ports_.end()) {
            const PortInfo &p = it->second;
            t.state = p.state;
            t.address = p.address;
            t.peer = p.peer;
            t.missedCycles = p.missedCycles;
            t.refused = p.refused;
            t.lastRefusedPeer = p.lastRefusedPeer;
        }
    QList<PortTotals> out;
    for (const auto &[name, t] : byPort)
        out << t;
    return out;
}

// Meanings of the Modbus exception codes; 0 means no exception and gives an empty string, and any
// code not listed, such as 9, gives the "unknown code" text.
QString ExceptionMeaning(int code)
{
    switch (code) {
    case 0: return QString();
    case 1: return QStringLiteral("недопустимая функция");
    case 2: return QStringLiteral("недопустимый адрес данных");
    case 3: return QStringLiteral("недопустимое значение данных");
    case 4: return QStringLiteral("отказ прибора");
    case 5: return QStringLiteral("запрос принят, выполняется");
    case 6: return QStringLiteral("прибор занят");
    case 7: return QStringLiteral("отрицательное подтверждение");
    case 8: return QStringLiteral("ошибка чётности памяти");
    case 10: return QStringLiteral("шлюз: путь недоступен");
    case 11: return QStringLiteral("шлюз: прибор не отвечает");
    default: return QStringLiteral("неизвестный код");
    }
}

namespace {

// A negative value stands for no measurement and shows as a dash. Otherwise one decimal with the
// locale's decimal mark and no grouping, so 1234.56 shows as 1234.6.
QString ms(double v)
{
    if (v < 0)
        return QStringLiteral("—");
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(v, 'f', 1);
}

// The code is shown as two upper-case hex digits, followed by its meaning in brackets; for
// example, 11 gives 0B.
QString exceptionText(const RowStats &s)
{
    if (s.lastException == 0)
        return QStringLiteral("—");
    return QStringLiteral("%1 (%2)").arg(QStringLiteral("%1").arg(s.lastException, 2, 16, QLatin1Char('0')).toUpper(),
                                         ExceptionMeaning(s.lastException));
}

// Four upper-case hex digits at least: 300 gives 0x012C. The width is only a minimum, so larger
// values keep all their digits.
QString registerText(int reg)
{
    return QStringLiteral("0x") + QStringLiteral("%1").arg(reg, 4, 16, QLatin1Char('0')).toUpper();
}

} // namespace

// The exception, echo and backoff lines appear only when non-zero. The backoff is in seconds with
// four significant digits, so 2500 ms shows as 2.5. The maximum shows a dash until an answer is
// timed, since its 0 would look like a real time.
QString StatsToolTip(const RowStats &s)
{
    QStringList lines;
    lines << QStringLiteral("Запросов: %1").arg(s.requests) << QStringLiteral("Ответов: %1").arg(s.answers)
          << QStringLiteral("Нет ответа: %1").arg(s.noAnswer) << QStringLiteral("Искажённых ответов: %1").arg(s.garbled)
          << QStringLiteral("Отвергнутых ответов: %1").arg(s.rejected)
          << QStringLiteral("Исключений: %1").arg(s.exceptions);
    if (s.lastException != 0)
        lines << QStringLiteral("Последнее исключение: %1").arg(exceptionText(s));
    if (s.echoes != 0)
        lines << QStringLiteral("Эхо запросов пропущено: %1").arg(s.echoes);
    if (s.backoffMs > 0)
        lines << QStringLiteral("Вне связи: опрашивается раз в %1 с")
                     .arg(QLocale().toString(s.backoffMs / 1000.0, 'g', 4));
    lines << QStringLiteral("Поздних байтов отброшено: %1").arg(s.lateBytes)
          << QStringLiteral("Время ответа, мс: последнее %1, среднее %2, наибольшее %3")
                 .arg(ms(s.lastAnswerMs), ms(s.meanAnswerMs()), ms(s.timedAnswers ? s.maxAnswerMs : -1));
    return lines.join(QLatin1Char('\n'));
}

namespace CommStatsTable {

QString header(int column)
{
    switch (column) {
    case Port: return QStringLiteral("Порт");
    case Address: return QStringLiteral("Прибор");
    case Register: return QStringLiteral("Регистр");
    case Channel: return QStringLiteral("Канал");
    case Requests: return QStringLiteral("Запросов");
    case Answers: return QStringLiteral("Ответов");
    case NoAnswer: return QStringLiteral("Нет ответа");
    case Garbled: return QStringLiteral("Искажено");
    case Rejected: return QStringLiteral("Отвергнуто");
    case Exceptions: return QStringLiteral("Исключений");
    case LastException: return QStringLiteral("Последнее исключение");
    case LateBytes: return QStringLiteral("Поздние байты");
    case Echoes: return QStringLiteral("Эхо");
    case LastMs: return QStringLiteral("Ответ, мс");
    case MeanMs: return QStringLiteral("Среднее, мс");
    case MaxMs: return QStringLiteral("Наибольшее, мс");
    case Backoff: return QStringLiteral("Опрос вне связи, с");
    case BackedOff: return QStringLiteral("Пропущено опросов");
    default: return QString();
    }
}

// Counters are returned as qulonglong and times as doubles so that sorting compares numbers, not
// text. Rows with no timed answer sort with -1, below every real time.
QVariant sortKey(const RowStats &s, int column)
{
    switch (column) {
    case Port: return s.portName;
    case Address: return s.address;
    case Register: return s.reg;
    case Channel: return s.channelName;
    case Requests: return qulonglong(s.requests);
    case Answers: return qulonglong(s.answers);
    case NoAnswer: return qulonglong(s.noAnswer);
    case Garbled: return qulonglong(s.garbled);
    case Rejected: return qulonglong(s.rejected);
    case Exceptions: return qulonglong(s.exceptions);
    case LastException: return s.lastException;
    case LateBytes: return qulonglong(s.lateBytes);
    case Echoes: return qulonglong(s.echoes);
    case LastMs: return s.lastAnswerMs;
    case MeanMs: return s.meanAnswerMs();
    case MaxMs: return s.timedAnswers ? s.maxAnswerMs : -1.0;
    case Backoff: return s.backoffMs;
    case BackedOff: return qulonglong(s.backedOff);
    default: return {};
    }
}

// Only columns that need formatting are listed. Every other column falls back to its sort key's
// text, so counters show as plain digits. A backoff of 0 shows as a dash.
QString text(const RowStats &s, int column)
{
    switch (column) {
    case Port: return s.portName;
    case Address: return QString::number(s.address);
    case Register: return registerText(s.reg);
    case Channel: return s.channelName;
    case LastException: return exceptionText(s);
    case LastMs: return ms(s.lastAnswerMs);
    case MeanMs: return ms(s.meanAnswerMs());
    case MaxMs: return ms(s.timedAnswers ? s.maxAnswerMs : -1);
    case Backoff: return s.backoffMs > 0 ? QLocale().toString(s.backoffMs / 1000.0, 'g', 4) : QStringLiteral("—");
    default: return sortKey(s, column).toString();
    }
}

QString totalsHeader(int column)
{
    switch (column) {
    case TPort: return QStringLiteral("Порт");
    case TAddress: return QStringLiteral("Адрес");
    case TRows: return QStringLiteral("Регистров");
    case TRequests: return QStringLiteral("Запросов");
    case TAnswers: return QStringLiteral("Ответов");
    case TFailures: return QStringLiteral("Сбоев");
    case TNoAnswer: return QStringLiteral("Нет ответа");
    case TGarbled: return QStringLiteral("Искажено");
    case TRejected: return QStringLiteral("Отвергнуто");
    case TExceptions: return QStringLiteral("Исключений");
    case TLateBytes: return QStringLiteral("Поздние байты");
    case TEchoes: return QStringLiteral("Эхо");
    case TMissed: return QStringLiteral("Пропущено циклов");
    case TRefused: return QStringLiteral("Отказано входящих");
    case TState: return QStringLiteral("Состояние");
    default: return QString();
    }
}

// The address shows the peer in brackets when one is known, and a dash when there is no address at
// all. Refusals name the last peer only when there is a count and a peer, and an empty state reads
// as open.
QString totalsText(const PortTotals &t, int column)
{
    switch (column) {
    case TPort: return t.portName;
    case TAddress:
        if (t.address.isEmpty())
            return QStringLiteral("—");
        return t.peer.isEmpty() ? t.address : QStringLiteral("%1 (%2)").arg(t.address, t.peer);
    case TRows: return QString::number(t.rows);
    case TRequests: return QString::number(t.requests);
    case TAnswers: return QString::number(t.answers);
    case TFailures: return QString::number(t.failures());
    case TNoAnswer: return QString::number(t.noAnswer);
    case TGarbled: return QString::number(t.garbled);
    case TRejected: return QString::number(t.rejected);
    case TExceptions: return QString::number(t.exceptions);
    case TLateBytes: return QString::number(t.lateBytes);
    case TEchoes: return QString::number(t.echoes);
    case TMissed: return QString::number(t.missedCycles);
    case TRefused:
        return t.refused == 0 || t.lastRefusedPeer.isEmpty()
                   ? QString::number(t.refused)
                   : QStringLiteral("%1 (последнее: %2)").arg(t.refused).arg(t.lastRefusedPeer);
    case TState: return t.state.isEmpty() ? QStringLiteral("открыт") : t.state;
    default: return QString();
    }
}

} // namespace CommStatsTable
