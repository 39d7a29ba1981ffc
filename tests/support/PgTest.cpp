/*
 * Keeps the one shared PgCluster in a file-level pointer, made by the first cluster() call and
 * destroyed by a gtest global environment after all tests. Each PgTest gets a fresh archive on a
 * healed server. The file also builds forwarder options aimed at an archive over TCP, and waits
 * for a forwarder to catch up.
 */
#include "support/PgTest.h"
#include "support/Fakes.h"

#include <memory>

namespace {

std::unique_ptr<PgCluster> theCluster;

struct ClusterEnvironment : ::testing::Environment {
    // Resetting here stops the server while the test process still runs, before static
    // destruction.
    void TearDown() override { theCluster.reset(); }
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

} // namespace

PgCluster &cluster()
{
    if (!theCluster)
        theCluster = std::make_unique<PgCluster>();
    return *theCluster;
}

void PgTest::SetUp()
{
    // A cluster that could not be made fails every test with its reason, without an attempt to
    // heal it.
    ASSERT_TRUE(cluster().ok()) << cluster().error().toStdString();
    ASSERT_TRUE(cluster().heal()) << cluster().error().toStdString();
    archive = cluster().newArchive(archiveOptions());
    ASSERT_FALSE(archive.isEmpty()) << cluster().error().toStdString();
}

void PgTest::TearDown()
{
    if (cluster().ok())
        cluster().heal();
}

Forwarder::Options forwarderOptions(const QString &dbPath, const QString &archive, const QString &station,
                                    int batchRows)
{
    Forwarder::Options o;
    o.dbPath = dbPath;
    o.connection = cluster().tcp(archive, QStringLiteral("kest_forwarder"));
    o.station = station;
    o.batchRows = batchRows;
    o.idleMs = 50;
    o.retryMs = 100;
    o.retryMaxMs = 200;
    o.mayCreateSchema = false;
    return o;
}

bool caughtUp(const Forwarder &f, qint64 lastId, int timeoutMs)
{
    return waitFor(
        [&] {
            const Forwarder::Status s = f.status();
            return s.state == Forwarder::State::UpToDate && s.sentId == lastId;
        },
        timeoutMs);
}
