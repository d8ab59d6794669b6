// The readings the start-up code takes from the running session: the phase of the automatic system capture,
// the spacing of its start attempts, and the Core Audio UID of the monitor output.

#include "devices/ExternalSourceList.h"
#include "devices/SystemCapture.h"

#include <gtest/gtest.h>

namespace {

using namespace parv::engine;

// Rows with two changes fix the precedence. Inactive alone gives 4, but inactive with
// restartRequired gives 3, so the restart is weighed before the activity. States 4 and 5 clear
// ready as well, and still give 4, not the 1 that state 6 gives.
TEST(SystemCapturePhase, FollowsTheTableInOrder)
{
    // Every fact here is favourable and yields phase 2, so a row's different result comes from
    // what that row changes.
    SystemCaptureFacts ready;
    ready.audioUp = true;
    ready.sourceUsed = true;
    ready.active = true;
    ready.state = 2;
    ready.admitted = true;
    ready.ready = true;
    // Copies the baseline before changing it, so no row inherits another row's change.
    const auto with = [&](auto change) {
        SystemCaptureFacts facts = ready;
        change(facts);
        return facts;
    };
    struct Case {
        const char *name;
        SystemCaptureFacts facts;
        int phase;
    } cases[] = {
        {"admitted and ready", ready, 2},
        {"audio down", with([](auto &f) { f.audioUp = false; }), 0},
        {"no channel mixes the system", with([](auto &f) { f.sourceUsed = false; }), 0},
        {"restart needed, even before a start", with([](auto &f) { f.restartRequired = true; f.active = false; }), 3},
        {"not active", with([](auto &f) { f.active = false; }), 4},
        {"error code", with([](auto &f) { f.errorCode = 5; }), 4},
        {"capture failed", with([](auto &f) { f.state = 4; f.ready = false; }), 4},
        {"capture ended", with([](auto &f) { f.state = 5; f.ready = false; }), 4},
        {"gate closed", with([](auto &f) { f.admitted = false; }), 0},
        {"admitted and prepared", with([](auto &f) { f.state = 6; f.ready = false; }), 1},
        {"admitted, still starting", with([](auto &f) { f.state = 1; f.ready = false; }), 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(systemCapturePhase(c.facts), c.phase);
    }
}

// Times are nanoseconds: 1999 * ms is 1,999,000,000, one millisecond short of the limit and
// refused, while exactly 2,000 ms is due, so the limit is inclusive.
TEST(SystemCaptureAttempts, AreAtLeastTwoSecondsApartOnTheSteadyClock)
{
    constexpr std::int64_t ms = 1'000'000;
    // With no earlier attempt the first one is due at once, even at clock value 0; an earlier
    // attempt at 0 is a real time and does hold back the next.
    EXPECT_TRUE(systemCaptureAttemptDue(std::nullopt, 0));
    EXPECT_FALSE(systemCaptureAttemptDue(0, 1999 * ms));
    EXPECT_TRUE(systemCaptureAttemptDue(0, 2000 * ms));
    // Only the difference counts: 7000 - 5000 is 2000 ms.
    EXPECT_TRUE(systemCaptureAttemptDue(5000 * ms, 7000 * ms));
}

TEST(MonitorUid, PrefersTheIndependentMonitorAndNeedsRunningAudio)
{
    // Endpoint ids are the Base64 of the Core Audio UID, so monitorUid has to decode what it
    // picks.
    const auto id = [](const char *uid) { return QString::fromLatin1(QByteArray(uid).toBase64()); };
    const QJsonObject preview{{"endpointId", id("Headphones-1")}};
    // The live binding stands first, so taking the first output regardless of its id would fail;
    // the two monitor bindings show that the earlier one wins.
    const QJsonArray outputs{QJsonObject{{"id", "binding-live"}, {"endpointId", id("io.parv.live.v1")}},
                             QJsonObject{{"id", "binding-monitor"}, {"endpointId", id("BuiltInSpeakerDevice")}},
                             QJsonObject{{"id", "binding-monitor"}, {"endpointId", id("Second")}}};
    // An empty uid means no answer. The last row expects it although outputs holds a usable
    // monitor: a preview id that does not decode is not replaced by the binding.
    struct Case {
        const char *name;
        bool running;
        bool stopping;
        QJsonObject preview;
        QJsonArray outputs;
        QByteArray uid;
    } cases[] = {
        {"independent monitor", true, false, preview, outputs, "Headphones-1"},
        {"first monitor binding", true, false, {}, outputs, "BuiltInSpeakerDevice"},
        {"no monitor", true, false, {}, QJsonArray{outputs.at(0)}, ""},
        {"not running", false, false, preview, outputs, ""},
        {"stopping", true, true, preview, outputs, ""},
        {"not Base64", true, false, QJsonObject{{"endpointId", "%%%"}}, outputs, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(monitorUid(c.running, c.stopping, c.preview, c.outputs), c.uid);
    }
}

} // namespace
