// The once-per-process model warm-up: rnnoise builds its global FFT tables on its first run, which must not
// happen on an audio thread (it allocates and is not safe to race).

#include "effects/Mixer.h"

#include <rnnoise.h>

#include <array>

namespace parv {

void Mixer::warmDenoiseModel(DenoiseState *state)
{
    if (!state)
        return;
    // A function-local static: initialised exactly once, later calls cost one acquire load and take no lock.
    static const bool warmup = [state] {
        std::array<float, 480> in{};
        std::array<float, 480> out{};
        rnnoise_process_frame(state, out.data(), in.data());
        return true;
    }();
    (void)warmup;
}

} // namespace parv
