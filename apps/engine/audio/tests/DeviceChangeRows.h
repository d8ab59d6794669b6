#pragma once

// The changes a running output must notice: it reports itself dead or changes its rate, in the global or
// the output scope.

#include "sim/Simulator.h"

#include <array>

namespace parv::testing {

struct DeviceChange {
    const char *name;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    const void *value;
    UInt32 size;
};

inline const std::array<DeviceChange, 4> &deadOrReRatedOutputs()
{
    static const Float64 rate = 44100;
    static const UInt32 dead = 0;
    static const std::array<DeviceChange, 4> rows{{
        {"dead, global", kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, &dead, 4},
        {"dead, output", kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeOutput, &dead, 4},
        {"re-rated, global", kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, &rate, 8},
        {"re-rated, output", kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeOutput, &rate, 8},
    }};
    return rows;
}

// Makes the change on the device, as its driver would.
inline void applyDeviceChange(AudioObjectID device, const DeviceChange &row)
{
    platform::sim::setBytes(device, {row.selector, row.scope, kAudioObjectPropertyElementMain}, row.value, row.size);
}

} // namespace parv::testing
