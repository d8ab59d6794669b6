/*
 * Stops the installed programs found by one initial scan, escalating from a quit request to
 * terminate and then kill. Those processes stay the fixed target list: confirmationPass compares
 * the live system with it before each step and while waiting, and actOnTargets reads each target
 * again just before acting on it. Any mismatch in identity, unreadable process or failed path
 * check ends the run with a failure word, so a later process that reuses a pid is not taken for a
 * target.
 */
#include "StopInstalled.h"

#include "parv/Identifiers.h"

#include <algorithm>

namespace parv::maintenance {

const InstalledPaths &installedPaths()
{
    static const InstalledPaths paths{
        ids::InstalledApplicationPath, ids::InstalledEnginePath, ids::InstalledPluginWorkerPath};
    return paths;
}

bool installedPath(const InstalledPaths &paths, std::string_view path)
{
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

bool installedPath(std::string_view path)
{
    return installedPath(installedPaths(), path);
}

namespace {

Result failure(const char *status)
{
    return {false, status, 0};
}

// Checks that the installed programs running now are exactly the targets still alive; the count of those
// alive is `affected` of an ok answer ("alive" or "stopped").
Result confirmationPass(ProcessControl &control, const std::vector<Process> &targets, const InstalledPaths &paths)
{
    if (!control.safeInstalledPaths())
        return failure("unsafe_installed_path");
    const ProcessScan scan = control.scan();
    if (!scan.ok)
        return failure("process_scan_failed");
    // The scan reveals installed programs that are not targets; the reads below establish which
    // targets still live. With an empty target list, any installed program found here is a
    // failure.
    for (const Process &running : scan.processes) {
        if (!installedPath(paths, running.executable))
            continue;
        const auto target = std::find_if(targets.begin(), targets.end(),
            [&](const Process &t) { return t.pid == running.pid; });
        // A new copy, or a pid taken over by another installed program.
        if (target == targets.end() || *target != running)
            return failure("process_identity_changed");
    }
    std::uint32_t alive = 0;
    for (const Process &target : targets) {
        const ProcessRead read = control.read(target.pid);
        if (!read.readable)
            return failure("process_identity_unreadable");
        if (!read.alive)
            continue;
        if (read.process != target)
            return failure("process_identity_changed");
        ++alive;
    }
    return {true, alive > 0 ? "alive" : "stopped", alive};
}

// Why the targets cannot be trusted as identities, or nullptr.
const char *targetOffence(const std::vector<Process> &targets)
{
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Process &t = targets[i];
        // Pids 0 and 1 are refused, as is a start time that is unset or has a microsecond part of
        // a full second or more, since pid and start time together tell a process from a later one
        // with the same pid.
        if (t.pid < 2 || t.startSeconds == 0 || t.startMicroseconds >= 1000000)
            return "invalid_process_identity";
        // Targets are looked up by pid alone, so a repeated pid would make that lookup ambiguous.
        for (std::size_t j = 0; j < i; ++j) {
            if (targets[j].pid == t.pid)
                return "duplicate_process_identity";
        }
    }
    return nullptr;
}

// Acts on every target still alive; nullptr when the step may go on to its wait.
const char *actOnTargets(ProcessControl &control, const std::vector<Process> &targets, Action action)
{
    for (const Process &target : targets) {
        // Repeated for each target, because acting on the earlier ones takes time in which the
        // paths may change.
        if (!control.safeInstalledPaths())
            return "unsafe_installed_path";
        const ProcessRead read = control.read(target.pid);
        if (!read.readable)
            return "process_identity_unreadable";
        if (!read.alive)
            continue;
        if (read.process != target)
            return "process_identity_changed";
        switch (control.apply(target, action)) {
        case ActionOutcome::identityChanged: return "process_identity_changed";
        case ActionOutcome::failed: return "process_action_failed";
        case ActionOutcome::notApplicable:
            // Without an application to ask, the signal steps take the target over.
            if (action != Action::quitApplication)
                return "process_action_failed";
            break;
        case ActionOutcome::delivered:
        case ActionOutcome::gone: break;
        }
    }
    return nullptr;
}

} // namespace

Result stopInstalled(ProcessControl &control, StopLimits limits, const InstalledPaths &paths)
{
    if (!control.root())
        return failure("root_required");
    if (!control.safeInstalledPaths())
        return failure("unsafe_installed_path");
    const ProcessScan scan = control.scan();
    if (!scan.ok)
        return failure("process_scan_failed");
    std::vector<Process> targets;
    for (const Process &p : scan.processes) {
        if (installedPath(paths, p.executable))
            targets.push_back(p);
    }
    if (const char *offence = targetOffence(targets))
        return failure(offence);
    // An empty first scan is confirmed by a second one, so a program started in between is
    // reported as "process_identity_changed" rather than "already_stopped".
    if (targets.empty()) {
        const Result pass = confirmationPass(control, targets, paths);
        return pass.ok ? Result{true, "already_stopped", 0} : pass;
    }

    // The count is that of all initial targets, including any that exited by themselves before a
    // step reached them.
    const Result stopped{true, "stopped", std::uint32_t(targets.size())};
    struct Step {
        Action action;
        std::uint32_t limitMs;
    };
    const Step steps[] = {{Action::quitApplication, limits.quitMs}, {Action::sendTerminate, limits.terminateMs},
        {Action::sendKill, limits.killMs}};
    for (const Step &step : steps) {
        // Before the first step too, so targets that have already gone are not acted on and a
        // finished stop skips the harsher steps.
        Result pass = confirmationPass(control, targets, paths);
        if (!pass.ok)
            return pass;
        if (pass.affected == 0)
            return stopped;
        if (const char *offence = actOnTargets(control, targets, step.action))
            return failure(offence);
        // The limit starts after the actions have been applied, so the time they take does not
        // shorten the wait. A limit of 0 still gets one confirmation pass.
        const std::uint64_t deadline = control.nowMs() + step.limitMs;
        for (;;) {
            pass = confirmationPass(control, targets, paths);
            if (!pass.ok)
                return pass;
            if (pass.affected == 0)
                return stopped;
            const std::uint64_t now = control.nowMs();
            if (now >= deadline)
                break;
            // Polls at most 50 ms apart and never past the deadline: with 120 ms left the waits
            // are 50, 50 and 20 ms, if the passes themselves take no time.
            control.waitMs(std::uint32_t(std::min<std::uint64_t>(deadline - now, 50)));
        }
    }
    // Reached only when a target outlives the wait after the kill step; with the default limits
    // the three waits add up to about 10 s.
    return failure("process_stop_timeout");
}

} // namespace parv::maintenance
