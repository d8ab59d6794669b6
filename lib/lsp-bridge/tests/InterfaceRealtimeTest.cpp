// The operations the processing thread calls never allocate, free, lock or wait: checked with the
// allocation and lock trap, on the test module and on every type whose module is built.

#include "TestModule.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace parv::lsp;
using namespace parv::lsp::test;
using parv::testing::RealtimeGuard;

namespace {

// One round of what the engine does between and during blocks.
void driveBlocks(parv_lsp_handle* h, uint32_t frames, const char* setId, float lo, float hi)
{
    // The buffers are made and filled before the guard starts, because their own allocations would
    // otherwise be counted.
    std::vector<float> io(2 * size_t(frames)), sc(2 * size_t(frames));
    for (uint32_t i = 0; i < 2 * frames; ++i) {
        io[i] = 0.8f * std::sin(0.01f * float(i));
        sc[i] = 0.5f * std::sin(0.003f * float(i));
    }
    float v = 0.0f;
    uint32_t buffers = 0, items = 0;

    RealtimeGuard guard;
    // Bit 0 of the round alternates the setting, so each set brings a new value. Bit 1 supplies a
    // sidechain in rounds 2 and 3 only. The blocks run in place, so one round's output is the next
    // one's input.
    for (int round = 0; round < 6; ++round) {
        parv_lsp_set(h, setId, (round & 1) ? hi : lo);
        parv_lsp_validate(h, setId, hi);
        parv_lsp_get(h, setId, &v);
        // The meter and curve identifiers are the same for all modules driven here, so the results
        // of these queries are not checked.
        parv_lsp_get(h, "grlm_l", &v);
        EXPECT_EQ(parv_lsp_process(h, io.data(), (round & 2) ? sc.data() : nullptr, io.data(), frames), 1);
        EXPECT_EQ(parv_lsp_process(h, io.data(), nullptr, io.data(), frames / 2), 1);
        parv_lsp_mesh(h, "graph", nullptr, 0, &buffers, &items);
        parv_lsp_latency(h);
        parv_lsp_tail(h);
        // Resetting in round 3 leaves two more rounds that process from the cleared state under
        // the same guard.
        if (round == 3)
            EXPECT_EQ(parv_lsp_reset(h), 1);
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.frees(), 0u);
    EXPECT_EQ(guard.locks(), 0u);
    EXPECT_EQ(guard.waits(), 0u);
}

} // namespace

TEST(LspLibraryRealtime, HostPathNeverAllocatesOrLocks)
{
    TestHandle t(512);
    ASSERT_NE(t.handle, nullptr);
    // Turns on curve publishing, so that the guarded blocks cover that work as well.
    ASSERT_EQ(parv_lsp_set(t.handle, "curve", 1.0f), 1);
    driveBlocks(t.handle, 512, "gain", 0.5f, 2.0f);
    // Creating the handle already accounts for one update; more than one proves that the sets made
    // under the guard reached the module.
    EXPECT_GT(t.module->updates, 1);
}

TEST(LspLibraryRealtime, BuiltModulesNeverAllocateOrLockOnTheProcessingPath)
{
    struct Case {
        const char* type;
        const char* setId;
        float lo;
        float hi;
    };
    const Case cases[] = {
        {"oss.limiter", "th", 0.25f, 0.9f},
        {"oss.compressor", "al", 0.05f, 0.5f},
        {"oss.duck", "al", 0.05f, 0.5f},
        {"oss.autogain", "g_in", 0.5f, 1.0f},
        {"oss.equalizer", "g_in", 0.5f, 1.0f},
        {"oss.deesser", "g_in", 0.5f, 1.0f},
        {"oss.matcher", "g_in", 0.5f, 1.0f},
    };
    int built = 0;
    for (const Case& c : cases) {
        parv_lsp_handle* h = parv_lsp_create(c.type, 48000, 1024);
        if (!h)
            continue; // module not built yet
        ++built;
        SCOPED_TRACE(c.type);
        driveBlocks(h, 1024, c.setId, c.lo, c.hi);
        parv_lsp_destroy(h);
    }
    // With no handle created nothing was checked, so the test reports a skip instead of a pass.
    if (built == 0)
        GTEST_SKIP() << "no module type is built yet";
}
