#include "dsp/EqualizerDesign.h"

#include "SignalHelpers.h"

#include <gtest/gtest.h>

#include <vector>

using namespace parv::lsp::dsp;

// The stereo cascade gives each channel what the one-channel cascade gives it, for odd and even
// section counts, across blocks (the history carries over): exactly for one section, and within
// float rounding for more (it keeps double precision between the sections of a pass).
TEST(EqualizerCascadeTest, StereoCascadeMatchesEachChannelAlone)
{
    const std::vector<float> l = parv::lsp::test::noise(2048, 0.8f, 3), r = parv::lsp::test::noise(2048, 0.5f, 4);
    for (uint32_t count : {1u, 2u, 5u, 6u, 7u, 8u}) {
        Section sections[8];
        for (uint32_t k = 0; k < count; ++k)
            sections[k] = peakSection(50.0 * double(k + 1) * double(k + 1), k % 2 ? 2.0 : 0.3, 0.7 + 0.3 * k, 48000.0);
        double zl[8][2] = {}, zr[8][2] = {}, z1[8][2] = {}, z2[8][2] = {};
        std::vector<float> sl = l, sr = r, ol = l, orr = r;
        for (uint32_t at = 0; at < 2048; at += 32) {
            runCascadeStereo(sections, count, zl, zr, sl.data() + at, sr.data() + at, 32);
            runCascade(sections, count, z1, ol.data() + at, 32);
            runCascade(sections, count, z2, orr.data() + at, 32);
        }
        for (size_t i = 0; i < l.size(); ++i) {
            const float tolerance = count == 1 ? 0.0f : 1e-5f;
            ASSERT_NEAR(sl[i], ol[i], tolerance) << count << " sections, sample " << i;
            ASSERT_NEAR(sr[i], orr[i], tolerance) << count << " sections, sample " << i;
        }
    }
}
