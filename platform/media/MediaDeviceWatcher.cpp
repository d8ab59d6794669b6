// Listener callbacks run on the HAL's notification thread (or the changing thread under the manual clock);
// they only post to the context's thread.

#include "media/MediaDeviceWatcher.h"

#include <QMetaObject>
#include <QObject>

namespace parv::platform {

namespace {

constexpr AudioObjectPropertyAddress kWatched[] = {
    {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
    {kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
    {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
};

} // namespace

MediaDeviceWatcher::MediaDeviceWatcher(QObject *context, std::function<void()> inputsChanged,
                                       std::function<void()> outputsChanged)
    : context_(context), inputsChanged_(std::move(inputsChanged)), outputsChanged_(std::move(outputsChanged))
{
    for (const AudioObjectPropertyAddress &address : kWatched) {
        if (AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, &changed, this) != kAudioHardwareNoError)
            break;
        ++installed_;
    }
}

MediaDeviceWatcher::~MediaDeviceWatcher()
{
    // Once a removal returned its listener no longer runs, so nothing reads this object afterwards.
    for (int i = installed_ - 1; i >= 0; --i)
        AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kWatched[i], &changed, this);
}

OSStatus MediaDeviceWatcher::changed(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress *addresses,
                                     void *client)
{
    bool inputs = false;
    bool outputs = false;
    for (UInt32 i = 0; i < count; ++i) {
        const AudioObjectPropertySelector selector = addresses[i].mSelector;
        inputs |= selector == kAudioHardwarePropertyDevices || selector == kAudioHardwarePropertyDefaultInputDevice;
        outputs |= selector == kAudioHardwarePropertyDevices || selector == kAudioHardwarePropertyDefaultOutputDevice;
    }
    static_cast<MediaDeviceWatcher *>(client)->post(inputs, outputs);
    return kAudioHardwareNoError;
}

void MediaDeviceWatcher::post(bool inputs, bool outputs)
{
    // Copies of the callbacks: a posted call may run after this watcher is gone; Qt drops it with the context.
    if (inputs && inputsChanged_)
        QMetaObject::invokeMethod(context_, inputsChanged_, Qt::QueuedConnection);
    if (outputs && outputsChanged_)
        QMetaObject::invokeMethod(context_, outputsChanged_, Qt::QueuedConnection);
}

} // namespace parv::platform
