#pragma once

// The operating system's processes as the stop command and the inspection see them: read straight from
// /proc (never through the simulated process list), signalled through pidfds. Private to the program; its
// class lives in NativeProcesses.cpp.

#include "ProcessControl.h"

#include <memory>

namespace parv::maintenance::native {

std::unique_ptr<ProcessControl> makeNativeProcesses(const InstalledPaths &paths);

} // namespace parv::maintenance::native
