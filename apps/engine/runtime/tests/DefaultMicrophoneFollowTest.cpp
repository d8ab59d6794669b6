// Following the macOS default microphone: the primary microphone's channel-0 binding moves only when a
// recent arrival or the old default's disappearance explains the new default. Wall time runs on the
// simulator's manual clock; the inventories are set by hand (discovery is isolated here).

#include "session/tests/QtPrinters.h"

#include "devices/DeviceCheck.h"
#include "devices/DeviceRecovery.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "sim/Simulator.h"
#include "time/PlatformClock.h"

#include <QJsonArray>
#include <QSettings>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace parv::engine;
namespace sim = parv::platform::sim;

// Runs follow passes on hand-made inventories and checks three results against each other: the
// endpoint of the first saved binding, the follow state held in deviceCheck, and the settings
// record stored under this key. A test sets the saved bindings first, then each see() swaps in an
// inventory and runs one pass at the current clock time. The settings store and the clock outlive
// a Runtime, so table tests tear the fixture down and set it up again for each row, while the
// restart test replaces only the Runtime.
const QString kTopologyKey = QStringLiteral("devices/macMicrophoneTopologyV1");

// An entry such as {"usb"} is a usable microphone that is present but not the default; absence is
// shown by leaving the id out.
struct Input {
    const char *id;
    bool isDefault = false;
    bool usable = true;
};

// Only id, default and usable vary, so nothing else can explain a result. Repeated ids and several
// defaults are passed on unchanged, which the ambiguity test relies on.
QJsonObject inventory(const std::vector<Input> &inputs)
{
    QJsonArray list;
    for (const Input &input : inputs)
        list.append(QJsonObject{{"id", input.id},
                                {"virtual", false},
                                {"routingBlocked", false},
                                {"defaultPhysicalInput", input.isDefault},
                                {"supportsEngineFormat", input.usable},
                                {"preferredFormat", QJsonObject{{"channels", 2}}},
                                {"jackKnown", false},
                                {"jackConnected", false}});
    return {{"inputs", list}, {"outputs", QJsonArray()}, {"endpointService", false}};
}

QJsonObject micOn(const char *endpoint, int left = 0, int right = 0)
{
    return {{"sourceId", "source-mic"}, {"endpointId", endpoint}, {"left", left}, {"right", right}};
}

class DefaultMicrophoneFollow : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::setManualClock(true);
        // Cleared before the Runtime exists, so that a record left by an earlier row cannot pass
        // for microphones already known.
        store().clear();
        runtime = std::make_unique<Runtime>(nullptr, false);
        // No audio is started here, so the flag is set by hand; a Runtime built later in a test
        // needs the same before its first see().
        core().routingInitialized = true;
    }
    void TearDown() override
    {
        // The Runtime goes before the store is cleared, so nothing it might write while being
        // destroyed survives into the next row.
        runtime.reset();
        store().clear();
        sim::setManualClock(false);
    }

    static QSettings store() { return QSettings(QSettings::IniFormat, QSettings::UserScope, "Parv", "Engine"); }
    CoreState &core() { return runtime->coreState(); }
    void see(const std::vector<Input> &inputs)
    {
        // The whole cache is replaced: a microphone missing from inputs has disappeared as far as
        // this pass can tell.
        core().deviceCache = inventory(inputs);
        runtime->followMacDefaultMicrophone();
    }
    // With no bindings at all this gives an empty string, which matches no expected endpoint.
    // Tables must therefore list the microphone's binding first.
    QString micEndpoint() { return core().savedInputBindings.at(0).toObject().value("endpointId").toString(); }

    std::unique_ptr<Runtime> runtime;
};

struct Step {
    qint64 advanceMs; // wall time passing before the inventory is seen
    std::vector<Input> inputs;
};

struct Scenario {
    const char *name;
    QJsonArray bindings;
    std::vector<Step> steps;
    const char *micEndpoint; // where the microphone's binding ends
};

TEST_F(DefaultMicrophoneFollow, MovesOnlyWhenAnArrivalOrADisappearanceExplainsTheDefault)
{
    // Two rows differ only in timing: usb arrives at 0 and becomes the default at 9000 ms, inside
    // the 10 s, so the binding moves; at 11000 ms it stays. In the unplugged row no arrival is
    // recent after 60 s, but usb is gone from the list, and that alone explains the move.
    const Scenario scenarios[] = {
        {"a USB microphone plugged in becomes the default",
         {micOn("built-in")},
         {{0, {{"built-in", true}}}, {500, {{"built-in"}, {"usb", true}}}},
         "usb"},
        {"plugged in, default a step later within 10 s",
         {micOn("built-in")},
         {{0, {{"built-in", true}}}, {0, {{"built-in", true}, {"usb"}}}, {9000, {{"built-in"}, {"usb", true}}}},
         "usb"},
        {"the user switches between two long-present microphones",
         {micOn("built-in")},
         {{0, {{"built-in", true}, {"usb"}}}, {20000, {{"built-in"}, {"usb", true}}}},
         "built-in"},
        {"the old default unplugged, the system falls back",
         {micOn("usb")},
         {{0, {{"built-in"}, {"usb", true}}}, {60000, {{"built-in", true}}}},
         "built-in"},
        {"arrived 11 s before it became the default, old default still present",
         {micOn("built-in")},
         {{0, {{"built-in", true}}}, {0, {{"built-in", true}, {"usb"}}}, {11000, {{"built-in"}, {"usb", true}}}},
         "built-in"},
        {"another source holds channel 0 of the new default",
         {micOn("built-in"), QJsonObject{{"sourceId", "source-other"}, {"endpointId", "usb"}, {"left", 0}, {"right", 1}}},
         {{0, {{"built-in", true}}}, {0, {{"built-in"}, {"usb", true}}}},
         "built-in"},
        {"the microphone uses channels other than 0/0",
         {micOn("built-in", 1, 1)},
         {{0, {{"built-in", true}}}, {0, {{"built-in"}, {"usb", true}}}},
         "built-in"},
        {"an unusable new default is ambiguous",
         {micOn("built-in")},
         {{0, {{"built-in", true}}}, {0, {{"built-in"}, {"usb", true, false}}}},
         "built-in"},
    };
    for (const Scenario &scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        TearDown();
        SetUp();
        // Set after SetUp(), since the bindings live in the Runtime that it has just replaced.
        core().savedInputBindings = scenario.bindings;
        for (const Step &step : scenario.steps) {
            // Milliseconds to nanoseconds: 9000 becomes 9,000,000,000.
            sim::advanceClock(step.advanceMs * 1'000'000);
            see(step.inputs);
        }
        EXPECT_EQ(micEndpoint(), scenario.micEndpoint);
        const MicrophoneFollowState &follow = core().deviceCheck->microphone;
        // A target left here would mean a switch still waiting, as it does during a running
        // recovery.
        EXPECT_TRUE(follow.switchTo.isEmpty());
        // The record names the new default whether or not the binding followed it.
        const QVariantMap record = store().value(kTopologyKey).toMap();
        // Store and memory are compared with each other rather than with a fixed id, so the check
        // also fits the row whose last inventory is unusable.
        EXPECT_EQ(record.value("default").toString(), follow.knownDefaultMicrophone);
        EXPECT_EQ(record.value("present").toStringList(), follow.knownMicrophones);
    }
}

TEST_F(DefaultMicrophoneFollow, AmbiguousInventoriesChangeNothing)
{
    const std::vector<Input> ambiguous[] = {
        {{"built-in", true}, {"built-in"}},    // one id twice
        {{"built-in", true}, {"usb", true}},   // two defaults
        {{"built-in", true, false}},           // an unusable default
    };
    for (const std::vector<Input> &inputs : ambiguous) {
        TearDown();
        SetUp();
        core().savedInputBindings = {micOn("built-in")};
        see(inputs);
        const MicrophoneFollowState &follow = core().deviceCheck->microphone;
        // This is the Runtime's first inventory, so refusing it must leave the state as built and
        // write no record.
        EXPECT_FALSE(follow.topologyLoaded);
        EXPECT_TRUE(follow.knownMicrophones.isEmpty());
        EXPECT_FALSE(store().contains(kTopologyKey));
    }
}

TEST_F(DefaultMicrophoneFollow, ASwitchWaitsForARunningRecoveryWithoutPersisting)
{
    core().savedInputBindings = {micOn("built-in")};
    see({{"built-in", true}});
    const QVariant before = store().value(kTopologyKey);
    // A new DeviceRecovery starts out active, which the assertion below confirms.
    core().deviceRecovery = std::make_unique<Runtime::DeviceRecovery>();
    ASSERT_TRUE(runtime->deviceRecoveryActive());
    see({{"built-in"}, {"usb", true}});
    EXPECT_EQ(micEndpoint(), "built-in");
    EXPECT_EQ(core().deviceCheck->microphone.switchTo, "usb");
    // The whole stored map is compared, so neither the present list, the default nor an arrival
    // may be written while the switch waits.
    EXPECT_EQ(store().value(kTopologyKey), before);
    core().deviceRecovery->active = false;
    // The same inventory at the same clock time: only the end of the recovery lets the held switch
    // go through.
    see({{"built-in"}, {"usb", true}});
    EXPECT_EQ(micEndpoint(), "usb");
    EXPECT_EQ(core().inputId, "usb");
}

// An arrival seen just before a restart still counts after it, within its 10 s.
TEST_F(DefaultMicrophoneFollow, ASecondRuntimeReadsTheRecordOnTheSameStore)
{
    struct Row {
        qint64 restartAfterMs;
        const char *micEndpoint;
    };
    for (const Row row : {Row{4000, "usb"}, Row{10500, "built-in"}}) {
        SCOPED_TRACE(row.restartAfterMs);
        TearDown();
        SetUp();
        core().savedInputBindings = {micOn("built-in")};
        see({{"built-in", true}});
        // usb arrives here, so its 10 s run from this moment and not from the restart.
        see({{"built-in", true}, {"usb"}});
        const QVariantMap record = store().value(kTopologyKey).toMap();
        EXPECT_EQ(record.value("present").toStringList(), (QStringList{"built-in", "usb"}));
        EXPECT_TRUE(record.value("arrivals").toMap().contains("usb"));

        // The store is not cleared and the clock not reset; the record is all that the second
        // Runtime can know of the arrival.
        runtime = std::make_unique<Runtime>(nullptr, false);
        core().routingInitialized = true;
        core().savedInputBindings = {micOn("built-in")};
        sim::advanceClock(row.restartAfterMs * 1'000'000);
        // built-in is still present and usb is already in the record, so only the stored arrival
        // can explain the default. After 4000 ms it has 6 s left; after 10500 ms it has run out.
        see({{"built-in"}, {"usb", true}});
        EXPECT_EQ(micEndpoint(), row.micEndpoint);
    }
}

TEST_F(DefaultMicrophoneFollow, StoredArrivalsOutsideTheirWindowOrListAreDropped)
{
    struct Row {
        const char *name;
        // Arrivals are stored as deadlines, not arrival times. A fresh one lies at most 10000 ms
        // ahead, so 10001 cannot be genuine at the current clock.
        qint64 deadlineFromNow;
        QStringList present;
        bool kept;
    };
    const Row rows[] = {
        {"in the future by 5 s", 5000, {"built-in", "usb"}, true},
        {"in the future by 10 s exactly", 10000, {"built-in", "usb"}, true},
        {"further than 10 s ahead", 10001, {"built-in", "usb"}, false},
        {"already past", -1, {"built-in", "usb"}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        // The manual clock stands still between this reading and see(), which makes the 10000 and
        // 10001 rows exact.
        const qint64 wall = parv::platform::wallClockMilliseconds();
        // Written after the Runtime is built but before its first pass, which is when the record
        // is read. The old default stays in the inventory, so the arrival alone decides.
        store().setValue(kTopologyKey, QVariantMap{{"present", row.present},
                                                   {"default", "built-in"},
                                                   {"arrivals", QVariantMap{{"usb", QVariant::fromValue<qint64>(wall + row.deadlineFromNow)}}}});
        core().savedInputBindings = {micOn("built-in")};
        see({{"built-in"}, {"usb", true}});
        EXPECT_EQ(micEndpoint(), row.kept ? "usb" : "built-in");
    }
}

} // namespace
