// Tap replacement, make-before-break: a complete second tap, aggregate and device for the new process set
// is started and activated, swapped in under halLock, and only then are the old ones closed and destroyed.
// Until the swap the old tap keeps capturing and muting the old set.

#include "sources/CaptureSession.h"

#include "sources/CaptureHalReads.h"
#include "sources/TapDescriptions.h"
#include "time/PlatformClock.h"

#include <QDebug>

namespace parv::platform::capture {

namespace {

// The replacement's new objects while they are not yet swapped in.
struct NewCapture {
    // Zero means the object has not been created.
    AudioObjectID tap = 0;
    AudioObjectID aggregate = 0;
    std::unique_ptr<CaptureDevice> device;
};

} // namespace

// Returns true when the session may carry on, which includes a replacement that was not due or
// that failed while the old tap stayed in place. Returns false when a stop was requested during
// the wait or when the release of native objects could not be confirmed.
bool CaptureSession::replaceTap()
{
    if (impl.teardownUnconfirmed.load())
        return false;
    // A replacement waits for a churn streak of at least 3, so one or two changes do not rebuild
    // the tap. System capture is not replaced here.
    if (systemCapture || !replacementPending || churnStreak.load() < 3)
        return true;
    // Drops the request, so a failed attempt is not repeated at once: a new pending set and a new
    // streak are needed.
    const auto reset = [&] {
        replacementPending = false;
        churnStreak.store(0);
    };
    mac::CaptureMembers next, old;
    {
        // Both sets are copied under one lock so that they belong together, and the lock is free
        // again before the slow native calls.
        const std::lock_guard<std::mutex> lock(scopeLock);
        next = pendingMembers;
        old = members;
    }
    if (next.empty()) {
        qWarning() << "Mac capture: churn to empty member set — keeping current muted tap pid" << config.pid;
        reset();
        return true;
    }
    // The same processes need no new tap; only the stored member records are refreshed.
    if (sameProcessIdentities(old, next)) {
        const std::lock_guard<std::mutex> lock(scopeLock);
        members = next;
        reset();
        return true;
    }
    const std::int64_t began = steadyNanoseconds();
    qWarning() << "Mac capture: make-before-break begin pid" << config.pid << "old [" << memberList(old) << "] new ["
               << memberList(next) << "]";

    NewCapture made;
    // Closes and destroys the new objects in order; false when a release failed (restart required).
    const auto discard = [&] {
        // The device goes first because it runs on the aggregate, which in turn contains the tap.
        // If closing fails, the aggregate and tap are left alone and the session is failed.
        if (made.device) {
            QString ignored;
            const bool closed = made.device->close(ignored);
            made.device.reset();
            if (!closed) {
                unconfirmed();
                fail(StatusUnspecified);
                return false;
            }
        }
        const NativeRelease released = destroyAggregateThenTap(made.aggregate, made.tap);
        if (released.status != 0) {
            unconfirmed();
            fail(released.status);
            return false;
        }
        return true;
    };

    // The description comes with one reference. Each early return below has to release it; on
    // success it passes to tapDescription.
    CATapDescription *description = selectedProcessTapDescription(objectIds(next));
    const OSStatus tapStatus = AudioHardwareCreateProcessTap(description, &made.tap);
    if (tapStatus != 0 || made.tap == 0) {
        description->release();
        qWarning() << "Mac capture: make-before-break create tap failed" << tapStatus << "pid" << config.pid
                   << "— keeping old muted tap";
        reset();
        return true;
    }
    // The aggregate refers to its tap by this UID, so without one the new tap is of no use and is
    // discarded.
    const QByteArray newTapUid = stringProperty(made.tap, kAudioTapPropertyUID).toUtf8();
    if (newTapUid.isEmpty()) {
        description->release();
        qWarning() << "Mac capture: make-before-break tap has no UID — keeping old muted tap";
        reset();
        return discard();
    }
    const QString newAggregateUidText = newAggregateUid();
    CFDictionaryRef aggregateDescription = captureAggregateDescription(newAggregateUidText, newTapUid);
    const OSStatus aggregateStatus = AudioHardwareCreateAggregateDevice(aggregateDescription, &made.aggregate);
    CFRelease(aggregateDescription);
    if (aggregateStatus != 0 || made.aggregate == 0) {
        description->release();
        qWarning() << "Mac capture: make-before-break create aggregate failed" << aggregateStatus
                   << "— keeping old muted tap";
        // After a failed creation the id is not to be relied on, so it is cleared and discard()
        // has only the tap to destroy.
        made.aggregate = 0;
        reset();
        return discard();
    }
    QString error;
    made.device = openCaptureDevice(newAggregateUidText, made.aggregate, error);
    // Unlike the other failures this one does not call discard(): it is unclear who still holds
    // the native objects, so the session is marked unconfirmed and failed.
    if (!made.device) {
        description->release();
        qWarning() << "Mac capture: make-before-break prepare failed" << error << "— native ownership unconfirmed";
        unconfirmed();
        fail(StatusUnspecified);
        return false;
    }
    if (!made.device->start(error)) {
        description->release();
        qWarning() << "Mac capture: make-before-break start failed" << error << "— keeping old muted tap";
        reset();
        return discard();
    }
    // Waits at most 2 s in steps of 2 ms, about 1000 checks, and leaves early on a stop, a witness
    // or a device failure. The old tap goes on capturing meanwhile.
    const std::int64_t witnessBegan = steadyNanoseconds();
    while (!stopRequested() && !made.device->witnessed() && !made.device->failed()
        && steadyNanoseconds() - witnessBegan < 2'000'000'000)
        sleepForNanoseconds(2'000'000);
    // The order matters: activate() is reached only when no stop is requested and the device is
    // witnessed and has not failed.
    if (stopRequested() || !made.device->witnessed() || made.device->failed() || !made.device->activate()) {
        description->release();
        qWarning() << "Mac capture: make-before-break witness/activate failed — keeping old muted tap pid"
                   << config.pid;
        reset();
        // Runs before stopRequested() is consulted, because the new objects must be released even
        // when the session is stopping.
        const bool discarded = discard();
        return discarded && !stopRequested();
    }
    made.device->unmuteInput();

    std::unique_ptr<CaptureDevice> oldDevice;
    AudioObjectID oldTap = 0, oldAggregate = 0;
    {
        // Device, ids and UIDs change together under halLock, so code holding that lock sees
        // either the old capture or the new one, never a mixture. scopeLock is taken inside
        // halLock; taking them in the opposite order elsewhere could deadlock.
        const std::lock_guard<std::mutex> lock(halLock);
        oldDevice = std::move(hal);
        oldTap = tapId;
        oldAggregate = aggregateId;
        hal = std::move(made.device);
        tapId = made.tap;
        aggregateId = made.aggregate;
        tapUid = newTapUid;
        aggregateUid = newAggregateUidText;
        {
            const std::lock_guard<std::mutex> scope(scopeLock);
            members = next;
        }
        // The new device may differ in channel count and sample rate, so the frame buffer and the
        // converter are set up again before halLock is released. The buffer keeps at least one
        // channel.
        frame.assign(std::max<std::uint32_t>(hal->inputChannels(), 1), 0.0f);
        converter.configure(int(hal->sampleRate()), 48000);
    }
    // The old description is released only now, since until the swap it still described the
    // running tap.
    tapDescription->release();
    tapDescription = description;

    // The old device is closed after halLock is released, so users of the new device do not wait
    // for it.
    if (oldDevice) {
        const bool closed = oldDevice->close(error);
        oldDevice.reset();
        if (!closed) {
            qWarning() << "Mac capture: make-before-break old HAL close issue" << error;
            unconfirmed();
            fail(StatusUnspecified);
            return false;
        }
    }
    // The new capture is already in place here, but an old tap that may still exist could keep
    // muting its processes, so a refused release still fails the session.
    if (const NativeRelease released = destroyAggregateThenTap(oldAggregate, oldTap); released.status != 0) {
        qWarning() << (released.tapRefused ? "Mac capture: destroy old tap" : "Mac capture: destroy old aggregate")
                   << released.status;
        unconfirmed();
        fail(released.status);
        return false;
    }
    reset();
    // The log line reads members, which scopeLock guards.
    const std::lock_guard<std::mutex> lock(scopeLock);
    qWarning() << "Mac capture: make-before-break done pid" << config.pid << "members [" << memberList(members)
               << "] ms" << qint64((steadyNanoseconds() - began) / 1'000'000);
    return true;
}

} // namespace parv::platform::capture
