// The noise suppressor's rate converter on its own, with stand-in 48 kHz steps: what it removes comes back
// aligned with the delayed dry signal, constants pass the down bank unchanged, and the step runs 48000
// times a second.

#include "effects/DenoiseRateState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

using parv::DenoiseRateState;

TEST(DenoiseRateState, RemovingEverythingCancelsTheDelayedInputBelow20kHz)
{
    for (const int rate : {44100, 96000}) {
        auto converter = std::make_unique<DenoiseRateState>(rate);
        // Removes everything, as late as the 48 kHz step (960 frames).
        std::vector<DenoiseRateState::Frame> line(960);
        std::size_t at = 0;
        auto removeAll = [&](float l, float r) {
            const DenoiseRateState::Frame late = line[at];
            line[at] = {l, r};
            at = (at + 1) % line.size();
            return late;
        };
        double signal = 0.0, residue = 0.0;
        const double w = 2.0 * std::numbers::pi / rate;
        for (int i = 0; i < rate; ++i) {
            const float l = float(0.3 * std::sin(w * 440.0 * i) + 0.2 * std::sin(w * 5000.0 * i + 1.0)
                                  + 0.1 * std::sin(w * 15000.0 * i + 2.0));
            const float r = float(0.4 * std::sin(w * 1000.0 * i + 0.5));
            DenoiseRateState::Frame dry{}, removed{};
            const DenoiseRateState::Frame out = converter->processFrame(l, r, removeAll, dry, removed);
            if (i > 4000) { // histories filled
                signal += double(dry[0]) * dry[0] + double(dry[1]) * dry[1];
                residue += double(out[0]) * out[0] + double(out[1]) * out[1];
            }
        }
        // One frame of misalignment would leave about -17 dB of the 1 kHz tone.
        EXPECT_LT(10.0 * std::log10(residue / signal), -60.0) << rate;
    }
}

TEST(DenoiseRateState, AConstantReachesTheStepUnchangedAndTheStepRunsAt48kHz)
{
    struct Case
    {
        int rate;
        std::int32_t delay;
    };
    for (const Case c : {Case{44100, 1005}, Case{96000, 2112}}) {
        auto converter = std::make_unique<DenoiseRateState>(c.rate);
        EXPECT_EQ(converter->delayFrames, c.delay);
        std::int64_t steps = 0;
        float worst = 0.0f;
        auto step = [&](float l, float r) {
            if (++steps > 200)
                worst = std::max({worst, std::fabs(l - 0.25f), std::fabs(r + 0.5f)});
            return DenoiseRateState::Frame{};
        };
        std::int64_t previous = 0;
        for (int i = 1; i <= 10 * c.rate; ++i) {
            DenoiseRateState::Frame dry{}, removed{};
            converter->processFrame(0.25f, -0.5f, step, dry, removed);
            if (c.rate == 96000 && i % 2 == 0) {
                ASSERT_EQ(steps - previous, 1) << "outer frames " << i - 1 << ".." << i;
                previous = steps;
            }
        }
        EXPECT_LE(worst, 1e-6f) << c.rate;
        EXPECT_NEAR(double(steps), 480000.0, 1.0) << c.rate;
    }
}

TEST(DenoiseRateState, APhaseAHairBelowOneInterpolatesUpToTheLastRowAndNoFurther)
{
    // In single precision 1 - 1e-12 times 256 is 256: the last row itself. NaNs right after the bank show
    // any read of a row past it.
    struct Guarded
    {
        DenoiseRateState::Kernel kernel;
        std::array<float, DenoiseRateState::kTaps> poison;
    };
    auto converter = std::make_unique<DenoiseRateState>(44100);
    auto bank = std::make_unique<Guarded>();
    bank->kernel = converter->downKernel;
    bank->poison.fill(std::numeric_limits<float>::quiet_NaN());
    for (std::uint32_t at = 0; at < std::uint32_t(DenoiseRateState::kTaps); at += 37) {
        DenoiseRateState::History history{};
        std::uint32_t write = 0;
        for (int i = 0; i < DenoiseRateState::kTaps; ++i)
            DenoiseRateState::push(history, write, i == int(at) ? DenoiseRateState::Frame{1.0f, -1.0f}
                                                                : DenoiseRateState::Frame{});
        const auto last = DenoiseRateState::filter(bank->kernel, history, write, 1.0 - 1e-12);
        const float tap = bank->kernel[DenoiseRateState::kPhases][std::size_t(at)];
        EXPECT_NEAR(last[0], tap, 1e-7f) << at;
        EXPECT_NEAR(last[1], -tap, 1e-7f) << at;
    }
}
