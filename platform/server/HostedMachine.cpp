// The hosted driver in the simulated machine: opened before a machine loads (never under the registry lock),
// attached as ordinary registry objects while it fills, and closed when the machine is replaced.

#include "server/DriverBundle.h"
#include "server/HostedDriver.h"
#include "sim/SimulatorState.h"

#include <cstring>

namespace parv::platform::sim::detail {

namespace {

std::mutex &loadMutex()
{
    static auto *m = new std::mutex; // outlives exit handlers, as the registry does
    return *m;
}

// The driver opened for the machine being loaded (under loadMutex), and why it did not open.
std::shared_ptr<server::HostedDriver> prepared;
QString preparedError;
QString bundleOverride; // tests only: another bundle to host
std::shared_ptr<server::HostedDriver> retired; // dropped by a reset under the registry lock, closed after it

// The hosted device and its driver for cycles stepped by tests, found without the registry lock.
std::atomic<server::HostedDriver *> cycleTarget{nullptr};
std::atomic<AudioObjectID> cycleDevice{0};

constexpr UInt32 kCapacityFrames = 4096; // the top of the HAL's buffer size range

Value bytesOf(const void *data, std::size_t size, bool settable = false)
{
    Value v;
    v.bytes.assign(static_cast<const std::uint8_t *>(data), static_cast<const std::uint8_t *>(data) + size);
    v.settable = settable;
    return v;
}

Value mirrorOf(const void *data, std::size_t size)
{
    Value v = bytesOf(data, size);
    v.mirror = true;
    return v;
}

Value mirrorText(const QString &text)
{
    Value v;
    v.cf = makeString(text);
    v.mirror = true;
    return v;
}

void closeHosted(std::shared_ptr<server::HostedDriver> hosted)
{
    if (hosted)
        hosted->close();
}

} // namespace

MachineLoad::MachineLoad(bool hostDriver)
    : lock_(loadMutex())
{
    std::shared_ptr<server::HostedDriver> old, dropped;
    {
        std::lock_guard registryLock(registry().mutex);
        old = std::move(registry().hosted);
        registry().hosted.reset();
        dropped = std::move(retired);
        retired.reset();
        cycleTarget.store(nullptr, std::memory_order_release); // release: no cycle finds the closing driver
    }
    closeHosted(std::move(old));
    closeHosted(std::move(dropped));
    prepared.reset();
    preparedError.clear();
    if (hostDriver) {
        const QString bundle = bundleOverride.isEmpty() ? server::builtDriverBundle() : bundleOverride;
        prepared = server::HostedDriver::open(bundle, preparedError);
    }
}

MachineLoad::~MachineLoad()
{
    closeHosted(std::move(prepared)); // the machine did not host it
    prepared.reset();
    std::shared_ptr<server::HostedDriver> dropped;
    {
        std::lock_guard registryLock(registry().mutex);
        dropped = std::move(retired); // a machine that failed after attaching it
        retired.reset();
    }
    closeHosted(std::move(dropped));
}

void retireHostedLocked(Registry &r)
{
    if (!r.hosted)
        return;
    cycleTarget.store(nullptr, std::memory_order_release); // release: no cycle finds the retired driver
    if (retired) {
        // Two resets without a load between them: the older one stays loaded rather than be torn down under
        // the lock its server thread may be waiting for.
        static auto *kept = new std::vector<std::shared_ptr<server::HostedDriver>>;
        kept->push_back(std::move(retired));
    }
    retired = std::move(r.hosted);
    r.hosted.reset();
}

void setHostedBundleLocked(const QString &bundle)
{
    bundleOverride = bundle;
}

void refreshMirrorsLocked(Registry &r, server::HostedDriver &hosted, bool notify)
{
    for (const server::HostedDriver::DriverObject &o : hosted.objects()) {
        const AudioObjectID id = o.registryId;
        if (o.classId == kAudioDeviceClassID) {
            setValueLocked(r, id, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0},
                mirrorOf(&o.rate, sizeof o.rate));
            if (notify) {
                for (AudioObjectPropertyScope scope : {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput,
                         kAudioObjectPropertyScopeOutput})
                    noteChange(r, id, {kAudioDevicePropertyNominalSampleRate, scope, 0});
            }
        } else if (o.classId == kAudioStreamClassID) {
            setValueLocked(r, id, {kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, 0},
                mirrorOf(&o.format, sizeof o.format));
            if (notify)
                noteChange(r, id, global(kAudioStreamPropertyVirtualFormat));
        }
    }
}

bool attachHostedLocked(Registry &r)
{
    if (!prepared) {
        qWarning("The audio server hosts no ParvAudio driver: %s", qPrintable(preparedError));
        return false;
    }
    std::shared_ptr<server::HostedDriver> hosted = std::move(prepared);
    prepared.reset();
    auto &objects = hosted->objects();
    for (server::HostedDriver::DriverObject &o : objects) {
        AudioObjectID owner = kAudioObjectSystemObject;
        for (const server::HostedDriver::DriverObject &p : objects) {
            if (o.driverOwner != 0 && p.driverId == o.driverOwner)
                owner = p.registryId;
        }
        o.registryId = addObjectLocked(r, o.classId, owner);
        r.objects[o.registryId].hostedId = o.driverId;
        const AudioObjectID id = o.registryId;
        if (o.classId == kAudioPlugInClassID) {
            Value bundleId;
            bundleId.cf = makeString(hosted->bundleId()); // the HAL's own: from the information file
            setValueLocked(r, id, {kAudioPlugInPropertyBundleID, kAudioObjectPropertyScopeGlobal, 0}, bundleId);
        } else if (o.classId == kAudioDeviceClassID) {
            setValueLocked(r, id, {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0}, mirrorText(o.uid));
            setValueLocked(r, id, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0}, mirrorText(o.name));
            // What the HAL keeps for every device itself.
            const UInt32 frames = 512, hog = UInt32(-1);
            const AudioValueRange range{15.0, Float64(kCapacityFrames)};
            setValueLocked(r, id, {kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0},
                bytesOf(&frames, 4, true));
            setValueLocked(r, id, {kAudioDevicePropertyBufferFrameSizeRange, kAudioObjectPropertyScopeGlobal, 0},
                bytesOf(&range, sizeof range));
            setValueLocked(r, id, {kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeGlobal, 0}, bytesOf(&hog, 4));
        } else if (o.classId == kAudioStreamClassID) {
            setValueLocked(r, id, {parv::platform::sim::kAudioStreamPropertyDirection, kAudioObjectPropertyScopeGlobal, 0},
                mirrorOf(&o.direction, 4));
        }
    }
    refreshMirrorsLocked(r, *hosted, false);
    hosted->attached(kCapacityFrames);
    cycleDevice.store(hosted->device(), std::memory_order_relaxed);
    cycleTarget.store(hosted.get(), std::memory_order_release); // release: the device id above goes with it
    r.hosted = std::move(hosted);
    return true;
}

server::HostedDriver *hostedCycleTarget(AudioObjectID device)
{
    // Acquire: pairs with the release of attach.
    server::HostedDriver *hosted = cycleTarget.load(std::memory_order_acquire);
    return hosted && cycleDevice.load(std::memory_order_relaxed) == device ? hosted : nullptr;
}

std::shared_ptr<server::HostedDriver> hostedOf(Registry &r, AudioObjectID object)
{
    auto it = r.objects.find(object);
    return it != r.objects.end() && it->second.hostedId != 0 ? r.hosted : nullptr;
}

} // namespace parv::platform::sim::detail
