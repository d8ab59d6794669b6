/*
 * Tests the spectrum code from the inside out: first the 2048-point transform against a reference,
 * then the level and frequency of single bands, then the window that gathers blocks and fills a
 * record once it holds 2048 frames. Two 1024-frame blocks passed through view() make one window,
 * provided their sequence numbers follow on and the effect and generation stay the same. The
 * transform and add() also run under a real-time guard, with the tests' own allocations made
 * before it starts.
 */
#include "audio/realtime/Spectrum.h"

#include <gtest/gtest.h>
#include <kissfft/kissfft.hh>

#include <parv/testing/RealtimeGuard.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace {

using namespace parv::engine::private_audio;
using Points = std::array<std::complex<double>, 2048>;

double maxAbsDifference(const Points &a, const std::vector<std::complex<double>> &b)
{
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

TEST(SpectrumTransform, MatchesKissfftDoubleOnEverySignalKind)
{
    // The fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    struct Row {
        const char *name;
        std::function<std::complex<double>(std::size_t)> sample;
    };
    const Row rows[] = {
        {"impulse at 0", [](std::size_t i) { return std::complex<double>(i == 0 ? 1.0 : 0.0, 0.0); }},
        {"impulse at 1023", [](std::size_t i) { return std::complex<double>(i == 1023 ? 1.0 : 0.0, 0.0); }},
        {"constant", [](std::size_t) { return std::complex<double>(0.5, -0.25); }},
        {"sine between bins", [](std::size_t i) {
             return std::complex<double>(std::sin(2.0 * std::numbers::pi * 100.37 * i / 2048.0), 0.0);
         }},
        {"complex noise", [&](std::size_t) { return std::complex<double>(uniform(random), uniform(random)); }},
    };
    const kissfft<double> oracle(2048, false);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto points = std::make_unique<Points>();
        std::vector<std::complex<double>> input(2048), expected(2048);
        // One call feeds both buffers. The noise row draws new numbers on each call, so sampling
        // twice would hand the two transforms different signals.
        for (std::size_t i = 0; i < 2048; ++i)
            input[i] = (*points)[i] = row.sample(i);
        oracle.transform(input.data(), expected.data());
        {
            // The inner block limits the guard to the transform; the vectors above and the
            // reference transform stay outside it.
            parv::testing::RealtimeGuard guard;
            parv::engine::fft(*points);
            EXPECT_TRUE(guard.clean());
        }
        // Repeated twiddle products drift by a few ulps per step; far below anything a spectrum shows.
        EXPECT_LT(maxAbsDifference(*points, expected), 1e-9);
    }
}

// A Hann-windowed full-scale sine of `cycles` periods per 2048 samples, transformed.
Points windowedSine(double cycles)
{
    Points x{};
    for (std::size_t i = 0; i < 2048; ++i) {
        // Dividing by 2047 makes the window symmetric, with zeros at both ends. It sums to 1023.5
        // instead of 1024, and 20 * log10(1023.5 / 1024) is about the -0.004 dB expected on a bin.
        // The sine below divides by 2048, so whole cycle counts fall exactly on a bin.
        const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / 2047.0);
        x[i] = hann * std::sin(2.0 * std::numbers::pi * cycles * i / 2048.0);
    }
    parv::engine::fft(x);
    return x;
}

TEST(SpectrumBands, FullScaleSineReadsNearZeroOnABinAndTheHannLossHalfway)
{
    struct Row {
        double cycles;
        double expectedDb;
        double tolerance;
    };
    // On a bin the symmetric window's gain leaves -0.004 dB; halfway between bins the Hann loss is -1.43 dB.
    const Row rows[] = {{64.0, -0.004, 0.001}, {64.5, -1.43, 0.01}, {700.0, -0.004, 0.001}, {700.5, -1.43, 0.01}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.cycles);
        const Points x = windowedSine(row.cycles);
        EXPECT_NEAR(10.0 * std::log10(bandPower(x, row.cycles)), row.expectedDb, row.tolerance);
    }
}

TEST(SpectrumBands, FrequenciesRunLogarithmicallyFrom20HzTo21600Hz)
{
    EXPECT_DOUBLE_EQ(bandFrequency(0), 20.0);
    EXPECT_NEAR(bandFrequency(95), 21600.0, 1e-9);
    // 95 equal ratios span 21600 / 20 = 1080, so each band lies about 1.076 times above the one
    // before.
    for (std::size_t b = 1; b < kSpectrumBands; ++b)
        EXPECT_NEAR(bandFrequency(b) / bandFrequency(b - 1), std::pow(1080.0, 1.0 / 95.0), 1e-12);
}

// Six buffers of 2048 floats, each holding 1024 interleaved stereo frames. A view that claims more
// frames stays in bounds only because add() counts at most 1024.
struct Signals {
    std::vector<std::vector<float>> data = std::vector<std::vector<float>>(6, std::vector<float>(2048, 0.0f));
};

// The view points into `inputs` without copying, so `inputs` must outlive it. A nonzero effect id
// declares two signals, though all six pointers are set.
AnalysisView view(Signals &inputs, std::uint64_t sequence, std::size_t frames, std::uint64_t effectId = 0,
                  std::uint64_t generation = 0)
{
    AnalysisView v;
    v.sequence = sequence;
    v.generation = generation;
    v.effectId = effectId;
    v.frames = frames;
    v.signalCount = effectId != 0 ? 2 : 6;
    for (std::size_t s = 0; s < 6; ++s)
        v.signal[s] = inputs.data[s].data();
    return v;
}

// Feeds a stereo sine (both channels, signal `signal`) in 1024-frame blocks until a window completes.
SpectrumRecord spectrumOfSine(SpectrumWindow &window, double hz, std::size_t signal)
{
    Signals inputs;
    SpectrumRecord record;
    // Runs on across both blocks, so the sine has no phase jump at the block border.
    std::uint64_t frame = 0;
    // Numbering restarts at 1 even for a reused window. That loses nothing, because the previous
    // call ended on a completed window with no frames left over.
    for (std::uint64_t sequence = 1; sequence <= 2; ++sequence) {
        for (std::size_t i = 0; i < 1024; ++i, ++frame) {
            const float v = static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * frame / 48000.0));
            inputs.data[signal][2 * i] = v;
            inputs.data[signal][2 * i + 1] = v;
        }
        parv::testing::RealtimeGuard guard;
        const bool completed = window.add(view(inputs, sequence, 1024), record);
        EXPECT_TRUE(guard.clean());
        EXPECT_EQ(completed, sequence == 2);
    }
    return record;
}

TEST(SpectrumBands, SineAtEveryBandAbove100HzReadsWithinTheHannLossAndPeaksWithinABin)
{
    auto window = std::make_unique<SpectrumWindow>();
    for (std::size_t band = 0; band < kSpectrumBands; ++band) {
        if (bandFrequency(band) <= 100.0)
            continue;
        SCOPED_TRACE(band);
        // Rotates the sine through the six signals, so each one is exercised while its neighbour
        // stays silent.
        const std::size_t signal = band % 6;
        const SpectrumRecord record = spectrumOfSine(*window, bandFrequency(band), signal);
        const auto &bands = record.bands[signal];
        EXPECT_LE(bands[band], 0.0f);
        // Leaves a little room under the -1.43 dB loss of a tone halfway between bins.
        EXPECT_GE(bands[band], -1.5f);
        // Below a few hundred hertz several bands share a bin, so the loudest may be a neighbour: within a bin.
        const auto loudest = static_cast<std::size_t>(std::max_element(bands.begin(), bands.end()) - bands.begin());
        // One bin is 48000 / 2048, about 23.4 Hz wide.
        EXPECT_LE(std::abs(bandFrequency(loudest) - bandFrequency(band)), 48000.0 / 2048.0);
        // The other inputs were silent.
        EXPECT_EQ(record.bands[(signal + 1) % 6][band], -120.0f);
    }
}

TEST(SpectrumBands, SilenceReadsTheFloorInEveryBandOfEverySignal)
{
    auto window = std::make_unique<SpectrumWindow>();
    Signals inputs;
    SpectrumRecord record;
    // A level silence cannot produce: it must be overwritten for the floor check to pass.
    record.bands[0].fill(5.0f);
    EXPECT_FALSE(window->add(view(inputs, 1, 1024), record));
    EXPECT_TRUE(window->add(view(inputs, 2, 1024), record));
    for (const auto &bands : record.bands)
        for (float db : bands)
            EXPECT_EQ(db, -120.0f);
}

TEST(SpectrumWindowing, WindowsCompleteEvery2048FramesAndRestartOnGapsAndInspectionChanges)
{
    struct Block {
        std::uint64_t sequence;
        std::size_t frames;
        std::uint64_t effectId = 0;
        std::uint64_t generation = 0;
    };
    struct Row {
        const char *name;
        std::vector<Block> blocks;
        std::vector<std::uint64_t> completedBy; // sequences of the blocks that completed a window
        std::size_t gatheredAfter;
    };
    std::vector<Block> steady;
    for (std::uint64_t s = 1; s <= 18; ++s)
        steady.push_back({s, 240});
    // The first row leaves 4320 - 4096 = 224 frames gathered. In the gap row, block 3 does not
    // follow block 1, so the first 1024 frames are dropped and blocks 3 and 4 form the window.
    const Row rows[] = {
        // 9 x 240 = 2160: the 112 frames beyond the first window start the second, completed by block 18.
        {"240-frame blocks carry their rest", steady, {9, 18}, 18 * 240 - 4096},
        {"a gap discards the partial window", {{1, 1024}, {3, 1024}, {4, 1024}}, {4}, 0},
        {"a first block of sequence 5 is no gap", {{5, 1024}, {6, 1024}}, {6}, 0},
        {"an effect change restarts", {{1, 1024, 7}, {2, 1024, 8}, {3, 1024, 8}}, {3}, 0},
        {"a generation change restarts", {{1, 1024, 7, 1}, {2, 1024, 7, 2}, {3, 1024, 7, 2}}, {3}, 0},
        {"more than 1024 frames count as 1024", {{1, 5000}, {2, 1024}}, {2}, 0},
        {"empty blocks keep the window", {{1, 1024}, {2, 0}, {3, 1024}}, {3}, 0},
    };
    auto window = std::make_unique<SpectrumWindow>();
    Signals inputs;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        *window = SpectrumWindow();
        std::vector<std::uint64_t> completed;
        // Reserved before the guard starts, so the push_back calls inside the loop do not
        // allocate; no row completes more than two windows.
        completed.reserve(8);
        SpectrumRecord record;
        parv::testing::RealtimeGuard guard;
        for (const Block &block : row.blocks) {
            if (window->add(view(inputs, block.sequence, block.frames, block.effectId, block.generation), record)) {
                completed.push_back(block.sequence);
                EXPECT_EQ(record.sequence, block.sequence);
                EXPECT_EQ(record.effectId, block.effectId);
                EXPECT_EQ(record.generation, block.generation);
            }
        }
        // Taken before the closing assertions, so nothing they do can change the verdict.
        const bool clean = guard.clean();
        EXPECT_TRUE(clean);
        EXPECT_EQ(completed, row.completedBy);
        EXPECT_EQ(window->gathered(), row.gatheredAfter);
    }
}

TEST(SpectrumWindowing, WithAnInspectedEffectOnlyItsInputAndOutputAreComputed)
{
    auto window = std::make_unique<SpectrumWindow>();
    Signals inputs;
    // All six inputs carry sound, so a floor reading in signals 2 to 5 cannot come from silence.
    for (auto &signal : inputs.data)
        std::fill(signal.begin(), signal.end(), 0.5f);
    SpectrumRecord record;
    // Prefilled so that the floor in the unused signals proves add() wrote it, rather than left
    // the record alone.
    for (auto &bands : record.bands)
        bands.fill(3.0f);
    window->add(view(inputs, 1, 1024, 7), record);
    ASSERT_TRUE(window->add(view(inputs, 2, 1024, 7), record));
    // Band 0 lies at 20 Hz, less than one bin from zero, so the window spreads the constant input
    // into it.
    EXPECT_GT(record.bands[0][0], -120.0f);
    EXPECT_GT(record.bands[1][0], -120.0f);
    for (std::size_t s = 2; s < 6; ++s)
        EXPECT_EQ(record.bands[s][0], -120.0f);
}

} // namespace
