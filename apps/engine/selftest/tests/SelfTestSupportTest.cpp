// The self tests' shared waits and guards.

#include "selftest/SelfTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using namespace parv::engine::selftest;

// QCoreApplication refers to argc and argv for its whole life, so they are static rather than
// locals. A process may hold only one application, hence the check for an existing instance.
void ensureApplication()
{
    static int argc = 1;
    static char name[] = "engine_selftest_tests";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

// Events are delivered inside the waits; a wait that gives up answers with the condition's last value.
TEST(SelfTestSupport, WaitsDeliverEventsAndGiveUpAtTheirBudget)
{
    ensureApplication();
    bool fired = false;
    QTimer::singleShot(20, [&] { fired = true; });
    EXPECT_TRUE(waitUntil([&] { return fired; }, 10000));

    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(waitUntil([] { return false; }, 50));
    EXPECT_GE(clock.elapsed(), 50);

    fired = false;
    QTimer::singleShot(10, [&] { fired = true; });
    waitEvents(200);
    EXPECT_TRUE(fired);

    // The first two reads give an empty object and the third holds the key, so a count of 3 shows
    // that polling goes on past empty answers and stops at the first one that fits.
    int reads = 0;
    const QJsonObject found = pollTelemetry(
        [&] { return ++reads < 3 ? QJsonObject() : QJsonObject{{QStringLiteral("curve"), 1}}; },
        QStringLiteral("curve"));
    EXPECT_TRUE(found.contains(QStringLiteral("curve")));
    EXPECT_EQ(reads, 3);
}

TEST(SelfTestSupport, GuardsActOnEveryWayOut)
{
    int runs = 0;
    // The guard has to run on the early return and at the normal end alike: the two calls take the
    // count from 0 to 2, and the dismissed guard below leaves it there.
    const auto leave = [&](bool early) {
        ScopeExit guard([&] { ++runs; });
        if (early)
            return false;
        return true;
    };
    leave(true);
    leave(false);
    EXPECT_EQ(runs, 2);
    {
        ScopeExit dismissed([&] { ++runs; });
        dismissed.dismiss();
    }
    EXPECT_EQ(runs, 2);

    QTemporaryDir folder;
    QSettings store(folder.filePath(QStringLiteral("store.ini")), QSettings::IniFormat);
    store.setValue(QStringLiteral("kept/aV1"), 1);
    store.setValue(QStringLiteral("kept/bV1"), QStringLiteral("text"));
    {
        StoreGuard unarmed(store);
        store.setValue(QStringLiteral("added/byTestV1"), true);
    }
    EXPECT_TRUE(store.contains(QStringLiteral("added/byTestV1"))); // not armed: left as it is
    store.remove(QStringLiteral("added/byTestV1"));
    {
        // Once armed, the guard must undo both kinds of change: the cleared keys come back with
        // their values and the added key goes away.
        StoreGuard guard(store);
        guard.arm();
        store.clear();
        store.setValue(QStringLiteral("added/byTestV1"), true);
    }
    EXPECT_EQ(store.allKeys(), (QStringList{QStringLiteral("kept/aV1"), QStringLiteral("kept/bV1")}));
    EXPECT_EQ(store.value(QStringLiteral("kept/aV1")).toInt(), 1);
    EXPECT_EQ(store.value(QStringLiteral("kept/bV1")).toString(), QStringLiteral("text"));
}

// The hook fails exactly the chosen check and nothing else.
TEST(SelfTestSupport, FailAtHookFailsOnlyTheChosenCheck)
{
    // Only the second check is chosen, so a true condition fails there but holds before and after
    // it. The fourth fails by its own condition, and all four are counted.
    Checks::reset(2);
    EXPECT_TRUE(Checks::holds(true));
    EXPECT_FALSE(Checks::holds(true));
    EXPECT_TRUE(Checks::holds(true));
    EXPECT_FALSE(Checks::holds(false));
    EXPECT_EQ(Checks::evaluated, 4);
    Checks::reset();
    EXPECT_TRUE(Checks::holds(true));
}

} // namespace
