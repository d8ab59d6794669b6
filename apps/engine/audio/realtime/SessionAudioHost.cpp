// The graph-host state: made with the host, freed with it.

#include "audio/realtime/WasapiAudioData.h"
#include "audio/realtime/MonitorStage.h"
#include "effects/Mixer.h"
#include "graph/SessionGraph.h"

namespace parv::engine::private_audio {

SessionAudioHost::SessionAudioHost(std::atomic<bool> &emergency) : sharedEmergency(&emergency) {}

SessionAudioHost::~SessionAudioHost() = default;

} // namespace parv::engine::private_audio
