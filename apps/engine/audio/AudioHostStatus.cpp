// The audio host's status object.

#include "audio/realtime/WasapiAudioData.h"

namespace parv::engine {

QJsonObject WasapiAudio::status() const
{
    return {};
}

} // namespace parv::engine
