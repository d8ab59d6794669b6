// The state object's "tuning" block and its change counter. Main thread.

#include "runtime/Runtime.h"

#include "runtime/TuningRuntime.h"
#include "tuning/TuningState.h"

namespace parv::engine {

QJsonObject Runtime::tuningSnapshot() const
{
    return tuningBlock(*tuning_, tuningWatch(*this));
}

// The record's own changes, and "stale", which the runtime's session, bindings and devices move.
quint64 Runtime::tuningSnapshotChanges() const
{
    return (tuning_->changes << 1) | quint64(tuningStale(*tuning_, tuningWatch(*this)));
}

} // namespace parv::engine
