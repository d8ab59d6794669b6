// The scope checks' kept process table over a scripted machine: a check over unchanged processes reads only
// the watched chains and trees, and whatever changed in them reaches the next check's answer as a fresh read
// of the whole machine would show it.

#include "sources/ProcessTableCache.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace mac = parv::platform::mac;

namespace {

// Interface is the parent of Engine, and App, Helper and Grandchild form a line of descent. Their
// pids stay below FirstStranger, so a pid comparison can tell the watched processes from the
// strangers.
constexpr std::uint32_t Interface = 800, Engine = 900, App = 100, Helper = 101, Grandchild = 102;
constexpr std::uint32_t FirstStranger = 1000, Strangers = 200;

// A machine whose processes the cache reads through a counting source.
struct Machine {
    std::map<std::uint32_t, mac::Process> processes;
    // Counts identityOf calls per pid. Listing and child lookups are not counted, so an expected 0
    // means the record was not read, not that the pid was never listed.
    std::map<std::uint32_t, int> reads;
    bool listingFails = false;

    Machine()
    {
        add({Interface, 1, 10, "/Applications/Parv.app/Contents/MacOS/Parv"});
        add({Engine, Interface, 11, "/Applications/Parv.app/Contents/MacOS/ParvEngine"});
        add({App, 1, 20, "/Applications/A.app/Contents/MacOS/A"});
        add({Helper, App, 21, "/Applications/A.app/Contents/MacOS/Helper"});
        add({Grandchild, Helper, 22, "/Applications/A.app/Contents/MacOS/Renderer"});
        // The parent of the top processes, pid 1, is not added, so parent walks end there.
        add({2, 0, 0, {}}); // listed but unreadable
        for (std::uint32_t pid = FirstStranger; pid < FirstStranger + Strangers; ++pid)
            add({pid, 1, 30 + pid, "/usr/bin/stranger"});
    }
    // Overwrites an existing entry, which is how the cases model a reused pid: same key, new
    // parent and instance id.
    void add(const mac::Process &p) { processes[p.pid] = p; }

    // The callbacks capture this, so the machine must outlive the cache and stay where it is; the
    // tests declare it first. They look at the live map, so an edit shows at the next check
    // without a new source.
    mac::ProcessSource source()
    {
        mac::ProcessSource s;
        s.list = [this](std::size_t) {
            std::vector<std::uint32_t> pids;
            if (!listingFails) {
                for (const auto &[pid, p] : processes)
                    pids.push_back(pid);
            }
            return pids;
        };
        s.identityOf = [this](std::uint32_t pid) {
            // Counted before the lookup, so reading a pid that has gone counts too; the caller
            // then gets a default Process.
            ++reads[pid];
            const auto it = processes.find(pid);
            return it == processes.end() ? mac::Process{} : it->second;
        };
        s.children = [this](std::uint32_t parent) {
            std::vector<std::uint32_t> children;
            for (const auto &[pid, p] : processes) {
                if (p.parentPid == parent)
                    children.push_back(pid);
            }
            return children;
        };
        return s;
    }

    // What processTable() would read now.
    mac::ProcessTable fresh() const
    {
        // Built from the map directly rather than through source(), so comparing against it leaves
        // the read counts alone.
        mac::ProcessTable table;
        for (const auto &[pid, p] : processes) {
            if (mac::valid(p))
                table.emplace(pid, p);
        }
        return table;
    }
};

bool same(const mac::Process &a, const mac::Process &b)
{
    return a.pid == b.pid && a.parentPid == b.parentPid && a.instanceId == b.instanceId && a.path == b.path;
}

// The records every scope decision reads (the watched chains and the trees of their application roots)
// are the fresh ones, and the trees hold exactly the fresh trees' processes.
void expectDecisionsAsFresh(const mac::ProcessTable &kept, const mac::ProcessTable &fresh)
{
    for (const std::uint32_t watched : {App, Engine}) {
        // Climbs by parent pid until one is not in the fresh table: 900, 800, then 1, which ends
        // the walk. The ASSERT guards the at() below it, but leaves only this helper, not the
        // calling test.
        for (std::uint32_t pid = watched; fresh.count(pid); pid = fresh.at(pid).parentPid) {
            ASSERT_TRUE(kept.count(pid)) << pid;
            EXPECT_TRUE(same(kept.at(pid), fresh.at(pid))) << pid;
        }
        const std::uint32_t root = mac::applicationRoot(fresh, watched);
        EXPECT_EQ(mac::applicationRoot(kept, watched), root);
        // The loop over the fresh table finds missing or stale members; comparing the two sets
        // also finds a process the kept table still places in a tree it has left.
        std::set<std::uint32_t> keptTree, freshTree;
        for (const auto &[pid, p] : kept) {
            if (mac::descendant(kept, root, pid))
                keptTree.insert(pid);
        }
        for (const auto &[pid, p] : fresh) {
            if (mac::descendant(fresh, root, pid)) {
                freshTree.insert(pid);
                ASSERT_TRUE(kept.count(pid)) << pid;
                EXPECT_TRUE(same(kept.at(pid), p)) << pid;
            }
        }
        EXPECT_EQ(keptTree, freshTree) << "tree of " << root;
    }
}

} // namespace

TEST(ProcessTableCache, ACheckOverUnchangedProcessesReadsOnlyTheWatchedChainsAndTrees)
{
    Machine machine;
    mac::ProcessTableCache cache(machine.source());
    const mac::ProcessTable &first = cache.refresh({App, Engine});
    // Five of the machine's 206 processes: App, Helper, Grandchild, Interface and Engine.
    EXPECT_EQ(first.size(), 5u) << "the chains and the trees";
    expectDecisionsAsFresh(first, machine.fresh());
    for (const auto &[pid, p] : machine.processes)
        EXPECT_GE(machine.reads[pid], 1) << "a new process is read: " << pid;

    for (int pass = 0; pass < 12; ++pass) { // a listing among them
        // Cleared in every pass, so the expected count of 1 holds per check and does not add up
        // over the passes.
        machine.reads.clear();
        const mac::ProcessTable &again = cache.refresh({App, Engine});
        EXPECT_EQ(again.size(), 5u);
        expectDecisionsAsFresh(again, machine.fresh());
        for (const std::uint32_t pid : {Interface, Engine, App, Helper, Grandchild})
            EXPECT_EQ(machine.reads[pid], 1) << "a watched chain or tree is read once: " << pid;
        int others = 0;
        for (const auto &[pid, count] : machine.reads) {
            if (pid >= FirstStranger || pid == 2)
                others += count;
        }
        EXPECT_EQ(others, 0) << "unchanged processes outside the watched trees are not read";
    }
}

TEST(ProcessTableCache, WhatChangedBetweenTwoChecksReachesTheTable)
{
    const std::uint32_t stranger = FirstStranger + 7;
    const struct {
        const char *change;
        std::function<void(Machine &)> apply;
        // It is 1 only where the reused pid now hangs under a watched tree and is met there. An
        // exited stranger is not looked at in that check, hence 0.
        int strangerReads; // reads of the changed stranger's pid in the second check
    } cases[] = {
        {"a stranger exits", [&](Machine &m) { m.processes.erase(stranger); }, 0},
        {"a new stranger starts", [&](Machine &m) { m.add({5000, 1, 9000, "/usr/bin/new"}); }, 0},
        {"a child joins the helper", [&](Machine &m) { m.add({5001, Helper, 9001, "/Applications/A.app/x"}); }, 0},
        {"a stranger's pid is reused by a child of the application",
            [&](Machine &m) { m.add({stranger, App, 9002, "/Applications/A.app/Contents/MacOS/Plugin"}); }, 1},
        {"a stranger's pid is reused by a child of the engine",
            [&](Machine &m) { m.add({stranger, Engine, 9003, "/Applications/Parv.app/Contents/MacOS/Worker"}); }, 1},
        {"a member's parent exits and it is handed to pid 1",
            [&](Machine &m) {
                m.processes.erase(Helper);
                // Grandchild keeps its instance id 22 and path; only the parent differs, so a
                // cache that compared just the instance would leave it in App's tree.
                m.processes[Grandchild].parentPid = 1;
            },
            0},
        {"a member starts another program", [&](Machine &m) { m.processes[Helper].path = "/usr/bin/other"; }, 0},
        {"the engine is handed to pid 1", [&](Machine &m) { m.processes[Engine].parentPid = 1; }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.change);
        Machine machine;
        mac::ProcessTableCache cache(machine.source());
        cache.refresh({App, Engine});
        c.apply(machine);
        machine.reads.clear();
        expectDecisionsAsFresh(cache.refresh({App, Engine}), machine.fresh());
        // Checked before the passes below, since their listing may read further pids.
        EXPECT_EQ(machine.reads[stranger], c.strangerReads);
        // The tenth check after the first lists the machine again.
        for (int pass = 0; pass < 9; ++pass)
            cache.refresh({App, Engine});
        // The check above was the first after the priming one, so the nine passes are the second
        // to the tenth, and this table comes after the new listing.
        const mac::ProcessTable &kept = cache.refresh({App, Engine});
        expectDecisionsAsFresh(kept, machine.fresh());
        // The comparison with the fresh table covers only chains and trees, so a leftover record
        // outside them would pass it; this loop catches that.
        for (const auto &[pid, p] : kept)
            EXPECT_TRUE(machine.processes.count(pid)) << "a gone process left the table: " << pid;
    }
}

TEST(ProcessTableCache, AFailedListingGivesAnEmptyTableAndTheNextCheckListsAgain)
{
    Machine machine;
    mac::ProcessTableCache cache(machine.source());
    // Ten checks are the first and nine after it, which puts the next one, the tenth after the
    // first, on a listing; otherwise the failure would not be met.
    for (int pass = 0; pass < 10; ++pass)
        cache.refresh({App, Engine});
    machine.listingFails = true;
    EXPECT_TRUE(cache.refresh({App, Engine}).empty());
    machine.listingFails = false;
    machine.reads.clear();
    expectDecisionsAsFresh(cache.refresh({App, Engine}), machine.fresh());
    // This stranger is outside the watched trees and unchanged, so an ordinary check would read it
    // 0 times; one read shows that the retry did not wait for another ten checks.
    EXPECT_EQ(machine.reads[FirstStranger], 1) << "the machine is read again whole";
}
