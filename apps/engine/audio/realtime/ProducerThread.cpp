// Producer thread: the host's own 48 kHz time line.

#include "audio/realtime/WasapiAudioData.h"

namespace parv::engine {

void WasapiAudio::Data::runHal()
{
    runningFlag.store(false, std::memory_order_release);
}

} // namespace parv::engine
