// Producer thread: the microphone calibration capture.

#include "audio/realtime/WasapiAudioData.h"

namespace parv::engine {

void WasapiAudio::Data::captureCalibration(std::uint64_t, const float *, std::uint64_t) {}

} // namespace parv::engine
