#pragma once
// Producer thread: a send's latency-compensation delay line with its crossfades, ramps and tap fades.
// Nothing here allocates; the line was sized at preparation for every bypass combination of its mix, or is a
// longer one a hand-over kept for the delay the send still plays.

#include "graph/SessionGraphImpl.h"

#include <cstdint>

namespace parv::session {

// Frames of a send delay crossfade, ramp or tap fade: max(1, rate / 125), 8 ms.
inline std::int32_t sendFadeFrames(std::int32_t sampleRate)
{
    return sampleRate / 125 > 1 ? sampleRate / 125 : 1;
}

// Aligns the send's block through its delay line, applies the mix's duck gain to a duck target, writes the
// result back into the send buffer and adds it into the mix buffer.
void runSendDelay(SessionGraph::Impl::SendState &send, SessionGraph::Impl::MixState &mix, const Send &config,
                  std::uint64_t frames, std::int32_t sampleRate);

} // namespace parv::session
