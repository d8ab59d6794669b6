// The soft clipper's filter sums: the form chosen for this processor gives the paired sums' bits for every
// filter length the clipper uses and for lengths with a remainder, on values whose sum depends on its order.

#include "effects/SoftClipSums.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace parv::effects::softclip {
namespace {

TEST(SoftClipSums, ChosenFormGivesThePairedSumsBits)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (__builtin_cpu_supports("avx"))
        EXPECT_EQ(chooseDotPair(), &dotPairWide); // the wide form is the one checked here
#endif
    const DotPair chosen = chooseDotPair();
    std::mt19937 random(19);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::uniform_int_distribution<int> scale(-30, 30);
    bool orderShows = false;
    for (int taps : {0, 1, 3, 4, 7, 65, 129, 257, 513}) {
        std::vector<double> h(std::size_t(taps) + 1), a(h.size()), b(h.size());
        for (std::size_t k = 0; k < h.size(); ++k) {
            h[k] = std::ldexp(value(random), scale(random));
            a[k] = std::ldexp(value(random), scale(random));
            b[k] = value(random);
        }
        for (int offset : {0, 1}) { // aligned and unaligned windows
            double pairedA = 0, pairedB = 0, chosenA = 1, chosenB = 1;
            dotPair(h.data() + offset, a.data() + offset, b.data() + offset, taps - (offset && taps), pairedA,
                    pairedB);
            chosen(h.data() + offset, a.data() + offset, b.data() + offset, taps - (offset && taps), chosenA,
                   chosenB);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(chosenA), std::bit_cast<std::uint64_t>(pairedA)) << taps;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(chosenB), std::bit_cast<std::uint64_t>(pairedB)) << taps;
            double running = 0.0;
            for (int k = 0; k < taps - (offset && taps); ++k)
                running += h[std::size_t(k + offset)] * a[std::size_t(k + offset)];
            orderShows = orderShows || running != pairedA;
        }
    }
    EXPECT_TRUE(orderShows) << "the values should sum differently in another order";
}

// The interpolator's phases summed in one pass give each phase's paired sums, bit for bit, for every
// factor, in both forms, with each phase's filter and result in its own place.
TEST(SoftClipSums, PhasesInOnePassGiveEachPhasesPairedSums)
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (__builtin_cpu_supports("avx")) {
        EXPECT_EQ(chooseDotPhases(), &dotPhasesWide);
    }
#endif
    std::mt19937 random(23);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::uniform_int_distribution<int> scale(-30, 30);
    for (const DotPhases form : {chooseDotPhases(), DotPhases(&dotPhases)}) {
        for (int count : {1, 2, 4, 8}) {
            for (int taps : {0, 3, 4, 7, 65}) {
                std::vector<std::vector<double>> filters(std::size_t(count), std::vector<double>(65));
                std::vector<double> a(66), b(66);
                for (auto &filter : filters)
                    for (double &tap : filter)
                        tap = std::ldexp(value(random), scale(random));
                for (std::size_t k = 0; k < a.size(); ++k) {
                    a[k] = std::ldexp(value(random), scale(random));
                    b[k] = value(random);
                }
                const double *h[8] = {};
                for (int p = 0; p < count; ++p)
                    h[p] = filters[std::size_t(p)].data();
                double outA[8], outB[8];
                form(h, count, a.data() + 1, b.data() + 1, taps, outA, outB); // an unaligned window
                for (int p = 0; p < count; ++p) {
                    double pairedA = 0, pairedB = 0;
                    dotPair(h[p], a.data() + 1, b.data() + 1, taps, pairedA, pairedB);
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(outA[p]), std::bit_cast<std::uint64_t>(pairedA))
                            << count << " phases, " << taps << " taps, phase " << p;
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(outB[p]), std::bit_cast<std::uint64_t>(pairedB))
                            << count << " phases, " << taps << " taps, phase " << p;
                }
            }
        }
    }
}

} // namespace
} // namespace parv::effects::softclip
