// The background device check on the simulated default machine, with real discovery: requests coalesce,
// one job runs at a time, a result made stale by anything it depended on is dropped and a new job runs,
// and notifications faster than a job still let the first inventory complete.

#include "audio/tests/SimMachine.h"
#include "devices/tests/DevicesTestApplication.h"
#include "runtime/tests/EventLoopSpin.h"
#include "session/tests/QtPrinters.h"

#include "control/ControlState.h"
#include "devices/AudioDeviceState.h"
#include "devices/AudioLifecycle.h"
#include "devices/DeviceCheck.h"
#include "devices/DeviceDiscoveryJobs.h"
#include "runtime/CoreState.h"
#include "runtime/RoutingSettingsWrite.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"
#include "runtime/tests/FirstInventory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace parv;
using namespace parv::engine;
namespace sim = parv::platform::sim;

class DeviceCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() { parv::testing::installDevicesTestApplication(); }

    void SetUp() override
    {
        sim::loadDefaultMachine();
        sim::clearFaults();
        // Every read of the device list takes 20 ms, so a test sees a job running before it ends.
        sim::Fault slowList;
        slowList.call = sim::Call::Get;
        slowList.object = kAudioObjectSystemObject;
        slowList.selector = kAudioHardwarePropertyDevices;
        slowList.nth = 0;
        slowList.status = 0;
        slowList.action = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
        sim::injectFault(slowList);
        QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Parv"), QStringLiteral("Engine")).clear();
        runtime = std::make_unique<Runtime>(nullptr, false);
    }

    void TearDown() override
    {
        ASSERT_TRUE(spin([this] { return !check().running; }));
        runtime.reset();
        sim::clearFaults();
    }

    CoreState &core() { return runtime->coreState(); }
    DeviceCheckState &check() { return *core().deviceCheck; }

    // Turns the event loop until done() holds (checked after every turn); false after 5 s.
    static bool spin(const std::function<bool()> &done) { return parv::testing::spinEventLoopUntil(done); }
    // Until no check is wanted, no job runs and the timer is quiet. A device notification already posted
    // (the simulator has run its listeners when a change returns) is taken first.
    bool settle()
    {
        QCoreApplication::processEvents();
        return spin([this] { return !core().deviceCheckPending && !check().running && !check().timer->isActive(); });
    }

    std::unique_ptr<Runtime> runtime;
};

TEST_F(DeviceCheck, FirstInventoryArrivesFromOneJobAfterConstruction)
{
    EXPECT_FALSE(core().inventoryComplete);
    EXPECT_EQ(core().deviceCache, discovery::emptyDeviceInventory());
    const QJsonObject before = runtime->deviceDiscoverySnapshot();
    EXPECT_EQ(before.value("status").toString(), "discovering");
    EXPECT_FALSE(before.value("ready").toBool());

    ASSERT_TRUE(parv::testing::waitForFirstInventory(*runtime));
    ASSERT_TRUE(settle());
    EXPECT_EQ(check().jobsStarted, 1u);
    EXPECT_EQ(core().deviceCache, deviceInventoryWithFacts(nullptr));
    EXPECT_FALSE(core().deviceCache.value("inputs").toArray().isEmpty());
    EXPECT_EQ(runtime->deviceDiscoverySnapshot(),
              (QJsonObject{{"ready", true}, {"pending", false}, {"status", "ready"}, {"error", ""}, {"warning", ""}}));
    EXPECT_EQ(detail::deviceDiscoveryJobs.load(), 0);
    EXPECT_TRUE(check().mediaDevices);
}

// Each row acts after the first inventory and counts the jobs it caused.
TEST_F(DeviceCheck, RequestsCoalesceAndStaleResultsRunAgain)
{
    struct Row {
        const char *name;
        std::function<void(Runtime &)> whileRunning; // null: ten requests back to back, no job running
        std::uint64_t jobs;
    };
    const Row rows[] = {
        {"ten requests within 20 ms", nullptr, 1},
        {"a notification during the job", [](Runtime &r) { r.scheduleDeviceCheck(); }, 2},
        {"owner generation", [](Runtime &r) { ++r.controlState().ownerGeneration; }, 2},
        {"routing revision", [](Runtime &r) { ++r.coreState().routingRevision; }, 2},
        {"session revision", [](Runtime &r) { ++r.sessionState().revision; }, 2},
        {"emergency mute", [](Runtime &r) { r.coreState().settings.emergency = !r.coreState().settings.emergency; }, 2},
        {"audio session generation",
         [](Runtime &r) { r.coreState().lifecycle->setGeneration(r.coreState().lifecycle->generation() + 1); }, 2},
        {"stored inventory", [](Runtime &r) { r.coreState().deviceCache.insert("endpointService", true); }, 2},
    };
    ASSERT_TRUE(parv::testing::waitForFirstInventory(*runtime));
    ASSERT_TRUE(settle());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::uint64_t before = check().jobsStarted;
        if (!row.whileRunning) {
            for (int i = 0; i < 10; ++i)
                runtime->scheduleDeviceCheck();
        } else {
            runtime->scheduleDeviceCheck();
            ASSERT_TRUE(spin([this] { return check().running; }));
            row.whileRunning(*runtime);
        }
        ASSERT_TRUE(settle());
        EXPECT_EQ(check().jobsStarted - before, row.jobs);
        EXPECT_EQ(core().deviceCache, deviceInventoryWithFacts(nullptr)); // the last job's result was applied
    }
}

TEST_F(DeviceCheck, WaitsWhileAudioWorkIsBusy)
{
    ASSERT_TRUE(parv::testing::waitForFirstInventory(*runtime));
    ASSERT_TRUE(settle());
    const std::uint64_t before = check().jobsStarted;
    // A routing write still in flight keeps audio work busy.
    auto write = std::make_shared<RoutingSettingsWrite>(*core().store, SettingsValues{});
    runtime->deviceState().routingWriteInFlight = write;
    ASSERT_TRUE(runtime->audioMutationBusy());
    runtime->scheduleDeviceCheck();
    QElapsedTimer clock;
    clock.start();
    spin([&] { return clock.elapsed() > 100; });
    EXPECT_EQ(check().jobsStarted, before);
    EXPECT_TRUE(check().timer->isActive()); // re-armed every 20 ms
    write->finished.store(true);
    ASSERT_FALSE(runtime->audioMutationBusy());
    ASSERT_TRUE(settle());
    EXPECT_EQ(check().jobsStarted, before + 1);
}

TEST_F(DeviceCheck, NothingStartsAfterShutdownBegins)
{
    ASSERT_TRUE(parv::testing::waitForFirstInventory(*runtime));
    ASSERT_TRUE(settle());
    const std::uint64_t before = check().jobsStarted;
    runtime->drainShutdown(0);
    runtime->scheduleDeviceCheck();
    const QJsonObject reply = runtime->command("devices", {});
    EXPECT_TRUE(reply.value("ok").toBool());
    QElapsedTimer clock;
    clock.start();
    spin([&] { return clock.elapsed() > 60; });
    EXPECT_EQ(check().jobsStarted, before);
    EXPECT_FALSE(core().deviceCheckPending);
}

TEST_F(DeviceCheck, RefreshingTheCacheAfterTheFirstInventoryDoesNothing)
{
    ASSERT_TRUE(parv::testing::waitForFirstInventory(*runtime));
    ASSERT_TRUE(settle());
    const std::uint64_t before = check().jobsStarted;
    runtime->refreshDeviceCache();
    EXPECT_FALSE(core().deviceCheckPending);
    EXPECT_FALSE(check().timer->isActive());
    EXPECT_EQ(check().jobsStarted, before);
}

// Notifications faster than a job: the first result is stale only through them, so it is applied anyway
// and a new check follows; device-dependent operations are not refused for ever.
TEST_F(DeviceCheck, NotificationStormStillCompletesTheFirstInventory)
{
    ASSERT_TRUE(spin([this] { return check().running; }));
    runtime->scheduleDeviceCheck();
    ASSERT_TRUE(spin([this] { return !check().running; }));
    EXPECT_TRUE(core().inventoryComplete);
    EXPECT_EQ(check().jobsStarted, 1u);
    EXPECT_TRUE(core().deviceCheckPending); // the new check follows
    ASSERT_TRUE(settle());
    EXPECT_EQ(check().jobsStarted, 2u);

    // Once complete, the same race drops the result.
    runtime->scheduleDeviceCheck();
    ASSERT_TRUE(spin([this] { return check().running; }));
    core().deviceCache = discovery::emptyDeviceInventory();
    runtime->scheduleDeviceCheck();
    ASSERT_TRUE(spin([this] { return !check().running; }));
    EXPECT_EQ(core().deviceCache, discovery::emptyDeviceInventory());
    ASSERT_TRUE(settle());
    EXPECT_EQ(check().jobsStarted, 4u);
}

// A device plugged in reaches the inventory through the HAL listeners, without any request.
TEST_F(DeviceCheck, HotPlugReachesTheInventory)
{
    ASSERT_TRUE(parv::testing::waitForFirstInventory(*runtime));
    ASSERT_TRUE(settle());
    const QString uid = QStringLiteral("usb-headset");
    sim::addDevice(parv::testing::stereoDevice(uid, kAudioDeviceTransportTypeUSB));
    const QString id = endpointIdForUid(uid.toUtf8());
    const auto listed = [&] {
        for (const QJsonValue &device : core().deviceCache.value("outputs").toArray())
            if (device.toObject().value("id").toString() == id)
                return true;
        return false;
    };
    ASSERT_TRUE(spin(listed));
    sim::removeDevice(uid);
    ASSERT_TRUE(spin([&] { return !listed(); }));
}

TEST_F(DeviceCheck, DevicesOperationRepliesAtOnceAndSchedules)
{
    const QJsonObject pending = runtime->command("devices", {});
    EXPECT_TRUE(pending.value("ok").toBool());
    EXPECT_EQ(pending.value("devices").toObject(), discovery::emptyDeviceInventory());
    EXPECT_EQ(pending.value("deviceDiscovery").toObject().value("pending").toBool(), true);
    ASSERT_TRUE(parv::testing::waitForFirstInventory(*runtime));
    ASSERT_TRUE(settle());
    const QJsonObject ready = runtime->command("devices", {});
    EXPECT_EQ(ready.value("devices").toObject(), core().deviceCache);
    EXPECT_EQ(ready.value("deviceDiscovery").toObject().value("status").toString(), "ready");
    EXPECT_TRUE(core().deviceCheckPending);
    ASSERT_TRUE(settle());
}

} // namespace

namespace {

using namespace parv::engine;

// A running session's bindings are usable unless one that names a session object and is not virtual
// finds no present device with enough channels and no known disconnected jack.
TEST(RunningBindingsUsable, Table)
{
    const QJsonObject document{{"sources", QJsonArray{QJsonObject{{"id", "source-mic"}}}},
                               {"mixes", QJsonArray{QJsonObject{{"id", "mix-monitor"}}}}};
    const auto device = [](const char *id, int channels, bool jackKnown, bool jackConnected) {
        return QJsonObject{{"id", id},
                           {"preferredFormat", QJsonObject{{"channels", channels}}},
                           {"jackKnown", jackKnown},
                           {"jackConnected", jackConnected}};
    };
    const QJsonObject inventory{
        {"inputs", QJsonArray{device("mic", 1, false, false)}},
        {"outputs", QJsonArray{device("speakers", 2, false, false), device("phones", 2, true, false),
                               device("line", 2, true, true), device("mono", 1, false, false)}}};
    const auto out = [](const char *mix, const char *endpoint, int left = 0, int right = 1) {
        return QJsonObject{{"mixId", mix}, {"endpointId", endpoint}, {"left", left}, {"right", right}};
    };
    const auto in = [](const char *source, const char *endpoint) {
        QJsonObject binding{{"endpointId", endpoint}, {"left", 0}, {"right", 0}};
        if (source)
            binding.insert("sourceId", source);
        return binding;
    };
    struct Row {
        const char *name;
        QJsonArray bindings;
        bool input;
        bool usable;
    };
    const Row rows[] = {
        {"speakers present", {out("mix-monitor", "speakers")}, false, true},
        {"headphones unplugged", {out("mix-monitor", "phones")}, false, false},
        {"jack known and connected", {out("mix-monitor", "line")}, false, true},
        {"too few channels", {out("mix-monitor", "mono")}, false, false},
        {"device gone", {out("mix-monitor", "gone")}, false, false},
        {"empty mix id is checked", {out("", "gone")}, false, false},
        {"a mix not in the session is ignored", {out("mix-old", "gone")}, false, true},
        {"virtual endpoint never missing", {out("mix-monitor", "parv-endpoint:live")}, false, true},
        {"first failure among several", {out("mix-monitor", "speakers"), out("mix-monitor", "gone")}, false, false},
        {"microphone present", {in("source-mic", "mic")}, true, true},
        {"microphone gone", {in("source-mic", "gone")}, true, false},
        {"input without source ignored", {in(nullptr, "gone")}, true, true},
        {"input of an unknown source ignored", {in("source-old", "gone")}, true, true},
        {"outputs are not looked up among inputs", {out("mix-monitor", "mic", 0, 0)}, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(bindingsUsable(row.bindings, row.input, document, inventory), row.usable);
    }
}

} // namespace

namespace {

// Inventory jobs (device check) and enumeration jobs (external sources) run on the pool while another
// thread plugs and pulls devices; scripts/tsan-device-check runs this under ThreadSanitizer.
TEST_F(DeviceCheck, HotPlugWhileInventoryAndEnumerationJobsRun)
{
    ASSERT_TRUE(parv::testing::waitForFirstInventory(*runtime));
    std::atomic<bool> done{false};
    std::thread plugger([&] {
        for (int i = 0; !done.load(std::memory_order_relaxed); ++i) {
            const QString uid = QStringLiteral("hotplug-%1").arg(i % 4);
            sim::addDevice(parv::testing::stereoDevice(uid, kAudioDeviceTransportTypeUSB));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            sim::removeDevice(uid);
        }
    });
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1000) {
        runtime->refreshExternalSources();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    done.store(true);
    plugger.join();
    ASSERT_TRUE(settle());
    EXPECT_GE(check().jobsStarted, 2u);
    EXPECT_EQ(core().deviceCache, deviceInventoryWithFacts(nullptr)); // the last change reached the inventory
    ASSERT_TRUE(spin([] { return detail::deviceDiscoveryJobs.load() == 0; }));
}

} // namespace

namespace {

// The shutdown drain stops a check already waiting on its timer, not only later requests.
TEST_F(DeviceCheck, ShutdownDrainStopsTheWaitingCheck)
{
    ASSERT_TRUE(parv::testing::waitForFirstInventory(*runtime));
    ASSERT_TRUE(settle());
    const std::uint64_t before = check().jobsStarted;
    runtime->scheduleDeviceCheck();
    ASSERT_TRUE(check().timer->isActive());
    runtime->drainShutdown(0);
    EXPECT_FALSE(check().timer->isActive());
    EXPECT_FALSE(core().deviceCheckPending);
    QElapsedTimer clock;
    clock.start();
    spin([&] { return clock.elapsed() > 60; });
    EXPECT_EQ(check().jobsStarted, before);
}

// A start refused because the stored inventory shows the live device blocked asks for a device check,
// whose inventory shows it usable again.
TEST_F(DeviceCheck, StartOnABlockedLiveDeviceAsksForACheck)
{
    ASSERT_TRUE(parv::testing::waitForFirstInventory(*runtime));
    ASSERT_TRUE(settle());
    const QString live = endpointIdForUid(QByteArray("io.parv.live.v1"));
    QJsonObject blocked = core().deviceCache;
    bool found = false;
    for (const char *direction : {"inputs", "outputs"}) {
        QJsonArray devices = blocked.value(direction).toArray();
        for (qsizetype i = 0; i < devices.size(); ++i) {
            QJsonObject device = devices.at(i).toObject();
            if (device.value("id").toString() != live)
                continue;
            EXPECT_FALSE(device.value("routingBlocked").toBool());
            device.insert("routingBlocked", true);
            devices.replace(i, device);
            found = true;
        }
        blocked.insert(direction, devices);
    }
    ASSERT_TRUE(found);
    core().deviceCache = blocked;
    // The planner keeps a binding of a mix no longer in the session as it is, so the feedback check sees it.
    core().savedOutputBindings = QJsonArray{QJsonObject{
        {"id", "binding-old"}, {"mixId", "mix-retired"}, {"endpointId", live}, {"left", 0}, {"right", 1}}};
    core().routingInitialized = true;
    const std::uint64_t changes = check().changeCount;
    const std::uint64_t jobs = check().jobsStarted;

    QString error;
    EXPECT_FALSE(runtime->start(QJsonObject(), error));
    EXPECT_EQ(error, "Parv 设备配置冲突，已拒绝音频路由");
    EXPECT_TRUE(core().deviceCheckPending);
    EXPECT_TRUE(check().timer->isActive());
    EXPECT_EQ(check().changeCount, changes + 1);
    EXPECT_FALSE(core().running);

    ASSERT_TRUE(settle());
    EXPECT_EQ(check().jobsStarted, jobs + 1);
    EXPECT_EQ(core().deviceCache, deviceInventoryWithFacts(nullptr));
}

} // namespace
