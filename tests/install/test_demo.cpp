// The demo installation the run script and the manual's pictures use.
#include "store/ConfigStore.h"
#include "store/Database.h"
#include "tools/DemoInstall.h"

#include <QMap>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Every line of a channel's graph has a colour of its own.
TEST(DemoInstall, LinesOfAGraphDifferInColour)
{
    QTemporaryDir dir;
    QString error;
    ASSERT_TRUE(DemoInstall::write(dir.path(), "/tmp/none1", "/tmp/none2", &error)) << error.toStdString();
    auto db = Database::open(dir.path(), &error);
    ASSERT_TRUE(db) << error.toStdString();
    QMap<QPair<int, int>, QList<int>> colours;
    for (const RegisterRow &r : ConfigStore(db->sql()).registers())
        if (r.graph)
            colours[{r.deviceId, r.channelNum}] << r.color;
    int withSetPoints = 0;
    for (auto it = colours.cbegin(); it != colours.cend(); ++it) {
        EXPECT_EQ(QSet<int>(it.value().begin(), it.value().end()).size(), it.value().size())
            << "device " << it.key().first << " channel " << it.key().second;
        withSetPoints += it.value().size() > 2;
    }
    EXPECT_GT(withSetPoints, 0); // the demo has a channel with two set-points
}
