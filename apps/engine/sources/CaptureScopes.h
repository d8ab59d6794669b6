#pragma once

// Which Core Audio process objects a capture covers or excludes: one application's process tree, or for a
// system capture the engine's own tree and every application captured by a tap of its own. Every member
// is cross-checked against fresh identity reads and the process object's own pid, so a reused pid never
// enters a tap. Values computed on demand; any capture or monitor thread, never an audio thread.

#include "sources/ProcessTable.h"
#include "sources/ProcessTableCache.h"

#include <atomic>
#include <cstdint>
#include <map>

namespace parv::platform::mac {

using CaptureMembers = std::map<std::uint32_t, Process>; // by audio process object id

struct CaptureScopeSelection {
    bool ok = false;
    CaptureMembers members;
    std::int32_t scopeStatus = 0; // a Core Audio status explaining a failure, or 0
};

struct GlobalTapSelection {
    bool ok = false;
    CaptureMembers members;
};

// A query answer: the value, or the status of a failed read.
struct ScopeAnswer {
    bool ok = false;
    std::uint32_t value = 0;
    std::int32_t status = 0;
};

// How captureProcessScope asks Core Audio: a pid's audio process object ('id2p') and an object's pid.
struct CoreAudioScopeQueries {
    const std::atomic<bool> *stop = nullptr;
    ScopeAnswer processObject(std::uint32_t pid) const;
    ScopeAnswer pidOf(std::uint32_t object) const;
};

// Identity match: the fresh record is valid and equal to the table's in pid, parent, instance and path.
bool identityMatches(const Process &tableRecord, const Process &fresh);
bool validRoot(const Process &record);

// Members of the root's tree through the policy (anything with processObject, pidOf and a stop pointer).
template <class Queries>
CaptureScopeSelection captureProcessScope(const ProcessTable &table, std::uint32_t root, const Queries &queries,
    Process (*identityOf)(std::uint32_t) = identity)
{
    const auto stopped = [&] { return queries.stop && queries.stop->load(); };
    const auto failed = [](std::int32_t status) { return CaptureScopeSelection{false, {}, status}; };
    const auto r = table.find(root);
    if (r == table.end() || stopped() || !validRoot(r->second))
        return failed(0);
    CaptureScopeSelection selection;
    for (const auto &[pid, record] : table) {
        if (!descendant(table, root, pid))
            continue;
        if (stopped())
            return failed(0);
        if (!identityMatches(record, identityOf(pid)) || stopped())
            return failed(0);
        const ScopeAnswer object = queries.processObject(pid);
        if (!object.ok || stopped())
            return failed(object.ok ? 0 : object.status);
        if (object.value != 0) {
            const ScopeAnswer owner = queries.pidOf(object.value);
            if (!owner.ok || stopped())
                return failed(owner.ok ? 0 : owner.status);
            if (owner.value != pid)
                return failed(0);
        }
        if (!identityMatches(record, identityOf(pid)) || stopped())
            return failed(0);
        if (object.value != 0 && !selection.members.emplace(object.value, record).second)
            return failed(0);
    }
    if (stopped())
        return failed(0);
    selection.ok = true;
    return selection;
}

// The objects a system tap must exclude; fails when the engine's own tree has none. With a cache the process
// table is that cache's refresh, watching the engine and every application captured by a tap of its own.
GlobalTapSelection globalTapSelection(const std::atomic<bool> *stop, ProcessTableCache *tables = nullptr);

// Registers a pid as captured by a tap of its own for as long as it lives; 0 registers nothing.
class DedicatedProcessCaptureGuard {
public:
    explicit DedicatedProcessCaptureGuard(std::uint32_t pid);
    ~DedicatedProcessCaptureGuard();
    DedicatedProcessCaptureGuard(const DedicatedProcessCaptureGuard &) = delete;
    DedicatedProcessCaptureGuard &operator=(const DedicatedProcessCaptureGuard &) = delete;

private:
    std::uint32_t pid;
};

} // namespace parv::platform::mac
