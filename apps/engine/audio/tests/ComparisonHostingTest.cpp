/*
 * Hosts a formal and a candidate graph as the two sides of a loudness comparison and checks when
 * they are measured, which offsets result and what ends the comparison. HostedComparison gives the
 * host data and the prepared comparison matching identities, then block() feeds the same noise to
 * the formal graph and to compare(). The tests advance it block by block and read warmupFrames or
 * a snapshot. A comparison goes through warm-up, alignment and measuring before it runs, and a
 * changed condition ends it while the block still counts as rendered.
 */
#include "ComparisonGraphs.h"
#include "audio/realtime/MonitorStage.h"
#include "audio/realtime/WasapiAudioData.h"
#include "effects/Mixer.h"
#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"

#include <gtest/gtest.h>

#include <parv/testing/RealtimeGuard.h>

#include <ebur128.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

using parv::engine::WasapiAudio;
using parv::engine::private_audio::MonitorStage;
using parv::engine::private_audio::OutputPath;

constexpr std::uint64_t kMix = 20;
constexpr std::uint64_t kFrames = 1024;

std::unique_ptr<parv::session::SessionGraph> graph(float mixGain)
{
    return parv::testing::comparisonGraph(kMix, mixGain);
}

// A host as the producer holds it with a comparison installed: formal graph 5 (unity) on side A, the
// candidate (mix 6 dB lower) on side B, output plan 8 whose route 0 is the started monitor route.
struct HostedComparison {
    // Declared ahead of audio because members are built in declaration order and the host is
    // constructed from this flag; d in turn needs audio to exist.
    std::atomic<bool> emergency{false};
    std::unique_ptr<WasapiAudio> audio = std::make_unique<WasapiAudio>(emergency);
    WasapiAudio::Data &d = audio->data();
    std::unique_ptr<parv::session::SessionGraph> formal = graph(1.0f);
    std::unique_ptr<WasapiAudio::Data::OutputPlan> plan = std::make_unique<WasapiAudio::Data::OutputPlan>();
    std::unique_ptr<OutputPath> path = std::make_unique<OutputPath>();
    std::unique_ptr<WasapiAudio::Data::PreparedComparison> c = std::make_unique<WasapiAudio::Data::PreparedComparison>();
    std::vector<float> source = std::vector<float>(2 * kFrames);
    // The fixed seed gives each new rig the same noise, so measured loudness does not vary from
    // run to run.
    std::mt19937 random{3};

    HostedComparison()
    {
        d.graph = formal.get();
        d.graphIdentity = 5;
        path->started.store(true);
        plan->routes.push_back({path.get(), kMix, true, true});
        d.currentOutputPlan = plan.get();
        d.currentOutputSerial.store(8);
        d.mixer = std::make_unique<parv::Mixer>(48000);
        parv::Settings settings;
        settings.micMuted = false;
        settings.emergency = false;
        d.mixer->configure(settings);

        // Half the linear gain is 20 * log10(0.5) = -6.02 dB, the difference the loudness test
        // expects to find.
        c->candidate = graph(0.5f);
        c->side = parv::LoudnessComparison::Side::A;
        c->monitorA = std::make_unique<MonitorStage>(46592);
        c->monitorB = std::make_unique<MonitorStage>(46592);
        c->comparisonId = 9;
        // This epoch, the plan serial, the mix and the path below repeat what was put into d
        // above. They have to match for compare() to go on; the rows of the changed-condition test
        // break such matches one at a time.
        c->formalEpoch = 5;
        c->outputPlanSerial = 8;
        c->monitorMixId = kMix;
        c->monitorPath = path.get();
        // A side's total delay is the latency of its graph's mix plus that of its own monitor
        // stage. Both sums go to prepare(), which needs them to line the two sides up.
        c->latencyA = formal->mixLatencyFrames(kMix);
        c->latencyB = c->candidate->mixLatencyFrames(kMix);
        c->comparison = parv::LoudnessComparison::prepare(48000, kFrames, c->latencyA + c->monitorA->latencyFrames(),
                                                          c->latencyB + c->monitorB->latencyFrames(), nullptr);
        EXPECT_TRUE(c->comparison);
        d.installedComparison = c.get();
    }
    // The host holds a plain pointer to c, and c is destroyed before audio because it is declared
    // later. Clearing the pointer first keeps the host from being torn down with a dangling
    // comparison.
    ~HostedComparison() { d.installedComparison = nullptr; }

    // Renders one block of noise through the formal graph, then the comparison under the real-time trap.
    bool block()
    {
        std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
        for (float &s : source)
            s = noise(random);
        const parv::session::SourceBlock blocks[] = {{1, source.data(), false}};
        // The formal graph has to be processed before compare(), with the same source block, so
        // that both sides carry the same noise. It runs ahead of the guard, which therefore covers
        // the comparison and not this call.
        EXPECT_TRUE(formal->process(blocks, 1, kFrames, {}, nullptr));
        parv::testing::RealtimeGuard guard;
        const bool rendered = d.compare(d, blocks, 1, kFrames);
        const bool clean = guard.clean();
        EXPECT_TRUE(clean);
        return rendered;
    }
};

// Integrated loudness of interleaved stereo at 48 kHz, computed by the library independently of
// the code under test. The frame count is half the sample count.
double integratedLufs(const std::vector<float> &samples)
{
    ebur128_state *state = ebur128_init(2, 48000, EBUR128_MODE_I);
    ebur128_add_frames_float(state, samples.data(), samples.size() / 2);
    double lufs = 0.0;
    ebur128_loudness_global(state, &lufs);
    ebur128_destroy(&state);
    return lufs;
}

TEST(ComparisonHosting, BothSidesAreMatchedToTheQuieterOnesLoudnessAsLibebur128MeasuresIt)
{
    HostedComparison h;
    std::vector<float> sideA, sideB;
    // The limit is 400 * 1024 / 48000, about 8.5 seconds of audio. A comparison that never gets to
    // running leaves the loop there and fails the assertion below with its phase and failure.
    for (int i = 0; i < 400 && !h.c->comparison->snapshot().running; ++i) {
        // Taken before the block is rendered, so that an unchanged counter afterwards identifies a
        // block that was compared.
        const std::uint64_t warming = h.c->warmupFrames;
        ASSERT_TRUE(h.block());
        // Warm-up blocks advance the counter and are not compared; the others are what was measured.
        if (h.c->warmupFrames == warming) {
            sideA.insert(sideA.end(), h.c->sideA.begin(), h.c->sideA.end());
            sideB.insert(sideB.end(), h.c->sideB.begin(), h.c->sideB.end());
        }
    }
    const parv::LoudnessComparison::Snapshot snapshot = h.c->comparison->snapshot();
    ASSERT_TRUE(snapshot.running) << "phase " << int(snapshot.phase) << " failure " << int(snapshot.failure);
    const double difference = integratedLufs(sideA) - integratedLufs(sideB);
    // Both sides carry the same noise and differ in mix gain alone, so the loudness difference
    // equals the gain ratio: 1.0 against 0.5 is 6.02 dB.
    EXPECT_NEAR(difference, 6.02, 0.1);
    // The louder side A is lowered by the measured difference; B is left as it is.
    EXPECT_NEAR(snapshot.offsetDb[0], -difference, 0.1);
    EXPECT_NEAR(snapshot.offsetDb[1], 0.0, 0.1);
    // What remains once the offsets are applied: 6.02 - 6.02 - 0 is about zero.
    EXPECT_NEAR(snapshot.differenceLu, 0.0, 0.2);
}

TEST(ComparisonHosting, AnyChangedConditionEndsTheComparisonInsteadOfComparing)
{
    struct Row {
        const char *name;
        void (*change)(HostedComparison &);
        bool compared;
    };
    // The first row is the control: it shows that the untouched rig does compare, so a false in
    // another row comes from the single condition changed there.
    const Row rows[] = {
        {"nothing changed", [](HostedComparison &) {}, true},
        {"another formal graph", [](HostedComparison &h) { h.d.graphIdentity = 6; }, false},
        {"another output plan", [](HostedComparison &h) { h.d.currentOutputSerial.store(11); }, false},
        {"another input plan", [](HostedComparison &h) { h.d.currentInputSerial.store(12); }, false},
        {"the route no longer monitors", [](HostedComparison &h) { h.plan->routes[0].monitor = false; }, false},
        {"the route plays another mix", [](HostedComparison &h) { h.plan->routes[0].mixId = 21; }, false},
        {"the route is gone", [](HostedComparison &h) { h.plan->routes.clear(); }, false},
        {"the monitor path stopped", [](HostedComparison &h) { h.path->started.store(false); }, false},
        {"emergency", [](HostedComparison &h) { h.emergency.store(true); }, false},
        {"microphone muted", [](HostedComparison &h) { h.d.mixer->settings.micMuted = true; }, false},
        {"the preview follows the live mix", [](HostedComparison &h) { h.d.mixer->settings.previewLive = true; }, false},
        {"the monitor gain moved", [](HostedComparison &h) { h.d.previewGainTarget.store(0.5f); }, false},
        {"an audition was requested", [](HostedComparison &h) { h.d.requestedAuditionEffect = 4; }, false},
        {"an audition is fading", [](HostedComparison &h) { h.d.auditionFade = 0.5f; }, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        HostedComparison h;
        row.change(h);
        EXPECT_TRUE(h.block()); // the block itself always renders on
        // The first block of a valid comparison is a warm-up block and moves the counter from 0 to
        // 1024. A counter still at 0 shows that the comparison was ended before it took the block.
        EXPECT_EQ(h.c->warmupFrames, row.compared ? kFrames : 0u);
    }
}

// A comparison its own check ended tells the control side which check it was and the difference it last
// measured; one ended from outside (here a changed output plan) names no check.
TEST(ComparisonHosting, ADetachedComparisonTellsWhichOfItsChecksEndedIt)
{
    using Failure = parv::LoudnessComparison::Failure;
    const struct {
        const char *name;
        bool ownCheck;
    } rows[] = {{"its own input check", true}, {"a changed output plan", false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        HostedComparison h;
        if (row.ownCheck) {
            const std::vector<float> block(2 * kFrames, 0.1f);
            // A null second side is invalid input, so process() refuses the block and the
            // comparison records the failure that the snapshot must show later.
            EXPECT_FALSE(h.c->comparison->process(block.data(), nullptr, kFrames));
        } else {
            h.d.currentOutputSerial.store(11);
        }
        EXPECT_TRUE(h.block());
        if (row.ownCheck)
            h.d.detachComparison(true); // as the render does once the check has failed
        const WasapiAudio::ComparisonSnapshot snapshot = h.audio->comparisonSnapshot();
        // The id has to outlive the detachment, since it tells the control side which comparison
        // the failure belongs to.
        EXPECT_EQ(snapshot.comparisonId, 9u);
        EXPECT_TRUE(snapshot.detached);
        EXPECT_FALSE(snapshot.ready);
        EXPECT_EQ(snapshot.failure, std::int32_t(row.ownCheck ? Failure::InvalidInput : Failure::None));
    }
}


} // namespace

// The comparison measures nothing until both sides have filled their latency and the candidate's automatic
// gains have risen; then it aligns the sides and measures at once.
TEST(ComparisonHosting, MeasuringWaitsForTheCandidatesAutomaticGainsToRise)
{
    // The second value, 10247 frames, is no multiple of the block size, so the end of the settling
    // time falls inside a block.
    for (const std::uint64_t rise : {std::uint64_t(0), std::uint64_t(10 * kFrames + 7)}) {
        SCOPED_TRACE(rise);
        HostedComparison h;
        h.c->settleFrames = rise;
        // Both sides must have filled their delay, so the slower one decides.
        const std::int64_t latency = std::max<std::int64_t>(h.c->latencyA + h.c->monitorA->latencyFrames(),
                                                            h.c->latencyB + h.c->monitorB->latencyFrames());
        const std::uint64_t warm = std::uint64_t(latency) + 1024 + rise;
        // A block that begins before the warm-up is complete counts as warm-up as a whole, so the
        // number of blocks is rounded up. Without latency, a rise of 10247 gives 11271 frames and
        // thus 12 blocks.
        for (std::uint64_t rendered = 0; rendered < warm; rendered += kFrames) {
            ASSERT_TRUE(h.block());
            ASSERT_EQ(h.c->warmupFrames, rendered + kFrames) << "a warm-up block";
            ASSERT_EQ(h.c->comparison->snapshot().rawFrames, 0u) << rendered + kFrames << " frames rendered";
        }
        // Aligning takes the larger latency, measuring the rest of the block.
        const std::uint64_t aligning = std::uint64_t(latency) / kFrames + 1;
        for (std::uint64_t b = 0; b < aligning; ++b)
            ASSERT_TRUE(h.block());
        EXPECT_EQ(h.c->comparison->snapshot().rawFrames, aligning * kFrames - std::uint64_t(latency));
    }
}
