#pragma once

// The runtime's own software render of its eight sound-effect voices, for the fixed-mixer step. Runs on the
// thread that calls it, which owns the voices meanwhile; it allocates nothing and takes no lock (a streamed
// voice reads through a 4096-frame scratch buffer on the stack).

#include "sources/EffectClipCache.h"

#include <cstddef>

namespace parv::engine {

constexpr std::size_t kEffectRenderStreamFrames = 4096;

// Zeroes the buses (frames × 2 interleaved floats each; record may be null), then adds every active voice
// at its gain, fades and sends. Positions advance; a voice that reaches its end without loop, whose stream
// read fails or that streams more than 4096 frames in one call ends.
void renderEffects(EffectVoices &voices, float *monitor, float *live, float *ret, std::size_t frames,
                   float *record = nullptr);

} // namespace parv::engine
