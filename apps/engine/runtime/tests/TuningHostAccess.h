#pragma once

// The one way a test reaches the tuning owner's record: to plant the state its case starts from, or to read
// what no query answers. Header only; main thread.

#include "runtime/Runtime.h"
#include "runtime/TuningHost.h"
#include "tuning/TuningState.h"

namespace parv::engine {

struct TuningHost::TestAccess {
    static TuningState &state(Runtime &runtime) { return runtime.tuningHost().state_; }
};

} // namespace parv::engine
