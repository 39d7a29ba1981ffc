#pragma once
#include <QTimeZone>
#include <optional>

// The true instant of a logged local date-time (days since 1899-12-30 in the station's local time).
// The hour that repeats when the clocks go back is read twice: a record is put in the later of the
// two readings when the earlier one would lie before the previous record, so instants follow the
// records' order across the change. A time inside the spring gap is read with the offset before it.
class TrueInstant {
public:
    explicit TrueInstant(QTimeZone zone = QTimeZone::systemTimeZone()) : zone_(std::move(zone)) {}

    // Milliseconds since 1970-01-01 UTC; nullopt for a date no calendar of the zone can hold.
    std::optional<qint64> next(double localDays);
    // The previous record's instant (at a resume: the last one the archive holds).
    void setPrevious(std::optional<qint64> ms) { prev_ = ms; }

    // Local wall-clock milliseconds as if the zone were UTC.
    static qint64 wallMs(double localDays);

private:
    int offsetMs(qint64 utcMs) const;
    QTimeZone zone_;
    // The span between two transitions of the zone that the last lookup fell in: a backlog's
    // records mostly share one, and a zone lookup costs more than the rest of a record's sending.
    mutable qint64 spanFrom_ = 0, spanTo_ = 0;
    mutable int spanOffsetMs_ = 0;
    std::optional<qint64> prev_;
};
