// Analysis thread: spectra of the blocks the producer hands over.

#include "audio/realtime/WasapiAudioData.h"

namespace parv::engine {

void WasapiAudio::Data::analyze() {}

} // namespace parv::engine
