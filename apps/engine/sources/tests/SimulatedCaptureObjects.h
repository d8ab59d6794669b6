#pragma once

// A machine with a playing player, what a capture leaves on the simulated platform (counted through the HAL
// as the engine sees it) and a wait on the real clock: shared by the capture session's tests and its
// ThreadSanitizer soak.

#include "hal/CoreAudio.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace parv::testing {

// A player on a 44.1 kHz speaker whose clock runs 1000 ppm fast plays a 1 kHz tone.
inline constexpr std::uint32_t kCapturePlayerPid = 71001;
inline constexpr const char *kCapturePlayerMachine = R"({
  "devices": [{"uid": "spk", "sampleRate": 44100, "clockPpm": 1000, "bufferFrames": 441,
               "output": {"channels": 2, "terminal": "spkr"}}],
  "defaultOutput": "spk",
  "processes": [
    {"pid": 71001, "path": "/Applications/Player.app/Contents/MacOS/Player",
     "audio": {"runningOutput": true, "signal": {"kind": "tone", "frequency": 1000, "amplitude": 0.5}}}
  ]
})";

// Polls every 5 ms until the condition holds; false after the limit.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The process taps that exist.
inline std::size_t taps()
{
    const AudioObjectPropertyAddress a{kAudioHardwarePropertyTapList, kAudioObjectPropertyScopeGlobal, 0};
    UInt32 size = 0;
    AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size);
    return size / 4;
}

// The aggregate devices that exist.
inline std::size_t aggregates()
{
    std::size_t n = 0;
    const AudioObjectPropertyAddress a{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
    UInt32 size = 0;
    AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size);
    std::vector<AudioObjectID> ids(size / 4);
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data());
    const AudioObjectPropertyAddress c{kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, 0};
    for (AudioObjectID id : ids) {
        AudioClassID k = 0;
        UInt32 s = 4;
        AudioObjectGetPropertyData(id, &c, 0, nullptr, &s, &k);
        n += k == kAudioAggregateDeviceClassID;
    }
    return n;
}

} // namespace parv::testing
