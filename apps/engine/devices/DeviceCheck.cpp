// The background device check: requests coalesce on a 20 ms single shot, one inventory job runs at a time
// on a thread of its own, and its result is applied on the main thread only when nothing it depended on
// changed meanwhile. Main thread, except runDeviceInventoryJob.

#include "devices/DeviceCheck.h"

#include "base/LiveDevice.h"
#include "control/ControlState.h"
#include "base/DiscoveryMode.h"
#include "devices/AudioLifecycle.h"
#include "devices/DeviceDiscoveryJobs.h"
#include "media/MediaDeviceWatcher.h"
#include "runtime/CoreState.h"
#include "runtime/Runtime.h"
#include "runtime/SessionState.h"

#include <QTimer>

namespace parv::engine {

namespace {

constexpr int kCoalesceMs = 20;

} // namespace

DeviceCheckState::DeviceCheckState() = default;
DeviceCheckState::~DeviceCheckState() = default;

DeviceInventoryResult runDeviceInventoryJob(bool ensureLiveDevice)
{
    DeviceInventoryResult result;
    if (ensureLiveDevice) {
        const platform::mac::LiveDeviceStatus status = platform::mac::ensureLiveDevice();
        if (!status.nativeReady && !status.compositionReady)
            result.ensureError = status.message;
    }
    result.inventory = deviceInventoryWithFacts(nullptr);
    result.complete = true;
    return result;
}

void Runtime::installDeviceCheck()
{
    CoreState &core = *core_;
    core.deviceCheck = std::make_unique<DeviceCheckState>();
    DeviceCheckState &check = *core.deviceCheck;
    core.realDiscovery = !discovery::isolated();
    check.ensureLiveDeviceOnFirstCheck = core.ensureLiveDevice;
    check.nativeLiveMigrationPending = core.realDiscovery;
    // Under real discovery the inventory comes from the first check; an isolated run reads no device.
    core.inventoryComplete = !core.realDiscovery;
    core.deviceCache = core.realDiscovery ? discovery::emptyDeviceInventory() : deviceInventoryWithFacts(nullptr);

    check.timer = new QTimer(this);
    check.timer->setSingleShot(true);
    check.timer->setInterval(kCoalesceMs);
    connect(check.timer, &QTimer::timeout, this, &Runtime::deviceCheckTimerStep);
    if (core.realDiscovery)
        QTimer::singleShot(0, this, &Runtime::scheduleDeviceCheck);
}

void requestDeviceCheck(CoreState &core)
{
    if (core.shuttingDown)
        return;
    DeviceCheckState &check = *core.deviceCheck;
    core.deviceCheckPending = true;
    ++check.changeCount;
    // A running timer is not restarted: a burst of notifications yields one expiry.
    if (!check.timer->isActive())
        check.timer->start();
}

void Runtime::scheduleDeviceCheck()
{
    requestDeviceCheck(*core_);
}

void Runtime::refreshDeviceCache()
{
    CoreState &core = *core_;
    if (!core.realDiscovery) {
        core.deviceCache = deviceInventoryWithFacts(nullptr);
        return;
    }
    // Once an inventory was accepted, device notifications keep it current.
    if (!core.inventoryComplete && !core.shuttingDown)
        scheduleDeviceCheck();
}

void Runtime::checkDevices()
{
    if (core_->realDiscovery || audioMutationBusy()) {
        scheduleDeviceCheck();
        return;
    }
    applyDeviceInventory(deviceInventoryWithFacts(nullptr));
}

DeviceCheckAuthority Runtime::deviceCheckAuthority() const
{
    const CoreState &core = *core_;
    return {{control_->ownerGeneration, core.lifecycle->generation(), core.routingRevision, session_->revision,
             core.running ? 1u : 0u, core.settings.emergency ? 1u : 0u}};
}

void Runtime::deviceCheckTimerStep()
{
    CoreState &core = *core_;
    DeviceCheckState &check = *core.deviceCheck;
    if (!core.deviceCheckPending)
        return;
    if (audioMutationBusy()) {
        check.timer->start(); // wait for quiet
        return;
    }
    if (core.shuttingDown || check.running)
        return; // a running job's result step starts the timer again when needed
    check.startChangeCount = check.changeCount;
    check.startAuthority = deviceCheckAuthority();
    check.startInventory = core.deviceCache;
    check.running = true;
    ++check.jobsStarted;

    auto activity = std::make_shared<DeviceDiscoveryActivity>();
    const auto resultStep = [this](std::optional<DeviceInventoryResult> result) {
        core_->deviceCheck->finished = std::move(result);
        deviceCheckResultStep();
    };
    if (core.realDiscovery) {
        const bool ensure = std::exchange(check.ensureLiveDeviceOnFirstCheck, false);
        check.watcher.start(this, [activity, ensure] {
            DeviceInventoryResult result = runDeviceInventoryJob(ensure);
            activity->finish();
            return result;
        }, resultStep);
    } else {
        check.watcher.start(this, [activity] {
            activity->finish();
            return DeviceInventoryResult{};
        }, resultStep);
    }
}

void Runtime::deviceCheckResultStep()
{
    CoreState &core = *core_;
    DeviceCheckState &check = *core.deviceCheck;
    const std::optional<DeviceInventoryResult> job = std::exchange(check.finished, std::nullopt);
    check.running = false;
    if (!core.deviceCheckPending || core.shuttingDown)
        return;

    // Stale through new device notifications alone: while no inventory is complete such a result is still
    // applied, or notifications faster than a job would keep the first inventory from ever completing.
    const auto staleness = [&] {
        if (check.startAuthority != deviceCheckAuthority() || core.deviceCache != check.startInventory
            || audioMutationBusy())
            return 2;
        return check.changeCount != check.startChangeCount ? 1 : 0;
    };
    const auto stale = [&] {
        const int level = staleness();
        return level == 2 || (level == 1 && core.inventoryComplete);
    };
    if (stale()) {
        check.timer->start();
        return;
    }
    const auto failed = [&] {
        if (core.realDiscovery) {
            core.deviceCheckPending = false;
            core.inventoryComplete = false;
            check.discoveryError = QStringLiteral("设备发现尚未完成，请重新检查设备");
            broadcast(true);
        } else {
            core.deviceCheckPending = true;
            core.statusError = QStringLiteral("设备信息暂未确认，正在重新检查");
            check.timer->start();
        }
    };
    if (!job) {
        failed(); // the job threw or never ran
        return;
    }
    try {
        const DeviceInventoryResult &result = *job;
        const QJsonObject inventory = result.complete ? result.inventory : deviceInventoryWithFacts(&result.facts);
        if (core.realDiscovery && !check.mediaDevices && !discovery::isolated()) {
            const auto changed = [this] { scheduleDeviceCheck(); };
            check.mediaDevices = std::make_unique<platform::MediaDeviceWatcher>(this, changed, changed);
        }
        if (stale()) {
            check.timer->start();
            return;
        }
        const bool newerRequests = check.changeCount != check.startChangeCount;
        core.deviceCheckPending = false;
        core.inventoryComplete = true;
        check.discoveryError.clear();
        check.discoveryWarning = result.ensureError;
        applyDeviceInventory(inventory);
        broadcast(true);
        if (newerRequests && !core.shuttingDown) {
            // The applied inventory may already be out of date: check again at once.
            core.deviceCheckPending = true;
            check.timer->start();
        }
    } catch (...) {
        failed();
    }
}

QJsonObject Runtime::deviceDiscoverySnapshot() const
{
    const CoreState &core = *core_;
    const DeviceCheckState &check = *core.deviceCheck;
    const QString status = core.inventoryComplete            ? QStringLiteral("ready")
                           : !check.discoveryError.isEmpty() ? QStringLiteral("failed")
                                                             : QStringLiteral("discovering");
    return {{QStringLiteral("ready"), core.inventoryComplete},
            {QStringLiteral("pending"), core.realDiscovery && core.deviceCheckPending},
            {QStringLiteral("status"), status},
            {QStringLiteral("error"), check.discoveryError},
            {QStringLiteral("warning"), check.discoveryWarning}};
}

QJsonObject Runtime::devicesCommand(const QString &, const QJsonObject &)
{
    if (core_->realDiscovery)
        scheduleDeviceCheck();
    else
        refreshDeviceCache();
    return {{QStringLiteral("ok"), true},
            {QStringLiteral("devices"), snapshot().value(QStringLiteral("devices"))},
            {QStringLiteral("deviceDiscovery"), deviceDiscoverySnapshot()}};
}

} // namespace parv::engine
