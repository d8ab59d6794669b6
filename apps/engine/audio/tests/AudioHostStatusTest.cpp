/*
 * Checks the JSON object that the host's status() returns, first its shape and then its values.
 * Tables map each expected key to a JSON type, and one walker applies them to the top level and to
 * the nested objects and arrays. The tests never start the host: they write counters, plans and
 * flags straight into host.data() and call status() again to see the effect. Two tests use a bare
 * host, whose answer has no nativeSafety, and two use a fixture that also supplies a safety gate,
 * a stop context and a session number.
 */
#include "HalRig.h"
#include "HostStatusShape.h"

#include "audio/EndpointTransport.h"
#include "audio/WasapiAudio.h"
#include "audio/realtime/WasapiAudioData.h"
#include "audio/NativeResourceSafety.h"

#include <QJsonArray>

namespace {

using namespace parv::testing;
using parv::engine::AudioStopContext;
using parv::engine::WasapiAudio;
namespace pa = parv::engine::private_audio;

// Lists the keys of the fullest answer, including the two that may be absent. A key added to the
// top level of the status needs its entry here, and its own table too if its nested content is to
// be checked.
const KeyTable &topLevelKeys()
{
    static const KeyTable keys{{"backend", J::Text}, {"running", J::Bool}, {"hresult", J::Number},
        {"processedFrames", J::Number}, {"meterDrops", J::Number}, {"analysisDrops", J::Number},
        {"nativeSafety", J::Object}, {"previewGain", J::Number}, {"sessionOnly", J::Bool},
        {"sessionRoutingReady", J::Bool}, {"monitorSafety", J::Object}, {"mode", J::Text},
        {"multipleOutputPairsPerEndpoint", J::Bool}, {"monitorProtectionLatencyFrames", J::Number},
        {"monitorPreviewDelayFrames", J::Number}, {"clock", J::Text}, {"periodMs", J::Number},
        {"nominalBlockFrames", J::Number}, {"physicalLatencyMeasured", J::Bool}, {"producerTiming", J::Object},
        {"worstProcessTrace", J::Object}, {"processP99UpperUs", J::Number}, {"processP999UpperUs", J::Number},
        {"processWorstUs", J::Number}, {"processBlocks", J::Number}, {"processBudgetMisses", J::Number},
        {"processBlockFrames", J::Object}, {"input", J::Object}, {"monitor", J::Object}, {"live", J::Object},
        {"outputs", J::Array}, {"inputs", J::Array}};
    return keys;
}

const KeyTable &producerTimingKeys()
{
    static const KeyTable keys{{"realtime", J::Object}, {"scope", J::Text}, {"qosSetResult", J::Number},
        {"qosClass", J::Text}, {"wakeSamples", J::Number}, {"worstWakeLatenessUs", J::Number},
        {"wakesOverPeriodLate", J::Number}, {"worstCommandUs", J::Number}, {"commandsOverPeriod", J::Number},
        {"worstDispatchWorkUs", J::Number}, {"dispatchesOverPeriod", J::Number}, {"catchupResets", J::Number},
        {"catchupResetThresholdFrames", J::Number}};
    return keys;
}

const KeyTable &realtimeKeys()
{
    static const KeyTable keys{{"scope", J::Text}, {"periodUs", J::Number}, {"computationUs", J::Number},
        {"constraintUs", J::Number}, {"bootstrapAttempts", J::Number}, {"kernelPolicyVerified", J::Bool},
        {"policySetResult", J::Number}, {"policyGetResult", J::Number}, {"joinResult", J::Number},
        {"joined", J::Bool}, {"lastStartResult", J::Number}, {"lastFinishResult", J::Number},
        {"intervalStarts", J::Number}, {"intervalFinishes", J::Number}, {"intervalErrors", J::Number},
        {"leaveCount", J::Number}, {"releaseCount", J::Number}, {"policyRestoreResult", J::Number}};
    return keys;
}

const KeyTable &worstTraceKeys()
{
    // The frame position is a Decimal, a number written as text, because a JSON number read as a
    // double loses exactness above 2^53.
    static const KeyTable keys{{"scope", J::Text}, {"wallUs", J::Number}, {"threadCpuUs", J::Number},
        {"frames", J::Number}, {"atProcessedFrame", J::Decimal}, {"stages", J::Array}};
    return keys;
}

const KeyTable &blockFramesKeys()
{
    static const KeyTable keys{{"min", J::Number}, {"max", J::Number}, {"last", J::Number}, {"capacity", J::Number}};
    return keys;
}

// Walks the whole object against the tables; the keys left out by rule are passed in.
void expectStatusShape(QJsonObject status, bool withSafety, bool withTrace)
{
    // The table is a shared constant, so the keys that may be absent are erased from a local copy
    // and later calls still see the full list.
    KeyTable top = topLevelKeys();
    if (!withSafety)
        top.erase("nativeSafety");
    if (!withTrace)
        top.erase("worstProcessTrace");
    expectShape(status, top, "status");
    // A missing key would turn into an empty object here, so the nested check runs only when the
    // caller expects the key.
    if (withSafety)
        expectShape(status.value("nativeSafety").toObject(), nativeSafetyKeys(), "nativeSafety");
    expectShape(status.value("monitorSafety").toObject(), monitorSafetyKeys(), "monitorSafety");
    const QJsonObject timing = status.value("producerTiming").toObject();
    expectShape(timing, producerTimingKeys(), "producerTiming");
    expectShape(timing.value("realtime").toObject(), realtimeKeys(), "producerTiming.realtime");
    expectShape(status.value("processBlockFrames").toObject(), blockFramesKeys(), "processBlockFrames");
    if (withTrace) {
        const QJsonObject trace = status.value("worstProcessTrace").toObject();
        expectShape(trace, worstTraceKeys(), "worstProcessTrace");
        // The stages are compared by position, so this order is part of what the status promises,
        // not just the set of names.
        const char *names[] = {"physical-input", "legacy-sources-effects", "session-dsp-and-application-sources",
            "device-routing", "meter-and-analysis-publication"};
        const QJsonArray stages = trace.value("stages").toArray();
        // The size check guards the indexing below. On failure it leaves this function only: the
        // outputs and inputs go unchecked and the calling test carries on.
        ASSERT_EQ(stages.size(), 5);
        for (int i = 0; i < 5; ++i) {
            expectShape(stages[i].toObject(), {{"stage", J::Text}, {"wallUs", J::Number}, {"threadCpuUs", J::Number}},
                "stage");
            EXPECT_EQ(stages[i].toObject().value("stage").toString(), QString::fromLatin1(names[i]));
        }
    }
    int k = 0;
    // Whether sampleRate is expected is read from the element itself, so both forms of an element
    // pass here. A test that needs one particular form has to check for it separately.
    for (const QJsonValue &o : status.value("outputs").toArray())
        expectOutputElementShape(o.toObject(), o.toObject().contains("sampleRate"), "outputs[" + std::to_string(k++) + "]");
    k = 0;
    for (const QJsonValue &i : status.value("inputs").toArray())
        expectInputElementShape(i.toObject(), i.toObject().contains("sampleRate"), "inputs[" + std::to_string(k++) + "]");
}

// Pins what a host reports before anything has run. Consumers see these exact texts and defaults,
// so changing one in the host must be matched here.
TEST(AudioHostStatus, ABareHostAnswersWithEveryKeyButNativeSafetyAndTheFixedTexts)
{
    std::atomic<bool> emergency{false};
    WasapiAudio host(emergency);
    const QJsonObject s = host.status();
    expectStatusShape(s, false, true);
    EXPECT_EQ(s.value("backend").toString(), QStringLiteral("Core Audio HAL / shared session host"));
    EXPECT_EQ(s.value("clock").toString(), QStringLiteral("independent-steady-clock-timer"));
    EXPECT_EQ(s.value("mode").toString(), QStringLiteral("shared"));
    EXPECT_TRUE(s.value("multipleOutputPairsPerEndpoint").toBool());
    EXPECT_FALSE(s.value("running").toBool());
    EXPECT_FALSE(s.value("physicalLatencyMeasured").toBool());
    // The two nominal values describe the same block: 240 frames at 48000 frames per second last 5
    // ms.
    EXPECT_EQ(s.value("nominalBlockFrames").toInt(), 240);
    EXPECT_EQ(s.value("periodMs").toDouble(), 5.0);
    EXPECT_EQ(s.value("previewGain").toDouble(), 1.0);
    // With no block recorded the histogram is empty, and both percentiles must come out as 0.
    EXPECT_EQ(s.value("processP99UpperUs").toDouble(), 0);
    EXPECT_EQ(s.value("processP999UpperUs").toDouble(), 0);
    // Comparing the whole object also rejects extra keys. The smallest size must read 0 before the
    // first block, while the capacity is reported from the start.
    EXPECT_EQ(s.value("processBlockFrames").toObject(),
        (QJsonObject{{"min", 0}, {"max", 0}, {"last", 0}, {"capacity", 1024}}));
    EXPECT_TRUE(s.value("outputs").toArray().isEmpty());
    EXPECT_TRUE(s.value("inputs").toArray().isEmpty());
    // Without a plan each of these picks is exactly one key, so a reader has to test "connected"
    // before looking for any other field.
    for (const char *placeholder : {"input", "monitor", "live"})
        EXPECT_EQ(s.value(placeholder).toObject(), (QJsonObject{{"connected", false}})) << placeholder;
    const QJsonObject timing = s.value("producerTiming").toObject();
    EXPECT_EQ(timing.value("scope").toString(),
        QStringLiteral("mac audio owner only; approximate run counters, not HAL callback timings"));
    // Nothing has set a thread policy yet, and -1 keeps that apart from a result of 0.
    EXPECT_EQ(timing.value("qosSetResult").toInt(), -1);
    EXPECT_EQ(timing.value("qosClass").toString(), QStringLiteral("other"));
    EXPECT_EQ(timing.value("catchupResetThresholdFrames").toInt(), 4096);
    const QJsonObject rt = timing.value("realtime").toObject();
    EXPECT_EQ(rt.value("scope").toString(), QStringLiteral("independent async audio owner"));
    EXPECT_EQ(rt.value("periodUs").toInt(), 2500);
    EXPECT_EQ(rt.value("computationUs").toInt(), 1500);
    EXPECT_EQ(rt.value("constraintUs").toInt(), 2500);
    EXPECT_EQ(rt.value("joinResult").toInt(), -1);
    EXPECT_EQ(s.value("worstProcessTrace").toObject().value("scope").toString(),
        QStringLiteral("worst mac process call in current run; wall vs calling-thread CPU, not hardware or "
                       "end-to-end latency"));
    EXPECT_EQ(s.value("monitorSafety").toObject().value("policy").toString(), QStringLiteral("allow-copy"));
}

// Plays the producer by storing its timing counters by hand, then checks how status() turns them
// into percentiles and when it leaves the trace out.
TEST(AudioHostStatus, ProcessTimesBlockSizesAndATraceTornByTheProducer)
{
    std::atomic<bool> emergency{false};
    WasapiAudio host(emergency);
    auto &t = host.data().blockTiming;
    // Of 1000 blocks, 995 lie in bucket 1 and 5 in bucket 200. The 990th lies in bucket 1, so P99
    // reads 100; the 999th lies in bucket 200, where the answer is the worst time stored below,
    // 23456.
    t.histogram[1].store(995);
    t.histogram[200].store(5);
    t.worstWallUs.store(23456);
    t.smallestFrames.store(120);
    t.largestFrames.store(240);
    t.lastFrames.store(120);
    t.blocks.store(1000);
    // This is 2^53 + 1, the first whole number a double cannot hold: passed through one it would
    // end in 992 instead of 993.
    t.tracePosition.store((std::uint64_t(1) << 53) + 1);
    QJsonObject s = host.status();
    EXPECT_EQ(s.value("processP99UpperUs").toDouble(), 100);
    EXPECT_EQ(s.value("processP999UpperUs").toDouble(), 23456);
    EXPECT_EQ(s.value("processBlockFrames").toObject(),
        (QJsonObject{{"min", 120}, {"max", 240}, {"last", 120}, {"capacity", 1024}}));
    EXPECT_EQ(s.value("worstProcessTrace").toObject().value("atProcessedFrame").toString(),
        QStringLiteral("9007199254740993"));

    t.traceSequence.store(7); // odd: the producer is writing
    s = host.status();
    EXPECT_FALSE(s.contains("worstProcessTrace"));
    expectStatusShape(s, false, false);
    // An even sequence marks a finished write. The omission lasts for one answer only, with no
    // state kept from the call that skipped the trace.
    t.traceSequence.store(8);
    EXPECT_TRUE(host.status().contains("worstProcessTrace")) << "the next call may have it again";
}

// A host with plans put in place by hand, as the producer would have them: devices of the simulated machine.
class StatusPlans : public HalRig {
protected:
    // The base class goes first because the safety gate handed to the host belongs to the rig. The
    // session number 4242 comes back as text in nativeSafety.
    void SetUp() override
    {
        HalRig::SetUp();
        stopContext = std::make_shared<AudioStopContext>();
        host = std::make_unique<WasapiAudio>(emergency, safety, stopContext, 4242);
    }
    void TearDown() override
    {
        // The host goes before the rig is torn down, since its plans still hold devices of the
        // simulated machine.
        host.reset();
        HalRig::TearDown();
    }

    // Sets both flags a path needs to count as connected. A test can clear one of them later
    // through the returned pointer, because the plan shares the same path.
    std::shared_ptr<pa::OutputPath> outputPath(std::shared_ptr<parv::engine::CoreAudioHal> device, bool eligible)
    {
        auto path = std::make_shared<pa::OutputPath>();
        path->device = std::move(device);
        path->started = eligible;
        path->active = eligible;
        return path;
    }

    // Builds one binding, one path and one route per entry, all at the same index, which is also
    // the entry's place in the status "outputs" array.
    void installOutputs(std::vector<std::pair<WasapiAudio::OutputBinding, std::shared_ptr<pa::OutputPath>>> routes)
    {
        auto plan = std::make_shared<pa::OutputPlan>();
        for (auto &[binding, path] : routes) {
            plan->bindings.push_back(binding);
            plan->paths.push_back(path);
            // The route holds a bare pointer, so the same path must also be in plan->paths, which
            // keeps it alive as long as the plan.
            plan->routes.push_back({path.get(), binding.mixId, binding.monitor, binding.monitorBinding});
        }
        // The plan is looked up by serial: the map key and outputPlanSerial must be the same
        // number, here 7.
        host->data().outputPlans[7] = plan;
        host->data().outputPlanSerial = 7;
    }

    static WasapiAudio::OutputBinding binding(std::uint64_t mix, bool monitor = false)
    {
        WasapiAudio::OutputBinding b;
        b.endpointId = QStringLiteral("c3Br");
        b.mixId = mix;
        b.monitor = b.monitorBinding = monitor;
        return b;
    }

    // Members are destroyed in reverse order, so the flag and the stop context, declared before
    // the host, outlive it.
    std::atomic<bool> emergency{false};
    std::shared_ptr<AudioStopContext> stopContext;
    std::unique_ptr<WasapiAudio> host;
};

// Covers how the single "monitor", "live" and "input" objects are picked from the full arrays, and
// how those picks change when paths or the host stop.
TEST_F(StatusPlans, OutputsInputsAndTheMonitorLiveAndInputPicks)
{
    sim::addDevice(simpleDevice(QStringLiteral("spk"), false));
    sim::addDevice(simpleDevice(QStringLiteral("mic"), true));
    std::shared_ptr<parv::engine::CoreAudioHal> speaker = live(QStringLiteral("spk"), 1);
    std::shared_ptr<parv::engine::CoreAudioHal> mic = live(QStringLiteral("mic"), 0);
    // Stops the test before a null device can be put into a path.
    ASSERT_TRUE(speaker && mic);
    auto &d = host->data();
    // The ports sent with the graph the producer published.
    d.portsRegistry[1].mic = 11;
    // Source 11 and mix 22 are the ids the picks look for; they match the first lane and the two
    // live bindings below.
    d.portsRegistry[1].live = 22;
    // The epoch names the registry entry to use, so it has to equal the key 1 above.
    d.formalEpoch.store(1);
    d.runningFlag = true; // as if started: "connected" needs a running host

    auto monitorPath = outputPath(speaker, true);
    auto liveOff = outputPath(speaker, false);
    auto liveOn = outputPath(speaker, true);
    // The order matters: the idle live output stands before the connected one, so picking simply
    // the first output of mix 22 would give index 1 and fail below.
    installOutputs({{binding(21, true), monitorPath}, {binding(22), liveOff}, {binding(22), liveOn}});

    auto inputPlan = std::make_shared<pa::InputPlan>();
    auto inputPath = std::make_shared<pa::InputPath>();
    inputPath->device = mic;
    inputPath->started = inputPath->active = true;
    inputPath->opened = true;
    auto group = std::make_unique<pa::InputGroup>();
    group->path = inputPath.get();
    // Two lanes share one path, and each lane becomes an input entry of its own, hence two inputs
    // from one device.
    group->lanes = std::vector<pa::InputLane>(2);
    group->lanes[0].sourceId = 11;
    group->lanes[1].sourceId = 12;
    // Only the left peak is set. 0.5 is exact in both float and double, so the array can be
    // compared for equality with 0.5 and 0.0.
    group->lanes[0].peaks[0] = 0.5f;
    group->target = 960;
    // The group has only a bare pointer to the path, and this list keeps the path alive after the
    // local pointer is gone.
    inputPlan->paths.push_back(inputPath);
    inputPlan->groups.push_back(std::move(group));
    inputPlan->bindings = {{11, QStringLiteral("bWlj"), 0, 1}, {12, QStringLiteral("bWlj"), 0, 1}};
    d.inputPlans[9] = inputPlan;
    d.inputPlanSerial = 9;

    QJsonObject s = host->status();
    expectStatusShape(s, true, true);
    const QJsonArray outputs = s.value("outputs").toArray();
    ASSERT_EQ(outputs.size(), 3);
    EXPECT_TRUE(outputs[0].toObject().value("monitor").toBool());
    EXPECT_FALSE(outputs[1].toObject().value("connected").toBool()) << "not started: not eligible";
    EXPECT_EQ(s.value("monitor").toObject(), outputs[0].toObject());
    EXPECT_EQ(s.value("live").toObject(), outputs[2].toObject()) << "the first connected live output";
    const QJsonArray inputs = s.value("inputs").toArray();
    ASSERT_EQ(inputs.size(), 2);
    EXPECT_EQ(s.value("input").toObject(), inputs[0].toObject());
    EXPECT_EQ(inputs[0].toObject().value("source").toString(), QStringLiteral("11"));
    EXPECT_EQ(inputs[0].toObject().value("peak").toArray(), (QJsonArray{0.5, 0.0}));
    EXPECT_EQ(inputs[0].toObject().value("softwareTargetFrames").toDouble(), 960);
    EXPECT_TRUE(inputs[0].toObject().value("connected").toBool());

    // Both live outputs disconnected: the last of them stands for the live mix.
    liveOn->active = false;
    s = host->status();
    EXPECT_EQ(s.value("live").toObject(), s.value("outputs").toArray()[2].toObject());
    EXPECT_FALSE(s.value("live").toObject().value("connected").toBool());

    // A stopped host answers with everything disconnected.
    d.runningFlag = false;
    s = host->status();
    // The monitor path still has both its flags set, so it is the running flag alone that
    // disconnects it here.
    for (const QJsonValue &o : s.value("outputs").toArray())
        EXPECT_FALSE(o.toObject().value("connected").toBool());
    EXPECT_FALSE(s.value("input").toObject().value("connected").toBool());
}

// Follows one lease through three states: free, activated under the current token, and overtaken
// by a newer state of the gate.
TEST_F(StatusPlans, NativeSafetyFollowsTheLeaseAndTheRunSafetyGate)
{
    QJsonObject ns = host->status().value("nativeSafety").toObject();
    EXPECT_EQ(ns.value("session").toString(), QStringLiteral("4242"));
    EXPECT_EQ(ns.value("instance").toString(), QStringLiteral("1"));
    EXPECT_FALSE(ns.value("active").toBool()) << "a new host's lease is free";
    EXPECT_TRUE(ns.value("acknowledgedUserPanic").toBool());
    EXPECT_FALSE(ns.value("admissionOpen").toBool());

    // Activation must not end as Inactive, or the values checked next would say nothing about a
    // held lease.
    ASSERT_NE(host->data().lease->activate(*safety, token), parv::audio::NativeResourceSafety::Inactive);
    ns = host->status().value("nativeSafety").toObject();
    EXPECT_TRUE(ns.value("active").toBool());
    EXPECT_TRUE(ns.value("healthy").toBool());
    EXPECT_EQ(ns.value("token").toDouble(), double(token));
    EXPECT_TRUE(ns.value("admissionOpen").toBool());

    // The lease itself is not touched. Admission depends on the gate's present state as well, so
    // status() must ask again on each call rather than remember the earlier answer.
    safety->issue(0, true, std::nullopt, false); // the gate moves on: this lease no longer admits
    EXPECT_FALSE(host->status().value("nativeSafety").toObject().value("admissionOpen").toBool());
}

} // namespace
