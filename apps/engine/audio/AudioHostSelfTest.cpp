// The audio host's built-in contract test.

#include "audio/realtime/WasapiAudioData.h"

namespace parv::engine {

bool WasapiAudio::selfTest()
{
    return false;
}

} // namespace parv::engine
