#pragma once

// The background device check: what a job reports, the authority a result is valid for, and the runtime's
// check and default-microphone follow state. Main thread, except the job (devices/DeviceCheck.cpp).

#include "devices/BackgroundJob.h"
#include "devices/DeviceInventory.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

class QTimer;

namespace parv::platform {
class MediaDeviceWatcher;
}

namespace parv::engine {

struct CoreState;

// What an inventory job hands back.
struct DeviceInventoryResult {
    DeviceNativeFacts facts; // left empty by the jobs
    QJsonObject inventory;
    bool complete = false;   // the inventory was really built
    QString ensureError;     // the live-device message when the live device is not usable
};

// Owner generation, audio session generation, routing revision, session revision, audio running, emergency:
// a result computed while any of them changed is not applied.
struct DeviceCheckAuthority {
    std::array<std::uint64_t, 6> values{};
    friend bool operator==(const DeviceCheckAuthority &, const DeviceCheckAuthority &) = default;
};

// The macOS default-microphone follow record (devices/DefaultMicrophoneFollow.cpp).
struct MicrophoneFollowState {
    QStringList knownMicrophones;          // sorted endpoint ids of the physical inputs last seen
    QString knownDefaultMicrophone;
    QMap<QString, qint64> arrivals;        // endpoint id to arrival deadline, ms since the epoch
    QString switchFrom;
    QString switchTo;                      // empty: no switch pending
    int switchRetries = 0;                 // 0 to 3
    bool topologyLoaded = false;
};

struct DeviceCheckState {
    DeviceCheckState();
    ~DeviceCheckState();

    QTimer *timer = nullptr;                                  // single shot, 20 ms: the timer step
    BackgroundJob<DeviceInventoryResult> watcher{"parv-dev-check"}; // its delivery: the result step
    std::optional<DeviceInventoryResult> finished;            // the delivered result; empty: the job failed
    std::uint64_t changeCount = 0;                            // every schedule request adds one
    bool running = false;                                     // an inventory job runs
    std::uint64_t startChangeCount = 0;
    DeviceCheckAuthority startAuthority;
    QJsonObject startInventory;
    std::uint64_t jobsStarted = 0;                            // jobs started by this runtime
    std::unique_ptr<platform::MediaDeviceWatcher> mediaDevices; // made by the first accepted real check
    bool ensureLiveDeviceOnFirstCheck = false;
    bool nativeLiveMigrationPending = false;
    QString discoveryError;
    QString discoveryWarning;
    MicrophoneFollowState microphone;
};

// Asks for a check (what scheduleDeviceCheck does), for callers that hold only the core state.
void requestDeviceCheck(CoreState &core);

// The job: optionally ensures the live device, then builds the inventory from the platform's devices.
// Runs on a thread of its own and touches no runtime state.
DeviceInventoryResult runDeviceInventoryJob(bool ensureLiveDevice);

} // namespace parv::engine

namespace parv::engine {

// Whether a binding names an object of the session document: an input binding its "sourceId" among the
// document's "sources" (an empty id names nothing), an output binding its "mixId" among its "mixes" (an
// empty id counts as named).
bool bindingNamesSessionObject(const QJsonObject &binding, bool input, const QJsonObject &document);
// Whether every binding of one direction that names a session object and is not on a virtual endpoint
// finds a usable device in the inventory: present, no known disconnected jack, enough channels.
bool bindingsUsable(const QJsonArray &bindings, bool input, const QJsonObject &document,
                    const QJsonObject &inventory);

} // namespace parv::engine
