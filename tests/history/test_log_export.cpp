// The whole-log export's fast lines against the general way (records, cells, Windows-1251) on a real
// log: every byte the same, for every field list, and a cell that does not encode is said, not written.
#include "history/GridExport.h"
#include "history/HistoryFilter.h"
#include "history/HistoryTab.h"
#include "history/LogExport.h"
#include "history/LogPaging.h"
#include "store/Database.h"
#include "store/LogPageReader.h"
#include "store/LogRecords.h"
#include "store/MessageLog.h"

#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Test fixture holding a fresh database in a temporary directory with a message log on it. Members
// are destroyed in reverse order, so the log goes before the database and the database before its
// directory is removed.
struct Log {
    Log()
    {
        db = Database::open(dir.path());
        // The database is thrown away after the test, so SQLite may skip syncing to disk to make
        // the many appends faster.
        QSqlQuery(db->sql()).exec(QStringLiteral("PRAGMA synchronous=OFF"));
        log = std::make_unique<MessageLog>(db->sql());
    }
    void append(MessageRecord r)
    {
        // Ids count up from 1, so the record built at loop index i gets id i + 1; the second test
        // relies on this.
        r.id = nextId++;
        // A fatal assertion here only returns from append, but it still fails the test.
        ASSERT_TRUE(log->append(r));
    }
    QTemporaryDir dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<MessageLog> log;
    uint32_t nextId = 1;
};

// Every kind of record and cell: events, non-answers, negative and fractional values, names that
// need quotes, Cyrillic, an empty name, control characters, devices out of the list, dates at the
// edge of a second and of a day.
void fill(Log &f, const QString &oddName = QString())
{
    const QString names[] = {"Канал 1", "T;2", "кавычка \"x\"", "", "tab\there", "plain"};
    for (int i = 0; i < 400; ++i) {
        // Every seventh date is pushed by 0.9999999 to sit just short of a whole-day step; for i =
        // 7 that gives 44097 + 0.0864199 + 0.9999999 = 44098.0864198.
        const double date = 44097.0 + i * 0.0123457 + (i % 7 == 0 ? 0.9999999 : 0);
        // Every 23rd index is an event instead of a channel record. It is a Stop when i is also a
        // multiple of 46 (0, 46, 92), and a Start otherwise (23, 69).
        if (i % 23 == 0) {
            f.append(LogRecords::event(i % 46 ? LogEvent::Start : LogEvent::Stop,
                                       i % 46 ? LogCode::DirectionStart : LogCode::DirectionStop, uint32_t(i), date));
            continue;
        }
        ChannelRow ch;
        // Every fifth record names device 40, which is outside the four-entry device list the
        // tests pass.
        ch.deviceId = i % 5 == 0 ? 40 : i % 4;
        ch.channelNum = i % 3 + 1;
        ch.reg = 16 + i % 9;
        ch.multiplier = i % 2 ? 0.1 : 1.0 / 3;
        ch.channelName = names[i % 6];
        // Index 11 and its multiples give non-answers, unless they were already taken as events,
        // as index 0 is. The readings run from (0 - 6) * 137 = -822 up to 822.
        MessageRecord r = i % 11 == 0 ? LogRecords::nonAnswer(ch, uint32_t(i) * 3000000u, date)
                                      : LogRecords::reading(ch, (i % 13 - 6) * 137, uint32_t(i), date);
        // Only index 333 takes the odd name, so it is stored under id 334.
        if (i == 333 && !oddName.isEmpty())
            r.name = oddName;
        r.message = i % 2 ? QStringLiteral(":0103;00") : QStringLiteral("запрос");
        f.append(r);
    }
}

// Builds the reference bytes the general way. It pages the filtered log 37 records at a time after
// the last id seen, turns each page into rows, encodes them, and stops on the first empty page.
QByteArray general(LogPageReader &reader, const QStringList &fields, const QStringList &devices, double from,
                   double upper)
{
    const int columns = int(LogCells::headers(fields).size());
    QByteArray out;
    qint64 after = 0;
    for (;;) {
        const QList<MessageRecord> chunk = reader.after(after, reader.lastSeenId(), 37);
        if (chunk.isEmpty())
            return out;
        out += GridExport::bytes(HistoryTab::exportRows(chunk, fields, devices, from, upper), columns);
        after = chunk.last().id;
    }
}

} // namespace

TEST(LogExport, WritesTheBytesOfTheGeneralWay)
{
    Log f;
    fill(f);
    const QStringList devices{"Прибор 0", "Прибор;1", "", "D 3"};
    QStringList all;
    for (const RecordFilter::Field &fld : RecordFilter::messagesCatalogue())
        all << fld.name.toLower();
    const QList<QStringList> fieldLists{HistoryFilter::Lists::defaultFields(),
                                        all,
                                        {"Name"},
                                        {"Value", "Nonsense", "date", "PortName", ""},
                                        {"ID"}};
    const struct {
        QString filter;
        double from, upper;
    } cases[] = {{"", 0, 1e9}, {"[Status]<>'255'", 44098.0, 44100.5}, {"[Status]='255' OR [DeviceID]='1'", 0, 1e9}};
    for (const auto &c : cases) {
        for (const QStringList &fields : fieldLists) {
            SCOPED_TRACE((c.filter + " | " + fields.join(',')).toStdString());
            LogPageReader reader(f.db->sql());
            ASSERT_TRUE(reader.setFilter(c.filter));
            // Both ways page up to reader.lastSeenId(), which is read after count() has run.
            reader.count();
            const QByteArray want = general(reader, fields, devices, c.from, c.upper);
            // An empty reference would let the comparison below pass without checking anything.
            ASSERT_FALSE(want.isEmpty());
            LogExport fast(fields, devices, c.from, c.upper);
            QByteArray got;
            qint64 after = 0;
            for (;;) {
                // Same page size as the general way. The loop ends on a chunk that reads nothing
                // and resumes after each chunk's last id.
                const LogExport::Chunk chunk = fast.append(reader, after, reader.lastSeenId(), 37, got);
                ASSERT_TRUE(chunk.encoded);
                if (chunk.read == 0)
                    break;
                after = chunk.lastId;
            }
            EXPECT_EQ(got, want);
        }
    }
}

TEST(LogExport, ACellThatDoesNotEncodeStopsIt)
{
    Log f;
    fill(f, QStringLiteral("Канал ≠ 5"));
    LogPageReader reader(f.db->sql());
    ASSERT_TRUE(reader.setFilter(""));
    reader.count();
    LogExport fast(HistoryFilter::Lists::defaultFields(), {}, 0, 1e9);
    QByteArray out;
    const LogExport::Chunk first = fast.append(reader, 0, reader.lastSeenId(), 300, out);
    EXPECT_TRUE(first.encoded);
    // Ids 1 to 300 do not include 334, so the first chunk encodes all 300 records.
    EXPECT_EQ(first.read, 300);
    const LogExport::Chunk second = fast.append(reader, first.lastId, reader.lastSeenId(), 300, out);
    // The chunk after id 300 reaches the odd name and stops there, reporting that record's id.
    EXPECT_FALSE(second.encoded);
    EXPECT_EQ(second.lastId, 334); // the record of the name
    // A channel's name that is not in the code page only matters where it is shown.
    LogExport withoutNames({"Date", "Value"}, {}, 0, 1e9);
    QByteArray rest;
    EXPECT_TRUE(withoutNames.append(reader, 0, reader.lastSeenId(), 1000, rest).encoded);
}
