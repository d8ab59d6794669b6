// Hand-over between graphs: the new graph takes over the running one's state. Producer thread.

#include "graph/DenoiseTransitionProof.h"
#include "graph/SessionGraphImpl.h"

namespace parv::session {

void SessionGraph::adoptState(SessionGraph &previous)
{
    adoptState(previous, DenoiseTransitionProof{}, 0);
}

void SessionGraph::adoptState(SessionGraph &previous, const DenoiseTransitionProof &proof, std::uint64_t previousSerial)
{
    // STUB: filled by the hand-over work.
    (void)previous;
    (void)proof;
    (void)previousSerial;
}

} // namespace parv::session
