// A prepared loudness comparison's lifetime.

#include "audio/realtime/PreparedComparison.h"
#include "audio/realtime/MonitorStage.h"
#include "graph/SessionGraph.h"

namespace parv::engine::private_audio {

PreparedComparison::PreparedComparison() = default;

// The members then go in reverse order: plug-in health, the comparison, stage B, stage A, the candidate.
PreparedComparison::~PreparedComparison()
{
    if (comparison)
        comparison->reset();
}

} // namespace parv::engine::private_audio
