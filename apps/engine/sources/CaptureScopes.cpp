// The system exclusions, the Core Audio scope queries and the process-wide record of applications that
// have taps of their own.

#include "sources/CaptureScopes.h"

#include "sources/CaptureHalReads.h"
#include "sources/LoopbackCapture.h"
#include "system/SystemVersion.h"

#include <mutex>
#include <unistd.h>
#include <vector>

namespace parv::platform::mac {

namespace {

// Works out the audio process objects that a system tap leaves out. A process-wide registry
// counts, under its lock, how many captures tap each pid on their own; guards raise and lower
// those counts. The selection copies the listed pids, lets go of the lock, and then joins the
// engine's own tree with each listed application's tree. Core Audio reads return a ScopeAnswer, so
// a failed read stays distinct from a value of 0.
struct DedicatedProcessCaptureRegistry {
    std::mutex lock;
    std::map<std::uint32_t, std::int32_t> counts;
};

DedicatedProcessCaptureRegistry &dedicated()
{
    static DedicatedProcessCaptureRegistry registry; // initialised once, also under concurrent first use
    return registry;
}

ScopeAnswer readU32(AudioObjectID object, AudioObjectPropertySelector selector, const std::uint32_t *qualifier)
{
    const AudioObjectPropertyAddress where = hal::address(selector);
    UInt32 value = 0, size = 4;
    // The pid translation takes its pid as a four-byte qualifier; a plain property read passes
    // none.
    const OSStatus status = AudioObjectGetPropertyData(object, &where, qualifier ? 4 : 0, qualifier, &size, &value);
    if (status != 0)
        return {false, 0, status};
    // A wrong size arrives with status 0, so it gets a code of its own to keep the failure
    // explainable.
    if (size != 4)
        return {false, 0, fourCharacterCode("!siz")};
    return {true, value, 0};
}

} // namespace

bool validRoot(const Process &record)
{
    // A NUL inside the path would cut it short wherever it is read as a C string.
    return record.pid >= 4 && record.instanceId != 0 && record.path.startsWith('/') && !record.path.contains('\0');
}

bool identityMatches(const Process &tableRecord, const Process &fresh)
{
    // Validating the fresh record is enough, because equality carries the result over to the
    // table's record.
    return validRoot(fresh) && fresh.pid == tableRecord.pid && fresh.parentPid == tableRecord.parentPid
        && fresh.instanceId == tableRecord.instanceId && fresh.path == tableRecord.path;
}

ScopeAnswer CoreAudioScopeQueries::processObject(std::uint32_t pid) const
{
    if (pid <= 3)
        return {false, 0, fourCharacterCode("!obj")};
    if (!systemVersionAtLeast(14, 2))
        return {false, 0, fourCharacterCode("unop")};
    // A process without an audio object is answered with ok and value 0, which captureProcessScope
    // skips rather than treats as a failure.
    return readU32(kAudioObjectSystemObject, kAudioHardwarePropertyTranslatePIDToProcessObject, &pid);
}

ScopeAnswer CoreAudioScopeQueries::pidOf(std::uint32_t object) const
{
    ScopeAnswer answer = readU32(object, kAudioProcessPropertyPID, nullptr);
    // The 0 matches no valid tree member, so the owner check in captureProcessScope fails on it.
    if (answer.ok && answer.value < 4)
        answer.value = 0;
    return answer;
}

GlobalTapSelection globalTapSelection(const std::atomic<bool> *stop, ProcessTableCache *tables)
{
    const auto stopped = [&] { return stop && stop->load(); };
    const std::uint32_t self = std::uint32_t(::getpid());
    // Listed before the table is read, so that a cache knows which trees to read afresh.
    std::vector<std::uint32_t> listed;
    {
        DedicatedProcessCaptureRegistry &r = dedicated();
        const std::lock_guard<std::mutex> lock(r.lock);
        for (const auto &[pid, count] : r.counts) {
            if (count >= 1)
                listed.push_back(pid);
        }
    }
    ProcessTable fresh;
    if (!tables)
        fresh = processTable();
    std::vector<std::uint32_t> watched{self};
    watched.insert(watched.end(), listed.begin(), listed.end());
    const ProcessTable &table = tables ? tables->refresh(watched) : fresh;
    const auto own = table.find(self);
    if (own == table.end() || stopped() || !validRoot(own->second))
        return {};
    const std::uint32_t root = applicationRoot(table, self);
    if (root == 0)
        return {};
    const CoreAudioScopeQueries queries{stop};
    CaptureScopeSelection engine = captureProcessScope(table, root, queries);
    // Without its own objects excluded, a system tap would also pick up the engine's output, so
    // here an empty scope is as bad as a failed one.
    if (!engine.ok || engine.members.empty())
        return {};
    GlobalTapSelection result{true, std::move(engine.members)};
    for (std::uint32_t pid : listed) {
        if (stopped())
            return {};
        // The engine's tree is already in the result, and an application that no longer passes
        // mac::safe is left out of the exclusions.
        if (pid == 0 || pid == self || !safe(table, pid, self))
            continue;
        const CaptureScopeSelection scope = captureProcessScope(table, pid, queries);
        if (scope.ok) {
            // Trees may overlap; insert keeps the entry already there for an object.
            result.members.insert(scope.members.begin(), scope.members.end());
            continue;
        }
        // Excluded by its own object even when its tree cannot be evaluated.
        const ScopeAnswer object = queries.processObject(pid);
        // The count test comes before at(), which throws for a missing pid.
        if (object.ok && object.value != 0 && table.count(pid))
            result.members.emplace(object.value, table.at(pid));
    }
    return result;
}

DedicatedProcessCaptureGuard::DedicatedProcessCaptureGuard(std::uint32_t pid) : pid(pid)
{
    if (pid == 0)
        return;
    DedicatedProcessCaptureRegistry &r = dedicated();
    const std::lock_guard<std::mutex> lock(r.lock);
    ++r.counts[pid];
}

DedicatedProcessCaptureGuard::~DedicatedProcessCaptureGuard()
{
    if (pid == 0)
        return;
    DedicatedProcessCaptureRegistry &r = dedicated();
    const std::lock_guard<std::mutex> lock(r.lock);
    auto it = r.counts.find(pid);
    if (it == r.counts.end())
        return;
    // With two captures of pid 500 the count is 2; the first to end leaves 1 and the pid stays
    // listed, the second erases it.
    if (it->second <= 1)
        r.counts.erase(it);
    else
        --it->second;
}

} // namespace parv::platform::mac
