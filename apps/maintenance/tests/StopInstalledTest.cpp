// The stop algorithm against a scripted process table: escalation, the waits up to each deadline, and
// every reason it stops short, before or after acting.

#include "StopInstalled.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

using namespace parv::maintenance;

namespace {

// Targets are chosen by exact path, so the scripted processes carry the real installed paths.
const std::string app = installedPaths()[0];
const std::string engine = installedPaths()[1];
const std::string worker = installedPaths()[2];

// The defaults form a valid identity: pid, path and start time together. A case spoils it through
// one argument, such as 0 seconds or 1000000 microseconds.
Process proc(std::int32_t pid, const std::string &path, std::uint64_t seconds = 1000, std::uint64_t micro = 5)
{
    return {pid, path, seconds, micro};
}

// A process table that answers the stop algorithm: processes die on the action that kills them, time moves
// only by the waits, and every call is recorded.
class ScriptedProcesses final : public ProcessControl {
public:
    // One process of the script. Without diesOn it survives every action, which is how the
    // timeouts are provoked.
    struct Entry {
        Entry(Process p, std::optional<Action> dies = std::nullopt) : process(std::move(p)), diesOn(dies) {}
        Process process;
        std::optional<Action> diesOn;        // ends when this action (or a stronger one) is applied
        bool alive = true;
        // An entry here answers for its action alone and leaves the process alive, even if that
        // action would otherwise have killed it.
        std::map<Action, ActionOutcome> outcomes; // scripted answers in place of delivery
    };

    bool isRoot = true;
    bool safe = true;
    bool scanOk = true;
    std::vector<Entry> table;
    // These appear in scans but not in read() or apply(), which know just the table.
    std::vector<Process> scanExtra;          // listed by every scan beside the live table
    std::function<void(ScriptedProcesses &)> onWait; // runs before each wait
    std::map<std::int32_t, ProcessRead> readOverride;

    std::uint64_t now = 0;
    std::vector<std::uint32_t> waits;
    std::vector<std::pair<std::int32_t, Action>> actions;
    int scans = 0;

    bool root() override { return isRoot; }
    bool safeInstalledPaths() override { return safe; }

    ProcessScan scan() override
    {
        ++scans;
        // A failed scan still lists what it found, so the algorithm has to heed the flag and not
        // the list.
        ProcessScan s{scanOk, {}};
        for (const Entry &e : table) {
            if (e.alive)
                s.processes.push_back(e.process);
        }
        s.processes.insert(s.processes.end(), scanExtra.begin(), scanExtra.end());
        return s;
    }

    ProcessRead read(std::int32_t pid) override
    {
        // An override wins over the table. A default ProcessRead stands for a process that cannot
        // be examined, which differs from the answer below for one that is gone.
        if (auto it = readOverride.find(pid); it != readOverride.end())
            return it->second;
        for (const Entry &e : table) {
            if (e.process.pid == pid && e.alive)
                return {true, true, e.process};
        }
        // The examination succeeded and found no such process; a dead entry gives this answer too.
        return {true, false, {}};
    }

    ActionOutcome apply(const Process &p, Action action) override
    {
        // Recorded before the outcome is known, so refused and failed attempts count in the
        // expected numbers as well.
        actions.emplace_back(p.pid, action);
        for (Entry &e : table) {
            if (e.process.pid != p.pid)
                continue;
            if (auto it = e.outcomes.find(action); it != e.outcomes.end())
                return it->second;
            // Only an application answers the quit request.
            if (action == Action::quitApplication && e.diesOn != Action::quitApplication)
                return ActionOutcome::notApplicable;
            // Relies on the order of the enum values, from quit request through SIGTERM to
            // SIGKILL. A process set to die on sendTerminate also dies on sendKill, but one set to
            // sendKill survives SIGTERM.
            if (e.diesOn && int(action) >= int(*e.diesOn))
                e.alive = false;
            // Delivery says nothing about death: a process that ignores the signal gives the same
            // answer, so the algorithm must look again.
            return ActionOutcome::delivered;
        }
        return ActionOutcome::gone;
    }

    std::uint64_t nowMs() override { return now; }

    void waitMs(std::uint32_t ms) override
    {
        // Runs before the clock moves, so a change is in place for the first look after the wait.
        // It runs again at each wait, which is why the cases assign fixed values and do not
        // append.
        if (onWait)
            onWait(*this);
        waits.push_back(ms);
        now += ms;
    }
};

// The waits a step makes when its targets never end: 50 ms each, with the last cut to what is
// left. 120 gives 50, 50, 20; 70 gives 50, 20; 30 gives a single 30.
std::vector<std::uint32_t> waitsUpTo(std::uint32_t limit)
{
    std::vector<std::uint32_t> w;
    // Subtracting the smaller of the two brings the unsigned counter to exactly 0; taking 50 from
    // the last 20 would wrap around.
    for (std::uint32_t left = limit; left > 0; left -= std::min<std::uint32_t>(left, 50))
        w.push_back(std::min<std::uint32_t>(left, 50));
    return w;
}

} // namespace

TEST(StopInstalled, RefusalsBeforeAnyAction)
{
    struct Case {
        const char *name;
        std::function<void(ScriptedProcesses &)> setup;
        const char *status;
    };
    const Case cases[] = {
        {"not root", [](ScriptedProcesses &s) { s.isRoot = false; }, "root_required"},
        {"unsafe paths", [](ScriptedProcesses &s) { s.safe = false; }, "unsafe_installed_path"},
        {"scan incomplete", [](ScriptedProcesses &s) { s.scanOk = false; }, "process_scan_failed"},
        {"pid 1", [](ScriptedProcesses &s) { s.table.push_back({proc(1, engine)}); }, "invalid_process_identity"},
        {"no start seconds", [](ScriptedProcesses &s) { s.table.push_back({proc(50, engine, 0)}); },
            "invalid_process_identity"},
        {"microseconds out of range",
            [](ScriptedProcesses &s) { s.table.push_back({proc(50, engine, 9, 1000000)}); }, "invalid_process_identity"},
        {"same pid twice",
            [](ScriptedProcesses &s) {
                s.table.push_back({proc(50, engine)});
                s.table.push_back({proc(50, worker, 1001)});
            },
            "duplicate_process_identity"},
        {"first offence decides",
            [](ScriptedProcesses &s) {
                // The repeated pid 50 comes second and the invalid pid 1 third, so the duplicate
                // is met first. Checking all pids before looking for duplicates would change this
                // status.
                s.table.push_back({proc(50, engine)});
                s.table.push_back({proc(50, worker, 1001)});
                s.table.push_back({proc(1, app)});
            },
            "duplicate_process_identity"},
    };
    for (const Case &c : cases) {
        ScriptedProcesses s;
        c.setup(s);
        const Result r = stopInstalled(s, {5000, 3000, 2000});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.affected, 0u) << c.name;
        EXPECT_TRUE(s.actions.empty()) << c.name;
        // A refusal is immediate: no time passes, whatever the limits are.
        EXPECT_TRUE(s.waits.empty()) << c.name;
    }
    ScriptedProcesses notRoot;
    notRoot.isRoot = false;
    stopInstalled(notRoot, {});
    // Root is checked before the process table is read at all.
    EXPECT_EQ(notRoot.scans, 0);
}

TEST(StopInstalled, EscalatesUntilEveryTargetIsGone)
{
    {
        // Nothing installed runs; a foreign program is not a target.
        ScriptedProcesses s;
        // The file name matches an installed program, but the folder does not.
        s.scanExtra.push_back(proc(77, "/usr/bin/ParvEngine"));
        const Result r = stopInstalled(s, {5000, 3000, 2000});
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.status, "already_stopped");
        EXPECT_EQ(r.affected, 0u);
        EXPECT_TRUE(s.actions.empty());
    }
    {
        // The application quits when asked; the engine has no application object and takes SIGTERM.
        ScriptedProcesses s;
        s.table.push_back({proc(10, app), Action::quitApplication});
        s.table.push_back({proc(11, engine), Action::sendTerminate});
        const Result r = stopInstalled(s, {120, 70, 30});
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.status, "stopped");
        EXPECT_EQ(r.affected, 2u);
        // Both are asked to quit, in the order of the table. Pid 10 ends there; pid 11 has no quit
        // to answer, so it alone gets SIGTERM and dies at once, and the 70 and 30 ms limits are
        // never waited out.
        const std::vector<std::pair<std::int32_t, Action>> expected{{10, Action::quitApplication},
            {11, Action::quitApplication}, {11, Action::sendTerminate}};
        EXPECT_EQ(s.actions, expected);
        EXPECT_EQ(s.waits, waitsUpTo(120)); // the quit step waits its whole limit for the engine
    }
    {
        // One ignores SIGTERM and ends by SIGKILL; the other ended by itself and still counts.
        ScriptedProcesses s;
        s.table.push_back({proc(20, engine), Action::sendKill});
        s.table.push_back({proc(21, worker), Action::sendKill});
        // Pid 21 ends just before the first wait, so its own sendKill setting is never needed.
        s.onWait = [](ScriptedProcesses &t) { t.table[1].alive = false; };
        const Result r = stopInstalled(s, {120, 70, 30});
        EXPECT_EQ(r.status, "stopped");
        EXPECT_EQ(r.affected, 2u);
        EXPECT_EQ(s.actions.back(), std::make_pair(20, Action::sendKill));
        // In full: quit for 20, quit for 21, then SIGTERM and SIGKILL for 20. A target that has
        // gone gets no further action.
        EXPECT_EQ(s.actions.size(), 4u); // quit for both, then only the engine
    }
}

TEST(StopInstalled, WaitsUpToEachDeadlineThenTimesOut)
{
    ScriptedProcesses s;
    s.table.push_back({proc(30, engine)}); // never ends
    const Result r = stopInstalled(s, {120, 70, 30});
    EXPECT_EQ(r.status, "process_stop_timeout");
    EXPECT_FALSE(r.ok);
    // Three steps, each with a fresh limit: 50, 50, 20, then 50, 20, then 30, which is 220 ms in
    // all. Time left over in one step is not carried into the next.
    std::vector<std::uint32_t> expected = waitsUpTo(120);
    for (std::uint32_t limit : {70u, 30u}) {
        const auto more = waitsUpTo(limit);
        expected.insert(expected.end(), more.begin(), more.end());
    }
    EXPECT_EQ(s.waits, expected);
    // Each step acts once on the target and then only waits; the action is not repeated at each
    // poll.
    EXPECT_EQ(s.actions.size(), 3u);

    // The command line's limits: 5000, 3000 and 2000 ms polled every 50 ms.
    ScriptedProcesses full;
    full.table.push_back({proc(30, engine)});
    EXPECT_EQ(stopInstalled(full, {5000, 3000, 2000}).status, "process_stop_timeout");
    EXPECT_EQ(full.waits.size(), 100u + 60u + 40u);
    EXPECT_EQ(full.now, 10000u);
}

TEST(StopInstalled, StopsShortWhenSomethingChanges)
{
    // The number of actions tells how far the stop had come: 1 means it ended during the quit
    // step, 2 that it had gone on to SIGTERM.
    struct Case {
        const char *name;
        std::function<void(ScriptedProcesses &)> setup;
        const char *status;
        std::size_t actions;
    };
    const Case cases[] = {
        {"a new copy starts while waiting",
            [](ScriptedProcesses &s) {
                // Pid 99 was not among the targets at the start. The stop gives up instead of
                // adding it, so a program that keeps restarting cannot be chased forever.
                s.onWait = [](ScriptedProcesses &t) { t.scanExtra = {proc(99, worker)}; };
            },
            "process_identity_changed", 1},
        {"the target's pid is reused by an installed program",
            [](ScriptedProcesses &s) {
                // Pid and path stay the same and only the start time moves from 1000 to 2000, so
                // the start time alone must reveal another process.
                s.onWait = [](ScriptedProcesses &t) { t.table[0].process.startSeconds = 2000; };
            },
            "process_identity_changed", 1},
        {"the target cannot be examined any more",
            [](ScriptedProcesses &s) { s.onWait = [](ScriptedProcesses &t) { t.readOverride[40] = {}; }; },
            "process_identity_unreadable", 1},
        {"the paths become unsafe",
            [](ScriptedProcesses &s) { s.onWait = [](ScriptedProcesses &t) { t.safe = false; }; },
            "unsafe_installed_path", 1},
        {"the scan fails while waiting",
            [](ScriptedProcesses &s) { s.onWait = [](ScriptedProcesses &t) { t.scanOk = false; }; },
            "process_scan_failed", 1},
        {"the identity changes at the action",
            [](ScriptedProcesses &s) { s.table[0].outcomes[Action::quitApplication] = ActionOutcome::identityChanged; },
            "process_identity_changed", 1},
        {"the action fails",
            [](ScriptedProcesses &s) { s.table[0].outcomes[Action::sendTerminate] = ActionOutcome::failed; },
            "process_action_failed", 2},
        {"no signal can be delivered",
            [](ScriptedProcesses &s) { s.table[0].outcomes[Action::sendTerminate] = ActionOutcome::notApplicable; },
            "process_action_failed", 2},
    };
    for (const Case &c : cases) {
        ScriptedProcesses s;
        // Added before the setup, since several cases reach into table[0]. It dies on SIGKILL, so
        // without the case's change this run would end as "stopped".
        s.table.push_back({proc(40, engine), Action::sendKill});
        c.setup(s);
        const Result r = stopInstalled(s, {100, 100, 100});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_FALSE(r.ok) << c.name;
        // Stays 0 even where actions were already sent: the count is given only for a completed
        // stop.
        EXPECT_EQ(r.affected, 0u) << c.name;
        EXPECT_EQ(s.actions.size(), c.actions) << c.name;
    }
}

TEST(StopInstalled, InstalledPathsAreExactBytes)
{
    EXPECT_TRUE(installedPath("/Applications/Parv.app/Contents/MacOS/ParvEngine"));
    EXPECT_TRUE(installedPath("/Applications/Parv.app/Contents/MacOS/Parv"));
    EXPECT_TRUE(installedPath("/Applications/Parv.app/Contents/MacOS/ParvPluginWorker"));
    // The comparison does not tidy the path: other letter case, a doubled slash, a trailing space,
    // a ".." step and an empty string all fail, even where the file system might lead to the same
    // program.
    for (const char *other : {"/Applications/Parv.app/Contents/MacOS/parvengine", "/Applications//Parv.app/Contents/MacOS/Parv",
             "/Applications/Parv.app/Contents/MacOS/ParvEngine ", "/Applications/Parv.app/Contents/MacOS/../MacOS/Parv", ""})
        EXPECT_FALSE(installedPath(other)) << other;
}
