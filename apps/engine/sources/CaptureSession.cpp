// The capture session: the body of a capture thread. It selects what to tap, waits until that can be
// tapped, creates a private muting tap and an aggregate over it, opens the aggregate as an input, converts
// it to 48000 Hz and hands blocks to the handle's sink, while the scope monitor keeps the tapped set
// current. Native objects go in the order device, aggregate, tap; after any unconfirmed release nothing
// more is released.

#include "sources/CaptureSession.h"

#include "base/LiveDevice.h"
#include "sources/CaptureHalReads.h"
#include "sources/TapDescriptions.h"
#include "time/PlatformClock.h"

#include <QDebug>

#include <algorithm>
#include <unistd.h>

namespace parv::platform::capture {

namespace {

// Carries one capture from process lookup to teardown on the calling thread, each stage running
// only if the one before it succeeded. A process capture taps the members it finds, a system
// capture leaves its members out. During delivery the scope monitor's thread works on the same
// session, so the device pointer is guarded by halLock and the member map by scopeLock. Errors are
// reported through fail() and a vanished or changed target through end(); a requested stop is
// neither.
constexpr std::int64_t Millisecond = 1'000'000;
constexpr std::int64_t Second = 1000 * Millisecond;

std::atomic<CaptureDeviceOpener> installedOpener{nullptr};

std::uint32_t self()
{
    return std::uint32_t(::getpid());
}

bool validIdentity(const mac::Process &p)
{
    return mac::validRoot(p);
}

// The pid is not compared; path and instance identify the process.
bool sameRoot(const mac::Process &p, const mac::Process &root)
{
    return validIdentity(p) && p.path == root.path && p.instanceId == root.instanceId;
}

} // namespace

void setCaptureDeviceOpener(CaptureDeviceOpener opener)
{
    installedOpener.store(opener);
}

std::unique_ptr<CaptureDevice> openCaptureDevice(const QString &uid, std::uint32_t deviceId, QString &error)
{
    // Loaded once, so the pointer tested is the pointer called.
    if (const CaptureDeviceOpener opener = installedOpener.load())
        return opener(uid, deviceId, error);
    error = QStringLiteral("无法打开采集设备");
    return nullptr;
}

// Returns true only when the whole time has passed. Sleeping in slices of at most 2 ms lets a stop
// request cut even a 250 ms wait short.
bool sleepUnlessStopped(const LoopbackCapture::Impl &impl, std::int64_t nanoseconds)
{
    const std::int64_t end = steadyNanoseconds() + nanoseconds;
    while (!impl.stopRequested.load()) {
        const std::int64_t left = end - steadyNanoseconds();
        if (left <= 0)
            return true;
        sleepForNanoseconds(std::min(left, 2 * Millisecond));
    }
    return false;
}

// When the configuration sets both scopes, the process scope wins.
CaptureSession::CaptureSession(LoopbackCapture::Impl &impl, const LoopbackConfig &config)
    : impl(impl), config(config), systemCapture(config.systemScope && !config.processScope)
{
}

CaptureSession::~CaptureSession()
{
    // The final release: the dedicated registration, then the run's values.
    dedicatedGuard.reset();
    if (tapDescription)
        tapDescription->release();
}

// A reused pid differs in instance or path, so it does not pass for the captured application.
bool CaptureSession::rootAlive(const mac::ProcessTable &table) const
{
    const auto it = table.find(config.pid);
    return it != table.end() && it->second.path == rootIdentity.path && it->second.instanceId == config.instanceId
        && mac::safe(table, config.pid, self());
}

bool CaptureSession::prepareSystem()
{
    const mac::LiveDeviceStatus live = mac::inspectLiveDevice();
    // The native device is preferred when both are ready; with neither, the capture fails at once
    // instead of waiting.
    if (live.nativeReady)
        liveDeviceUid = QString::fromUtf8(mac::NativeLiveDeviceUid);
    else if (live.compositionReady)
        liveDeviceUid = QString::fromUtf8(mac::LiveDeviceUid);
    else {
        fail(StatusBadDevice);
        return false;
    }
    // For a system capture the root is the engine itself, and probe() later compares a fresh
    // identity with this one.
    rootIdentity = mac::identity(self());
    if (!validIdentity(rootIdentity)) {
        end();
        return false;
    }
    const std::int64_t began = steadyNanoseconds();
    for (;;) {
        mac::GlobalTapSelection selection = mac::globalTapSelection(&impl.stopRequested, &scopeTables);
        if (selection.ok) {
            members = std::move(selection.members);
            return true;
        }
        if (stopRequested())
            return false;
        // Tested after an attempt, so the selection is tried at least once and then about every
        // 100 ms for five seconds.
        if (steadyNanoseconds() - began >= 5 * Second) {
            fail(StatusBadObject);
            return false;
        }
        if (!sleepUnlessStopped(impl, 100 * Millisecond))
            return false;
    }
}

bool CaptureSession::scopeInto(const mac::ProcessTable &table, mac::CaptureMembers &into)
{
    mac::CaptureScopeSelection scope =
        mac::captureProcessScope(table, config.pid, mac::CoreAudioScopeQueries{&impl.stopRequested});
    if (!scope.ok) {
        // A stop also makes the scope fail, with status 0; checking for it first keeps a normal
        // stop from being reported as an error.
        if (!stopRequested())
            fail(scope.scopeStatus ? scope.scopeStatus : StatusUnspecified);
        return false;
    }
    into = std::move(scope.members);
    return true;
}

bool CaptureSession::prepareProcess()
{
    const auto entry = startTable.find(config.pid);
    // The pid may have been reused since the configuration was made, so path and instance must
    // both match. A mismatch is an ending, not an error.
    if (entry == startTable.end() || QString::fromUtf8(entry->second.path).toStdWString() != config.identity
        || entry->second.instanceId != config.instanceId || !mac::safe(startTable, config.pid, self())) {
        end();
        return false;
    }
    rootIdentity = entry->second;
    if (!scopeInto(startTable, members))
        return false;
    // Waits for an audio object, then for one that plays, re-reading the tree every 250 ms.
    const auto again = [&](bool replaceOnlyWhenFound) {
        if (!sleepUnlessStopped(impl, 250 * Millisecond))
            return false;
        const mac::ProcessTable &table = scopeTables.refresh({config.pid, self()});
        if (!rootAlive(table)) {
            end();
            return false;
        }
        mac::CaptureMembers next;
        if (!scopeInto(table, next))
            return false;
        // The first wait accepts an empty set and keeps polling. The second keeps the old members
        // when a re-read finds none, so that it still has objects to ask.
        if (!replaceOnlyWhenFound || !next.empty())
            members = std::move(next);
        return true;
    };
    while (!stopRequested() && members.empty()) {
        if (!again(false))
            return false;
    }
    for (;;) {
        if (stopRequested())
            return false;
        const mac::CaptureMembers pass = members;
        bool playing = false;
        for (const auto &[object, process] : pass) {
            if (stopRequested())
                return false;
            const AudioObjectPropertyAddress where = mac::hal::address(kAudioProcessPropertyIsRunningOutput);
            UInt32 running = 0, size = 4;
            const OSStatus status = AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &running);
            if (status != 0 || size != 4) {
                // A wrong size comes with status 0, which would explain nothing, so StatusBadSize
                // takes its place.
                fail(status ? status : StatusBadSize);
                return false;
            }
            // One playing member is enough, but the pass still reads the others, and a failed read
            // among them ends the capture.
            playing = playing || running != 0;
        }
        if (playing)
            break;
        if (!again(true))
            return false;
    }
    // Registered before the tap is created, so that a system capture selecting from now on already
    // leaves this application out.
    dedicatedGuard = std::make_unique<mac::DedicatedProcessCaptureGuard>(config.pid);
    return true;
}

bool CaptureSession::createObjects()
{
    const std::vector<AudioObjectID> ids = objectIds(members);
    // The same ids mean opposite things: objects to leave out for a system capture, objects to tap
    // for a process capture.
    tapDescription = systemCapture ? globalSystemTapDescription(ids, liveDeviceUid) : selectedProcessTapDescription(ids);
    tapId = 0;
    aggregateId = 0;
    const OSStatus tapStatus = AudioHardwareCreateProcessTap(tapDescription, &tapId);
    // Success with an object id of 0 counts as a failure too. The id is cleared so that a later
    // release skips it.
    if (tapStatus != 0 || tapId == 0) {
        qWarning() << "Mac capture: create tap failed" << tapStatus;
        tapId = 0;
        fail(tapStatus ? tapStatus : StatusUnspecified);
        return false;
    }
    tapUid = stringProperty(tapId, kAudioTapPropertyUID).toUtf8();
    // The aggregate refers to its tap by UID, so a tap without one is of no use and is released at
    // once.
    if (tapUid.isEmpty()) {
        qWarning() << "Mac capture: tap has no UID";
        fail(StatusBadObject);
        releaseObjects();
        return false;
    }
    aggregateUid = newAggregateUid();
    CFDictionaryRef description = captureAggregateDescription(aggregateUid, tapUid);
    const OSStatus aggregateStatus = AudioHardwareCreateAggregateDevice(description, &aggregateId);
    CFRelease(description);
    if (aggregateStatus != 0 || aggregateId == 0) {
        qWarning() << "Mac capture: create aggregate failed" << aggregateStatus;
        fail(aggregateStatus ? aggregateStatus : StatusUnspecified);
        // The tap already exists here and must go; the aggregate is skipped if its id is still 0.
        releaseObjects();
        return false;
    }
    return true;
}

bool CaptureSession::openDevice()
{
    hal = openCaptureDevice(aggregateUid, aggregateId, halError);
    if (!hal) {
        // Whether the device layer still holds the tap and the aggregate is unknown: keep them.
        qWarning() << "Mac capture: prepare failed" << halError;
        unconfirmed();
        fail(StatusUnspecified);
        return false;
    }
    if (stopRequested()) {
        closeDevice();
        return false;
    }
    if (!hal->start(halError)) {
        qWarning() << "Mac capture: start failed" << halError;
        fail(StatusUnspecified);
        closeDevice();
        return false;
    }
    if (systemCapture) {
        // Applications may have come or gone since the first selection, so the set is evaluated
        // again before the capture is announced as prepared.
        if (!evaluateScope()) {
            end();
            closeDevice();
            return false;
        }
        // The state changes before the notification, so whoever is woken already finds
        // CapturePrepared.
        impl.state.exchange(CapturePrepared);
        impl.notifySystemPrepared();
    }
    // A system capture waits for its device without a deadline: the live device may start late.
    const std::int64_t deadline = steadyNanoseconds() + 5 * Second;
    while (!stopRequested() && !hal->witnessed() && !hal->failed()
        && (systemCapture || steadyNanoseconds() < deadline))
        sleepForNanoseconds(2 * Millisecond);
    if (stopRequested()) {
        closeDevice();
        return false;
    }
    // The order matters: activate() is reached only by a device that is witnessed and has not
    // failed. A process capture whose five seconds ran out also lands here, unwitnessed.
    if (!hal->witnessed() || hal->failed() || !hal->activate()) {
        fail(StatusUnspecified);
        closeDevice();
        return false;
    }
    // The wait above may have been long, so the scope is checked once more before delivery.
    if (!evaluateScope()) {
        end();
        closeDevice();
        return false;
    }
    return true;
}

// Returns -1 when the device is gone or failed, 0 when no input is ready, otherwise the frame
// count. The lock is held through the read, so closeDevice cannot take the device away in the
// middle.
int CaptureSession::pull()
{
    const std::lock_guard<std::mutex> lock(halLock);
    if (!hal || hal->failed())
        return -1;
    const auto source = [&](float &left, float &right) {
        if (frame.empty() || !hal->readInputFrame(frame.data()))
            return false;
        // A one-channel device feeds both sides.
        left = frame[0];
        right = frame.size() > 1 ? frame[1] : frame[0];
        return true;
    };
    return int(converter.read(source, block.data(), 512, 1.0));
}

bool CaptureSession::probe()
{
    // Looks at the processes at most every 100 ms and answers true in between. After a failed
    // probe the deadline stays put, so the next call looks again.
    const std::int64_t now = steadyNanoseconds();
    if (now < probeDeadline)
        return true;
    bool alive = false;
    if (systemCapture) {
        alive = sameRoot(mac::identity(self()), rootIdentity);
    } else {
        mac::CaptureMembers copy;
        {
            // Copied so that the slow process reads below run without holding scopeLock.
            const std::lock_guard<std::mutex> lock(scopeLock);
            copy = members;
        }
        mac::ProcessTable table = mac::loadAncestors({config.pid, self()});
        for (const auto &[object, member] : copy) {
            // Members whose pids came in with an earlier load are not read again; merge keeps the
            // entries already present.
            if (!table.count(member.pid))
                table.merge(mac::loadAncestors({member.pid}));
        }
        alive = rootAlive(table);
        for (const auto &[object, member] : copy) {
            // Once alive is false the remaining members are skipped, so a later match cannot hide
            // an earlier mismatch.
            const auto it = table.find(member.pid);
            if (!alive || it == table.end())
                continue; // an exited member is skipped
            // Catches a pid reused by another program and a member that has left the application's
            // tree.
            alive = it->second.path == member.path && it->second.instanceId == member.instanceId
                && mac::descendant(table, config.pid, member.pid);
        }
    }
    if (alive)
        probeDeadline = now + 100 * Millisecond;
    return alive;
}

std::int64_t CaptureSession::idleWait() const
{
    // Until the device's next cycle has landed rather than in 2 ms polls, but never less: a cycle that is due
    // keeps today's latency, a stalled one today's polling. The manual clock's tests step cycles by hand.
    const std::int64_t wait = std::clamp(hal->nanosecondsToNextInput() + Millisecond / 2, 2 * Millisecond,
        20 * Millisecond);
    return waitSliceNanoseconds(wait, 2 * Millisecond);
}

bool CaptureSession::healthy()
{
    // The heartbeat limit catches an evaluation that hangs, which the health flag alone would not
    // show. probe() comes last because it may read process data.
    return monitor->healthy() && steadyNanoseconds() - monitor->lastBeat() <= 10 * Second && probe();
}

void CaptureSession::deliveryLoop()
{
    try {
        converter.configure(int(hal->sampleRate()), 48000);
        // Sized before the first pull, which treats an empty frame as no input.
        frame.assign(std::max<std::uint32_t>(hal->inputChannels(), 1), 0.0f);
        block.fill(0.0f);
        hal->unmuteInput();
        // replaceTap runs only after a true evaluation. A false from either stops the monitor, and
        // healthy() then ends this loop.
        monitor = std::make_unique<mac::CaptureScopeMonitor>([this] { return evaluateScope() && replaceTap(); });
        impl.state.exchange(CaptureCapturing);
        probeDeadline = steadyNanoseconds() + 100 * Millisecond;
        const auto endUnlessFailed = [&] {
            // An ending never replaces an error.
            if (impl.state.load() != CaptureError)
                end();
        };
        while (!stopRequested()) {
            if (impl.state.load() == CaptureError)
                break;
            if (!healthy()) {
                endUnlessFailed();
                break;
            }
            const int n = pull();
            if (n < 0) {
                fail(StatusUnspecified);
                break;
            }
            if (n == 0) {
                sleepForNanoseconds(idleWait());
                continue;
            }
            if (stopRequested())
                break;
            // Checked again after the read, so that a block pulled while the scope turned bad is
            // dropped instead of delivered.
            if (!healthy()) {
                endUnlessFailed();
                break;
            }
            if (!impl.deliver(block.data(), std::size_t(n)))
                break;
        }
    } catch (...) {
        fail(StatusUnspecified);
    }
    // Joins the monitor thread first, since its evaluation uses this session and could replace the
    // tap while the objects are being released.
    monitor.reset();
    closeDevice();
}

// The aggregate is built over the tap and goes first; if it cannot be destroyed, the tap is left
// alone. The flag beside a failed status is false when the aggregate failed and true when the tap
// did.
NativeRelease destroyAggregateThenTap(AudioObjectID aggregate, AudioObjectID tap)
{
    if (aggregate != 0) {
        if (const OSStatus status = AudioHardwareDestroyAggregateDevice(aggregate); status != 0)
            return {status, false};
    }
    if (tap != 0) {
        if (const OSStatus status = AudioHardwareDestroyProcessTap(tap); status != 0)
            return {status, true};
    }
    return {};
}

void CaptureSession::releaseObjects()
{
    if (impl.teardownUnconfirmed.load())
        return;
    const NativeRelease released = destroyAggregateThenTap(aggregateId, tapId);
    if (released.status != 0) {
        unconfirmed();
        fail(released.status);
        return;
    }
    // Cleared ids make a repeated call harmless, as an id of 0 is skipped.
    aggregateId = 0;
    tapId = 0;
}

void CaptureSession::closeDevice()
{
    std::unique_ptr<CaptureDevice> closing;
    {
        const std::lock_guard<std::mutex> lock(halLock);
        // Taken out under the lock but closed outside it, so a concurrent user finds no device
        // instead of waiting for the close.
        closing = std::move(hal);
    }
    if (closing && !closing->close(halError)) {
        unconfirmed();
        fail(StatusUnspecified);
    }
    closing.reset(); // the device layer keeps alive what its IO procedure may still use
    releaseObjects();
}

void CaptureSession::run()
{
    startTable = mac::processTable();
    // Nothing native exists yet, so returning is enough; the later stages clean up after
    // themselves before they answer false.
    if (!(systemCapture ? prepareSystem() : prepareProcess()))
        return;
    if (stopRequested() || !createObjects())
        return;
    if (!openDevice())
        return;
    deliveryLoop();
}

void runSession(LoopbackCapture::Impl &impl, const LoopbackConfig &config)
{
    // An exception leaving a thread's function would end the whole program. The session is already
    // destroyed when the handler runs, so the error goes to impl directly.
    try {
        CaptureSession session(impl, config);
        session.run();
    } catch (...) {
        impl.fail(StatusUnspecified);
    }
}

} // namespace parv::platform::capture
