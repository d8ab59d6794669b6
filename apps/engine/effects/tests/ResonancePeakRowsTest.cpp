// The automatic analysis's per-peak rows. The prominence's median: the network, one set at a time and two
// sets side by side, gives the element at count/2 of the sorted values, wherever the infinite padding lies,
// for every count up to twelve; the row of neighbour medians gives each bin's median in both forms, and the
// harmonic score the plain form's bits in the AVX form and what the rule says written out directly.

#include "effects/ResonanceMedian.h"
#include "effects/ResonancePeakRows.h"

#include <parv/CpuFeatures.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <random>
#include <vector>

using namespace parv::effects;
using parv::dsp::DoublePair;

namespace {

// The harmonic score as written: the frequencies within the tolerance of their nearest harmonic, 1st to 20th.
int direct(const std::vector<double> &f, double f0, double tolerance)
{
    int score = 0;
    for (double x : f) {
        const double n = double(std::int64_t(x / f0 + 0.5));
        score += n >= 1.0 && n <= 20.0 && std::fabs(x - n * f0) < tolerance ? 1 : 0;
    }
    return score;
}

// Both forms' scores of the candidates over all the ascending frequencies, each the rule written out directly.
void expectDirectScores(const std::vector<double> &frequencies, const std::vector<double> &f0s,
                        const std::vector<double> &tolerances, int round)
{
    for (bool wideForm : {false, true}) {
        std::vector<int> scores(f0s.size(), -1);
        resonancePeakRows(wideForm).harmonicScores(frequencies.data(), int(frequencies.size()), f0s.data(),
                                                   tolerances.data(), int(f0s.size()), scores.data());
        for (std::size_t c = 0; c < f0s.size(); ++c)
            ASSERT_EQ(scores[c], direct(frequencies, f0s[c], tolerances[c]))
                << round << " candidate " << c << (wideForm ? " wide" : " plain");
    }
}

} // namespace

TEST(ResonancePeakRows, MedianFormsGiveTheMiddleOfTheSortedValues)
{
    std::mt19937 random(21);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 20000; ++round) {
        int counts[2];
        double sets[2][12];
        double expected[2];
        DoublePair lanes[12];
        for (int l = 0; l < 2; ++l) {
            counts[l] = 1 + int(random() % 12);
            std::vector<double> values;
            for (int i = 0; i < counts[l]; ++i) {
                // Ties and exact repeats as magnitudes give them, now and then.
                const double v = round % 5 == 0 ? double(random() % 3) : unit(random);
                values.push_back(v);
                sets[l][i] = v;
            }
            std::vector<double> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            expected[l] = sorted[std::size_t(counts[l] / 2)];
            EXPECT_EQ(medianOfTwelve(sets[l], counts[l]), expected[l]) << round;
            // The pair form takes the values in shuffled placed, the padding among them.
            std::vector<double> placed(12, HUGE_VAL);
            std::copy(values.begin(), values.end(), placed.begin());
            std::shuffle(placed.begin(), placed.end(), random);
            std::copy(placed.begin(), placed.end(), sets[l]);
        }
        for (int i = 0; i < 12; ++i)
            lanes[i] = DoublePair::of(sets[0][i], sets[1][i]);
        const DoublePair median = medianPairOfTwelve(lanes, counts);
        ASSERT_EQ(median.lane0(), expected[0]) << round;
        ASSERT_EQ(median.lane1(), expected[1]) << round;
    }
}

// Every bin of a spectrum (edges included, where neighbours are missing), in rows of odd and even lengths.
TEST(ResonancePeakRows, NeighbourMediansAreEachBinsMedian)
{
    std::mt19937 random(4);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int half : {64, 256}) {
        constexpr int kPad = 17;
        std::vector<double> padded(std::size_t(half + 2 * kPad), HUGE_VAL);
        std::vector<std::uint8_t> neighbours(static_cast<std::size_t>(half));
        for (int bin = 1; bin < half; ++bin)
            padded[std::size_t(kPad + bin)] = bin % 7 == 0 ? 0.25 : unit(random); // some ties
        std::vector<int> bins;
        std::vector<double> expected;
        for (int bin = 1; bin < half; ++bin) {
            double around[12];
            int count = 0;
            for (int offset : kNeighbourOffsets) {
                if (bin - offset >= 1)
                    around[count++] = padded[std::size_t(kPad + bin - offset)];
                if (bin + offset < half)
                    around[count++] = padded[std::size_t(kPad + bin + offset)];
            }
            neighbours[std::size_t(bin)] = std::uint8_t(count);
            bins.push_back(bin);
            expected.push_back(medianOfTwelve(around, count));
        }
        // Both forms; the rows start inside the spectrum too, where every bin has all twelve neighbours.
        for (bool wide : {false, true}) {
            const NeighbourMedians row = neighbourMedianRow(wide);
            for (int from : {0, 20}) {
                for (int length : {1, 2, 3, 4, 5, int(bins.size()) - from}) {
                    std::vector<double> a(static_cast<std::size_t>(length));
                    row(padded.data() + kPad, neighbours.data(), bins.data() + from, length, a.data());
                    for (int c = 0; c < length; ++c)
                        ASSERT_EQ(a[std::size_t(c)], expected[std::size_t(from + c)])
                            << half << " wide " << wide << " bin " << bins[std::size_t(from + c)];
                }
            }
        }
    }
}

// Peaks on and off the harmonics of candidate fundamentals, some at a tolerance's edge and some where f/f0
// lies halfway between two harmonics; the full score for every range, and a stopped count never above the
// bar it could not clear.
TEST(ResonancePeakRows, HarmonicScoreInBothFormsCountsThePeaksNearTheirHarmonics)
{
    std::mt19937 random(8);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto direct = [](const double *f, int count, double f0, double tolerance) {
        int score = 0;
        for (int k = 0; k < count; ++k) {
            const double n = double(std::int64_t(f[k] / f0 + 0.5));
            score += n >= 1.0 && n <= 20.0 && std::fabs(f[k] - n * f0) < tolerance ? 1 : 0;
        }
        return score;
    };
    for (int round = 0; round < 3000; ++round) {
        const double f0 = 80.0 + 720.0 * unit(random);
        const double tolerance = std::max(0.025 * f0, 0.75 * 48000.0 / (round % 2 ? 512 : 2048));
        std::vector<double> frequencies;
        const int count = 1 + int(random() % 64);
        for (int k = 0; k < count; ++k) {
            const double n = 1.0 + double(random() % 20);
            switch (random() % 4) {
            case 0: frequencies.push_back(n * f0 + (unit(random) - 0.5) * 1.8 * tolerance); break;
            case 1: frequencies.push_back(n * f0 + tolerance); break;          // just outside
            case 2: frequencies.push_back((n + 0.5) * f0); break;              // halfway: rounds up
            default: frequencies.push_back(f0 * 21.0 * unit(random)); break;
            }
        }
        std::sort(frequencies.begin(), frequencies.end());
        // Only frequencies that cannot count may follow the range: here nothing, as zeros.
        frequencies.resize(frequencies.size() + 3, 0.0);
        const int expected = direct(frequencies.data(), count, f0, tolerance);
        for (bool wideForm : {false, true}) {
            const HarmonicScore score = resonancePeakRows(wideForm).harmonicScore;
            ASSERT_EQ(score(frequencies.data(), count, f0, tolerance, 0), expected) << round;
            const int beat = int(random() % 66);
            const int stopped = score(frequencies.data(), count, f0, tolerance, beat);
            if (expected > beat)
                ASSERT_EQ(stopped, expected) << round << " beat " << beat;
            else
                ASSERT_LE(stopped, beat) << round << " beat " << beat;
        }
    }
}

// Many candidates at once, in rows of every length around the lanes' widths: each score is the rule written
// out directly, whatever range the candidates side by side take, with peaks at tolerances' edges and halfway
// between harmonics of one candidate among the others'.
TEST(ResonancePeakRows, HarmonicScoresOfManyCandidatesAreEachCandidatesScore)
{
    std::mt19937 random(12);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 2000; ++round) {
        const int size = round % 2 ? 512 : 2048;
        const int candidates = 1 + round % 11;
        std::vector<double> f0s, tolerances;
        for (int c = 0; c < candidates; ++c) {
            f0s.push_back(80.0 + 720.0 * unit(random));
            tolerances.push_back(std::max(0.025 * f0s.back(), 0.75 * 48000.0 / size));
        }
        std::vector<double> frequencies;
        const int count = int(random() % 65);
        for (int k = 0; k < count; ++k) {
            const std::size_t c = random() % std::size_t(candidates);
            const double n = 1.0 + double(random() % 21);
            switch (random() % 4) {
            case 0: frequencies.push_back(n * f0s[c] + (unit(random) - 0.5) * 1.8 * tolerances[c]); break;
            case 1: frequencies.push_back(n * f0s[c] + tolerances[c]); break;
            case 2: frequencies.push_back((n + 0.5) * f0s[c]); break;
            default: frequencies.push_back(20000.0 * unit(random)); break;
            }
        }
        std::sort(frequencies.begin(), frequencies.end());
        ASSERT_NO_FATAL_FAILURE(expectDirectScores(frequencies, f0s, tolerances, round));
    }
}

// The candidates in the order the analysis makes them, unsorted: each peak's quotients f/1 to f/8 within 80
// to 800 Hz, peak by peak, so that a group of lanes mixes low and high fundamentals and rows run to several
// dozen candidates. Each score is still the rule written out directly.
TEST(ResonancePeakRows, HarmonicScoresOfEachPeaksQuotientsAreEachCandidatesScore)
{
    std::mt19937 random(44);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 500; ++round) {
        const int size = round % 2 ? 512 : 2048;
        std::vector<double> frequencies;
        const int count = 1 + int(random() % 64);
        for (int k = 0; k < count; ++k)
            frequencies.push_back(round % 3 == 0 ? 60.0 + 6400.0 * unit(random) : 60.0 + 18000.0 * unit(random));
        std::sort(frequencies.begin(), frequencies.end());
        std::vector<double> f0s, tolerances;
        for (const double f : frequencies)
            for (int k = 1; k <= 8; ++k)
                if (f <= 800.0 * k && f >= 80.0 * k) {
                    f0s.push_back(f / k);
                    tolerances.push_back(std::max(0.025 * f0s.back(), 0.75 * 48000.0 / size));
                }
        ASSERT_NO_FATAL_FAILURE(expectDirectScores(frequencies, f0s, tolerances, round));
    }
}

// Frequencies a hair either side of half harmonics, where the rounding of f/f0 decides the harmonic number:
// with a tolerance above f0/2 (low fundamentals at the coarsest window) both neighbours lie within it, so the
// 1st and 20th harmonics' edges decide the count, and every form must round as the division does.
TEST(ResonancePeakRows, HarmonicScoresAtHalfHarmonicsRoundAsTheDivision)
{
    for (const double tolerance : {0.75 * 48000.0 / 512, 0.75 * 48000.0 / 2048}) {
        std::vector<double> f0s, tolerances, frequencies;
        for (double f0 = 81.0; f0 < 800.0; f0 += 23.7) {
            f0s.push_back(f0);
            tolerances.push_back(std::max(0.025 * f0, tolerance));
            for (const double m : {0.5, 1.5, 10.5, 19.5, 20.5})
                for (const double offset : {-1e-9, -1e-12, 0.0, 1e-12, 1e-9})
                    frequencies.push_back(m * f0 * (1.0 + offset));
        }
        std::sort(frequencies.begin(), frequencies.end());
        const int count = std::min(64, int(frequencies.size()));
        for (std::size_t from = 0; from + 64 <= frequencies.size(); from += 61) {
            const std::vector<double> window(frequencies.begin() + std::ptrdiff_t(from),
                                             frequencies.begin() + std::ptrdiff_t(from) + count);
            for (bool wideForm : {false, true}) {
                std::vector<int> scores(f0s.size(), -1);
                resonancePeakRows(wideForm).harmonicScores(window.data(), count, f0s.data(), tolerances.data(),
                                                           int(f0s.size()), scores.data());
                for (std::size_t c = 0; c < f0s.size(); ++c)
                    ASSERT_EQ(scores[c], direct(window, f0s[c], tolerances[c]))
                        << "f0 " << f0s[c] << ", tolerance " << tolerances[c] << (wideForm ? " wide" : " plain");
            }
        }
    }
}

// Frequencies below half of one candidate's fundamental (some within its tolerance of 0 Hz) and past its
// 20th harmonic (some within its tolerance of the 21st) round to harmonics outside 1 to 20 and never count for
// it, while they may count for the others side by side: tolerances up to 0.49 of the fundamental, and the
// analysis's own, however many lanes a group fills.
TEST(ResonancePeakRows, HarmonicScoresCountNoHarmonicOutsideTheFirstTwenty)
{
    std::mt19937 random(31);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 1000; ++round) {
        const int candidates = 1 + round % 13;
        const double floorTolerance = 0.75 * 48000.0 / (round % 4 == 1 ? 512 : 2048);
        std::vector<double> f0s, tolerances, frequencies;
        for (int c = 0; c < candidates; ++c) {
            f0s.push_back(80.0 + 720.0 * unit(random));
            tolerances.push_back(round % 2 ? std::max(0.025 * f0s.back(), floorTolerance)
                                           : f0s.back() * (0.025 + 0.465 * unit(random)));
        }
        const int count = 1 + int(random() % 64);
        for (int k = 0; k < count; ++k) {
            const std::size_t c = random() % std::size_t(candidates);
            switch (random() % 3) {
            case 0: frequencies.push_back(0.5 * f0s[c] * unit(random)); break;
            case 1: frequencies.push_back(tolerances[c] * unit(random)); break;
            default: frequencies.push_back(21.0 * f0s[c] + (unit(random) - 0.5) * tolerances[c]); break;
            }
        }
        std::sort(frequencies.begin(), frequencies.end());
        ASSERT_NO_FATAL_FAILURE(expectDirectScores(frequencies, f0s, tolerances, round));
    }
}

TEST(ResonancePeakRows, QuietestPlaceIsTheFirstOfTheLowestLevels)
{
    // Random levels on a coarse grid (many equals), and the lowest planted first, last, twice, or as -0 beside +0.
    std::mt19937 random(45);
    std::uniform_int_distribution<int> grid(-12, 40);
    for (int round = 0; round < 2000; ++round) {
        alignas(32) float levels[64];
        for (float &level : levels)
            level = 0.5f * float(grid(random));
        if (round % 4 == 1)
            levels[63] = -100.0f;
        if (round % 4 == 2)
            levels[0] = levels[37] = -100.0f;
        if (round % 4 == 3) {
            std::fill(std::begin(levels), std::end(levels), 1.0f);
            levels[20] = -0.0f;
            levels[9 + round % 11] = 0.0f;
        }
        int expected = 0;
        for (int j = 1; j < 64; ++j)
            expected = levels[j] < levels[expected] ? j : expected;
        for (bool wideForm : {false, true})
            ASSERT_EQ(resonancePeakRows(wideForm).quietestPlace(levels), expected)
                << round << (wideForm ? " wide" : " plain");
    }
}
