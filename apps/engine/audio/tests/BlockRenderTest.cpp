#include "audio/realtime/WasapiAudioData.h"

#include "audio/realtime/MonitorStage.h"
#include "effects/Mixer.h"
#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"

#include "audio/tests/StepDetector.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using parv::engine::WasapiAudio;
using Data = parv::engine::WasapiAudio::Data;

namespace {

// Graph ids of the test session: the microphone and a voice source, one channel each, both sent to the
// monitor mix and the live mix.
constexpr std::uint64_t Mic = 1, VoiceSource = 2, MonitorMix = 30, LiveMix = 31;

parv::session::Config twoMixConfig()
{
    parv::session::Config config;
    config.sources.resize(2);
    config.sources[0].nodeId = Mic;
    config.sources[0].microphone = true;
    config.sources[1].nodeId = VoiceSource;
    config.channels.resize(2);
    config.sends.resize(4);
    for (std::uint64_t c = 0; c < 2; ++c) {
        config.channels[c].nodeId = 10 + c;
        config.channels[c].sourceIds = {Mic + c};
        for (std::uint64_t m = 0; m < 2; ++m) {
            auto &send = config.sends[2 * c + m];
            send.nodeId = 20 + 2 * c + m;
            send.channelId = 10 + c;
            send.mixId = MonitorMix + m;
        }
    }
    config.mixes.resize(2);
    config.mixes[0].nodeId = MonitorMix;
    config.mixes[1].nodeId = LiveMix;
    config.monitorMixId = MonitorMix;
    config.microphoneSourceId = Mic;
    return config;
}

std::unique_ptr<parv::session::SessionGraph> prepared(const parv::session::Config &config)
{
    parv::session::Error error{};
    auto graph = parv::session::SessionGraph::prepare(config, 48000, 1024, &error);
    EXPECT_TRUE(graph) << int(error);
    return graph;
}

std::unique_ptr<parv::session::SessionGraph> twoMixGraph()
{
    return prepared(twoMixConfig());
}

// A 1 kHz tone at 0.25 of the given length, interleaved stereo.
std::vector<float> toneClip(std::size_t frames)
{
    std::vector<float> clip(2 * frames);
    for (std::size_t i = 0; i < frames; ++i)
        clip[2 * i] = clip[2 * i + 1] = float(0.25 * std::sin(2 * M_PI * 1000.0 * double(i) / 48000.0));
    return clip;
}

double energy(const float *block, std::size_t frames)
{
    double e = 0;
    for (std::size_t i = 0; i < 2 * frames; ++i)
        e += double(block[i]) * block[i];
    return e;
}

class BlockRender : public ::testing::Test {
protected:
    void SetUp() override
    {
        data = std::make_unique<Data>(emergency);
        data->mixer = std::make_unique<parv::Mixer>(48000);
        parv::Settings settings;
        settings.emergency = false;
        settings.micMuted = false;
        data->mixer->configure(settings);
        data->ownMonitorStage = std::make_unique<parv::engine::private_audio::MonitorStage>(46592);
        data->monitorStage = data->ownMonitorStage.get();
        inputs->valid = true;
        data->currentInputPlan = inputs.get();
        data->ports.mic = Mic;
        data->ports.monitor = MonitorMix;
        data->ports.live = LiveMix;
    }

    void installGraph()
    {
        graph = twoMixGraph();
        data->graph = graph.get();
        data->graphIdentity = 7;
    }

    Data::RawEffect voice(const std::vector<float> &clip, std::uint64_t token, bool preview, std::uint64_t source = 0)
    {
        Data::RawEffect v;
        v.samples = clip.data();
        v.end = clip.size();
        v.active = true;
        v.effectId = 3;
        v.token = token;
        v.preview = preview;
        v.sourceId = source;
        return v;
    }

    // Renders blocks of 240 frames under the real-time trap, summing the energy of the monitor and live
    // outputs; stops at the first failed block.
    struct Heard {
        double monitor = 0, live = 0;
        bool clean = true, failed = false;
    };
    Heard run(int blocks, std::uint64_t frames = 240)
    {
        Heard heard;
        for (int b = 0; b < blocks && !heard.failed; ++b) {
            bool ok;
            {
                parv::testing::RealtimeGuard guard;
                ok = data->process(frames);
                heard.clean = heard.clean && guard.clean();
            }
            heard.failed = !ok;
            heard.monitor += energy(data->monitorOutput.data(), frames);
            heard.live += energy(data->liveOutput.data(), frames);
        }
        return heard;
    }

    // A monitor route and a live route, each on a path of its own without a device, installed as the plan.
    void routeBothMixes(Data::OutputPlan &plan)
    {
        for (const bool monitor : {true, false}) {
            auto path = std::make_shared<Data::OutputPath>();
            path->active = true;
            path->started = true;
            plan.paths.push_back(path);
            plan.routes.push_back({path.get(), monitor ? MonitorMix : LiveMix, monitor, monitor});
        }
        data->currentOutputPlan = &plan;
    }

    // Queues the command as the next one and applies it under the real-time trap; false when it was not clean.
    bool apply(Data::Command c)
    {
        c.sequence = ++sequence;
        EXPECT_TRUE(data->commands.push(c));
        parv::testing::RealtimeGuard guard;
        data->applyCommands();
        return guard.clean();
    }

    bool hold(bool held)
    {
        Data::Command c;
        c.kind = Data::Command::HoldOutputs;
        c.flag = held;
        return apply(c);
    }

    std::vector<std::uint64_t> retired()
    {
        std::vector<std::uint64_t> tokens;
        std::uint64_t token;
        while (data->retiredEffects.pop(token))
            tokens.push_back(token);
        return tokens;
    }

    std::atomic<bool> emergency{false};
    std::uint64_t sequence = 0;
    std::unique_ptr<Data> data;
    std::unique_ptr<Data::InputPlan> inputs = std::make_unique<Data::InputPlan>();
    std::unique_ptr<parv::session::SessionGraph> graph;
};

} // namespace

// A host that may not render yet (a device start without graph or plans, or no graph outside the shared
// mode) renders silence and publishes nothing.
TEST_F(BlockRender, AClosedGateRendersSilenceAndNothingElse)
{
    struct Case {
        const char *name;
        bool sharedGraphEntry, withGraph;
        WasapiAudio::Mode mode;
    } cases[] = {
        {"device start without plans", true, true, WasapiAudio::Shared},
        {"no graph, exclusive mode", false, false, WasapiAudio::ExclusiveLowLatency},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.withGraph)
            installGraph();
        data->sharedGraphEntry = c.sharedGraphEntry;
        data->currentInputPlan = nullptr;
        data->mode = c.mode;
        data->monitorOutput.fill(7.0f);
        data->liveOutput.fill(7.0f);
        data->silence.fill(7.0f);
        const Heard heard = run(3);
        EXPECT_TRUE(heard.clean);
        EXPECT_FALSE(heard.failed);
        EXPECT_EQ(heard.monitor + heard.live, 0.0);
        EXPECT_EQ(energy(data->silence.data(), 240), 0.0);
        EXPECT_TRUE(data->meterFrames.empty());
        EXPECT_EQ(data->failureCode.load(), parv::engine::BlockFailure::None);
    }
}

// A block that cannot be rendered latches −2: no block buffer is touched beyond 1024 frames, a pending
// receipt fails, and without a lease record the shared emergency flag silences every output.
TEST_F(BlockRender, ABlockThatCannotBeRenderedLatchesMinusTwo)
{
    struct Case {
        const char *name;
        std::uint64_t frames;
        bool withGraph, withInputs, withMixer;
    } cases[] = {
        {"empty block", 0, true, true, true},
        {"1025 frames", 1025, true, true, true},
        {"1025 frames, fixed mixer", 1025, false, true, true},
        {"no fixed mixer", 240, true, true, false},
        {"shared host without an input plan", 240, false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        emergency = false;
        if (c.withGraph)
            installGraph();
        if (!c.withInputs)
            data->currentInputPlan = nullptr;
        if (!c.withMixer)
            data->mixer.reset();
        data->receiptState = parv::engine::ReceiptState::Pending;
        const Heard heard = run(1, c.frames);
        EXPECT_TRUE(heard.clean);
        EXPECT_TRUE(heard.failed);
        EXPECT_EQ(data->failureCode.load(), parv::engine::BlockFailure::Render);
        EXPECT_TRUE(data->hardFailure.load());
        EXPECT_TRUE(emergency.load());
        EXPECT_EQ(data->receiptState.load(), parv::engine::ReceiptState::Failed);
        EXPECT_FALSE(data->stopRequest.load());
    }
}

// Voices on the fixed mixer and on a session graph: a preview voice is heard on the monitor only, a live
// voice on the live output (through the effect buses, or through its graph source), and each returns its
// token exactly once when it ends. Every block runs under the real-time trap.
TEST_F(BlockRender, VoicesAreHeardWhereTheyBelongAndRetireTheirTokens)
{
    const auto clip = toneClip(4800);
    struct Case {
        const char *name;
        bool withGraph, preview;
        std::uint64_t source;
        bool monitorHears, liveHears;
    } cases[] = {
        {"fixed mixer, live voice", false, false, 0, true, true},
        {"fixed mixer, preview voice", false, true, 0, true, false},
        {"graph, voice on its source", true, false, VoiceSource, true, true},
        {"graph, preview voice", true, true, 0, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.withGraph)
            installGraph();
        data->voices[2] = voice(clip, 41, c.preview, c.source);
        const Heard heard = run(40); // 200 ms: the 100 ms clip and its tails
        EXPECT_TRUE(heard.clean);
        EXPECT_FALSE(heard.failed);
        EXPECT_EQ(heard.monitor > 1.0, c.monitorHears) << heard.monitor;
        EXPECT_EQ(heard.live > 1.0, c.liveHears) << heard.live;
        if (!c.liveHears)
            EXPECT_EQ(heard.live, 0.0);
        EXPECT_EQ(retired(), std::vector<std::uint64_t>{41});
        EXPECT_FALSE(data->voices[2].active);
        EXPECT_EQ(data->voices[2].effectId, -1);
        EXPECT_EQ(data->failureCode.load(), parv::engine::BlockFailure::None);
        // Every block published its meter frame, the last one at the running frame count.
        WasapiAudio::MeterFrame frame, last;
        std::size_t frames = 0;
        while (data->meterFrames.pop(frame)) {
            last = frame;
            ++frames;
        }
        EXPECT_EQ(frames, 40u);
        EXPECT_EQ(last.position, 40u * 240);
        EXPECT_EQ(last.graphSerial, c.withGraph ? 7u : 0u);
        EXPECT_EQ(data->processedFrames.load(), 40u * 240);
        EXPECT_EQ(data->blockTiming.blocks.load(), 40u);
        EXPECT_EQ(data->blockTiming.traceSequence.load() % 2, 0u);
    }
}

// The voice that ends while 256 tokens wait for the main thread cannot hand its clip back: the host
// latches −1 and asks the producer to stop, and the block fails.
TEST_F(BlockRender, AFullRetirementRingStopsTheProducerWithMinusOne)
{
    const auto clip = toneClip(100);
    for (std::uint64_t t = 1; t <= 256; ++t)
        ASSERT_TRUE(data->retiredEffects.push(t));
    data->voices[0] = voice(clip, 999, false);
    const Heard heard = run(2);
    EXPECT_TRUE(heard.clean);
    EXPECT_TRUE(heard.failed);
    EXPECT_EQ(data->failureCode.load(), parv::engine::BlockFailure::ControlFault);
    EXPECT_TRUE(data->stopRequest.load());
    EXPECT_TRUE(data->hardFailure.load());
    EXPECT_FALSE(data->voices[0].active);
}

// Meter frames are built in the ring's slots over older frames: a frame of the fixed mixer written where
// graph frames were, or of the graph where fixed-mixer frames were, holds exactly the entries it counts and
// default ones beyond, after the ring has lapped every slot; no inspection left in a slot survives either.
TEST_F(BlockRender, MeterFramesWrittenOverOlderOnesKeepOnlyTheirOwnEntries)
{
    data->mode = WasapiAudio::Shared;
    WasapiAudio::MeterFrame frame;
    // Every slot starts with an inspection no block of this test makes.
    for (std::size_t slot = 0; slot < data->meterFrames.capacity(); ++slot) {
        WasapiAudio::MeterFrame *stale = data->meterFrames.claim();
        ASSERT_NE(stale, nullptr);
        stale->inspectedEffect.effectId = 99;
        stale->inspectedEffect.historyCount = 256;
        stale->inspectedEffect.inputHistory.fill({-1.0f, 1.0f});
        stale->inspectedEffect.outputWave.fill(0.5f);
        stale->inspectedDuck.valid = true;
        stale->inspectedDuck.detector.fill(0.25f);
        data->meterFrames.commit();
        ASSERT_TRUE(data->meterFrames.pop(frame));
    }
    const parv::session::EffectInspection noEffect{};
    const parv::session::DuckInspection noDuck{};
    const parv::session::NodeMeter blank{};
    auto sameAsBlank = [&](const parv::session::NodeMeter &m) {
        return m.id == blank.id && m.outputPeak == blank.outputPeak && m.inputRms == blank.inputRms
            && m.framesProcessed == blank.framesProcessed && m.latencyFrames == blank.latencyFrames
            && m.hasLoudness == blank.hasLoudness && m.postLimiterPeak == blank.postLimiterPeak;
    };
    auto check = [&](const char *phase, std::uint64_t channels, std::uint64_t mixes, std::uint64_t sends) {
        SCOPED_TRACE(phase);
        int frames = 0;
        while (data->meterFrames.pop(frame)) {
            ++frames;
            ASSERT_EQ(frame.channelCount, channels);
            ASSERT_EQ(frame.mixCount, mixes);
            ASSERT_EQ(frame.sendCount, sends);
            for (std::size_t i = 0; i < frame.channels.size(); ++i)
                ASSERT_EQ(i < channels, frame.channels[i].id != 0) << "channel " << i;
            for (std::size_t i = 0; i < frame.mixes.size(); ++i)
                ASSERT_EQ(i < mixes, frame.mixes[i].id != 0) << "mix " << i;
            for (std::size_t i = 0; i < frame.sends.size(); ++i)
                ASSERT_EQ(i < sends, frame.sends[i].id != 0) << "send " << i;
            for (std::size_t i = channels; i < frame.channels.size(); ++i)
                ASSERT_TRUE(sameAsBlank(frame.channels[i])) << "channel " << i;
            for (std::size_t i = sends; i < frame.sends.size(); ++i)
                ASSERT_TRUE(sameAsBlank(frame.sends[i])) << "send " << i;
            const auto &effect = frame.inspectedEffect;
            ASSERT_EQ(effect.effectId, noEffect.effectId);
            ASSERT_EQ(effect.historyCount, noEffect.historyCount);
            ASSERT_EQ(effect.outputWave, noEffect.outputWave);
            for (const auto &point : effect.inputHistory)
                ASSERT_TRUE(point.min == 0.0f && point.max == 0.0f);
            ASSERT_EQ(frame.inspectedDuck.valid, noDuck.valid);
            ASSERT_EQ(frame.inspectedDuck.detector, noDuck.detector);
        }
        EXPECT_EQ(frames, 100);
    };
    // 100 blocks a round: the slots in use move on each round until every slot held both kinds.
    for (int round = 0; round < 6; ++round) {
        const bool withGraph = round % 2 == 0;
        if (withGraph)
            installGraph();
        else
            data->graph = nullptr, data->graphIdentity = 0;
        const Heard heard = run(100);
        ASSERT_FALSE(heard.failed);
        EXPECT_TRUE(heard.clean);
        if (withGraph)
            check("graph", 2, 2, 4);
        else
            check("fixed mixer", 0, 0, 0);
        EXPECT_EQ(frame.graphSerial, withGraph ? 7u : 0u);
    }
    EXPECT_EQ(data->meterDrops.load(), 0u);
}

// A scene switch holds the outputs: every route fades out over 5 ms and is then written silent while the render
// goes on beneath; the release fades each route in over 5 ms from silence, then passes the render through
// untouched. Neither end flushes: what the devices hold plays out before the fade, and the hold is quiet (its
// sender may go on) once that and the fade are past. Commands and blocks run under the real-time trap.
TEST_F(BlockRender, AnOutputHoldFadesTheRenderOutAndItsReleaseFadesItIn)
{
    const auto clip = toneClip(48000);
    data->voices[2] = voice(clip, 41, false);
    Data::OutputPlan plan;
    routeBothMixes(plan);
    const auto rendered = [&](const Data::OutputRoute &route) {
        return route.monitor ? data->monitorOutput.data() : data->liveOutput.data();
    };
    bool clean = true;
    // One block of 240 frames, the whole fade: each route's block is the render times the gain at each frame.
    const auto fades = [&](float (*gain)(std::size_t)) {
        clean = run(1).clean && clean;
        for (const auto &route : plan.routes) {
            SCOPED_TRACE(route.monitor ? "monitor" : "live");
            EXPECT_EQ(route.path->flushRequested.load(), 0u) << "nothing flushed";
            const float *out = route.path->pendingBuffer;
            const float *in = rendered(route);
            ASSERT_NE(out, in);
            EXPECT_GT(energy(in, 240), 1.0);
            for (std::size_t f = 0; f < 240; ++f) {
                EXPECT_FLOAT_EQ(out[2 * f], in[2 * f] * gain(f)) << f;
                EXPECT_FLOAT_EQ(out[2 * f + 1], in[2 * f + 1] * gain(f)) << f;
            }
        }
    };

    clean = run(5).clean && clean;
    for (const auto &route : plan.routes)
        EXPECT_EQ(route.path->pendingBuffer, rendered(route)) << "playing before the hold";
    clean = hold(true) && clean;
    EXPECT_FALSE(data->outputsQuiet.load());
    fades([](std::size_t f) { return 1.0f - float(f) / 240.0f; });
    for (int block = 0; block < 4; ++block) {
        clean = run(1).clean && clean;
        EXPECT_GT(energy(data->liveOutput.data(), 240), 1.0) << "the render goes on";
        for (const auto &route : plan.routes)
            EXPECT_EQ(energy(route.path->pendingBuffer, 240), 0.0) << "held silent";
    }
    EXPECT_TRUE(data->outputsQuiet.load()) << "the fade is past (nothing was queued on device-less paths)";
    clean = hold(false) && clean;
    fades([](std::size_t f) { return float(f) / 240.0f; });
    clean = run(1).clean && clean;
    for (const auto &route : plan.routes)
        EXPECT_EQ(route.path->pendingBuffer, rendered(route)) << "past the fade the render plays untouched";
    EXPECT_TRUE(clean);
    EXPECT_EQ(data->failureCode.load(), parv::engine::BlockFailure::None);
}

namespace {

// The largest step of x from what a pure tone of the angular frequency w can do, relative to its amplitude.
float largestStep(const std::vector<float> &x, double w, float amplitude)
{
    float step = 0.0f;
    for (std::size_t n = 1; n + 1 < x.size(); ++n)
        step = std::max(step, float(std::fabs(x[n + 1] - 2.0 * std::cos(w) * x[n] + x[n - 1])) / amplitude);
    return step;
}

} // namespace

// A hold that turns before its fade is over goes back from the gain the fade has reached: released half-way
// out (or held again half-way in) the tone goes on from there without a step, judged by the step residual of
// the live route. The fade's own slope stays far below a cut's step.
TEST_F(BlockRender, AHoldTurnedInTheMiddleOfItsFadeGoesOnFromTheFadesLevel)
{
    const auto clip = toneClip(48000);
    data->voices[2] = voice(clip, 41, false);
    Data::OutputPlan plan;
    routeBothMixes(plan);
    const Data::OutputPath &live = *plan.routes[1].path;
    std::vector<float> heard;
    bool clean = true;
    const auto play = [&](int blocks, std::uint64_t frames) {
        for (int b = 0; b < blocks; ++b) {
            clean = run(1, frames).clean && clean;
            ASSERT_NE(live.pendingBuffer, nullptr);
            for (std::uint64_t f = 0; f < frames; ++f)
                heard.push_back(live.pendingBuffer[2 * f]);
        }
    };
    play(4, 240);
    float amplitude = 0.0f;
    for (const float v : heard)
        amplitude = std::max(amplitude, std::fabs(v));
    ASSERT_GT(amplitude, 0.05f);
    const float steady = largestStep(heard, 2 * M_PI * 1000.0 / 48000.0, amplitude);

    // Released half-way out; then, from the held silence, held again half-way in.
    const bool turns[] = {true, false, true, false, true, false};
    const int blocksAfter[] = {1, 4, 4, 1, 4, 4};
    for (std::size_t i = 0; i < std::size(turns); ++i) {
        clean = hold(turns[i]) && clean;
        play(blocksAfter[i], 120);
    }
    EXPECT_LE(largestStep(heard, 2 * M_PI * 1000.0 / 48000.0, amplitude), steady + 0.02f);
    EXPECT_FALSE(data->outputsHeld);
    EXPECT_TRUE(clean);
}

// A scene switch installs its graph under the hold, and the graph starts afresh where nothing of the old one
// carries over: its delay lines (here the mixes' true-peak limiters with 5 ms of look-ahead) hold silence until its latency has
// passed, and its sound then starts where the tone stands. Released sooner than that, the outputs still fade in
// the new graph's own sound, not the silence before it: each route hears one gap, faded at both ends, and no
// step, judged by the tone's step residual. Commands and blocks run under the real-time trap.
TEST_F(BlockRender, AGraphInstalledUnderTheHoldFadesInWithItsOwnSound)
{
    installGraph();
    const auto clip = toneClip(48000);
    data->voices[2] = voice(clip, 41, false, VoiceSource);
    Data::OutputPlan plan;
    routeBothMixes(plan);
    parv::session::Config config = twoMixConfig();
    config.channels[1].nodeId = 12; // a new path for the voice: nothing of the running one is carried over
    for (std::size_t s = 2; s < 4; ++s) {
        config.sends[s].nodeId += 10;
        config.sends[s].channelId = 12;
    }
    for (parv::session::Mix &mix : config.mixes) {
        mix.truePeak = true;
        mix.lookaheadMs = 5.0f;
    }
    const auto fresh = prepared(config);
    ASSERT_GT(fresh->mixLatencyFrames(LiveMix), std::int32_t(Data::holdFadeLength));

    std::vector<std::vector<float>> heard(plan.routes.size());
    bool clean = true;
    const auto play = [&](int blocks) {
        for (int b = 0; b < blocks; ++b) {
            clean = run(1).clean && clean;
            for (std::size_t r = 0; r < plan.routes.size(); ++r) {
                const float *out = plan.routes[r].path->pendingBuffer;
                ASSERT_NE(out, nullptr);
                for (std::size_t f = 0; f < 240; ++f)
                    heard[r].push_back(out[2 * f]);
            }
        }
    };
    play(10);
    clean = hold(true) && clean;
    play(4);
    ASSERT_TRUE(data->outputsQuiet.load());
    Data::Command install;
    install.kind = Data::Command::ConfigureSession;
    install.graph = fresh.get();
    install.ports = data->ports;
    install.id = 8;
    clean = apply(install) && clean;
    ASSERT_EQ(data->graph, fresh.get());
    clean = hold(false) && clean; // the switch is done before the new graph's latency has passed
    play(30);
    for (std::size_t r = 0; r < plan.routes.size(); ++r) {
        SCOPED_TRACE(plan.routes[r].monitor ? "monitor" : "live");
        // From the fifth block on: the session's own start (its latency, the tone's onset) is behind.
        const std::vector<float> x(heard[r].begin() + 5 * 240, heard[r].end());
        const parv::testing::hostsound::SineJudgement j = parv::testing::hostsound::judgeSine(x, 1000.0);
        ASSERT_EQ(j.zeroRuns.size(), 1u) << parv::testing::hostsound::describe(j);
        EXPECT_FALSE(j.zeroRuns[0].hardEdged()) << parv::testing::hostsound::describe(j);
        EXPECT_TRUE(j.steps.empty()) << parv::testing::hostsound::describe(j);
        EXPECT_GT(energy(plan.routes[r].path->pendingBuffer, 240), 1.0) << "the new graph plays";
    }
    EXPECT_EQ(plan.routes[0].path->flushRequested.load() + plan.routes[1].path->flushRequested.load(), 0u);
    EXPECT_TRUE(clean);
    EXPECT_EQ(data->failureCode.load(), parv::engine::BlockFailure::None);
}

// While held quiet the devices play only the held silence: the settings, sources and graphs a scene switch
// installs then ask for no flush (which would prime the devices again in a new phase), while the same
// commands flush as before with the outputs playing.
TEST_F(BlockRender, CommandsAppliedWhileTheOutputsAreHeldQuietFlushNothing)
{
    installGraph();
    Data::OutputPlan plan;
    routeBothMixes(plan);
    const auto flushes = [&] {
        std::uint64_t total = 0;
        for (const auto &route : plan.routes)
            total += route.path->flushRequested.load();
        return total;
    };
    Data::Command configure;
    configure.kind = Data::Command::Configure;
    configure.settings = data->mixer->settings;
    configure.flushMonitor = configure.flushOutputs = true;

    run(2);
    EXPECT_TRUE(hold(true));
    run(1);
    ASSERT_FALSE(data->outputsQuiet.load()) << "still fading out";
    EXPECT_TRUE(apply(configure));
    EXPECT_EQ(flushes(), 2u) << "before the hold is quiet what the devices hold may be stale";
    run(3);
    ASSERT_TRUE(data->outputsQuiet.load());
    EXPECT_TRUE(apply(configure));
    EXPECT_EQ(flushes(), 2u) << "held quiet: nothing to flush";
    EXPECT_TRUE(hold(false));
    EXPECT_TRUE(apply(configure));
    EXPECT_EQ(flushes(), 4u) << "playing again: flushed";
    EXPECT_EQ(data->failureCode.load(), parv::engine::BlockFailure::None);
}
