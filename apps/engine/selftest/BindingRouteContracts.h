#pragma once

// The engine IO self test's checks of output bindings, the preview selection and the audio mode, and of the
// sound-effect slots' routes, the session-edit rules and effect voices. Each returns false at its first failing
// check, having written its line. Main thread only.

namespace parv::engine::selftest {

bool bindingsPreviewAndAudioMode();
bool effectRoutesAndVoices();

} // namespace parv::engine::selftest
