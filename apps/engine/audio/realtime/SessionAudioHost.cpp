// The graph-host state: made with the host, freed with it.

#include "audio/realtime/WasapiAudioData.h"
#include "audio/realtime/MonitorStage.h"
#include "effects/Mixer.h"
#include "graph/SessionGraph.h"

namespace parv::engine::private_audio {

SessionAudioHost::SessionAudioHost(std::atomic<bool> &emergency) : sharedEmergency(&emergency) {}

// The stage in use may be the own one or a registered one; it is only a pointer. Freed in this order: the
// own stage, the fixed mixer, then the control-side owners of graphs and stages.
SessionAudioHost::~SessionAudioHost()
{
    monitorStage = nullptr;
    graph = nullptr;
    ownMonitorStage.reset();
    mixer.reset();
    graphRegistry.clear();
    monitorStageRegistry.clear();
}

} // namespace parv::engine::private_audio
