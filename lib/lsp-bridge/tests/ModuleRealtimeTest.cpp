// The dynamics modules change every setting between blocks, process and reset without touching
// the heap or a lock, and leave the caller's floating-point mode as they found it.

#include "ModuleHarness.h"
#include "SignalHelpers.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

using namespace parv::lsp::test;
using parv::testing::RealtimeGuard;

namespace {

// One setting and the values it takes, one for each round. The sweep loop counts exactly four
// rounds, so the array length and that loop must change together.
struct Sweep {
    const char* id;
    float values[4];
};

// Sets one parameter, processes one block, then moves to the next, so each change is heard by a
// block of its own while the other settings keep what earlier steps gave them. A round walks the
// whole table using one column of values and ends with a reset. With 12 settings that makes 48
// blocks and 4 resets.
void sweepUnderTrap(const char* type, const Sweep* sweeps, size_t count)
{
    Handle h = create(type, 48000, 512);
    ASSERT_NE(h, nullptr);
    // 1024 floats are 512 interleaved stereo frames, the largest block this handle was created
    // for.
    std::vector<float> io(1024), sc(1024);
    // Source signals made up front; they stay unchanged and are copied in before each block.
    const std::vector<float> a = noise(1024, 1.5f, 4), b = noise(1024, 0.8f, 8);

    // Declared after the handle and the vectors so that building them is not counted. Being last,
    // it is also destroyed first, before those buffers are freed.
    RealtimeGuard guard;
    for (int round = 0; round < 4; ++round) {
        for (size_t s = 0; s < count; ++s) {
            parv_lsp_set(h.get(), sweeps[s].id, sweeps[s].values[round]);
            // Processing writes its output over io, so without a fresh copy each block would take
            // the previous block's output as input. The copy goes into storage that already has
            // the size and allocates nothing.
            std::copy(a.begin(), a.end(), io.begin());
            std::copy(b.begin(), b.end(), sc.begin());
            EXPECT_EQ(parv_lsp_process(h.get(), io.data(), sc.data(), io.data(), 512), 1) << sweeps[s].id;
        }
        // Inside the guard as well, because reset is held to the same rule as processing.
        EXPECT_EQ(parv_lsp_reset(h.get()), 1);
    }
    // The counts cover all rounds together, so a failure names the module but not the setting that
    // caused it.
    EXPECT_EQ(guard.allocations(), 0u) << type;
    EXPECT_EQ(guard.frees(), 0u) << type;
    EXPECT_EQ(guard.locks(), 0u) << type;
    EXPECT_EQ(guard.waits(), 0u) << type;
}

} // namespace

TEST(ModuleRealtimeTest, LimiterSettingsChangeWithoutAllocation)
{
    // Read the table by column: round 0 sets ovs to 22, then mode to 0, then lk to 0.1, and round
    // 1 starts again with ovs at 0.
    const Sweep sweeps[] = {
        {"ovs", {22, 0, 19, 5}},       {"mode", {0, 5, 10, 11}},   {"lk", {0.1f, 20, 5, 2}},
        {"at", {0.25f, 20, 5, 1}},     {"rt", {0.25f, 20, 5, 10}}, {"th", {0.1f, 1, 0.5f, 0.9f}},
        {"knee", {0.25f, 3.9f, 1, 2}}, {"alr", {0, 1, 0, 1}},      {"boost", {1, 0, 1, 0}},
        {"dith", {8, 1, 0, 4}},        {"slink", {0, 50, 100, 0}}, {"bypass", {1, 0, 1, 0}},
    };
    sweepUnderTrap("oss.limiter", sweeps, std::size(sweeps));
}

TEST(ModuleRealtimeTest, CompressorAndDuckSettingsChangeWithoutAllocation)
{
    const Sweep sweeps[] = {
        {"sct", {0, 1, 2, 3}},        {"scm", {0, 1, 2, 3}},         {"scs", {0, 3, 4, 5}},
        {"ssplit", {1, 0, 1, 0}},     {"sscs", {0, 2, 4, 5}},        {"sla", {0, 20, 5, 1}},
        {"scr", {0, 250, 10, 100}},   {"shpm", {1, 2, 3, 0}},        {"slpm", {3, 0, 1, 2}},
        {"shpf", {10, 20000, 80, 500}}, {"cm", {0, 1, 2, 0}},        {"al", {0.001f, 1, 0.1f, 0.5f}},
        {"cr", {1, 100, 4, 2}},       {"kn", {0.0631f, 1, 0.5f, 0.7f}}, {"hold", {0, 500, 5000, 10}},
        {"cdw", {0, 50, 100, 20}},    {"scl", {1, 0, 1, 0}},         {"bypass", {1, 0, 1, 0}},
    };
    sweepUnderTrap("oss.compressor", sweeps, std::size(sweeps));
    // The same table serves both modules; each call creates its own handle and guard, so nothing
    // carries over from the compressor.
    sweepUnderTrap("oss.duck", sweeps, std::size(sweeps));
}

TEST(ModuleRealtimeTest, EqualizerSettingsChangeWithoutAllocation)
{
    // f_0 is listed twice, so its value moves two times a round: in round 0 to 10 near the start,
    // and to 100 after mode has changed.
    const Sweep sweeps[] = {
        {"ft_0", {1, 11, 9, 2}},      {"fm_0", {0, 3, 6, 5}},         {"s_0", {3, 0, 2, 1}},
        {"f_0", {10, 24000, 1000, 50}}, {"g_0", {0.0159f, 63, 1, 4}}, {"q_0", {0, 100, 2, 0.5f}},
        {"w_0", {0, 12, 1, 4}},       {"ft_5", {7, 10, 3, 6}},        {"xs_5", {1, 0, 1, 0}},
        {"xm_0", {1, 0, 0, 1}},       {"frqs", {-120, 120, 0, 7}},    {"quant", {1, 0, 1, 0}},
        {"insp_on", {1, 1, 0, 1}},    {"insp_id", {0, 5, -1, 7}},     {"bal", {-100, 100, 0, 30}},
        {"g_in", {0, 10, 1, 2}},      {"bypass", {1, 0, 1, 0}},     {"mode", {1, 2, 3, 0}},
        {"f_0", {100, 2000, 50, 700}},
    };
    sweepUnderTrap("oss.equalizer", sweeps, std::size(sweeps));
}

TEST(ModuleRealtimeTest, DeesserSettingsChangeWithoutAllocation)
{
    // Values jump between rounds instead of gliding; split goes 1000, 20000, 4000, 8000.
    const Sweep sweeps[] = {
        {"mode", {0, 1, 0, 1}},        {"sct", {0, 1, 2, 0}},        {"extsc", {1, 0, 0, 1}},
        {"ssplit", {1, 0, 1, 0}},      {"scsl", {2, 5, 0, 3}},       {"scm", {0, 1, 2, 3}},
        {"sla", {0, 20, 5, 1}},        {"hpf_s", {0, 4, 1, 2}},      {"lpf_s", {4, 0, 2, 1}},
        {"pk1_on", {1, 0, 1, 1}},      {"pk2_g", {0.02f, 60, 1, 4}}, {"slope", {0, 1, 2, 1}},
        {"xlink", {0, 1, 0, 1}},       {"split", {1000, 20000, 4000, 8000}}, {"thresh", {0.001f, 1, 0.1f, 0.5f}},
        {"ratio", {1, 100, 4, 2}},     {"att", {0, 200, 1, 10}},     {"scl", {1, 0, 0, 0}},
        {"inspect", {0, 1, 0, 0}},     {"cdw", {0, 50, 100, 20}},    {"bypass", {1, 0, 1, 0}},
    };
    sweepUnderTrap("oss.deesser", sweeps, std::size(sweeps));
}

TEST(ModuleRealtimeTest, AutogainSettingsChangeWithoutAllocation)
{
    // Ranges are crossed in both directions, as with lperiod at 100, 2000, 400, 700, so storage
    // that grew on demand would show up as an allocation.
    const Sweep sweeps[] = {
        {"scmode", {1, 2, 0, 1}},   {"preamp", {0, 10, 1, 2}},    {"lkahead", {0, 20, 5, 1}},
        {"weight", {0, 1, 4, 5}},   {"lperiod", {100, 2000, 400, 700}}, {"speriod", {5, 100, 35, 10}},
        {"level", {-60, 0, -23, -16}}, {"silence", {-72, -24, -60, -50}}, {"max_on", {1, 0, 1, 0}},
        {"qamp", {1, 0, 1, 0}},     {"vgrow_s", {0, 7, 4, 2}},    {"bypass", {1, 0, 1, 0}},
    };
    sweepUnderTrap("oss.autogain", sweeps, std::size(sweeps));
}

// Processing sets flush-to-zero for its own work only (x86's control register; other processors' modes are
// left as they are).
TEST(ModuleRealtimeTest, CallersFloatingPointModeIsRestored)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the modules change no floating-point mode on this processor";
#else
    for (const char* type : {"oss.limiter", "oss.compressor", "oss.duck", "oss.equalizer", "oss.deesser", "oss.autogain"}) {
        Handle h = create(type);
        // Read after creation, so what create does to the mode is not part of the comparison.
        const unsigned before = _mm_getcsr();
        std::vector<float> io(480, 0.25f);
        EXPECT_EQ(parv_lsp_process(h.get(), io.data(), nullptr, io.data(), 240), 1);
        // The register holds sticky exception flags beside the mode bits, so a flag raised by
        // processing and left set fails this too, not just a flush-to-zero bit left on.
        EXPECT_EQ(_mm_getcsr(), before) << type;
    }
#endif
}
