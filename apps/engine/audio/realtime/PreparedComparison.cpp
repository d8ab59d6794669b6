// A prepared loudness comparison's lifetime.

#include "audio/realtime/PreparedComparison.h"
#include "audio/realtime/MonitorStage.h"
#include "graph/SessionGraph.h"

namespace parv::engine::private_audio {

PreparedComparison::PreparedComparison() = default;

PreparedComparison::~PreparedComparison() = default;

} // namespace parv::engine::private_audio
