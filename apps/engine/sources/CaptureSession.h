#pragma once

// The working state of one capture thread's run: what it taps, the native objects it made, the device it
// reads and the converter to 48000 Hz. The scope monitor's evaluation and the tap replacement work on the
// same object. halLock (device, tap, aggregate, frame, converter) is taken before scopeLock (member sets).

#include "sources/CaptureDevice.h"
#include "sources/CaptureScopeMonitor.h"
#include "sources/CaptureScopes.h"
#include "sources/LoopbackCaptureImpl.h"
#include "sources/StereoRateConverter.h"

#include "hal/CATapDescription.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace parv::platform::capture {

struct CaptureSession {
    CaptureSession(LoopbackCapture::Impl &impl, const LoopbackConfig &config);
    ~CaptureSession();
    CaptureSession(const CaptureSession &) = delete;
    CaptureSession &operator=(const CaptureSession &) = delete;

    // The whole run, teardown included.
    void run();
    // Re-reads the scope; false ends the session (CaptureScopes evaluation, TapReplacement.cpp).
    bool evaluateScope();
    // Replaces a process tap make-before-break once a changed set was seen three times in a row.
    bool replaceTap();

    bool stopRequested() const { return impl.stopRequested.load(); }
    void end() { impl.state.exchange(CaptureEnded); }
    void fail(std::int32_t code) { impl.fail(code); }
    void unconfirmed() { impl.markUnconfirmed(); }

    LoopbackCapture::Impl &impl;
    const LoopbackConfig &config;
    bool systemCapture = false;
    mac::ProcessTable startTable;
    // The scope evaluations' table, kept between them (capture thread before the monitor, then the monitor).
    mac::ProcessTableCache scopeTables;
    QString liveDeviceUid;
    mac::Process rootIdentity;
    mac::CaptureMembers members;
    mac::CaptureMembers pendingMembers;
    bool replacementPending = false;
    std::atomic<std::uint32_t> churnStreak{0};
    std::atomic<std::uint32_t> invalidStreak{0};
    std::mutex scopeLock;
    std::unique_ptr<mac::DedicatedProcessCaptureGuard> dedicatedGuard;
    CATapDescription *tapDescription = nullptr; // owned reference
    AudioObjectID tapId = 0;
    QByteArray tapUid;
    QString aggregateUid;
    AudioObjectID aggregateId = 0;
    std::unique_ptr<CaptureDevice> hal;
    QString halError;
    std::mutex halLock;
    StereoRateConverterT<64, 256> converter;
    std::vector<float> frame;
    std::array<float, 2 * 512> block{};
    std::unique_ptr<mac::CaptureScopeMonitor> monitor;
    std::int64_t probeDeadline = 0;

private:
    bool prepareSystem();
    bool prepareProcess();
    bool createObjects();
    bool openDevice();
    void deliveryLoop();
    // The frames converted this pull (0 to 512); -1 once the device failed.
    int pull();
    // How long the delivery loop sleeps when a pull found no input.
    std::int64_t idleWait() const;
    bool healthy();
    bool probe();
    bool rootAlive(const mac::ProcessTable &table) const;
    // Process scope: the scope again (state 4 with its status on failure, nothing on a stop).
    bool scopeInto(const mac::ProcessTable &table, mac::CaptureMembers &into);
    void releaseObjects();
    void closeDevice();
};

// Destroys the aggregate, then the tap (each when not 0), stopping at the first refusal: its status and
// whether the tap refused; status 0 when both went.
struct NativeRelease {
    OSStatus status = 0;
    bool tapRefused = false;
};
NativeRelease destroyAggregateThenTap(AudioObjectID aggregate, AudioObjectID tap);

// The member list of the log lines: pids as text, sorted as text, joined with ",".
QString memberList(const mac::CaptureMembers &members);
bool sameProcesses(const mac::CaptureMembers &a, const mac::CaptureMembers &b);
bool sameProcessIdentities(const mac::CaptureMembers &a, const mac::CaptureMembers &b);
std::vector<AudioObjectID> objectIds(const mac::CaptureMembers &members);
// Sleeps in steps of at most 2 ms until the time passed or a stop was asked; false on a stop.
bool sleepUnlessStopped(const LoopbackCapture::Impl &impl, std::int64_t nanoseconds);

// The session body LoopbackCapture's threads run.
void runSession(LoopbackCapture::Impl &impl, const LoopbackConfig &config);

} // namespace parv::platform::capture
