#pragma once

// The running installed programs as the stop command sees them, and the abstract access to the operating
// system it works through (NativeProcesses on the real system, a scripted one in tests).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parv::maintenance {

// The user-interface application, the engine and the plug-in worker, in this order.
using InstalledPaths = std::array<std::string, 3>;
const InstalledPaths &installedPaths();

// Byte-for-byte equality with one of the paths; no normalisation, no case folding.
bool installedPath(std::string_view path);
bool installedPath(const InstalledPaths &paths, std::string_view path);

// One running process: a pid plus its start time names one process for its whole life; the path is part of
// the identity as well.
struct Process {
    std::int32_t pid = 0;
    std::string executable;
    std::uint64_t startSeconds = 0;
    std::uint64_t startMicroseconds = 0;
    bool operator==(const Process &) const = default;
};

struct ProcessScan {
    bool ok = false;                  // every process could be examined
    std::vector<Process> processes;   // the installed programs found, in process-list order
};

// Unreadable (readable false), gone (readable, not alive: no such process, a zombie or a system process) or
// alive (both, with process filled).
struct ProcessRead {
    bool readable = false;
    bool alive = false;
    Process process;
};

enum class Action : int { quitApplication = 0, sendTerminate = 1, sendKill = 2 };

enum class ActionOutcome : int { delivered = 0, gone = 1, notApplicable = 2, identityChanged = 3, failed = 4 };

struct StopLimits {
    std::uint32_t quitMs = 5000;
    std::uint32_t terminateMs = 3000;
    std::uint32_t killMs = 2000;
};

class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    virtual bool root() = 0;                  // may the caller signal processes
    virtual bool safeInstalledPaths() = 0;
    virtual ProcessScan scan() = 0;
    virtual ProcessRead read(std::int32_t pid) = 0;
    virtual ActionOutcome apply(const Process &process, Action action) = 0;
    virtual std::uint64_t nowMs() = 0;         // steady clock
    virtual void waitMs(std::uint32_t ms) = 0; // no sleep for 0
};

} // namespace parv::maintenance
