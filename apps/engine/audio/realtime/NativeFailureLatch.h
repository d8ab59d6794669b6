#pragma once

// How any thread of the audio host turns a failure of its own into a latched fault: native failure 1 is
// recorded in the host's lease record and published into the run-safety word; a host without them (the
// bare self-test host) raises the shared emergency flag instead. Lock-free and allocation-free: the
// producer calls it from the render path, the control thread from a timed-out command.

#include "audio/NativeResourceSafety.h"
#include "audio/RunSafety.h"

#include <atomic>

namespace parv::engine::private_audio {

inline void latchNativeFailure(parv::audio::RunSafety *safety, parv::audio::NativeResourceSafety *lease,
    std::atomic<bool> *emergency)
{
    if (safety && lease)
        lease->record(*safety);
    else if (emergency)
        emergency->store(true); // sequentially consistent, like the other latches it is read with
}

} // namespace parv::engine::private_audio
