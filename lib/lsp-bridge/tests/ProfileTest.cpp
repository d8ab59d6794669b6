// Matcher profile export and import through the C interface: refusals of handles that hold no
// profiles, slot and header checks, and the size query protocol. The matcher itself is stood in
// for by the test module's profile store.

#include "TestModule.h"

#include "host/ProfileChecks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

using namespace parv::lsp;
using namespace parv::lsp::test;

namespace {

// Copies the bytes with memcpy because reading the float through a cast pointer would break the
// aliasing rules. 0.25f comes out as 0x3E800000, and infinity and not-a-number keep their
// patterns.
uint32_t bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Baseline that the import accepts. The case table changes a copy of it, so a refusal can be put
// down to that change.
parv_lsp_profile_header validHeader()
{
    parv_lsp_profile_header h{};
    h.version = 1;
    h.channels = 2;
    h.rank = 10;
    h.kind = 2;
    h.sample_rate = 48000;
    h.frames = 4800;
    h.level_bits = bits(0.25f);
    h.reserved = 0;
    return h;
}

// Two channels of 2^(10-1) + 1 = 513 values each, 1026 in all. It has to follow the channels and
// rank in validHeader, or the rows meant to pass would be refused.
constexpr uint32_t kValidCount = 2 * 513;

} // namespace

TEST(LspProfiles, FloatCountFollowsChannelsAndRank)
{
    // The count is channels * (2^(rank-1) + 1), so rank 8 in mono gives 128 + 1 = 129. Ranks just
    // outside 8 to 14 have no size and give zero.
    EXPECT_EQ(profileFloatCount(1, 8), 129u);
    EXPECT_EQ(profileFloatCount(2, 10), 1026u);
    EXPECT_EQ(profileFloatCount(2, 14), 2u * 8193u);
    EXPECT_EQ(profileFloatCount(2, 7), 0u);
    EXPECT_EQ(profileFloatCount(2, 15), 0u);
}

TEST(LspProfiles, ImportChecksEveryHeaderWordCountAndValue)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        void (*mutate)(parv_lsp_profile_header&);
        // Added to kValidCount, so an accepted row that changes the layout must bring the matching
        // difference: mono needs 1026 - 513 = 513 floats, rank 8 in mono 1026 - 897 = 129.
        int countDelta;
        float value; // written into data[7]
        bool ok;
    };
    // Profile values must be finite and not below zero; negative zero counts as zero and is
    // accepted.
    const Case cases[] = {
        {"valid", [](parv_lsp_profile_header&) {}, 0, 0.5f, true},
        {"negative zero", [](parv_lsp_profile_header&) {}, 0, -0.0f, true},
        {"mono", [](parv_lsp_profile_header& h) { h.channels = 1; }, -513, 0.5f, true},
        {"rank 8", [](parv_lsp_profile_header& h) { h.rank = 8; h.channels = 1; }, -(1026 - 129), 0.5f, true},
        {"edges of rate", [](parv_lsp_profile_header& h) { h.sample_rate = 8000; }, 0, 0.5f, true},
        {"version 2", [](parv_lsp_profile_header& h) { h.version = 2; }, 0, 0.5f, false},
        {"channels 0", [](parv_lsp_profile_header& h) { h.channels = 0; }, 0, 0.5f, false},
        {"channels 3", [](parv_lsp_profile_header& h) { h.channels = 3; }, 0, 0.5f, false},
        {"rank 7", [](parv_lsp_profile_header& h) { h.rank = 7; }, 0, 0.5f, false},
        {"rank 15", [](parv_lsp_profile_header& h) { h.rank = 15; }, 0, 0.5f, false},
        {"rate 7999", [](parv_lsp_profile_header& h) { h.sample_rate = 7999; }, 0, 0.5f, false},
        {"rate 192001", [](parv_lsp_profile_header& h) { h.sample_rate = 192001; }, 0, 0.5f, false},
        {"kind 1", [](parv_lsp_profile_header& h) { h.kind = 1; }, 0, 0.5f, false},
        {"frames 0", [](parv_lsp_profile_header& h) { h.frames = 0; }, 0, 0.5f, false},
        {"reserved 1", [](parv_lsp_profile_header& h) { h.reserved = 1; }, 0, 0.5f, false},
        {"level 0", [](parv_lsp_profile_header& h) { h.level_bits = bits(0.0f); }, 0, 0.5f, false},
        {"level -1", [](parv_lsp_profile_header& h) { h.level_bits = bits(-1.0f); }, 0, 0.5f, false},
        {"level inf",
            [](parv_lsp_profile_header& h) { h.level_bits = bits(std::numeric_limits<float>::infinity()); }, 0,
            0.5f, false},
        {"level nan",
            [](parv_lsp_profile_header& h) { h.level_bits = bits(std::numeric_limits<float>::quiet_NaN()); }, 0,
            0.5f, false},
        {"count one below", [](parv_lsp_profile_header&) {}, -1, 0.5f, false},
        {"count one above", [](parv_lsp_profile_header&) {}, 1, 0.5f, false},
        {"value -0.5", [](parv_lsp_profile_header&) {}, 0, -0.5f, false},
        {"value nan", [](parv_lsp_profile_header&) {}, 0, nan, false},
        {"value inf", [](parv_lsp_profile_header&) {}, 0, inf, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new handle for each row, so an import accepted earlier can't leave stored[1] set and
        // spoil the check after a refusal.
        TestHandle t;
        ASSERT_NE(t.handle, nullptr);
        t.module->withProfiles = true;
        parv_lsp_profile_header h = validHeader();
        c.mutate(h);
        // One float more than the valid profile needs, so the row that passes a count of 1027
        // still describes memory the vector owns.
        std::vector<float> data(kValidCount + 1, 1.0f);
        // Index 7 lies inside even the smallest accepted profile of 129 floats, so the value is
        // always part of the data passed.
        data[7] = c.value;
        const uint32_t count = uint32_t(int(kValidCount) + c.countDelta);
        EXPECT_EQ(parv_lsp_profile_set(t.handle, 1, &h, data.data(), count), c.ok ? 1 : 0);
        EXPECT_EQ(t.module->stored[1], c.ok); // a refused import changes nothing
    }
}

TEST(LspProfiles, SlotsAndNullsAreRefusedByBothDirections)
{
    TestHandle t;
    ASSERT_NE(t.handle, nullptr);
    t.module->withProfiles = true;
    const parv_lsp_profile_header h = validHeader();
    std::vector<float> data(kValidCount, 0.5f);
    EXPECT_EQ(parv_lsp_profile_set(t.handle, 3, &h, data.data(), kValidCount), 0);
    EXPECT_EQ(parv_lsp_profile_set(t.handle, 0, nullptr, data.data(), kValidCount), 0);
    EXPECT_EQ(parv_lsp_profile_set(t.handle, 0, &h, nullptr, kValidCount), 0);
    ASSERT_EQ(parv_lsp_profile_set(t.handle, 2, &h, data.data(), kValidCount), 1);

    parv_lsp_profile_header out{};
    EXPECT_EQ(parv_lsp_profile_get(t.handle, 3, &out, nullptr, 0), 0u);
    EXPECT_EQ(parv_lsp_profile_get(t.handle, 2, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(parv_lsp_profile_get(t.handle, 0, &out, nullptr, 0), 0u); // empty slot
    EXPECT_EQ(out.version, 0u);                                         // header left unwritten
    // Size query, then a buffer one float short, then enough room.
    EXPECT_EQ(parv_lsp_profile_get(t.handle, 2, &out, nullptr, 0), kValidCount);
    // The size query fills the header too, and it comes back byte for byte as imported.
    EXPECT_EQ(std::memcmp(&out, &h, sizeof h), 0);
    std::vector<float> back(kValidCount, 9.0f);
    // A short buffer gets the needed count in return, just as the size query does, and its first
    // float stays untouched. A caller must compare the result with its own capacity before reading
    // the data.
    EXPECT_EQ(parv_lsp_profile_get(t.handle, 2, &out, back.data(), kValidCount - 1), kValidCount);
    EXPECT_EQ(back[0], 9.0f);
    EXPECT_EQ(parv_lsp_profile_get(t.handle, 2, &out, back.data(), kValidCount), kValidCount);
    EXPECT_EQ(back[0], 0.0f);
}

TEST(LspProfiles, HandlesWithoutProfilesRefuse)
{
    const parv_lsp_profile_header h = validHeader();
    std::vector<float> data(kValidCount, 0.5f);
    parv_lsp_profile_header out{};
    TestHandle t;
    ASSERT_NE(t.handle, nullptr);
    // withProfiles is not switched on here, unlike in the tests above, so even a valid header with
    // valid data is refused.
    EXPECT_EQ(parv_lsp_profile_set(t.handle, 0, &h, data.data(), kValidCount), 0);
    EXPECT_EQ(parv_lsp_profile_get(t.handle, 0, &out, nullptr, 0), 0u);
    for (const char* type : {"oss.limiter", "oss.compressor", "oss.duck"}) {
        // A type that can't be created gives null and is skipped without failing the test.
        parv_lsp_handle* real = parv_lsp_create(type, 48000, 256);
        if (!real)
            continue;
        // EXPECT rather than ASSERT, so a failure still goes on to parv_lsp_destroy and the handle
        // is not leaked.
        EXPECT_EQ(parv_lsp_profile_set(real, 0, &h, data.data(), kValidCount), 0) << type;
        EXPECT_EQ(parv_lsp_profile_get(real, 0, &out, nullptr, 0), 0u) << type;
        parv_lsp_destroy(real);
    }
}
