// Producer thread: an output path's flush and write permission.

#include "audio/realtime/WasapiAudioData.h"

namespace parv::engine::private_audio {

void OutputPath::synchronizeFlush() {}

bool OutputPath::permitsWrite() const
{
    return false;
}

} // namespace parv::engine::private_audio
