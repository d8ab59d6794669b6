#pragma once

// What QMediaDevices' audioInputsChanged and audioOutputsChanged would tell, which Qt 6.4 never signals
// here: HAL listeners on the system's device list and on its default input and output, each change queued
// to the context object's thread. A device-list change tells both directions.

#include "hal/CoreAudio.h"

#include <functional>

class QObject;

namespace parv::platform {

class MediaDeviceWatcher
{
public:
    // The callbacks run on the context's thread and never after the context is gone. The context outlives
    // the watcher (it owns it).
    MediaDeviceWatcher(QObject *context, std::function<void()> inputsChanged, std::function<void()> outputsChanged);
    ~MediaDeviceWatcher();
    MediaDeviceWatcher(const MediaDeviceWatcher &) = delete;
    MediaDeviceWatcher &operator=(const MediaDeviceWatcher &) = delete;

    // Every listener was installed.
    bool listening() const { return installed_ == 3; }

private:
    static OSStatus changed(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress *addresses,
                            void *client);
    void post(bool inputs, bool outputs);

    QObject *context_;
    std::function<void()> inputsChanged_;
    std::function<void()> outputsChanged_;
    int installed_ = 0;
};

} // namespace parv::platform
