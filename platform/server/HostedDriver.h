#pragma once

// The simulated audio server's side of one loaded driver: the driver's objects as registry objects (ids
// mapped both ways), the calls the HAL passes on to the driver, the host interface the driver calls back
// (change notices and configuration-change requests, served on the server's own thread) and the device's
// IO clients. No method is called with the registry lock held, and none takes it while calling the driver.

#include "hal/AudioServerPlugIn.h"
#include "server/DriverBundle.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace parv::platform::sim::detail {
struct ProcEntry;
}

namespace parv::platform::server {

class HostedIo;

class HostedDriver : public std::enable_shared_from_this<HostedDriver> {
public:
    // One object the driver publishes, as read when it loaded.
    struct DriverObject {
        AudioObjectID driverId = 0;
        AudioClassID classId = 0;
        AudioObjectID driverOwner = 0;
        AudioObjectID registryId = 0; // given when attached to the registry
        QString uid, name;            // devices
        Float64 rate = 0;             // devices
        UInt32 direction = 0;         // streams: 1 input, 0 output
        AudioStreamBasicDescription format{}; // streams
    };

    // Loads the bundle, initializes the driver with this server's host interface and reads its object tree.
    // Null with one message when any step fails; nothing stays loaded then.
    static std::shared_ptr<HostedDriver> open(const QString &bundle, QString &error);
    ~HostedDriver();
    HostedDriver(const HostedDriver &) = delete;
    HostedDriver &operator=(const HostedDriver &) = delete;

    // Stops IO, drains pending requests and notices, stops the server's thread and unloads the module, so
    // that the next load starts from the driver's load state. Idempotent.
    void close();

    const QString &bundleId() const { return loaded_.bundleId; }
    std::vector<DriverObject> &objects() { return objects_; } // registry ids are filled in once, when attached
    AudioObjectID toRegistry(AudioObjectID driverId) const;
    AudioObjectID toDriver(AudioObjectID registryId) const;
    AudioObjectID device() const; // the registry id of the driver's device

    // The HAL's calls passed on: the driver's status and sizes reach the caller unchanged; object ids in
    // answers are translated to registry ids. Under the manual clock a write returns once the notices it
    // caused were delivered.
    Boolean hasProperty(AudioObjectID registryId, const AudioObjectPropertyAddress &address) const;
    OSStatus isPropertySettable(AudioObjectID registryId, const AudioObjectPropertyAddress &address,
        Boolean *settable) const;
    OSStatus propertyDataSize(AudioObjectID registryId, const AudioObjectPropertyAddress &address,
        UInt32 qualifierSize, const void *qualifier, UInt32 *size) const;
    OSStatus propertyData(AudioObjectID registryId, const AudioObjectPropertyAddress &address, UInt32 qualifierSize,
        const void *qualifier, UInt32 *ioSize, void *data) const;
    OSStatus setPropertyData(AudioObjectID registryId, const AudioObjectPropertyAddress &address,
        UInt32 qualifierSize, const void *qualifier, UInt32 size, const void *data);

    // IO of the device (HostedIo.cpp).
    OSStatus startClient(const std::shared_ptr<sim::detail::ProcEntry> &proc, UInt32 bufferFrames);
    void stopClient(const sim::detail::ProcEntry *proc);
    // One IO cycle on the calling thread (manual clock); false when no client runs.
    bool runCycle(UInt32 frames, std::optional<Float64> inputSample = {}, std::optional<Float64> outputSample = {});
    void setBufferFrames(UInt32 frames);

    // Returns once the driver's queued requests and the notices and changes they cause were served.
    void settle();

    AudioServerPlugInDriverRef driverRef() const { return loaded_.driver; }

    // Called once the registry ids are given (registry lock held): makes the device's IO.
    void attached(UInt32 capacityFrames);

private:
    HostedDriver();
    struct Host {
        AudioServerPlugInHostInterface table; // first: the driver is handed a pointer to it
        HostedDriver *owner;
    };
    static OSStatus propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
        const AudioObjectPropertyAddress *addresses);
    static OSStatus requestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device,
        UInt64 action, void *info);

    bool readObjects(QString &error);
    void post(std::function<void()> task);
    void drainQueue();
    void serve();
    bool onServerThread() const { return std::this_thread::get_id() == serverThread_.get_id(); }
    void deliver(AudioObjectID driverObject, const std::vector<AudioObjectPropertyAddress> &addresses);
    void changeConfiguration(AudioObjectID driverDevice, UInt64 action, void *info);

    LoadedDriver loaded_;
    Host host_{};
    std::vector<DriverObject> objects_;
    std::unique_ptr<HostedIo> io_;

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<std::function<void()>> queue_;
    bool serving_ = false; // the server thread is inside a task
    bool stopping_ = false;
    std::atomic<bool> closed_{false};
    std::thread serverThread_;
};

} // namespace parv::platform::server
