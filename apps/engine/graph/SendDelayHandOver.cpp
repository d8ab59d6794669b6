// The send delay lines' hand-over: lines, crossfades, ramps and tap fades. Producer thread, inside adoptState.

#include "graph/SessionGraphImpl.h"

namespace parv::session {

// STUB: filled by the send delay hand-over work.
void SessionGraph::Impl::handOverSendDelays(Impl &, const std::uint32_t *) {}

} // namespace parv::session
