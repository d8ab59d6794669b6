// Producer thread: installing a new graph and device plans between blocks.

#include "audio/realtime/WasapiAudioData.h"

namespace parv::engine {

bool WasapiAudio::Data::prepareMonitorHandover(std::uint64_t, std::uint64_t, std::uint32_t &frames)
{
    frames = 0;
    return false;
}

} // namespace parv::engine
