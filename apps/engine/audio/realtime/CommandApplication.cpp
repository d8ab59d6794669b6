// Producer thread: applying the queued control commands.

#include "audio/realtime/WasapiAudioData.h"

namespace parv::engine {

void WasapiAudio::Data::applyCommands() {}
void WasapiAudio::Data::resetInputSource(std::uint64_t, bool) {}
void WasapiAudio::Data::flushPrivateOutputs(Command &, bool) {}
void WasapiAudio::Data::detachComparison(bool) {}
void WasapiAudio::Data::publishComparison(bool) {}
void WasapiAudio::Data::updateMask() {}

} // namespace parv::engine
