#pragma once

// The source and sink behind one simulated device: what its input streams capture and where its output
// streams' audio goes. A scripted live device's stand-in loops its output back to its input (the hosted
// driver's device runs its own cycle). Both calls run on the device's IO thread, once per cycle, and must
// not block.

#include "hal/CoreAudio.h"

#include <QString>

#include <memory>

namespace parv::platform::sim {

class DeviceEndpoint {
public:
    virtual ~DeviceEndpoint() = default;
    // Fills frames × channels interleaved floats at the device rate (silence when there is nothing).
    virtual void readInput(float *interleaved, UInt32 frames, UInt32 channels) = 0;
    // Takes frames × channels interleaved floats that the device's IO procedures played this cycle.
    virtual void writeOutput(const float *interleaved, UInt32 frames, UInt32 channels) = 0;
};

// Serves the device with this UID (replacing its signal and the stand-in); an empty pointer restores them.
void setDeviceEndpoint(const QString &uid, std::shared_ptr<DeviceEndpoint> endpoint);

} // namespace parv::platform::sim
