#pragma once

// Latching an audio fault into the run-safety word. Main thread; the word is shared with the device-work
// and audio threads, so the latch is one compare-and-swap loop.

#include "audio/RunSafety.h"

namespace parv::engine {

// Sets the fault bit and advances the fault epoch (saturating at 4294967295) on the word as it is when the
// swap succeeds: a token or epoch moved by another thread meanwhile is retried on the fresh word, so a fault
// is never lost. A word that already has the fault bit is left unchanged. `between` runs once after the
// first read and before its swap (tests move the word there).
template <class Between>
audio::RunSafety::State latchFault(audio::RunSafety &word, Between &&between)
{
    bool first = true;
    word.modify([&](audio::RunSafety::State &state) {
        if (state.faultLatched())
            return false;
        if (first) {
            first = false;
            between();
        }
        state.flags |= audio::RunSafety::Fault;
        if (state.faultEpoch != audio::RunSafety::ExhaustedEpoch)
            ++state.faultEpoch;
        return true;
    });
    return word.state();
}

inline audio::RunSafety::State latchFault(audio::RunSafety &word)
{
    return latchFault(word, [] {});
}

} // namespace parv::engine
