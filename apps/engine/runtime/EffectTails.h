#pragma once

// The tail watch of the sound-effect slots: a slot whose clip has ended keeps its graph copies until their
// processing has rung out. Main thread; a pure step over copies, so the native poll decides what to apply.

#include "runtime/Runtime.h"

#include <array>
#include <cstdint>
#include <vector>

namespace parv::engine {

struct MeterFrame;

// Frames a slot's meters must stay at or below the quiet level before it may go: 0.5 s at 48000 Hz.
inline constexpr std::uint64_t kEffectTailQuietFrames = 24000;

// One pass over the routes at processed-frame count `processed`: advances the release and quiet marks of
// every active slot whose voice is idle and empties the routes that have rung out. Returns the sources of
// the routes it emptied. A slot with no meter in the frame, or a count of 0, is left as it is.
std::vector<std::uint64_t> watchEffectTails(Runtime::EffectRoutes &routes, const std::array<bool, 8> &playing,
                                            const MeterFrame &frame, std::uint64_t processed);

} // namespace parv::engine
