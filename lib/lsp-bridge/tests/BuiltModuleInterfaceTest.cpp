// The C interface over the module types that are built: what the engine does with a fresh handle
// (warm-up block, reset), the limiter's and the ducker's ports, and reset equal to a fresh start.
// Types whose module is not built yet are skipped (their create gives null).

#include "parv_lsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const char* const kAllTypes[] = {"oss.autogain", "oss.equalizer", "oss.compressor", "oss.deesser", "oss.limiter",
    "oss.matcher", "oss.duck"};

struct Handle {
    parv_lsp_handle* h;
    Handle(const char* type, uint32_t rate = 48000, uint32_t block = 1024)
        : h(parv_lsp_create(type, rate, block))
    {
    }
    ~Handle() { parv_lsp_destroy(h); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

std::vector<float> noise(uint32_t frames, float amplitude, uint32_t seed)
{
    std::vector<float> v(2 * size_t(frames));
    uint32_t s = seed;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = amplitude * (float(s >> 8) / float(1u << 24) * 2.0f - 1.0f);
    }
    return v;
}

} // namespace

TEST(LspBuiltModules, FreshHandlesWarmUpResetAndProcess)
{
    int built = 0;
    for (const char* type : kAllTypes) {
        SCOPED_TRACE(type);
        Handle t(type);
        if (!t.h)
            continue;
        ++built;
        // What the engine does before the first real block.
        std::vector<float> silence(2048, 0.0f);
        EXPECT_EQ(parv_lsp_process(t.h, silence.data(), nullptr, silence.data(), 1024), 1);
        EXPECT_EQ(parv_lsp_reset(t.h), 1);
        std::vector<float> io = noise(1024, 0.5f, 7);
        EXPECT_EQ(parv_lsp_process(t.h, io.data(), nullptr, io.data(), 1024), 1);
        for (float v : io)
            ASSERT_TRUE(std::isfinite(v));
        EXPECT_GE(parv_lsp_tail(t.h), 0);
        // Every module has a bypass input, and the parameter list matches the static descriptors.
        float bypass = -1.0f;
        EXPECT_EQ(parv_lsp_get(t.h, "bypass", &bypass), 1);
        EXPECT_EQ(bypass, 0.0f);
        ASSERT_EQ(parv_lsp_parameter_count(t.h), parv_lsp_descriptor_count(type));
        for (uint32_t i = 0; i < parv_lsp_parameter_count(t.h); ++i) {
            parv_lsp_parameter_info a{}, b{};
            ASSERT_EQ(parv_lsp_parameter(t.h, i, &a), 1);
            ASSERT_EQ(parv_lsp_descriptor_parameter(type, int32_t(i), &b), 1);
            EXPECT_STREQ(a.id, b.id);
            EXPECT_EQ(a.default_value, b.default_value);
            float v = -1.0f;
            EXPECT_EQ(parv_lsp_get(t.h, a.id, &v), 1);
            EXPECT_EQ(v, a.default_value) << a.id;
            EXPECT_EQ(parv_lsp_validate(t.h, a.id, a.default_value), 1) << a.id;
        }
    }
    if (!built)
        GTEST_SKIP() << "no module type is built yet";
}

TEST(LspBuiltModules, LimiterPortsAsTheMixLimiterUsesThem)
{
    Handle t("oss.limiter", 48000, 256);
    if (!t.h)
        GTEST_SKIP() << "limiter not built";
    parv_lsp_parameter_info th{};
    for (uint32_t i = 0; parv_lsp_parameter(t.h, i, &th) && std::string(th.id) != "th"; ++i) {
    }
    ASSERT_STREQ(th.id, "th");
    float v = 0.0f;
    // Above the maximum: stored as the maximum; validate refuses it.
    EXPECT_EQ(parv_lsp_validate(t.h, "th", th.max * 2.0f), 0);
    EXPECT_EQ(parv_lsp_set(t.h, "th", th.max * 2.0f), 1);
    ASSERT_EQ(parv_lsp_get(t.h, "th", &v), 1);
    EXPECT_EQ(v, th.max);
    // Meters can be read but not set; an identifier prefix finds nothing.
    EXPECT_EQ(parv_lsp_get(t.h, "grlm_l", &v), 1);
    EXPECT_EQ(parv_lsp_get(t.h, "grlm_r", &v), 1);
    EXPECT_EQ(parv_lsp_set(t.h, "grlm_l", 0.5f), 0);
    EXPECT_EQ(parv_lsp_get(t.h, "grlm", &v), 0);
    EXPECT_EQ(parv_lsp_get(t.h, "rlm", &v), 0);

    // Set as the mix limiter does, then limit a loud block: the gain-reduction meters go below 1.
    const float ceiling = 0.5f;
    EXPECT_EQ(parv_lsp_set(t.h, "th", ceiling), 1);
    EXPECT_EQ(parv_lsp_set(t.h, "boost", 0.0f), 1);
    EXPECT_EQ(parv_lsp_set(t.h, "lk", 2.0f), 1);
    EXPECT_EQ(parv_lsp_set(t.h, "rt", 80.0f), 1);
    EXPECT_EQ(parv_lsp_set(t.h, "alr_rt", 80.0f), 1);
    EXPECT_EQ(parv_lsp_set(t.h, "ovs", 22.0f), 1);
    std::vector<float> io;
    for (int b = 0; b < 20; ++b) {
        io = noise(256, 1.0f, 11 + b);
        ASSERT_EQ(parv_lsp_process(t.h, io.data(), nullptr, io.data(), 256), 1);
    }
    float l = 1.0f, r = 1.0f;
    ASSERT_EQ(parv_lsp_get(t.h, "grlm_l", &l), 1);
    ASSERT_EQ(parv_lsp_get(t.h, "grlm_r", &r), 1);
    EXPECT_LT(l, 1.0f);
    EXPECT_LT(r, 1.0f);
    EXPECT_GT(parv_lsp_latency(t.h), 0u);

    // After a reset the meters read 0 until the next block publishes them again.
    EXPECT_EQ(parv_lsp_reset(t.h), 1);
    ASSERT_EQ(parv_lsp_get(t.h, "grlm_l", &l), 1);
    EXPECT_EQ(l, 0.0f);
    ASSERT_EQ(parv_lsp_get(t.h, "th", &v), 1);
    EXPECT_EQ(v, ceiling); // settings survive a reset
}

TEST(LspBuiltModules, DuckHasASidechainPairThatSilenceFeedsWhenAbsent)
{
    Handle t("oss.duck", 48000, 1024);
    if (!t.h)
        GTEST_SKIP() << "ducker not built";
    // Configured as the ducker does: external sidechain, the louder channel, -30 dB threshold.
    EXPECT_EQ(parv_lsp_set(t.h, "sct", 2.0f), 1);
    EXPECT_EQ(parv_lsp_set(t.h, "scs", 5.0f), 1);
    EXPECT_EQ(parv_lsp_set(t.h, "al", 0.0316f), 1);
    EXPECT_EQ(parv_lsp_set(t.h, "cr", 4.0f), 1);
    EXPECT_EQ(parv_lsp_set(t.h, "at", 1.0f), 1);
    std::vector<float> ones(2048, 1.0f), out(2048, 0.0f);
    // No sidechain: nothing triggers, the gain curve stays at 1.
    for (int b = 0; b < 4; ++b)
        ASSERT_EQ(parv_lsp_process(t.h, ones.data(), nullptr, out.data(), 1024), 1);
    EXPECT_NEAR(out[2046], 1.0f, 1e-3f);
    // A loud sidechain ducks the constant input.
    std::vector<float> trigger = noise(1024, 0.8f, 3);
    for (int b = 0; b < 8; ++b)
        ASSERT_EQ(parv_lsp_process(t.h, ones.data(), trigger.data(), out.data(), 1024), 1);
    EXPECT_LT(out[2046], 0.9f);
}

TEST(LspBuiltModules, ResetReturnsTheModuleToAFreshStart)
{
    int built = 0;
    for (const char* type : kAllTypes) {
        SCOPED_TRACE(type);
        Handle used(type, 48000, 512), fresh(type, 48000, 512);
        if (!used.h)
            continue;
        ++built;
        std::vector<float> loud, sc = noise(512, 0.9f, 5);
        for (int b = 0; b < 10; ++b) {
            loud = noise(512, 4.0f, 100 + b);
            ASSERT_EQ(parv_lsp_process(used.h, loud.data(), sc.data(), loud.data(), 512), 1);
        }
        ASSERT_EQ(parv_lsp_reset(used.h), 1);
        for (int b = 0; b < 3; ++b) {
            std::vector<float> a = noise(512, 0.1f, 50 + b), f = a;
            ASSERT_EQ(parv_lsp_process(used.h, a.data(), nullptr, a.data(), 512), 1);
            ASSERT_EQ(parv_lsp_process(fresh.h, f.data(), nullptr, f.data(), 512), 1);
            for (size_t i = 0; i < a.size(); ++i)
                ASSERT_NEAR(a[i], f[i], 1e-6f) << "block " << b << " sample " << i;
        }
    }
    if (!built)
        GTEST_SKIP() << "no module type is built yet";
}
