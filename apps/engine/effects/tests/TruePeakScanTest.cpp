// The true-peak scan's regular forms against the design's own tap loops: the same peaks, bit for bit, at
// every supported rate, frame by frame (every phase's point decides some frame's peak) and over blocks of
// any length, the interpolator's history carried the same way.

#include "effects/TruePeakScan.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

using namespace parv::truepeak;

namespace {

std::vector<float> testSignal(int frames)
{
    std::vector<float> s(2 * std::size_t(frames));
    std::uint32_t seed = 3;
    for (std::size_t i = 0; i < s.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = float(int(seed >> 8) - (1 << 23)) / float(1 << 23);
        // Noise, then runs of a quarter-rate sine sampled 45 degrees off its crests (samples at 0.707, peaks
        // at 1 between them) and single spikes.
        const float quarter[4] = {0.70710678f, 0.70710678f, -0.70710678f, -0.70710678f};
        s[i] = i < s.size() / 2 ? noise : (i / 512) % 3 == 0 ? quarter[(i / 2) % 4]
                                         : (i % 97 == 0 ? 0.5f : 0.01f * noise);
    }
    return s;
}

bool sameBits(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

} // namespace

TEST(TruePeakScan, RegularFormsGiveThePlainFormsPeaks)
{
    const int frames = 6000;
    const std::vector<float> signal = testSignal(frames);
    for (int rate : {44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        const Design d = design(rate);
        ASSERT_TRUE(regular(d));
        struct Form {
            const char *name;
            Scan scan;
        };
        std::vector<Form> forms{{"baseline", regularBaseline(d)}};
        if (wideAvailable())
            forms.push_back({"wide", regularWide(d)});
        EXPECT_EQ(chooseScan(d), regularWide(d));
        for (const Form &form : forms) {
            SCOPED_TRACE(form.name);
            History plainHistory, formHistory;
            double plainPeak[2] = {}, formPeak[2] = {};
            int at = 0;
            // Frame by frame, each frame's peak on its own; then blocks of growing length.
            for (int block = 1; at < frames; block = at < frames / 2 ? 1 : block % 250 + 7) {
                const int n = std::min(block, frames - at);
                if (block == 1)
                    plainPeak[0] = plainPeak[1] = formPeak[0] = formPeak[1] = 0.0;
                scanPlain(d, plainHistory, signal.data() + 2 * at, n, plainPeak);
                form.scan(d, formHistory, signal.data() + 2 * at, n, formPeak);
                for (int c = 0; c < 2; ++c)
                    ASSERT_TRUE(sameBits(plainPeak[c], formPeak[c]))
                        << "frames " << at << ".." << at + n << " channel " << c << ": " << plainPeak[c] << " vs "
                        << formPeak[c];
                ASSERT_EQ(plainHistory.at, formHistory.at);
                at += n;
            }
            EXPECT_GT(plainPeak[0], 0.95) << "the sine's peaks between samples were not found";
        }
    }
}

// A design without the regular layout scans with the plain loops.
TEST(TruePeakScan, AnIrregularDesignKeepsThePlainForm)
{
    Design d = design(48000);
    d.back[2][5] = 6;
    EXPECT_FALSE(regular(d));
    EXPECT_EQ(chooseScan(d), scanPlain);
    d = design(96000);
    d.count[1] = 23;
    EXPECT_FALSE(regular(d));
}
