#pragma once

// The engine IO self test's checks of output flushes, the fixed mixer and sound-effect files on the long-lived
// runtime. Each returns false at its first failing check, having written its line. Main thread only.

namespace parv::engine {
class Runtime;
}

namespace parv::engine::selftest {

bool outputFlushes();
bool fixedMixer();
bool levelsAndCaptureStarts(Runtime &runtime);
bool effectFiles(Runtime &runtime);

} // namespace parv::engine::selftest
