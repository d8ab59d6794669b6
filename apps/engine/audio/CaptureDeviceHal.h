#pragma once

// Installs the process-tap capture: the session every capture thread runs, over private aggregates
// opened through CoreAudioHal. Once, at start-up, before any capture starts.

namespace parv::engine {

void installLoopbackCapture();

} // namespace parv::engine
