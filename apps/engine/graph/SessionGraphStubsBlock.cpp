// Producer thread: block processing and node rendering entry points.

#include "graph/SessionGraphImpl.h"

namespace parv::session {

bool SessionGraph::process(const SourceBlock *, std::uint64_t, std::uint64_t, SafetyState, AnalysisBlock *)
{
    return false;
}

void SessionGraph::Impl::runNode(Node &, std::uint64_t, float, NodeMeter &, AnalysisBlock *) {}

} // namespace parv::session
