#include "central/StationStats.h"

StationStatsSource::StationStatsSource(QSqlDatabase db, const QList<CentralArchive::Log> &logs)
{
    int64_t offset = 0;
    for (qsizetype i = 0; i < logs.size(); ++i) {
        Part p;
        p.reader = std::make_unique<GraphStatsReader>(db, logs.at(i).source);
        p.offset = offset;
        p.lastId = i + 1 == logs.size() ? 0 : logs.at(i).lastId;
        offset += logs.at(i).lastId;
        parts_.push_back(std::move(p));
    }
}

const StationStatsSource::Part *StationStatsSource::partOf(int64_t id) const
{
    for (auto p = parts_.rbegin(); p != parts_.rend(); ++p)
        if (id > p->offset)
            return &*p;
    return nullptr;
}

StatInput StationStatsSource::read(int deviceId, const QList<int> &regs, double from, double to, double until)
{
    StatInput out = StatInput::over(regs, from, to, until);
    for (const Part &p : parts_) {
        StatInput in = p.reader->read(deviceId, regs, from, to, until);
        // The logs follow one another in time: what was in force before the range is the newest log's
        // record before it.
        for (size_t k = 0; k < in.before.size() && k < out.before.size(); ++k)
            if (in.before[k] && p.holds(in.before[k]->id)) {
                out.before[k] = in.before[k];
                out.before[k]->id += p.offset;
            }
        for (StatRecord r : in.records)
            if (p.holds(r.id)) {
                r.id += p.offset;
                out.records.push_back(r);
            }
    }
    // The real time between two records of one log; across a seam it is not known (a log begins with
    // its start record, so nothing is held across it anyway).
    out.elapsed = [this](int64_t a, int64_t b) -> std::optional<double> {
        const Part *pa = partOf(a), *pb = partOf(b);
        if (!pa || pa != pb)
            return std::nullopt;
        return pa->reader->elapsed(a - pa->offset, b - pa->offset);
    };
    return out;
}

std::optional<StatRecord> StationStatsSource::inForce(int deviceId, int reg, double at)
{
    for (auto p = parts_.rbegin(); p != parts_.rend(); ++p)
        if (auto r = p->reader->inForce(deviceId, reg, at); r && p->holds(r->id)) {
            r->id += p->offset;
            return r;
        }
    return std::nullopt;
}

QList<MessageRecord> StationStatsSource::records(int deviceId, const QList<int> &regs, double from, double to)
{
    QList<MessageRecord> out;
    for (const Part &p : parts_)
        for (const MessageRecord &r : p.reader->records(deviceId, regs, from, to))
            if (p.holds(r.id))
                out << r;
    return out;
}
