#pragma once

// The maintenance tool's one entry: the command line, dispatch, the result line and the exit code. The
// program passes the real system's seams; tests pass their own console, launchctl and installed paths.

#include "ProcessControl.h"

#include <string>
#include <vector>

namespace parv::maintenance {

struct NativeSeams {
    std::string consolePath = "/dev/console";
    std::string launchctlPath = "/bin/launchctl";
    InstalledPaths installedPaths = maintenance::installedPaths();
    StopLimits stopLimits{5000, 3000, 2000};
    int outputFd = 1; // the result line
    int errorFd = 2;  // the watchdog's line
};

// Runs one command (the arguments after the program name) and returns the exit code: 0 ok, 1 failed,
// 2 "--inspect-native" refused the caller or saw the console user change, 3 (from the watchdog, which ends
// the process itself) "--inspect-native" ran out of time.
int runMaintenance(const std::vector<std::string> &arguments, const NativeSeams &seams);

} // namespace parv::maintenance
