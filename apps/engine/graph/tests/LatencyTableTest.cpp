// The latency a mix reports is the delay its output really has: for every latency-bearing stage kind and
// limiter, speech pushed through the graph is found again, by cross-correlation, exactly mixLatencyFrames
// later at the output and monitorInputLatencyFrames later at the monitor input; routes of different
// latency into one mix coincide.

#include "BlockTestGraphs.h"

#include "effects/tests/SpectralMeasures.h"
#include "parv/testing/ScriptedPlugin.h"
#include "parv/testing/ScriptedProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

namespace parv::session {
namespace {

using namespace blocktest;

// push() feeds whole blocks of this size, so up to 239 frames at the end of a signal are left out
// and its result can be shorter than its input.
constexpr std::size_t kBlock = 240;

// The lag in 0..maxLag at which half a second of y best matches x (normalised cross-correlation).
int bestLag(const std::vector<float> &x, const std::vector<float> &y, int maxLag)
{
    // The strict comparison below keeps the smallest lag among equal scores. A silent y, or one no
    // longer than maxLag, scores 0 at each lag, and 0 beats the initial -1 at once, so the answer
    // is then lag 0.
    int best = -1;
    double bestScore = -1.0;
    // Starting at maxLag keeps n - lag from going below zero. With maxLag 4096 the window is
    // frames 4096 to 28095 of y; x must reach as far as y does, which holds for signals that came
    // through push().
    const std::size_t begin = std::size_t(maxLag), end = std::min(y.size(), begin + 24000);
    for (int lag = 0; lag <= maxLag; ++lag) {
        // The tiny starting energy keeps the division below finite for silence. The sum covers the
        // same stretch of y for each lag, so it scales the scores without changing which lag wins.
        double dot = 0.0, energy = 1e-30;
        for (std::size_t n = begin; n < end; ++n) {
            dot += double(y[n]) * x[n - std::size_t(lag)];
            energy += double(y[n]) * y[n];
        }
        const double score = dot / std::sqrt(energy);
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

struct Captured {
    std::vector<float> output;  // left side of the mix output
    std::vector<float> monitor; // left side of the monitor input (0 where it was not offered)
};

// Sends the same signal, on both sides, to each source of the graph and collects what its first
// mix gives back. With two routes the mix thus holds the signal twice, which the coincidence test
// relies on.
Captured push(SessionGraph &graph, const std::vector<float> &mono)
{
    Captured run;
    const std::uint64_t mixId = graph.config().mixes[0].nodeId;
    std::vector<float> block(2 * kBlock);
    for (std::size_t at = 0; at + kBlock <= mono.size(); at += kBlock) {
        for (std::size_t f = 0; f < kBlock; ++f)
            block[2 * f] = block[2 * f + 1] = mono[at + f];
        std::vector<SourceBlock> blocks;
        for (const Source &source : graph.config().sources)
            blocks.push_back({source.nodeId, block.data(), false});
        EXPECT_TRUE(graph.process(blocks.data(), blocks.size(), kBlock, {}, nullptr));
        const float *out = graph.mixOutput(mixId);
        const float *monitor = graph.monitorInput(mixId);
        // Copied out before the next process() call; an absent buffer counts as zeros so that the
        // time axis keeps its place.
        for (std::size_t f = 0; f < kBlock; ++f) {
            run.output.push_back(out ? out[2 * f] : 0.0f);
            run.monitor.push_back(monitor ? monitor[2 * f] : 0.0f);
        }
    }
    return run;
}

TEST(LatencyTable, MeasuredDelayEqualsReportedLatency)
{
    const std::vector<float> speech = parv::effects::testing::speak("Latency is measured, not assumed, in every mix.");
    ASSERT_GT(speech.size(), 48000u) << "espeak-ng and sox are needed";
    auto plugin = std::make_shared<testing::ScriptedPlugin>(testing::ScriptedPlugin::Options{48000, 1024, false, 300});
    auto script = std::make_shared<testing::ProcessorScript>();
    // Not a multiple of the 240-frame block, so a delay rounded to whole blocks would show up as a
    // mismatch.
    script->latencyFrames = 77;

    struct Case {
        std::string name;
        std::function<void(Config &)> edit;
    };
    auto chain = [](std::vector<Effect> effects) { return [effects](Config &c) { c.channels[0].effects = effects; }; };
    Effect voice = effectOf(EffectType::Voice, 1001);
    voice.voice.denoise = true;
    Effect vst = effectOf(EffectType::Vst3, 1002);
    vst.plugin = plugin;
    vst.latencyFrames = 300;
    // Half wet, so the changer's own aligned dry shows its delay through the pitch shift.
    Effect changer = effectOf(EffectType::VoiceChanger, 1006);
    changer.voiceChanger.semitones = 3.0f;
    changer.voiceChanger.wet = 0.5f;
    Effect native = effectOf(EffectType::NativeModule, 1003);
    native.native = testing::scriptedModule(script);
    auto limiter = [](bool lsp, bool protection, bool truePeak) {
        return [=](Config &c) {
            c.mixes[0].openSourceDynamics = lsp;
            c.mixes[0].protectionEnabled = protection;
            c.mixes[0].truePeak = truePeak;
        };
    };
    const std::vector<Case> cases = {
        {"soft clip", chain({effectOf(EffectType::SoftClip, 1004)})},
        {"denoise", chain({effectOf(EffectType::Denoise, 1005)})},
        {"voice chain with denoise", chain({voice})},
        {"voice changer", chain({changer})},
        {"plug-in", chain({vst})},
        {"native module", chain({native})},
        {"built-in true peak", limiter(false, true, true)},
        {"LSP limiter, protection on", limiter(true, true, true)},
        {"LSP limiter, protection off", limiter(true, false, true)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Config config = routes(1);
        c.edit(config);
        std::unique_ptr<SessionGraph> graph = build(config);
        ASSERT_TRUE(graph);
        const std::uint64_t mixId = config.mixes[0].nodeId;
        const Captured run = push(*graph, speech);
        // A graph that reported 0 and lost its signal would pass the output comparison, because
        // bestLag answers 0 for silence; this rules that out.
        EXPECT_GT(graph->mixLatencyFrames(mixId), 0);
        EXPECT_EQ(bestLag(speech, run.output, 4096), graph->mixLatencyFrames(mixId));
        EXPECT_EQ(bestLag(speech, run.monitor, 4096), graph->monitorInputLatencyFrames(mixId));
    }
}

TEST(LatencyTable, RoutesOfDifferentLatencyCoincideInTheirMix)
{
    testing::ScriptedPlugin::Options options;
    options.latencyFrames = 960;
    auto plugin = std::make_shared<testing::ScriptedPlugin>(options);
    Config config = routes(2);
    Effect vst = effectOf(EffectType::Vst3, 1001);
    vst.plugin = plugin;
    vst.latencyFrames = 960;
    config.channels[1].effects = {vst};
    std::unique_ptr<SessionGraph> graph = build(config);
    ASSERT_TRUE(graph);
    // Each send waits for the slowest route into its mix: the plain route gets 960 - 0 = 960
    // frames, the plug-in route 960 - 960 = 0.
    EXPECT_EQ(graph->impl().sends[0].targetDelay, 960);
    EXPECT_EQ(graph->impl().sends[1].targetDelay, 0);
    ASSERT_EQ(graph->mixLatencyFrames(301), 960);

    const std::vector<float> x = parv::effects::testing::noise(7, 48000);
    const Captured run = push(*graph, x);
    // Aligned copies of one signal add up to twice its value; without the delay the sum would be
    // x[n] + x[n - 960]. The check starts at 960, where n - 960 first is a valid index.
    for (std::size_t n = 960; n < run.output.size(); ++n)
        ASSERT_NEAR(run.output[n], 2.0f * x[n - 960], 1e-6f) << n;
}

} // namespace
} // namespace parv::session
