// The engine store a test opens lies in the test program's own folder, and a store moved into the real home
// is named by the guard that fails the program.

#include "runtime/tests/EngineStore.h"

#include "parv/testing/TestHome.h"

#include <QSettings>

#include <gtest/gtest.h>

namespace {

bool named(const std::vector<std::string> &faults, const QString &path)
{
    for (const std::string &fault : faults) {
        if (QString::fromStdString(fault).endsWith(path))
            return true;
    }
    return false;
}

TEST(StoreIsolation, TheStoreATestOpensIsItsOwnAndOneInTheRealHomeIsRefused)
{
    const QString own = parv::testing::engineStoreFile();
    ASSERT_TRUE(own.startsWith(QString::fromStdString(parv::testing::testHomeRoot()) + "/")) << own.toStdString();
    EXPECT_TRUE(parv::testing::isolationFaults().empty());

    ASSERT_FALSE(parv::testing::realHomes().empty());
    const QString realConfig = QString::fromStdString(parv::testing::realHomes().front()) + "/.config";
    // The user-scope folder is the store file's folder's parent ("<folder>/Parv/Engine.<suffix>").
    const QString ownFolder = QFileInfo(QFileInfo(own).absolutePath()).absolutePath();
    QSettings::setPath(QSettings::defaultFormat(), QSettings::UserScope, realConfig);
    const QString moved = parv::testing::engineStoreFile();
    const std::vector<std::string> faults = parv::testing::isolationFaults();
    QSettings::setPath(QSettings::defaultFormat(), QSettings::UserScope, ownFolder);

    EXPECT_TRUE(moved.startsWith(realConfig + "/")) << moved.toStdString();
    EXPECT_TRUE(named(faults, moved)) << (faults.empty() ? std::string("no fault") : faults.front());
    EXPECT_EQ(parv::testing::engineStoreFile(), own);
    EXPECT_TRUE(parv::testing::isolationFaults().empty());
}

} // namespace
