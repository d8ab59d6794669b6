#pragma once

// Stops every running copy of the installed programs in three escalating steps (quit, SIGTERM, SIGKILL),
// each followed by a bounded wait, and never acts on a process that was not a target from the start.

#include "ProcessControl.h"
#include "Result.h"

namespace parv::maintenance {

// "stopped" (affected: the targets found at the start), "already_stopped", or a failure word. The paths
// say which scanned processes are installed programs; the command line uses installedPaths().
Result stopInstalled(ProcessControl &control, StopLimits limits, const InstalledPaths &paths = installedPaths());

} // namespace parv::maintenance
