#pragma once

// The capture session's view of the device it opens: the private aggregate as an input through the
// engine's device layer. The device layer sits above this room, so it installs the opener at start-up;
// without one every open fails. Calls come from the capture and monitor threads.

#include <QString>

#include <cstdint>
#include <memory>

namespace parv::platform::capture {

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    virtual bool start(QString &error) = 0;
    virtual bool witnessed() const = 0;
    virtual bool failed() const = 0;
    // Admits the prepared device into its private run-safety word; false when refused.
    virtual bool activate() = 0;
    // The tapped input reaches the lanes unmuted.
    virtual void unmuteInput() = 0;
    virtual std::uint32_t sampleRate() const = 0;
    virtual std::uint32_t inputChannels() const = 0;
    // One whole input frame (inputChannels floats), false when none is ready.
    virtual bool readInputFrame(float *frame) = 0;
    // Nanoseconds until the next input cycle is due (the last one's arrival plus one period); 0 when it is
    // due already or the device cannot tell.
    virtual std::int64_t nanosecondsToNextInput() const { return 0; }
    virtual bool close(QString &error) = 0;
};

// Prepares the device with this UID and object id as an input; null with error when it cannot.
using CaptureDeviceOpener = std::unique_ptr<CaptureDevice> (*)(const QString &uid, std::uint32_t deviceId,
    QString &error);
void setCaptureDeviceOpener(CaptureDeviceOpener opener);
std::unique_ptr<CaptureDevice> openCaptureDevice(const QString &uid, std::uint32_t deviceId, QString &error);

} // namespace parv::platform::capture
