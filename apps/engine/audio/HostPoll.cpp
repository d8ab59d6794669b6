// Main thread: meters, spectra and retirements coming back from the producer.

#include "audio/realtime/WasapiAudioData.h"

namespace parv::engine {

bool WasapiAudio::poll(MeterFrame &)
{
    return false;
}

QJsonObject WasapiAudio::spectrum()
{
    return {};
}

} // namespace parv::engine
