// The scope evaluation a capture session runs before delivery and its monitor afterwards: a system tap's
// exclusions rewritten in place and confirmed, a process tree's changes counted towards a replacement;
// and the comparisons of member sets.

#include "sources/CaptureSession.h"
#include "sources/CaptureHalReads.h"
#include "sources/TapDescriptions.h"
#include "time/PlatformClock.h"

#include <QDebug>
#include <QStringList>

#include <algorithm>
#include <tuple>
#include <unistd.h>

namespace parv::platform::capture {

// Sorts the pids as text, so the result does not depend on the order of the members: 99 and 1200
// give "1200,99".
QString memberList(const mac::CaptureMembers &members)
{
    QStringList pids;
    for (const auto &[object, process] : members)
        pids << QString::number(process.pid);
    pids.sort(Qt::CaseSensitive);
    return pids.join(QLatin1Char(','));
}

bool sameProcesses(const mac::CaptureMembers &a, const mac::CaptureMembers &b)
{
    // The size test must come first, as std::equal with three iterators would run past the end of
    // a shorter b.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](const auto &x, const auto &y) {
               return x.first == y.first && x.second.pid == y.second.pid && x.second.instanceId == y.second.instanceId
                   && x.second.path == y.second.path;
           });
}

// Leaves out the audio object ids, so the same processes under new objects still match. Sorting
// the triples is needed because members may come in another order once their objects differ.
bool sameProcessIdentities(const mac::CaptureMembers &a, const mac::CaptureMembers &b)
{
    using Triple = std::tuple<std::uint32_t, std::uint64_t, QByteArray>;
    const auto triples = [](const mac::CaptureMembers &m) {
        std::vector<Triple> t;
        for (const auto &[object, p] : m)
            t.emplace_back(p.pid, p.instanceId, p.path);
        std::sort(t.begin(), t.end());
        return t;
    };
    return a.size() == b.size() && triples(a) == triples(b);
}

std::vector<AudioObjectID> objectIds(const mac::CaptureMembers &members)
{
    std::vector<AudioObjectID> ids;
    for (const auto &[object, process] : members)
        ids.push_back(object);
    return ids;
}

namespace {

bool sameDescription(const CATapDescription &a, const CATapDescription &b)
{
    auto sorted = [](std::vector<AudioObjectID> v) {
        // Process lists compare as sets: {7, 3, 7} equals {3, 7}, so neither order nor repetition
        // in what Core Audio returns delays the confirmation.
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return v;
    };
    return a.UUID() == b.UUID() && a.deviceUID() == b.deviceUID() && a.stream() == b.stream()
        && sorted(a.processes()) == sorted(b.processes()) && a.isPrivate() == b.isPrivate()
        && a.isExclusive() == b.isExclusive() && a.isMixdown() == b.isMixdown() && a.isMono() == b.isMono()
        && a.isMuted() == b.isMuted();
}

// The tap's description as Core Audio holds it now (a new reference), or null.
CATapDescription *readDescription(AudioObjectID tap)
{
    const AudioObjectPropertyAddress where = mac::hal::address(kAudioTapPropertyDescription);
    CFTypeRef value = nullptr;
    UInt32 size = sizeof value;
    if (AudioObjectGetPropertyData(tap, &where, 0, nullptr, &size, &value) != 0 || size != sizeof value || !value)
        return nullptr;
    // The property read hands over a reference this function must release when it does not return
    // it; otherwise the caller releases it.
    if (!CATapDescription::fromReference(value)) {
        CFRelease(value);
        return nullptr;
    }
    return CATapDescription::fromReference(value);
}

} // namespace

// Answers whether the capture may go on with its current tap. A system capture compares the wanted
// exclusions with members and updates the live tap; a process capture checks the root, selects the
// scope anew and counts bad or changed results.
bool CaptureSession::evaluateScope()
{
    if (systemCapture) {
        // In a system capture the root identity is compared with this very process, so a mismatch
        // in path or start time ends the evaluation.
        const mac::Process own = mac::identity(std::uint32_t(::getpid()));
        if (!mac::validRoot(own) || own.path != rootIdentity.path || own.instanceId != rootIdentity.instanceId)
            return false;
        mac::GlobalTapSelection selection = mac::globalTapSelection(&impl.stopRequested, &scopeTables);
        if (!selection.ok)
            return false;
        {
            // Held only for the comparison, so other users of members do not wait through the Core
            // Audio calls and the polling below.
            const std::lock_guard<std::mutex> lock(scopeLock);
            if (sameProcesses(members, selection.members))
                return true;
        }
        CATapDescription *next = globalSystemTapDescription(objectIds(selection.members), liveDeviceUid);
        // The new description keeps the tap's UUID, so it describes the same tap; sameDescription
        // compares the UUID too.
        next->setUUID(tapDescription->UUID());
        const AudioObjectPropertyAddress where = mac::hal::address(kAudioTapPropertyDescription);
        const CFTypeRef reference = next->reference();
        const OSStatus status = AudioObjectSetPropertyData(tapId, &where, 0, nullptr, sizeof reference, &reference);
        if (status != 0) {
            qWarning() << "Mac capture: system exclusion update failed" << status;
            next->release();
            return false;
        }
        // A successful set is not taken as proof. The description is read back every 5 ms for up
        // to 500 ms, about 100 tries, until it matches.
        const std::int64_t deadline = steadyNanoseconds() + 500'000'000;
        for (;;) {
            if (stopRequested()) {
                next->release();
                return false;
            }
            CATapDescription *read = readDescription(tapId);
            if (!read) {
                next->release();
                return false;
            }
            const bool equal = sameDescription(*read, *next);
            read->release();
            if (equal)
                break;
            // Tested after the comparison, so at least one read is made and a match found late
            // still counts.
            if (steadyNanoseconds() >= deadline) {
                qWarning() << "Mac capture: system exclusion update not confirmed";
                next->release();
                return false;
            }
            sleepForNanoseconds(5'000'000);
        }
        // The old description is released only once the new one is confirmed. tapDescription then
        // takes over the reference to next, which every failure path above releases instead.
        tapDescription->release();
        tapDescription = next;
        std::size_t count = 0;
        {
            const std::lock_guard<std::mutex> lock(scopeLock);
            // Replaced only after confirmation, so a failed update leaves members describing the
            // previous exclusions.
            members = std::move(selection.members);
            count = members.size();
        }
        qInfo() << "Mac capture: system exclusions updated in place" << count;
        return true;
    }

    // The own pid is watched as well because mac::safe needs its ancestor chain in the table. The
    // reference holds until scopeTables is refreshed again.
    const mac::ProcessTable &table = scopeTables.refresh({config.pid, std::uint32_t(::getpid())});
    const auto root = table.find(config.pid);
    // The instanceId catches a pid that now belongs to a later process, even one running from the
    // same path.
    if (root == table.end() || root->second.path != rootIdentity.path || root->second.instanceId != config.instanceId
        || !mac::safe(table, config.pid, std::uint32_t(::getpid()))) {
        qWarning() << "Mac capture: ended — root identity gone pid" << config.pid;
        return false;
    }
    mac::CaptureScopeSelection scope =
        mac::captureProcessScope(table, config.pid, mac::CoreAudioScopeQueries{&impl.stopRequested});
    if (!scope.ok) {
        // Counts failed selections in a row: the first 29 return true and leave members as they
        // are, the 30th returns false.
        const std::uint32_t k = invalidStreak.fetch_add(1) + 1;
        if (k == 1 || k == 30)
            qWarning() << "Mac capture: transient invalid scope kept (mute held) pid" << config.pid << "streak" << k;
        return k <= 29;
    }
    // One good selection clears the count, so occasional failures never add up.
    invalidStreak.store(0);
    // Held to the end of the function, so members, pendingMembers and the flag change together for
    // anyone taking the same lock.
    const std::lock_guard<std::mutex> lock(scopeLock);
    if (sameProcesses(members, scope.members)) {
        churnStreak.store(0);
    } else if (sameProcessIdentities(members, scope.members)) {
        // The processes are the same and only their audio objects differ, so the new ids are
        // adopted without asking for a replacement.
        members = std::move(scope.members);
        churnStreak.store(0);
    } else {
        // Both texts are made before the move below empties scope.members.
        const QString from = memberList(members), to = memberList(scope.members);
        pendingMembers = std::move(scope.members);
        // Counts evaluations in a row that found other processes. members keeps the old set while
        // the new one waits in pendingMembers, and the function still returns true.
        const std::uint32_t k = churnStreak.fetch_add(1) + 1;
        replacementPending = true;
        if (k == 1 || k == 3)
            qWarning() << "Mac capture: membership churn pid" << config.pid << "from [" << from << "] to [" << to
                       << "] streak" << k;
    }
    return true;
}

} // namespace parv::platform::capture
