#pragma once
#include "historian/Forwarder.h"
#include "support/PgCluster.h"

#include <gtest/gtest.h>

// The one cluster of a test executable: made at the first call, stopped and removed when the tests end.
PgCluster &cluster();

// A test on the shared cluster with an archive of its own. The cluster is healed around each test, so
// one that failed with the server held or stopped leaves the next ones a working server.
class PgTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // What follows CREATE DATABASE name for the test's archive (a template, a locale).
    virtual QString archiveOptions() const { return {}; }
    QString archive;
};

// A forwarder of the station log at dbPath into the archive through the insert-only role, retrying fast.
Forwarder::Options forwarderOptions(const QString &dbPath, const QString &archive, const QString &station,
                                    int batchRows = 500);
// Waits until the forwarder is up to date with every record up to lastId.
bool caughtUp(const Forwarder &f, qint64 lastId, int timeoutMs = 120000);
