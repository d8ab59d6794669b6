// Capture scopes over a scripted process table, identity reads and Core Audio answers: who is a member,
// and every way an evaluation refuses to guess.

#include "sources/CaptureScopes.h"

#include "sources/LoopbackCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace mac = parv::platform::mac;

namespace {

constexpr std::uint32_t Root = 80001, Child = 80002, Stranger = 80003;

// The child's record names the root as its parent, which puts it in the root's tree; the stranger
// has parent 1, as the root itself does.
mac::ProcessTable table()
{
    return {{Root, {Root, 1, 11, "/Applications/A.app/Contents/MacOS/A"}},
        {Child, {Child, Root, 12, "/Applications/A.app/Contents/MacOS/Helper"}},
        {Stranger, {Stranger, 1, 13, "/Applications/B.app/Contents/MacOS/B"}}};
}

// What a fresh identity read answers: the table's record unless a row changes it.
std::map<std::uint32_t, mac::Process> fresh;
// A pid without an entry answers a default Process, so a lookup here never adds a row to the map.
mac::Process freshIdentity(std::uint32_t pid)
{
    const auto it = fresh.find(pid);
    return it == fresh.end() ? mac::Process{} : it->second;
}

// Scripted answers for the two lookups an evaluation makes, pid to object and object back to pid.
// By default they agree with each other, so a row scripts only the disagreement it is about.
struct Policy {
    const std::atomic<bool> *stop = nullptr;
    std::map<std::uint32_t, mac::ScopeAnswer> objects; // by pid; absent: no object
    std::map<std::uint32_t, mac::ScopeAnswer> pids;    // by object; absent: its owner in objects
    // Needed for the row with two processes on one object. Without it the reverse lookup of 501
    // would stop at the root, the lowest pid in the map, and the helper would fail as wrongly
    // owned before the duplicate mattered.
    bool echo = false; // every object answers the pid last asked about, as if each owned it
    // Mutable because the lookup that records it is const.
    mutable std::uint32_t lastAsked = 0;
    mac::ScopeAnswer processObject(std::uint32_t pid) const
    {
        lastAsked = pid;
        const auto it = objects.find(pid);
        // A successful read with object 0 means the process has no audio object, which is no
        // error: the row without objects expects ok and no members.
        return it == objects.end() ? mac::ScopeAnswer{true, 0, 0} : it->second;
    }
    mac::ScopeAnswer pidOf(std::uint32_t object) const
    {
        if (echo)
            return {true, lastAsked, 0};
        const auto it = pids.find(object);
        if (it != pids.end())
            return it->second;
        // Without a scripted owner, the reverse answer is the first pid whose object matches, in
        // ascending pid order.
        for (const auto &[pid, answer] : objects) {
            if (answer.value == object)
                return {true, pid, 0};
        }
        return {true, 0, 0};
    }
};

TEST(CaptureScopes, ATreeIsItsAudioObjectsAndEveryDoubtFailsTheEvaluation)
{
    std::atomic<bool> stopped{true};
    struct Row {
        const char *name;
        std::uint32_t root;
        std::function<void(Policy &)> script;
        bool ok;
        std::size_t members;
        std::int32_t status;
    };
    const Row rows[] = {
        {"root and helper with objects, the stranger left out", Root,
         [](Policy &p) { p.objects = {{Root, {true, 501, 0}}, {Child, {true, 502, 0}}, {Stranger, {true, 503, 0}}}; },
         true, 2, 0},
        {"no audio objects yet", Root, [](Policy &) {}, true, 0, 0},
        {"root not in the table", 89999, [](Policy &) {}, false, 0, 0},
        {"a stop asked", Root, [&](Policy &p) { p.stop = &stopped; }, false, 0, 0},
        {"a helper replaced since the table was read", Root,
         [](Policy &) { fresh[Child].instanceId = 99; }, false, 0, 0},
        {"an object owned by another pid", Root,
         [](Policy &p) {
             // The forward lookup gives the root object 501, but the reverse lookup of 501 names
             // the stranger, so the two directions contradict each other.
             p.objects = {{Root, {true, 501, 0}}};
             p.pids = {{501, {true, Stranger, 0}}};
         },
         false, 0, 0},
        {"a translate read of the wrong size", Root,
         [](Policy &p) { p.objects = {{Child, {false, 0, parv::platform::StatusBadSize}}}; }, false, 0,
         parv::platform::StatusBadSize},
        {"two processes on one object", Root,
         [](Policy &p) {
             p.objects = {{Root, {true, 501, 0}}, {Child, {true, 501, 0}}};
             p.echo = true;
         },
         false, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const mac::ProcessTable t = table();
        // The map is shared by all rows, so it is refilled before each script; otherwise the
        // changed helper instance of one row would fail the rows after it.
        fresh = {t.begin(), t.end()};
        Policy policy;
        row.script(policy);
        // The table passed in is a new, unchanged copy, so an edit the script made to the fresh
        // identities shows up as a difference from it.
        const mac::CaptureScopeSelection s = mac::captureProcessScope(table(), row.root, policy, &freshIdentity);
        EXPECT_EQ(s.ok, row.ok);
        EXPECT_EQ(s.members.size(), row.members);
        EXPECT_EQ(s.scopeStatus, row.status);
        if (row.ok && row.members == 2) {
            // Members are keyed by audio object, not by pid.
            EXPECT_EQ(s.members.at(501).pid, Root);
            EXPECT_EQ(s.members.at(502).pid, Child);
        }
    }
}

} // namespace
