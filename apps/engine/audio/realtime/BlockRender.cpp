// Producer thread: rendering one block.

#include "audio/realtime/WasapiAudioData.h"

namespace parv::engine {

bool WasapiAudio::Data::process(std::uint64_t)
{
    return false;
}

void WasapiAudio::Data::processInputs(std::uint64_t) {}
void WasapiAudio::Data::renderEffectBlocks(std::uint64_t) {}
void WasapiAudio::Data::retire(RawEffect &) {}

} // namespace parv::engine
