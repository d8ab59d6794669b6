#pragma once

// The lookahead of the dynamics modules: the processed path and the dry path (for bypass and mix) delayed
// alike. prepare allocates (creating thread); set and reset run on the processing thread without allocating.

#include "dsp/DelayLine.h"
#include "dsp/DspMath.h"

#include <algorithm>
#include <cstdint>

namespace parv::lsp::modules {

struct Lookahead {
    dsp::DelayLine wet[2];
    dsp::DelayLine dry[2];
    float maxMs = 0.0f;

    // Room for up to maxMilliseconds at this rate.
    bool prepare(uint32_t rate, float maxMilliseconds)
    {
        maxMs = maxMilliseconds;
        const uint32_t maxDelay = uint32_t(dsp::msToSamples(maxMs, rate)) + 1;
        for (int c = 0; c < 2; ++c)
            if (!wet[c].prepare(maxDelay) || !dry[c].prepare(maxDelay))
                return false;
        return true;
    }

    // The delay in samples for a setting in milliseconds (clamped to 0..maxMs): the module's latency.
    uint32_t set(float ms, uint32_t rate)
    {
        const uint32_t samples = uint32_t(dsp::msToSamples(std::clamp(ms, 0.0f, maxMs), rate));
        for (int c = 0; c < 2; ++c) {
            wet[c].setDelay(samples);
            dry[c].setDelay(samples);
        }
        return samples;
    }

    void reset()
    {
        for (int c = 0; c < 2; ++c) {
            wet[c].reset();
            dry[c].reset();
        }
    }
};

} // namespace parv::lsp::modules
