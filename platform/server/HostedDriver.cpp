// One hosted driver: loading and reading its object tree, the HAL's calls passed on to it, and the server's
// thread that delivers its change notices and serves its configuration-change requests.

#include "server/HostedDriver.h"

#include "hostrt/Dispatch.h"
#include "server/HostedIo.h"
#include "sim/DeviceIoState.h"
#include "sim/SimulatorState.h"
#include "thread/ThreadName.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace parv::platform::server {

using namespace sim::detail;

namespace {

// Puts one loaded driver behind the HAL, translating object ids as calls and answers pass through.
// What the driver calls back with is not acted on at once: it becomes a task in a queue, and the
// server's thread runs the tasks in order, delivering notices or changing the configuration with
// IO suspended. Callers that need those effects wait until the queue is empty and no task runs.
// open starts the thread and then loads the driver, attached adds the IO once registry ids exist,
// and close ends IO, queue and thread before the module goes.
constexpr UInt32 fcc(const char (&c)[5]) { return parvFourCC(c); }

AudioObjectPropertyAddress globalAddress(UInt32 selector)
{
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Answers that carry object ids, which the HAL translates between the driver's ids and its own.
bool carriesIds(AudioObjectPropertySelector selector)
{
    // A selector whose answer holds ids has to be listed, or propertyData would pass the driver's
    // own ids to the HAL. The answer is treated as a plain array of 32-bit ids, so a structure
    // that mixes ids with other data must not be added.
    static constexpr UInt32 selectors[] = {fcc("ownd"), fcc("dev#"), fcc("stm#"), fcc("ctrl"), fcc("akin"),
        fcc("stdv"), fcc("uidd")};
    return std::find(std::begin(selectors), std::end(selectors), selector) != std::end(selectors);
}

template <class T>
bool read(AudioServerPlugInDriverRef driver, AudioObjectID object, UInt32 selector, T &value)
{
    const AudioObjectPropertyAddress address = globalAddress(selector);
    UInt32 size = sizeof value;
    // An answer of another size counts as a failure, although value may have been written by then.
    return (*driver)->GetPropertyData(driver, object, 0, &address, 0, nullptr, size, &size, &value) == 0
        && size == sizeof value;
}

std::vector<AudioObjectID> readIds(AudioServerPlugInDriverRef driver, AudioObjectID object, UInt32 selector)
{
    const AudioObjectPropertyAddress address = globalAddress(selector);
    UInt32 size = 0;
    if ((*driver)->GetPropertyDataSize(driver, object, 0, &address, 0, nullptr, &size) != 0)
        return {};
    std::vector<AudioObjectID> ids(size / 4);
    if (ids.empty() || (*driver)->GetPropertyData(driver, object, 0, &address, 0, nullptr, size, &size, ids.data()) != 0)
        return {};
    // The list may have shrunk between the two calls, so the second size decides: 12 bytes
    // announced and 8 delivered leave two ids of three. An empty result stands for an error as
    // well as for no objects.
    ids.resize(size / 4);
    return ids;
}

QString readText(AudioServerPlugInDriverRef driver, AudioObjectID object, UInt32 selector)
{
    CFStringRef text = nullptr;
    if (!read(driver, object, selector, text) || !text)
        return {};
    const QString result = toQString(text);
    // The driver hands over a reference with the string; it is given back once the text has been
    // copied.
    CFRelease(text);
    return result;
}

} // namespace

HostedDriver::HostedDriver() = default;

HostedDriver::~HostedDriver()
{
    close();
}

std::shared_ptr<HostedDriver> HostedDriver::open(const QString &bundle, QString &error)
{
    // The constructor is private, which make_shared cannot reach.
    std::shared_ptr<HostedDriver> hosted(new HostedDriver);
    // The driver gets only a pointer to the table; the callbacks cast it back to Host and find
    // this object through owner, so it is set before the driver is loaded.
    hosted->host_.owner = hosted.get();
    hosted->host_.table.PropertiesChanged = &HostedDriver::propertiesChanged;
    hosted->host_.table.RequestDeviceConfigurationChange = &HostedDriver::requestConfigurationChange;
    hosted->host_.table.CopyFromStorage = [](AudioServerPlugInHostRef, CFStringRef, CFTypeRef *out) -> OSStatus {
        if (out)
            *out = nullptr;
        return kAudioHardwareUnknownPropertyError; // nothing stored for the driver here
    };
    hosted->host_.table.WriteToStorage = [](AudioServerPlugInHostRef, CFStringRef, CFTypeRef) -> OSStatus {
        return kAudioHardwareUnsupportedOperationError;
    };
    hosted->host_.table.DeleteFromStorage = [](AudioServerPlugInHostRef, CFStringRef) -> OSStatus {
        return kAudioHardwareUnsupportedOperationError;
    };
    try {
        // Started before the load because the driver may call the host from within Initialize.
        // Such early tasks have no effect: deliver returns while the registry does not hold this
        // object, and changeConfiguration returns while there is no IO.
        hosted->serverThread_ = std::thread(&HostedDriver::serve, hosted.get());
    } catch (const std::system_error &e) {
        error = QStringLiteral("the audio server cannot start its thread: ") + QString::fromLocal8Bit(e.what());
        // Neither thread nor driver exists yet, so the destructor's close is made to return at
        // once.
        hosted->closed_.store(true);
        return nullptr;
    }
    if (!loadDriverBundle(bundle, QStringLiteral("io.parv.audio.driver"), &hosted->host_.table, hosted->loaded_, error)
        || !hosted->readObjects(error)) {
        // Covers both failures: after a failed load loaded_ is empty and only the thread has to
        // end, while after failed reading the driver is unloaded too.
        hosted->close();
        return nullptr;
    }
    return hosted;
}

bool HostedDriver::readObjects(QString &error)
{
    const AudioServerPlugInDriverRef driver = loaded_.driver;
    constexpr AudioObjectID plugIn = 1; // a server plug-in's own object id
    // The root of the search. The loop below starts from this entry and appends what it finds, so
    // a plug-in 1 owning 2, which owns 3 and 4, is stored as 1, 2, 3, 4.
    objects_.push_back({plugIn, kAudioPlugInClassID, 0});
    AudioObjectID driverDevice = 0, inputStream = 0, outputStream = 0;
    // Breadth first over what each object owns.
    for (std::size_t i = 0; i < objects_.size(); ++i) {
        // Copied, and the loop runs by index, because push_back can move the vector's elements.
        // The walk relies on ownership being a tree, as it keeps no record of objects already
        // seen.
        const AudioObjectID owner = objects_[i].driverId;
        for (AudioObjectID id : readIds(driver, owner, fcc("ownd"))) {
            DriverObject o;
            o.driverId = id;
            o.driverOwner = owner;
            // The class is the one property an object must answer, since it decides how the object
            // is used. The reads further down are not checked, so a device whose rate cannot be
            // read is still accepted.
            if (!read(driver, id, fcc("clas"), o.classId)) {
                error = QStringLiteral("the driver's object %1 names no class").arg(id);
                return false;
            }
            if (o.classId == kAudioDeviceClassID) {
                o.uid = readText(driver, id, fcc("uid "));
                o.name = readText(driver, id, fcc("lnam"));
                read(driver, id, fcc("nsrt"), o.rate);
                // The first device counts, but for streams the last one found in each direction.
                // attached chooses the same way, and the two must stay in step, or the objects
                // checked here are not the ones used for IO.
                if (!driverDevice)
                    driverDevice = id;
            } else if (o.classId == kAudioStreamClassID) {
                read(driver, id, fcc("sdir"), o.direction);
                read(driver, id, fcc("sfmt"), o.format);
                (o.direction ? inputStream : outputStream) = id;
            }
            objects_.push_back(o);
        }
    }
    if (!driverDevice || !inputStream || !outputStream) {
        error = QStringLiteral("the driver publishes no device with an input and an output stream");
        return false;
    }
    return true;
}

void HostedDriver::attached(UInt32 capacityFrames)
{
    AudioObjectID driverDevice = 0, inputStream = 0, outputStream = 0;
    QString deviceName;
    for (const DriverObject &o : objects_) {
        if (o.classId == kAudioDeviceClassID && !driverDevice) {
            driverDevice = o.driverId;
            deviceName = o.name;
        } else if (o.classId == kAudioStreamClassID)
            (o.direction ? inputStream : outputStream) = o.driverId;
    }
    // The registry id goes on to the clients' procedures with each cycle, so toRegistry must
    // already know it here; before the ids are given it would answer 0.
    io_ = std::make_unique<HostedIo>(loaded_.driver, driverDevice, inputStream, outputStream,
        toRegistry(driverDevice), capacityFrames, deviceName);
}

OSStatus HostedDriver::startClient(const std::shared_ptr<ProcEntry> &proc, UInt32 bufferFrames)
{
    // No client starts before attached has made the IO or once close has begun.
    return io_ && !closed_.load() ? io_->start(proc, bufferFrames) : kAudioHardwareNotRunningError;
}

void HostedDriver::stopClient(const ProcEntry *proc)
{
    if (io_)
        io_->stop(proc);
}

bool HostedDriver::runCycle(UInt32 frames, std::optional<Float64> inputSample, std::optional<Float64> outputSample)
{
    return io_ && io_->cycle(frames, inputSample, outputSample);
}

void HostedDriver::setBufferFrames(UInt32 frames)
{
    if (io_)
        io_->setBufferFrames(frames);
}

void HostedDriver::close()
{
    // The first caller does the work and later ones return at once, without waiting for it to
    // finish. The flag also turns away new clients and configuration changes from here on.
    if (closed_.exchange(true))
        return;
    // Must come while the module is loaded, since it calls StopIO for the running clients and
    // waits for cycles and the device thread to end.
    if (io_)
        io_->stopAll();
    // Requests the driver queued may still call the host: they run now, and find it closing.
    ParvDispatch_Drain();
    {
        // The flag changes under the mutex so that a waiting thread cannot miss it between testing
        // its condition and going to sleep. From here post drops new tasks, but serve still runs
        // those already queued.
        std::unique_lock lock(queueMutex_);
        stopping_ = true;
        queueChanged_.notify_all();
    }
    if (serverThread_.joinable()) {
        // A thread cannot join itself, so a close from within a task detaches instead.
        if (onServerThread())
            serverThread_.detach();
        else
            serverThread_.join();
    }
    // The destructor of HostedIo may still call the driver, so it has to run before the module is
    // unloaded.
    io_.reset();
    unloadDriverBundle(loaded_);
}

// An id the driver did not publish when it was loaded gives kAudioObjectUnknown, which deliver
// takes as a reason to drop the notice.
AudioObjectID HostedDriver::toRegistry(AudioObjectID driverId) const
{
    for (const DriverObject &o : objects_) {
        if (o.driverId == driverId)
            return o.registryId;
    }
    return kAudioObjectUnknown;
}

// The calls below do not test for an unknown object. They pass kAudioObjectUnknown on, and the
// driver's answer to it is what the caller gets.
AudioObjectID HostedDriver::toDriver(AudioObjectID registryId) const
{
    for (const DriverObject &o : objects_) {
        if (o.registryId == registryId)
            return o.driverId;
    }
    return kAudioObjectUnknown;
}

AudioObjectID HostedDriver::device() const
{
    for (const DriverObject &o : objects_) {
        if (o.classId == kAudioDeviceClassID)
            return o.registryId;
    }
    return kAudioObjectUnknown;
}

Boolean HostedDriver::hasProperty(AudioObjectID registryId, const AudioObjectPropertyAddress &address) const
{
    // The 0 stands where the client's process id goes, here and in the other property calls, so
    // the driver is not told who asks.
    return (*loaded_.driver)->HasProperty(loaded_.driver, toDriver(registryId), 0, &address);
}

OSStatus HostedDriver::isPropertySettable(AudioObjectID registryId, const AudioObjectPropertyAddress &address,
    Boolean *settable) const
{
    return (*loaded_.driver)->IsPropertySettable(loaded_.driver, toDriver(registryId), 0, &address, settable);
}

OSStatus HostedDriver::propertyDataSize(AudioObjectID registryId, const AudioObjectPropertyAddress &address,
    UInt32 qualifierSize, const void *qualifier, UInt32 *size) const
{
    return (*loaded_.driver)->GetPropertyDataSize(
        loaded_.driver, toDriver(registryId), 0, &address, qualifierSize, qualifier, size);
}

OSStatus HostedDriver::propertyData(AudioObjectID registryId, const AudioObjectPropertyAddress &address,
    UInt32 qualifierSize, const void *qualifier, UInt32 *ioSize, void *data) const
{
    // Without a size there is no telling how much of data is valid, so the driver is offered a
    // capacity of 0 and nothing is translated.
    if (!ioSize)
        return (*loaded_.driver)->GetPropertyData(
            loaded_.driver, toDriver(registryId), 0, &address, qualifierSize, qualifier, 0, nullptr, data);
    // Kept because the driver overwrites ioSize. The translation stays within the smaller of the
    // two: with room for 8 bytes and a reported size of 12, two ids are translated and nothing
    // past the buffer is touched.
    const UInt32 capacity = *ioSize;
    const OSStatus status = (*loaded_.driver)->GetPropertyData(
        loaded_.driver, toDriver(registryId), 0, &address, qualifierSize, qualifier, capacity, ioSize, data);
    if (status == 0 && data && carriesIds(address.mSelector)) {
        auto *ids = static_cast<std::uint8_t *>(data);
        for (UInt32 at = 0; at + 4 <= std::min(*ioSize, capacity); at += 4) {
            AudioObjectID id;
            // Copied through a local variable because the caller's buffer need not be aligned for
            // a 32-bit id.
            std::memcpy(&id, ids + at, 4);
            id = id == kAudioObjectUnknown ? id : toRegistry(id);
            std::memcpy(ids + at, &id, 4);
        }
    }
    return status;
}

OSStatus HostedDriver::setPropertyData(AudioObjectID registryId, const AudioObjectPropertyAddress &address,
    UInt32 qualifierSize, const void *qualifier, UInt32 size, const void *data)
{
    const OSStatus status = (*loaded_.driver)->SetPropertyData(
        loaded_.driver, toDriver(registryId), 0, &address, qualifierSize, qualifier, size, data);
    // Under the manual clock what the write reported reaches listeners before the call returns, from the
    // server's thread. Under the real-time clock it arrives later, as from the audio server: a listener on the
    // notification thread may itself write while the server's thread waits for that thread.
    if (manualClock.load(std::memory_order_acquire) && !onServerThread())
        drainQueue();
    return status;
}

void HostedDriver::post(std::function<void()> task)
{
    std::lock_guard lock(queueMutex_);
    // Once stopping, the server's thread may already have ended, and a task queued now might never
    // run.
    if (stopping_)
        return;
    queue_.push_back(std::move(task));
    // Wakes all waiters because serve and drainQueue share the condition variable; waking just one
    // could pick a drainQueue that goes back to sleep while the task stays unserved.
    queueChanged_.notify_all();
}

void HostedDriver::drainQueue()
{
    std::unique_lock lock(queueMutex_);
    // An empty queue is not enough, as the last task leaves the queue before it runs. Stopping
    // ends the wait too, so no caller is left hanging during close.
    queueChanged_.wait(lock, [&] { return stopping_ || (queue_.empty() && !serving_); });
}

void HostedDriver::settle()
{
    // Inside a task serving_ is true, so waiting here for it to turn false would never end.
    // setPropertyData avoids its wait for the same reason.
    if (onServerThread())
        return;
    // Dispatch goes first because its blocks may call the host and thereby queue tasks, which the
    // second wait then covers.
    ParvDispatch_Drain();
    drainQueue();
}

void HostedDriver::serve()
{
    pthread_setname_np("parv-server");
    std::unique_lock lock(queueMutex_);
    for (;;) {
        queueChanged_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Tests the queue and not stopping_, so tasks accepted before the stop are still run.
        if (queue_.empty())
            return; // stopping, with nothing left
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock that removed the task, so drainQueue cannot find an empty queue
        // and an idle thread while a task is in hand.
        serving_ = true;
        // Tasks run unlocked because the driver can call the host from within them, and post takes
        // this mutex.
        lock.unlock();
        task();
        lock.lock();
        serving_ = false;
        queueChanged_.notify_all();
    }
}

OSStatus HostedDriver::propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
    const AudioObjectPropertyAddress *addresses)
{
    auto *self = reinterpret_cast<const Host *>(host)->owner;
    if (!addresses || count == 0)
        return 0;
    // The array belongs to the driver's call and may be gone when the task runs, hence a copy.
    std::vector<AudioObjectPropertyAddress> changed(addresses, addresses + count);
    // Never inside the driver's call: the server's thread delivers the notice.
    self->post([self, object, changed = std::move(changed)] { self->deliver(object, changed); });
    return 0;
}

OSStatus HostedDriver::requestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device,
    UInt64 action, void *info)
{
    auto *self = reinterpret_cast<const Host *>(host)->owner;
    // Returning 0 means that the request was queued, not that it was carried out. action and info
    // are not looked at; they go back to the driver as they came.
    self->post([self, device, action, info] { self->changeConfiguration(device, action, info); });
    return 0;
}

void HostedDriver::deliver(AudioObjectID driverObject, const std::vector<AudioObjectPropertyAddress> &addresses)
{
    {
        auto lock = lockLoaded();
        Registry &r = registry();
        // By the time the task runs the registry may hold another driver or none, and this one's
        // ids would then mean nothing there.
        if (r.hosted.get() != this)
            return;
        const AudioObjectID object = toRegistry(driverObject);
        if (object == kAudioObjectUnknown)
            return;
        for (const AudioObjectPropertyAddress &a : addresses)
            noteChange(r, object, a);
    }
    // Placed after the block so that the registry lock is released first; changeConfiguration does
    // the same.
    flushNotifications();
}

void HostedDriver::changeConfiguration(AudioObjectID driverDevice, UInt64 action, void *info)
{
    // Without IO there is nothing to suspend, and after close has begun the driver is about to be
    // unloaded.
    if (closed_.load() || !io_)
        return;
    // Returns once no cycle is under way and each active client has had its StopIO, so the driver
    // changes its configuration with no IO running.
    io_->suspend();
    const OSStatus status =
        (*loaded_.driver)->PerformDeviceConfigurationChange(loaded_.driver, driverDevice, action, info);
    // The HAL's record of the device's rate and its streams' formats follows what the driver now answers.
    Float64 rate = 0;
    // Read again whatever the status was, because the driver's present answer counts and not the
    // outcome of the request. The formats of all streams are refreshed along with it.
    read(loaded_.driver, driverDevice, fcc("nsrt"), rate);
    for (DriverObject &o : objects_) {
        if (o.classId == kAudioDeviceClassID && o.driverId == driverDevice)
            o.rate = rate;
        else if (o.classId == kAudioStreamClassID)
            read(loaded_.driver, o.driverId, fcc("sfmt"), o.format);
    }
    // Only a change that succeeded is carried into the registry and announced. The lock is taken
    // here, after the driver's calls above, since none of them may run under it.
    if (status == 0) {
        {
            auto lock = lockLoaded();
            Registry &r = registry();
            if (r.hosted.get() == this)
                refreshMirrorsLocked(r, *this, true);
        }
        flushNotifications();
    }
    // Runs after a failed change too, or the clients would stay paused. It restarts them and
    // anchors the timeline at the driver's current rate: going from 48000 to 96000 with a 1:1
    // timebase, a frame shrinks from about 20833 ticks to 10417.
    io_->resume();
}

} // namespace parv::platform::server
