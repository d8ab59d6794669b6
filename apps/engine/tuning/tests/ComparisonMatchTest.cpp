// The loudness comparison of a committed chain and its proposal over the speech the engine's comparison test
// plays (the first stretch of a take's voice over and over), both chains rendered offline as the two graphs
// render them: the match reaches its running phase and holds within the comparison's own drift check.
//
// Each 3 s window of the comparison holds 27 gating blocks of 400 ms, one every 100 ms: a period of speech that
// is a whole divisor of 2.7 s gets every block start of the period equally often in every window, so each window
// reads the same loudness of both chains wherever it starts. A 3 s period does not (the three block starts a
// window misses move with its start): on a proposal that compresses the loud vowels more than the quiet
// syllables, the match decided on one window then differs from the next by up to 0.2 LU.

#include "audio/ComparisonSettling.h"
#include "effects/LoudnessComparison.h"
#include "tuning/TuningProposal.h"
#include "tuning/tests/TuningMeasures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace parv;
using namespace parv::tuningtest;

namespace {

constexpr std::size_t kPeriod = 43200; // 0.9 s, a third of the window's 27 block starts
constexpr std::size_t kBlock = 1024;   // the audio host's comparison block

// The microphone channel's chain of `document` over `in` (interleaved stereo); the input itself for an empty
// chain, which has no effect to render. `riseFrames`: what the audio host waits for the fresh graph's
// automatic gains before it compares.
std::vector<float> rendered(const QJsonObject &document, const std::vector<float> &in, std::uint64_t &riseFrames)
{
    session::Effect last;
    QString error;
    riseFrames = 0;
    auto graph = engine::tuning::preparePrefix(document, "channel-mic", "source-mic", "\x01", last, error);
    if (!graph)
        return error.isEmpty() ? std::vector<float>{} : in;
    riseFrames = engine::automaticGainSettleFrames(graph->config(), 48000);
    std::vector<float> out(in.size());
    engine::tuning::AnalysisScratch scratch;
    const std::size_t frames = in.size() / 2;
    for (std::size_t at = 0; at < frames; at += engine::tuning::kBlockFrames) {
        const std::uint64_t n = std::min<std::uint64_t>(engine::tuning::kBlockFrames, frames - at);
        const session::SourceBlock block{engine::SessionModel::graphId("source-mic"), in.data() + 2 * at, true};
        if (!graph->process(&block, 1, n, session::SafetyState{}, &scratch.block) || scratch.block.frames != n)
            return {};
        std::copy_n(scratch.block.output.data(), 2 * n, out.data() + 2 * at);
    }
    return out;
}

struct Held {
    bool running = false;       // reached its running phase
    double runningSeconds = 0;  // how long it ran before the end of the signal or its failure
    double worstLu = 0;         // the largest |difference| while running
    LoudnessComparison::Failure failure = LoudnessComparison::Failure::None;
};

// The comparison of `a` and `b` from frame `from` on, in the host's blocks.
Held compare(const std::vector<float> &a, const std::vector<float> &b, std::size_t from)
{
    Held held;
    auto comparison = LoudnessComparison::prepare(48000, kBlock, 0, 0, nullptr);
    if (!comparison)
        return held;
    std::size_t runningFrames = 0;
    for (std::size_t at = from; at + kBlock <= a.size() / 2; at += kBlock) {
        if (!comparison->process(a.data() + 2 * at, b.data() + 2 * at, kBlock)) {
            held.failure = comparison->snapshot().failure;
            held.worstLu = std::max(held.worstLu, std::fabs(comparison->snapshot().differenceLu));
            break;
        }
        const LoudnessComparison::Snapshot s = comparison->snapshot();
        if (!s.running)
            continue;
        held.running = true;
        runningFrames += kBlock;
        held.worstLu = std::max(held.worstLu, std::fabs(s.differenceLu));
    }
    held.runningSeconds = double(runningFrames) / 48000.0;
    return held;
}

} // namespace

// Built-in and open-source proposals of the same take, each against its committed chain, from comparisons
// started at several points of the speech. The open-source proposal's automatic gain starts at unity in a
// fresh graph and rises by at most its maximum boost, or falls to its level for a loud voice, at its long-term
// rate: its comparison starts once the gain has settled, as the audio host starts it (started with the graph
// it misses by 0.6 to 1.3 LU).
TEST(ComparisonMatch, AProposalHoldsItsMatchOverPeriodicSpeechWhereverTheComparisonStarts)
{
    const std::vector<float> &x = take("en-us+m3");
    ASSERT_FALSE(x.empty()) << "espeak-ng and sox make the take";
    const struct {
        const char *name;
        QJsonArray chain;
        float scale; // of the take
        double leastRiseSeconds, mostRiseSeconds; // the proposal's automatic gain's settling
    } cases[] = {
        {"built-in", {effect("c", "compressor", {{"thresholdDb", 0}}), effect("d", "deesser")}, 1.0f, 0.0, 0.0},
        {"open-source", {}, 1.0f, 1.0, 10.0},
        // Louder than the gain's level: no boost, the fresh gain has to fall from unity instead.
        {"open-source, loud voice", {}, 3.0f, 1.0, 10.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The take as the engine's test records it: the room, then the voice's first period again and again.
        std::vector<float> periodic(x.size());
        for (std::size_t i = 0; i < kTake; ++i)
            for (int ch = 0; ch < 2; ++ch)
                periodic[2 * i + ch] = c.scale * x[2 * (i < kRoom ? i : kRoom + (i - kRoom) % kPeriod) + ch];
        const float peak = std::abs(*std::max_element(periodic.begin(), periodic.end(),
                                                      [](float p, float q) { return std::abs(p) < std::abs(q); }));
        ASSERT_LT(peak, 0.9f) << "the take does not clip";
        const SmartTuning analyser = analysed(periodic);
        ASSERT_TRUE(analyser.result().ok) << "the periodic speech makes a usable take";

        const std::size_t frames = 40 * 48000;
        std::vector<float> speech(2 * frames);
        for (std::size_t i = 0; i < frames; ++i)
            for (int ch = 0; ch < 2; ++ch)
                speech[2 * i + ch] = c.scale * x[2 * (kRoom + i % kPeriod) + ch];

        const QJsonObject committed = document(c.chain);
        const engine::TuningProposalResult proposal =
            engine::buildTuningProposal(committed, "channel-mic", "source-mic", 7, analyser, nullptr, {});
        ASSERT_TRUE(proposal.ok) << proposal.error.toStdString();
        std::uint64_t committedRise = 0, rise = 0;
        const std::vector<float> a = rendered(committed, speech, committedRise);
        const std::vector<float> b = rendered(proposal.document, speech, rise);
        ASSERT_EQ(a.size(), speech.size());
        ASSERT_EQ(b.size(), speech.size());
        EXPECT_EQ(committedRise, 0u);
        EXPECT_GE(double(rise), c.leastRiseSeconds * 48000);
        EXPECT_LE(double(rise), c.mostRiseSeconds * 48000);
        for (const double offset : {0.0, 0.37, 0.5, 1.61, 2.2}) {
            SCOPED_TRACE(offset);
            const Held held = compare(a, b, std::size_t(rise + std::uint64_t(offset * 48000)));
            EXPECT_TRUE(held.running);
            EXPECT_EQ(held.failure, LoudnessComparison::Failure::None);
            EXPECT_GE(held.runningSeconds, 20.0);
            EXPECT_LE(held.worstLu, 0.12);
        }
    }
}
