#pragma once

// The live device's audio through a loaded driver: each simulated IO cycle becomes a read-input into the
// input buffer and a write-mix of what the device's procedures played, at the endpoint's running sample
// time. The endpoint is one IO client of the driver from construction to destruction.

#include "hal/AudioServerPlugIn.h"
#include "sim/DeviceEndpoint.h"

#include <cstdint>
#include <memory>

namespace parv::platform::server {

class DriverEndpoint final : public sim::DeviceEndpoint {
public:
    DriverEndpoint(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID inputStream,
        AudioObjectID outputStream, UInt32 clientId);
    ~DriverEndpoint() override;
    DriverEndpoint(const DriverEndpoint &) = delete;
    DriverEndpoint &operator=(const DriverEndpoint &) = delete;

    // False when the driver refused to start IO for this client.
    bool started() const { return started_; }

    void readInput(float *interleaved, UInt32 frames, UInt32 channels) override;
    void writeOutput(const float *interleaved, UInt32 frames, UInt32 channels) override;

private:
    static constexpr UInt32 kMaxFrames = 16384;
    AudioServerPlugInIOCycleInfo cycle(bool input) const;

    AudioServerPlugInDriverRef driver_;
    AudioObjectID device_, inputStream_, outputStream_;
    UInt32 clientId_;
    bool started_ = false;
    std::uint64_t sampleTime_ = 0; // advanced by each write-mix
    std::unique_ptr<float[]> stereo_; // the driver's two channels, made once
};

} // namespace parv::platform::server
