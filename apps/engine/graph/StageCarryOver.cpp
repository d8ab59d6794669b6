// Stage carry-over between graphs and the predicates deciding it. Producer thread, inside adoptState.

#include "graph/SessionGraphImpl.h"
#include "graph/StageMatching.h"

namespace parv::session {

// STUB: filled by the stage carry-over work.
void SessionGraph::Impl::adoptNode(Node &, Node &, NodeMeter &, const NodeMeter &) {}
bool SessionGraph::Impl::sameNodeTimebase(const Node &, const Node &, bool, bool) const { return false; }
bool SessionGraph::Impl::ordinaryPrefixMatches(const Stage &, const Stage &) { return false; }
bool SessionGraph::Impl::ordinaryVoiceInputMatches(const Node &) const { return false; }
bool SessionGraph::Impl::sameDenoiseRouteInput(const Node &, const Node &, std::size_t, std::size_t) const
{
    return false;
}
bool SessionGraph::Impl::denoiseInputTransition(const Node &, const Node &, std::size_t, std::size_t) const
{
    return false;
}

} // namespace parv::session
