// rnnoise model states: created with their arrays, reset and copied in place without allocating or sharing.

#include "effects/DenoiseAdapter.h"
#include "effects/Mixer.h"
#include "effects/RnnoiseState.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <rnnoise.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace {

struct StateDeleter
{
    void operator()(DenoiseState *state) const { rnnoise_destroy(state); }
};
using State = std::unique_ptr<DenoiseState, StateDeleter>;

State makeState()
{
    State state(parv_rnnoise_create());
    EXPECT_TRUE(state);
    parv::Mixer::warmDenoiseModel(state.get());
    return state;
}

// A deterministic noisy tone in 16-bit scale, one 480-sample block.
std::array<float, 480> block(int index)
{
    std::array<float, 480> x{};
    unsigned seed = 12345u + unsigned(index) * 7919u;
    for (std::size_t i = 0; i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float noise = float(int(seed >> 9) % 2001 - 1000);
        x[i] = 3000.0f * std::sin(0.05f * float(i + 480 * std::size_t(index))) + noise;
    }
    return x;
}

std::vector<float> run(DenoiseState *state, int first, int count)
{
    std::vector<float> out;
    std::array<float, 480> o{};
    for (int b = first; b < first + count; ++b) {
        const auto in = block(b);
        rnnoise_process_frame(state, o.data(), in.data());
        out.insert(out.end(), o.begin(), o.end());
    }
    return out;
}

} // namespace

TEST(RnnoiseState, ResetMatchesAFreshStateAndCopyFollowsTheSource)
{
    State used = makeState();
    State fresh = makeState();
    parv_rnnoise_reset(fresh.get()); // undo the warm-up's frame, if this state ran it
    run(used.get(), 0, 5);
    {
        parv::testing::RealtimeGuard guard;
        parv_rnnoise_reset(used.get());
        EXPECT_TRUE(guard.clean());
    }
    EXPECT_EQ(run(used.get(), 10, 4), run(fresh.get(), 10, 4));

    State copy = makeState();
    run(used.get(), 20, 3);
    {
        parv::testing::RealtimeGuard guard;
        parv_rnnoise_copy(copy.get(), used.get());
        EXPECT_TRUE(guard.clean());
    }
    // Equal futures; running one must not move the other (no shared recurrent arrays).
    const auto fromCopy = run(copy.get(), 30, 3);
    EXPECT_EQ(run(used.get(), 30, 3), fromCopy);
    run(copy.get(), 40, 2);
    State reference = makeState();
    parv_rnnoise_copy(reference.get(), used.get());
    EXPECT_EQ(run(used.get(), 50, 2), run(reference.get(), 50, 2));
    // Destroying every state frees each array once (a shared array would be freed twice).
}

TEST(RnnoiseState, ModelRunsAllocateNothingAfterTheWarmUp)
{
    State state = makeState();
    const auto in = block(3);
    std::array<float, 480> out{};
    parv::testing::RealtimeGuard guard;
    for (int i = 0; i < 4; ++i)
        rnnoise_process_frame(state.get(), out.data(), in.data());
    EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations";
}
