// History pages on a large log: the newest page, a middle page, the page before the last and the
// 5-second follow refresh, for three filters, with the reader's shapes and, in the same run, with the
// plain shape (the whole filter in one WHERE, ORDER BY ID LIMIT/OFFSET, a full count each time).
// Then the channel table window of one channel: a fresh window's first refresh (the newest page) and
// its 10-second refresh, through the window itself. Then the export of the whole filtered log over the
// first million records, with its memory.
// Usage: bench_history [records] [dir] [table|plainonce|noplain]   (default 10,000,000; the dir keeps the log for
// reruns; "table": the table window's cases alone; "plainonce": the plain shape's first open only, once,
// warm and cold, since on a large busy log its every page takes seconds; "noplain": the reader's shapes
// alone)
#include "LogGenerator.h"
#include "base/QtDialogs.h"
#include "history/HistoryFilter.h"
#include "history/HistoryTab.h"
#include "history/GridExport.h"
#include "history/LogExport.h"
#include "store/LogPageReader.h"
#include "store/MessageLog.h"
#include "station/Station.h"
#include "table/TTableView.h"
#include "table/TableLogic.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QScrollBar>
#include <QTableWidget>
#include <QTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kPage = 30; // records a page of a full-screen grid shows

double cpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double ms(const std::function<void()> &f)
{
    QElapsedTimer t;
    t.start();
    f();
    return t.nsecsElapsed() / 1e6;
}

// Median of a few runs (the first warms the cache).
double median(const std::function<void()> &f, int runs = 5)
{
    std::vector<double> v;
    for (int i = 0; i < runs; ++i)
        v.push_back(ms(f));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long rssKb(const char *key = "VmRSS:")
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toLong();
    return -1;
}

// Drops the log's pages from the page cache, as a night idle does (the file synced first, since only
// clean pages are dropped).
double load()
{
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

void evict(const QString &dbPath)
{
    for (const char *suffix : {"", "-wal"}) {
        const int fd = ::open(QFile::encodeName(dbPath + QLatin1String(suffix)).constData(), O_RDONLY);
        if (fd < 0)
            continue;
        ::fsync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// The first open (filter, count, newest page) on a fresh connection with the file evicted: what the
// operator waits for after a night idle.
double coldFirstOpen(const QString &dbPath, const QString &filter, LogPageReader::Shape shape)
{
    static int serial = 0;
    const QString name = QStringLiteral("cold-%1").arg(++serial);
    double t = 0;
    {
        QString why;
        QSqlDatabase db = Database::connectFromThread(dbPath, name, &why);
        evict(dbPath);
        LogPageReader reader(db, shape);
        t = ms([&] {
            reader.setFilter(filter);
            const qint64 rc = reader.count();
            reader.page(std::max<qint64>(0, rc - kPage), kPage);
        });
        const qint64 rc = reader.count();
        evict(dbPath);
        const double middle = ms([&] { reader.page(rc / 2, kPage); });
        std::printf("    cold %-8s first open %9.2f ms, then a middle page cold %9.2f ms (load %.1f)\n",
                    shape == LogPageReader::Shape::Plain ? "plain" : "branches", t, middle, load());
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return t;
}

struct Times {
    double first = 0, newest = 0, middle = 0, beforeLast = 0, follow = 0;
};

Times measure(Database &db, MessageLog &log, uint32_t &nextId, const QString &filter, LogPageReader::Shape shape,
              bool firstOnly = false)
{
    Times t;
    // A first open is a fresh reader's filter, count and newest page: the median of five fresh readers
    // (one under firstOnly), so that one lost time slice on a busy machine is not the figure.
    const auto firstOpen = [&] {
        LogPageReader fresh(db.sql(), shape);
        fresh.setFilter(filter);
        const qint64 n = fresh.count();
        fresh.page(std::max<qint64>(0, n - kPage), kPage);
    };
    t.first = firstOnly ? ms(firstOpen) : median(firstOpen);
    if (firstOnly)
        return t;
    LogPageReader reader(db.sql(), shape);
    reader.setFilter(filter);
    const qint64 rc = reader.count();
    t.newest = median([&] { reader.page(std::max<qint64>(0, rc - kPage), kPage); });
    t.middle = median([&] { reader.page(rc / 2, kPage); });
    t.beforeLast = median([&] { reader.page(std::max<qint64>(0, rc - 2 * kPage), kPage); });
    // A record arrives between refreshes, as while the monitor polls.
    ChannelRow ch;
    ch.deviceId = 3;
    ch.channelNum = 2;
    ch.reg = 18;
    ch.channelName = QStringLiteral("Канал 47");
    std::vector<double> follows;
    for (int i = 0; i < 5; ++i) {
        MessageRecord r = LogRecords::reading(ch, 1, nextId, LogGenerator::FirstDate + nextId / 86400.0);
        r.id = nextId++;
        log.append(r); // not timed: the appender's durable commit is the poll pass's cost
        follows.push_back(ms([&] {
            const qint64 n = reader.count();
            reader.page(std::max<qint64>(0, n - kPage), kPage);
        }));
    }
    std::sort(follows.begin(), follows.end());
    t.follow = follows[follows.size() / 2];
    return t;
}

// The table window of "Канал 47" (device 3, channel 2) with events shown, as a fresh window opens it:
// its first refresh counts the channel's whole log and reads the newest page; then a record arrives
// before each 10-second refresh. Five windows, five refreshes each.
void measureTable(const QString &dir, uint32_t &nextId)
{
    QtDialogs dialogs;
    Station station(QDir(dir).filePath(QStringLiteral("kestmonitor.INI")), SystemClock::instance(), dialogs);
    station.ProgramDir = dir;
    QString why;
    if (!station.openStore(&why)) {
        std::fprintf(stderr, "table window: %s\n", qPrintable(why));
        return;
    }
    station.NextMessageID = nextId;
    ChannelRow ch;
    ch.deviceId = 3;
    ch.channelNum = 2;
    ch.reg = 18;
    ch.channelName = QStringLiteral("Канал 47");
    std::vector<double> first, refresh, oldest, middle, coldOldest, coldMiddle;
    int rows = 0;
    qint64 rc = 0;
    for (int run = 0; run < 5; ++run) {
        TTableView tv(station);
        tv.DeviceID = ch.deviceId;
        tv.ChannelNum = ch.channelNum;
        tv.resize(520, 600);
        tv.show();
        tv.TimerOnShow->stop(); // the apply's settings file write is not the page's cost
        tv.Timer1->stop();
        tv.RegisterClause = TableLogic::registerClause(ch.deviceId, ch.channelNum, {}, 0, std::nullopt);
        first.push_back(ms([&] { tv.Refresh(); }));
        rows = tv.StringGrid1->rowCount();
        rc = tv.HistoryScrollBar->maximum();
        for (int i = 0; i < 5; ++i) {
            station.AppendRecord(
                LogRecords::reading(ch, 100 + i, 0, LogGenerator::FirstDate + station.NextMessageID / 86400.0));
            refresh.push_back(ms([&] { tv.Timer1Timer(); }));
        }
        // The scroll bar dragged to the top (the oldest page) and to the middle, warm and cold; the
        // cursor on the grid's edge row the bar moves towards, so that the move pages instead of
        // moving the cursor.
        const int top = tv.HistoryScrollBar->maximum();
        const auto toTopRow = [&] { tv.StringGrid1->setCurrentCell(0, 0); };
        const auto toBottomRow = [&] { tv.StringGrid1->setCurrentCell(tv.StringGrid1->rowCount() - 1, 0); };
        for (const bool cold : {false, true}) {
            toBottomRow();
            tv.HistoryScrollBar->setValue(top);
            toTopRow();
            if (cold)
                evict(station.database()->path());
            (cold ? coldOldest : oldest).push_back(ms([&] { tv.HistoryScrollBar->setValue(0); }));
            toBottomRow();
            if (cold)
                evict(station.database()->path());
            (cold ? coldMiddle : middle).push_back(ms([&] { tv.HistoryScrollBar->setValue(top / 2); }));
        }
    }
    for (auto *v : {&oldest, &middle, &coldOldest, &coldMiddle})
        std::sort(v->begin(), v->end());
    nextId = station.NextMessageID;
    std::sort(first.begin(), first.end());
    std::sort(refresh.begin(), refresh.end());
    std::printf("\ntable window, one channel with events (%lld records pass, %d rows a page), load %.1f:\n", rc, rows,
                load());
    std::printf("  newest page (fresh window, first refresh): median %.2f ms, max %.2f ms\n", first[first.size() / 2],
                first.back());
    std::printf("  10-second refresh after an append:        median %.2f ms, max %.2f ms\n",
                refresh[refresh.size() / 2], refresh.back());
    std::printf(
        "  oldest page (scroll bar to the top):        median %.2f ms, max %.2f ms; cold median %.2f ms, max %.2f "
        "ms\n",
        oldest[2], oldest.back(), coldOldest[2], coldOldest.back());
    std::printf(
        "  middle page (scroll bar to the middle):     median %.2f ms, max %.2f ms; cold median %.2f ms, max %.2f "
        "ms\n",
        middle[2], middle.back(), coldMiddle[2], coldMiddle.back());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const qint64 n = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLongLong() : 10000000;
    QTemporaryDir tmp;
    const QString dir = argc > 2 ? QString::fromLocal8Bit(argv[2]) : tmp.path();
    QDir().mkpath(dir);
    auto db = Database::open(dir);
    if (!db || !LogGenerator::generate(*db, n)) {
        std::fprintf(stderr, "could not generate the log\n");
        return 1;
    }
    MessageLog log(db->sql());
    const auto bounds = log.bounds();
    uint32_t nextId = bounds ? bounds->lastId + 1 : 1;
    // The generated records' span (a start-up benchmark run may have added a record dated today).
    const double lastDate = LogGenerator::FirstDate + n / 86400.0;

    // The filters as the history tab builds them: none, two channels with events, time bounds.
    QList<RegisterRow> regs;
    for (int c = 0; c < LogGenerator::Devices * LogGenerator::ChannelsPerDevice; ++c) {
        RegisterRow r;
        r.id = c;
        r.deviceId = c / LogGenerator::ChannelsPerDevice;
        r.channelNum = c % LogGenerator::ChannelsPerDevice + 1;
        r.reg = 16 + r.channelNum;
        r.channelMainValue = true;
        regs << r;
    }
    HistoryFilter::Lists none, two;
    two.SelectedChannels = {QStringLiteral("47"), QStringLiteral("212")};
    const double span = lastDate - LogGenerator::FirstDate;
    const struct {
        const char *name;
        QString text;
    } filters[] = {
        {"no filter", HistoryFilter::build(none, regs, true, 0, 0)},
        {"events hidden", HistoryFilter::build(none, regs, false, 0, 0)},
        {"two channels, events shown", HistoryFilter::build(two, regs, true, 0, 0)},
        {"time bounds (a tenth of the log, events hidden)",
         HistoryFilter::build(none, regs, false, LogGenerator::FirstDate + span * 0.45,
                              LogGenerator::FirstDate + span * 0.55)},
    };

    // "table": the table window's cases alone.
    if (argc > 3 && QString::fromLocal8Bit(argv[3]) == QLatin1String("table")) {
        measureTable(dir, nextId);
        return 0;
    }
    std::printf(
        "records: %u; page: %d records; times in ms (median of 5; the plain first open once under plainonce)\n\n",
        nextId - 1, kPage);
    std::printf("%-48s %-12s %10s %10s %10s %10s %10s\n", "filter", "shape", "first open", "newest", "middle",
                "before last", "follow");
    const bool plainOnce = argc > 3 && QString::fromLocal8Bit(argv[3]) == QLatin1String("plainonce");
    const bool noPlain = argc > 3 && QString::fromLocal8Bit(argv[3]) == QLatin1String("noplain");
    for (const auto &f : filters) {
        const Times b = measure(*db, log, nextId, f.text, LogPageReader::Shape::Branches);
        const Times p = noPlain ? Times{} : measure(*db, log, nextId, f.text, LogPageReader::Shape::Plain, plainOnce);
        std::printf("%-48s %-12s %10.2f %10.2f %10.2f %10.2f %10.2f\n", f.name, "branches", b.first, b.newest, b.middle,
                    b.beforeLast, b.follow);
        std::printf("%-48s %-12s %10.2f %10.2f %10.2f %10.2f %10.2f\n", "", "plain", p.first, p.newest, p.middle,
                    p.beforeLast, p.follow);
        std::printf("%-48s load %.1f\n", "", load());
        std::printf("%-48s %-12s %10.1f %10.1f %10.1f %10.1f %10.1f\n", "", "plain/branch", p.first / b.first,
                    p.newest / b.newest, p.middle / b.middle, p.beforeLast / b.beforeLast, p.follow / b.follow);
        std::fflush(stdout);
    }
    std::printf("\ncold (the log evicted from the page cache, a fresh connection):\n");
    for (const auto &f : filters) {
        std::printf("  %s\n", f.name);
        coldFirstOpen(db->path(), f.text, LogPageReader::Shape::Branches);
        if (!noPlain)
            coldFirstOpen(db->path(), f.text, LogPageReader::Shape::Plain);
        std::fflush(stdout);
    }

    measureTable(dir, nextId);

    // Export of the whole filtered log: the first million records, streamed in chunks.
    const qint64 exportCount = std::min<qint64>(1000000, nextId - 1);
    const QString out = QDir(dir).filePath(QStringLiteral("export.csv"));
    LogPageReader reader(db->sql());
    reader.setFilter(QString());
    const QStringList fields = HistoryFilter::Lists::defaultFields();
    QStringList devices;
    for (int d = 0; d < LogGenerator::Devices; ++d)
        devices << QStringLiteral("Прибор %1").arg(d);
    const long rssBefore = rssKb();
    long rssPeak = rssBefore;
    qint64 written = 0;
    const double cpuBefore = cpuMs();
    const double exportMs = ms([&] {
        QSaveFile file(out);
        file.open(QIODevice::WriteOnly);
        file.write(GridExport::line(LogCells::headers(fields), 4));
        qint64 after = 0;
        for (;;) {
            const QList<MessageRecord> chunk = reader.after(after, exportCount, 2000);
            if (chunk.isEmpty())
                break;
            file.write(GridExport::bytes(HistoryTab::exportRows(chunk, fields, devices, 0, 1e9), 4));
            written += chunk.size();
            after = chunk.last().id;
            rssPeak = std::max(rssPeak, rssKb());
        }
        file.commit();
    });
    const double exportCpu = cpuMs() - cpuBefore;
    std::printf("\nexport of %lld records, general way (records, cells, text): %.0f ms (%.0f ms of CPU), %lld bytes; "
                "resident memory %ld kB before, %ld kB at most during (load %.1f)\n",
                written, exportMs, exportCpu, qint64(QFile(out).size()), rssBefore, rssPeak, load());
    QFile::remove(out);
    // The way «Экспорт всего…» takes: lines in Windows-1251 straight from SQLite's column reads.
    const long fastRssBefore = rssKb();
    long fastRssPeak = fastRssBefore;
    written = 0;
    const double fastCpuBefore = cpuMs();
    const double fastMs = ms([&] {
        QSaveFile file(out);
        file.open(QIODevice::WriteOnly);
        file.write(GridExport::line(LogCells::headers(fields), 4));
        LogExport fast(fields, devices, 0, 1e9);
        qint64 after = 0;
        for (;;) {
            QByteArray bytes;
            const LogExport::Chunk c = fast.append(reader, after, exportCount, 2000, bytes);
            if (c.read == 0 || !c.encoded)
                break;
            file.write(bytes);
            written += c.read;
            after = c.lastId;
            fastRssPeak = std::max(fastRssPeak, rssKb());
        }
        file.commit();
    });
    std::printf("export of %lld records, the export's way (column reads to Windows-1251): %.0f ms (%.0f ms of CPU), "
                "%lld bytes; resident memory %ld kB before, %ld kB at most during (load %.1f)\n",
                written, fastMs, cpuMs() - fastCpuBefore, qint64(QFile(out).size()), fastRssBefore, fastRssPeak,
                load());
    QFile::remove(out);
    return 0;
}
