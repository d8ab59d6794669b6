// Producer thread: the microphone calibration capture. One block of the armed source is copied into the
// calibration ring while the microphone may be heard; a privacy change cancels the take instead. No
// allocation, lock or wait: the block is built on the stack and copied into a preallocated slot.

#include "audio/realtime/WasapiAudioData.h"

#include "effects/Mixer.h"

#include <algorithm>

namespace parv::engine {

void WasapiAudio::Data::captureCalibration(std::uint64_t sourceId, const float *samples, std::uint64_t frames)
{
    // Acquire on the target: the armed source and token stored before it come with it.
    const std::uint64_t target = calibrationTarget.load(std::memory_order_acquire);
    const std::uint64_t token = calibrationToken.load(std::memory_order_relaxed);
    constexpr std::uint64_t kMaxFrames = WasapiAudio::CalibrationBlock{}.samples.size() / 2;
    if (sourceId == 0 || frames > kMaxFrames || !samples || sourceId != target)
        return;

    const bool privateNow = !mixer || mixer->settings.micMuted || mixer->settings.emergency
        || (sharedEmergency && sharedEmergency->load(std::memory_order_acquire));
    if (privateNow) {
        // Only the one compare-and-swap that disarms the take counts the cancel.
        std::uint64_t armed = sourceId;
        if (calibrationArmed.compare_exchange_strong(armed, 0, std::memory_order_acq_rel)) {
            calibrationTarget.store(0, std::memory_order_release);
            calibrationDrops.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }

    // Only the frames the microphone delivered: a priming or short block's silence stays out of the take.
    if (sourceId == calibrationHeldSource)
        frames = std::min(frames, calibrationHeldFrames);
    if (frames == 0)
        return;
    if (calibrationBlocks.full()) {
        calibrationDrops.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    WasapiAudio::CalibrationBlock block;
    block.token = token;
    block.frames = frames;
    std::copy_n(samples, frames * 2, block.samples.begin());
    if (!calibrationBlocks.push(block))
        calibrationDrops.fetch_add(1, std::memory_order_relaxed);
}

} // namespace parv::engine
