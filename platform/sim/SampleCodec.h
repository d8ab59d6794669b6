#pragma once

// The simulator's own sample conversion between floats and a stream's container (its description's
// flags, bytes and bits). Written apart from the engine's, so that tests through a device check one
// against the other.

#include "hal/CoreAudio.h"

#include <cstddef>
#include <cstdint>

namespace parv::platform::sim::detail {

// One sample, float in [-1, 1] (clamped) to the container at out.
void encodeSample(const AudioStreamBasicDescription &format, float value, std::uint8_t *out);
// One sample of the container at in, as a float (integers divided by 2^(bits-1)).
float decodeSample(const AudioStreamBasicDescription &format, const std::uint8_t *in);
// Bytes of one sample's container.
UInt32 sampleBytes(const AudioStreamBasicDescription &format);

} // namespace parv::platform::sim::detail
