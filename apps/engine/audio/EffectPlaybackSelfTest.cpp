// Built-in contract tests of the effect voices and the calibration capture.

#include "audio/realtime/WasapiAudioData.h"

namespace parv::engine {

bool WasapiAudio::effectPlaybackSelfTest()
{
    return false;
}

bool WasapiAudio::calibrationSelfTest()
{
    return false;
}

} // namespace parv::engine
