// The search for maxima that may stand out, in both forms: over spectra of every length the float steps meet
// (the edges, where neighbours are missing, and a last step cut short), with ties, plateaus and values that
// differ in double but not in float, every bin listed is a maximum at 3.16e-4 or more, in ascending order, and
// every maximum whose neighbours' median lies at or below its magnitude / 1.58 is listed, its neighbours in the
// padded copy the medians read.

#include "effects/ResonanceMaxima.h"
#include "effects/ResonancePeakRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace parv::effects;

TEST(ResonanceMaxima, BothFormsListEveryMaximumThatMayStandOutAndOnlyMaxima)
{
    constexpr int kPad = 17;
    std::mt19937 random(45);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 600; ++round) {
        const int half = std::vector<int>{64, 100, 256, 1024}[std::size_t(round % 4)];
        std::vector<double> spectrum(static_cast<std::size_t>(half), 0.0);
        std::vector<std::uint8_t> neighbours(static_cast<std::size_t>(half));
        double *magnitude = spectrum.data();
        for (int bin = 1; bin < half; ++bin) {
            const double noise = 1e-3 * unit(random);
            switch (random() % 8) {
            case 0: magnitude[bin] = 0.002; break;                                        // plateaus
            case 1: magnitude[bin] = magnitude[bin - 1] * (1.0 + 1e-12); break;           // one float, two doubles
            case 2: magnitude[bin] = (0.02 + unit(random)) * (round % 3 == 0 ? 1e-3 : 1.0); break; // peaks, some quiet
            case 3: magnitude[bin] = 3.16e-4; break;                                      // at the level's edge
            default: magnitude[bin] = noise; break;
            }
        }
        // Neighbours exactly at magnitude / 1.58, the ratio's edge, around some peaks.
        for (int bin = 20; bin + 17 < half; bin += 37)
            for (int offset : kNeighbourOffsets)
                magnitude[bin - offset] = magnitude[bin + offset] = magnitude[bin] / 1.58;
        for (int bin = 1; bin < half; ++bin)
            for (int offset : kNeighbourOffsets)
                neighbours[std::size_t(bin)] += std::uint8_t((bin - offset >= 1) + (bin + offset < half));

        const int low = 2 + round % 5, high = half - 2 - (round / 4) % 40;
        std::vector<bool> maximum(std::size_t(half), false), mustList(std::size_t(half), false);
        for (int bin = low; bin <= high; ++bin) {
            const double here = magnitude[bin];
            maximum[std::size_t(bin)] = here > magnitude[bin - 1] && here >= magnitude[bin + 1] && here >= 3.16e-4;
            std::vector<double> around;
            for (int offset : kNeighbourOffsets)
                for (int at : {bin - offset, bin + offset})
                    if (at >= 1 && at < half)
                        around.push_back(magnitude[at]);
            std::sort(around.begin(), around.end());
            const bool standsOut = around.empty() || around[around.size() / 2] <= here / 1.58;
            mustList[std::size_t(bin)] = maximum[std::size_t(bin)] && standsOut;
        }
        for (bool wide : {false, true}) {
            std::vector<int> bins(std::size_t(high - low + 9), -1);
            std::vector<double> padded(std::size_t(half + 2 * kPad), HUGE_VAL);
            std::vector<float> floats(std::size_t(half + 2 * kMaximaPad), HUGE_VALF);
            const MaximaRows rows{magnitude, padded.data() + kPad, neighbours.data(), half, floats.data() + kMaximaPad};
            const int count = prominentMaxima(wide)(rows, low, high, bins.data());
            std::vector<bool> listed(std::size_t(half), false);
            for (int c = 0; c < count; ++c) {
                const int bin = bins[std::size_t(c)];
                ASSERT_TRUE(bin >= low && bin <= high && maximum[std::size_t(bin)]) << round << " wide " << wide << " bin " << bin;
                ASSERT_TRUE(c == 0 || bin > bins[std::size_t(c - 1)]) << round << " wide " << wide;
                listed[std::size_t(bin)] = true;
                // The copy holds every neighbour a median of a listed bin reads.
                for (int offset : kNeighbourOffsets)
                    for (int at : {bin - offset, bin + offset})
                        ASSERT_EQ(rows.padded[at], at >= 1 && at < half ? magnitude[at] : HUGE_VAL) << round << " bin " << at;
            }
            for (int bin = low; bin <= high; ++bin)
                ASSERT_TRUE(!mustList[std::size_t(bin)] || listed[std::size_t(bin)]) << round << " wide " << wide << " bin " << bin;
        }
    }
}

// The wide form reading the neighbour counts' bars from a row lists exactly what it lists working them out, at
// the spectrum's edges as inside it.
TEST(ResonanceMaxima, TheWideFormListsTheSameWithTheBarsGivenAsARow)
{
    constexpr int kPad = 17;
    std::mt19937 random(52);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 200; ++round) {
        const int half = std::vector<int>{32, 64, 100, 256}[std::size_t(round % 4)];
        std::vector<double> magnitude(std::size_t(half), 0.0);
        for (int bin = 1; bin < half; ++bin)
            magnitude[std::size_t(bin)] = random() % 5 == 0 ? 0.05 + unit(random) : 1e-3 * unit(random);
        std::vector<std::uint8_t> neighbours(static_cast<std::size_t>(half));
        for (int bin = 1; bin < half; ++bin)
            for (int offset : kNeighbourOffsets)
                neighbours[std::size_t(bin)] += std::uint8_t((bin - offset >= 1) + (bin + offset < half));
        std::vector<std::int32_t> fewer(std::size_t(half + 8));
        for (int bin = 0; bin < half + 8; ++bin)
            fewer[std::size_t(bin)] = fewestBelowOf(neighbours[std::size_t(std::min(bin, half - 1))]);
        const int low = 2 + round % 3, high = half - 2 - (round / 4) % 7;
        std::vector<int> lists[2];
        for (bool given : {false, true}) {
            std::vector<int> bins(std::size_t(high - low + 9), -1);
            std::vector<double> padded(std::size_t(half + 2 * kPad), HUGE_VAL);
            std::vector<float> floats(std::size_t(half + 2 * kMaximaPad), HUGE_VALF);
            const MaximaRows rows{magnitude.data(), padded.data() + kPad, neighbours.data(), half,
                                  floats.data() + kMaximaPad, false, given ? fewer.data() : nullptr};
            bins.resize(std::size_t(prominentMaxima(true)(rows, low, high, bins.data())));
            lists[given] = bins;
        }
        ASSERT_EQ(lists[0], lists[1]) << round;
    }
}
