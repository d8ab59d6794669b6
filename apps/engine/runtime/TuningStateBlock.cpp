// The state object's "tuning" block and its change counter. Main thread.

#include "runtime/TuningHost.h"

#include "runtime/TuningRuntime.h"
#include "tuning/TuningState.h"

namespace parv::engine {

QJsonObject TuningHost::tuningSnapshot() const
{
    return tuningBlock(state_, tuningWatch(runtime_));
}

// The record's own changes, and "stale", which the runtime's session, bindings and devices move.
quint64 TuningHost::tuningSnapshotChanges() const
{
    return (state_.changes << 1) | quint64(tuningStale(state_, tuningWatch(runtime_)));
}

} // namespace parv::engine
