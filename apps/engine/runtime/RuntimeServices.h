#pragma once

// The runtime's OBS link and trusted resource store, with the native poll that feeds the link. Main thread.

#include "runtime/Runtime.h"
#include "services/ObsConnection.h"
#include "services/ResourceService.h"

#include <QTimer>

namespace parv::engine {

struct Runtime::Services
{
    Services();

    ObsConnection obs;
    ResourceService resources;
    QTimer nativePoll;
    // Advanced on every `changed()` of their owner, so an unforced broadcast skips a block that stood still.
    quint64 obsChanges = 0;
    quint64 resourceChanges = 0;
};

} // namespace parv::engine
