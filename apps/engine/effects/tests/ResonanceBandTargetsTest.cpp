#include "effects/ResonanceBandTargets.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace parv::effects;

namespace {

// Rows of eight, as the analysis takes them; each value against the library's bits.
void expectLibraryBits(const std::vector<double> &cuts)
{
    for (std::size_t at = 0; at < cuts.size(); at += 8) {
        std::array<double, 8> u{};
        for (std::size_t i = 0; i < 8; ++i)
            u[i] = cuts[std::min(at + i, cuts.size() - 1)];
        std::array<float, 8> row;
        bandTargetRow(u.data(), row.data(), 8);
        for (std::size_t i = 0; i < 8; ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(row[i]), std::bit_cast<std::uint32_t>(libraryBandTarget(u[i])))
                << "cut " << u[i] << " dB";
    }
}

} // namespace

TEST(ResonanceBandTargets, DenseCutsGiveTheLibrarysBits)
{
    std::vector<double> cuts;
    constexpr int kSteps = 4000000;
    for (int k = 1; k <= kSteps; ++k)
        cuts.push_back(12.5 * k / kSteps); // past the 12 dB cap into the range's end at 12.16 dB
    expectLibraryBits(cuts);
}

TEST(ResonanceBandTargets, EdgeCutsGiveTheLibrarysBits)
{
    std::vector<double> cuts = {0.0, DBL_TRUE_MIN, DBL_MIN, 1e-300, 1e-30, 1e-15, 1e-12, 1e-9, 1e-7, 1e-6,
                                1e-5, 1e-3, 0.5, 1.0, 6.0, 12.0, 12.16, 12.161, 12.17, 13.0, 24.0, 100.0,
                                std::nextafter(12.0, 0.0), std::nextafter(12.0, 13.0)};
    // Around every cut whose exponent is the range's end (x = -1.4).
    double end = 1.4 / 0.11512925464970228;
    for (int step = 0; step < 40; ++step)
        end = std::nextafter(end, 0.0);
    for (int step = 0; step < 80; ++step, end = std::nextafter(end, INFINITY))
        cuts.push_back(end);
    expectLibraryBits(cuts);
}

TEST(ResonanceBandTargets, CutsWhoseTargetsLieAtAFloatRoundingBoundaryGiveTheLibrarysBits)
{
    // The cuts whose targets lie closest to a midpoint between floats, where the row must ask the library.
    std::vector<double> cuts;
    for (float f = 1e-6f; f < 0.75f; f = std::nextafter(f, 1.0f) + f * 1e-4f) {
        const double midpoint = 0.5 * (double(f) + double(std::nextafter(f, 1.0f)));
        double u = -std::log1p(-midpoint) / 0.11512925464970228;
        for (int step = 0; step < 4; ++step)
            u = std::nextafter(u, 0.0);
        for (int step = 0; step < 8; ++step, u = std::nextafter(u, INFINITY))
            cuts.push_back(u);
    }
    expectLibraryBits(cuts);
}
