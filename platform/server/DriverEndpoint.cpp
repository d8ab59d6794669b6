// Runs on the simulated device's IO thread: no lock, no allocation, one driver call per direction.

#include "server/DriverEndpoint.h"

#include <algorithm>
#include <cstring>

namespace parv::platform::server {

// Fits the caller's interleaved buffers to the driver's two channels through one scratch buffer
// that both directions share. The result of StartIO decides everything after it: when it is
// refused, readInput gives silence, writeOutput does nothing and no StopIO is sent. In a cycle
// readInput belongs before writeOutput, because only the write advances the sample time and both
// should carry the same one. Buffer and counter are unguarded, so the two calls must not overlap.
DriverEndpoint::DriverEndpoint(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID inputStream,
    AudioObjectID outputStream, UInt32 clientId)
    : driver_(driver), device_(device), inputStream_(inputStream), outputStream_(outputStream), clientId_(clientId),
      stereo_(new float[std::size_t(kMaxFrames) * 2]())
{
    started_ = (*driver_)->StartIO(driver_, device_, clientId_) == 0;
}

DriverEndpoint::~DriverEndpoint()
{
    if (started_)
        (*driver_)->StopIO(driver_, device_, clientId_);
}

AudioServerPlugInIOCycleInfo DriverEndpoint::cycle(bool input) const
{
    // Only the chosen direction's stamp is filled, and its flags declare the sample time alone, so
    // the host time in it carries no meaning.
    AudioServerPlugInIOCycleInfo info{};
    AudioTimeStamp &time = input ? info.mInputTime : info.mOutputTime;
    time.mSampleTime = double(sampleTime_);
    time.mFlags = kAudioTimeStampSampleTimeValid;
    return info;
}

void DriverEndpoint::readInput(float *interleaved, UInt32 frames, UInt32 channels)
{
    // Clearing the whole buffer first leaves silence wherever the copy below does not reach: after
    // a refused start, in channels past the second and in frames past the limit.
    std::memset(interleaved, 0, std::size_t(frames) * channels * sizeof(float));
    if (!started_ || channels == 0)
        return;
    // The scratch buffer holds 16384 frames. Of 20000 requested, the last 3616 stay silent.
    frames = std::min(frames, kMaxFrames);
    const AudioServerPlugInIOCycleInfo info = cycle(true);
    (*driver_)->DoIOOperation(driver_, device_, inputStream_, clientId_, kAudioServerPlugInIOOperationReadInput,
        frames, &info, stereo_.get(), nullptr);
    for (UInt32 f = 0; f < frames; ++f)
        for (UInt32 c = 0; c < std::min<UInt32>(channels, 2); ++c)
            interleaved[std::size_t(f) * channels + c] = stereo_[2 * f + c];
}

void DriverEndpoint::writeOutput(const float *interleaved, UInt32 frames, UInt32 channels)
{
    if (!started_ || channels == 0)
        return;
    frames = std::min(frames, kMaxFrames);
    // A mono source fills the left channel and leaves the right at zero; channels past the second
    // are dropped.
    for (UInt32 f = 0; f < frames; ++f)
        for (UInt32 c = 0; c < 2; ++c)
            stereo_[2 * f + c] = c < channels ? interleaved[std::size_t(f) * channels + c] : 0.0f;
    const AudioServerPlugInIOCycleInfo info = cycle(false);
    (*driver_)->DoIOOperation(driver_, device_, outputStream_, clientId_, kAudioServerPlugInIOOperationWriteMix,
        frames, &info, stereo_.get(), nullptr);
    // Counts the frames the driver was given, after the limit, so its timeline has no gaps.
    sampleTime_ += frames;
}

} // namespace parv::platform::server
