#pragma once

namespace parv::engine {

// Checks, without any audio device, that the stream ring devices and their rate converter convert
// between 44.1 and 48 kHz with the right length, timing, frequency, channel relation and gain, reject
// aliasing, keep high frequencies on the drift-corrected 48 kHz path, and leave no stale audio after a
// reset, a stop or a reset request. Some failures print one English line on standard error.
bool audioRateSelfTest();

} // namespace parv::engine
