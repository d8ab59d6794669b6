#pragma once

// What smart tuning reads of the running engine, for its operations, its poll and its state block.
// Main thread.

#include "tuning/TuningSnapshot.h"

namespace parv::engine {

class Runtime;

// The session revision, the source input bindings, the audio generation and the host's drop count now.
TuningWatch tuningWatch(const Runtime &runtime);

// A take is never captured while the microphone is muted, the emergency mute is on or the outputs are held
// by a fault.
bool tuningSafetyMuted(const Runtime &runtime);

} // namespace parv::engine
