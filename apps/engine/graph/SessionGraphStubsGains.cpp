// Producer thread: gain plans applied between blocks.

#include "graph/SessionGraphImpl.h"

namespace parv::session {

bool SessionGraph::updateGains(const GainPlan &)
{
    return false;
}

} // namespace parv::session
