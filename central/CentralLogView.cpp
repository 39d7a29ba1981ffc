#include "central/CentralLogView.h"
#include "base/Dialogs.h"
#include "central/StationReaders.h"
#include "central/StationStats.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

namespace {

// The station's logs as one paged history. It takes the view's newest list of logs before it counts,
// never between a count and its pages, so that a page always matches the count it was found by.
class ArchivePages final : public LogPages {
public:
    explicit ArchivePages(CentralLogView &view) : view_(view) { start(); }

    bool setFilter(const QString &text) override
    {
        text_ = text;
        hasText_ = true;
        return reader_->setFilter(text);
    }
    const QString &filter() const override { return text_; }
    const QString &error() const override { return reader_->error(); }
    void invalidate() override
    {
        // A read that failed half way may have left some logs counted and some not: start over.
        start();
        if (hasText_)
            reader_->setFilter(text_);
    }
    qint64 count() override
    {
        if (generation_ != view_.logsGeneration()) {
            reader_->setLogs(view_.logs());
            generation_ = view_.logsGeneration();
        }
        return reader_->count();
    }
    QList<MessageRecord> page(qint64 start, int n) override { return reader_->page(start, n); }

private:
    void start()
    {
        reader_ = std::make_unique<StationPageReader>(view_.archive().database());
        reader_->setLogs(view_.logs());
        generation_ = view_.logsGeneration();
    }

    CentralLogView &view_;
    std::unique_ptr<StationPageReader> reader_;
    int generation_ = 0;
    QString text_;
    bool hasText_ = false;
};

} // namespace

CentralLogView::CentralLogView(CentralArchive &archive, const QString &station, Clock &clock, Dialogs &dialogs,
                               const QString &settingsPath)
    : archive_(archive), station_(station), stationClock_(*this, clock), dialogs_(dialogs), settings_(settingsPath)
{
    QDir().mkpath(QFileInfo(settingsPath).absolutePath());
    settings_.onWriteFailure = [this](const QString &why) {
        dialogs_.message(QString(), why, Dialogs::Icon::Stop, Dialogs::Ok);
    };
    try {
        logs_ = archive_.logs(station_);
    } catch (const std::exception &) {
        // No list yet: the windows find none, and the viewer's next refresh tries again.
    }
}

CentralLogView::~CentralLogView() { close(); }

double CentralLogView::StationClock::now() const
{
    double newest = 0;
    for (const CentralArchive::Log &log : view_.logs())
        newest = std::max(newest, log.lastDate);
    return newest > 0 ? newest : desk_.now();
}

void CentralLogView::close()
{
    closing_ = true;
    lock_.wake();
}

void CentralLogView::reloadLogs() { setLogs(archive_.logs(station_)); }

void CentralLogView::setLogs(const QList<CentralArchive::Log> &logs)
{
    const auto same = [](const CentralArchive::Log &a, const CentralArchive::Log &b) {
        return a.logId == b.logId && a.fromId == b.fromId && a.source.scopeBinds == b.source.scopeBinds;
    };
    bool changed = logs.size() != logs_.size();
    for (qsizetype i = 0; !changed && i < logs.size(); ++i)
        changed = !same(logs.at(i), logs_.at(i));
    // An older log's last ID bounds its part of the graph IDs: a newer one appearing moves it.
    for (qsizetype i = 0; !changed && i < logs.size(); ++i)
        changed = i + 1 < logs.size() && logs.at(i).lastId != logs_.at(i).lastId;
    logs_ = logs;
    if (changed)
        ++generation_;
}

QList<DeviceRow> CentralLogView::devices() { return archive_.deviceRows(station_); }

QList<RegisterRow> CentralLogView::registers() { return archive_.registerRows(station_); }

QList<ChannelRow> CentralLogView::channels() { return archive_.channelRows(station_); }

std::unique_ptr<LogPages> CentralLogView::pageReader() { return std::make_unique<ArchivePages>(*this); }

std::unique_ptr<GraphSource> CentralLogView::graphSource()
{
    return std::make_unique<StationGraphSource>(archive_.database(), logs_);
}

std::unique_ptr<GraphStatsSource> CentralLogView::statsSource()
{
    return std::make_unique<StationStatsSource>(archive_.database(), logs_);
}

LogView::ReadThread CentralLogView::readThread()
{
    const QString connection = archive_.connection();
    const QList<CentralArchive::Log> logs = logs_;
    // One reader thread per archive: a window's reads carry its station's logs.
    return {QStringLiteral("central:") + connection,
            [connection](const QString &name, QString *why, std::function<void()> *interrupt) {
                return CentralArchive::openReader(connection, name, why, interrupt);
            },
            [logs](QSqlDatabase db) -> std::unique_ptr<GraphSource> {
                return std::make_unique<StationGraphSource>(db, logs);
            }};
}

qint64 CentralLogView::newestId() { return StationGraphSource(archive_.database(), logs_).newest().first; }

double CentralLogView::lastRecordDate() { return StationGraphSource(archive_.database(), logs_).newest().second; }

double CentralLogView::firstLogDate() { return logs_.isEmpty() ? 0 : logs_.first().firstDate; }
