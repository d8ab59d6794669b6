// Checks that prove an edit to be one exact bypass transition, and that two graphs route alike.
// Producer thread, inside adoptState.

#include "graph/SessionGraphImpl.h"
#include "graph/StageMatching.h"

namespace parv::session {

// STUB: filled by the proven transition work.
bool SessionGraph::Impl::exactVstTransition(const Impl &, std::uint64_t, bool) const { return false; }
bool SessionGraph::Impl::ordinaryVoiceRoutesMatch(const Impl &) const { return false; }
bool SessionGraph::Impl::narrowDenoiseSendPdc(const Impl &, const SendState &, const SendState &) const
{
    return false;
}

} // namespace parv::session
