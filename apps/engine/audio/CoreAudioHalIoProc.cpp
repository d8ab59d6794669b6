// The device's IO procedure (Core Audio IO thread) and its property listener (notification thread). Both
// reach the endpoint state only through the callback cookie; neither allocates nor locks, and output
// buffers are zeroed first so that every early return is silence.

#include "audio/CoreAudioHalData.h"

#include "time/MachTime.h"

#include <cstring>

namespace parv::engine {

using namespace private_audio::coreaudio;

namespace {

// The common frame count of the output buffers with data, as the timing observer counts it; 0 when they
// do not agree with the layout.
std::uint32_t observedFrames(const Layout &layout, const AudioBufferList &list)
{
    // The count must match the layout before the loop, because b indexes layout.channels as well
    // as the list.
    if (list.mNumberBuffers < 1 || list.mNumberBuffers > MaxBuffers || list.mNumberBuffers != layout.bufferCount)
        return 0;
    std::uint32_t frames = 0;
    // Needed beside frames because 0 is a possible count: a first buffer of 0 bytes followed by
    // one of 512 frames must still count as a disagreement.
    bool seen = false;
    for (UInt32 b = 0; b < list.mNumberBuffers; ++b) {
        const AudioBuffer &buffer = list.mBuffers[b];
        if (!buffer.mData)
            continue;
        // Bytes of one frame in this buffer: 2 channels of 4-byte samples make 8, so 4096 bytes
        // are 512 frames. A zero product is refused before it can reach the modulo and the
        // divisions.
        const std::uint32_t frameBytes = buffer.mNumberChannels * layout.bytesPerSample;
        if (buffer.mNumberChannels != layout.channels[b] || frameBytes == 0 || buffer.mDataByteSize % frameBytes != 0
            || buffer.mDataByteSize / frameBytes > layout.maxFrames)
            return 0;
        const std::uint32_t q = buffer.mDataByteSize / frameBytes;
        if (seen && q != frames)
            return 0;
        frames = q;
        seen = true;
    }
    return frames;
}

} // namespace

OSStatus CoreAudioHal::Data::io(AudioObjectID, const AudioTimeStamp *now, const AudioBufferList *inputData,
    const AudioTimeStamp *inputTime, AudioBufferList *outputData, const AudioTimeStamp *outputTime, void *clientData)
{
    std::uint64_t entryNs = 0;
    // The entry time is taken before the clearing, so the duration later given to the timing
    // observer includes it.
    if (outputData) {
        entryNs = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
        for (UInt32 b = 0; b < outputData->mNumberBuffers; ++b) {
            if (outputData->mBuffers[b].mData && outputData->mBuffers[b].mDataByteSize)
                std::memset(outputData->mBuffers[b].mData, 0, outputData->mBuffers[b].mDataByteSize);
        }
    }
    auto *slot = static_cast<cookies::Slot *>(clientData);
    // A null result returns without leave; a non-null one must be matched by exactly one leave,
    // since close waits for the entries still inside.
    EndpointState *state = cookies::enter(slot);
    if (!state)
        return 0; // closing: silence, state untouched

    // An endpoint works in one direction, so buffers the device passes for the other are counted
    // as none and at most one of the two counts is non-zero.
    const std::uint32_t inputCount =
        inputData && state->input && state->inputLayout().bufferCount ? inputData->mNumberBuffers : 0;
    const std::uint32_t outputCount =
        outputData && !state->input && state->outputLayout().bufferCount ? outputData->mNumberBuffers : 0;
    OSStatus result = 0;
    // Checked before the copies below, which would otherwise write past the fixed arrays. The
    // endpoint is invalidated, and the output keeps the zeros written above.
    if (inputCount > MaxBuffers || outputCount > MaxBuffers) {
        state->invalidate(BufferLayout);
        result = kAudioHardwareUnspecifiedError;
    } else {
        InputBuffer inputs[MaxBuffers];
        OutputBuffer outputs[MaxBuffers];
        for (std::uint32_t b = 0; b < inputCount; ++b)
            inputs[b] = {inputData->mBuffers[b].mData, inputData->mBuffers[b].mDataByteSize,
                inputData->mBuffers[b].mNumberChannels};
        for (std::uint32_t b = 0; b < outputCount; ++b)
            outputs[b] = {outputData->mBuffers[b].mData, outputData->mBuffers[b].mDataByteSize,
                outputData->mBuffers[b].mNumberChannels};
        EndpointState::InputTiming timing;
        if (inputCount || outputCount)
            timing.arrivalNs = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
        // Ticks become nanoseconds by numer/denom: with 125/3, 24 ticks are 1000 ns. The product
        // is formed in 128 bits because a large tick count times the numerator can exceed 64, and
        // a zero denominator skips the division.
        if (now && (now->mFlags & kAudioTimeStampHostTimeValid) && state->hostTicksDenom)
            timing.cycleNs = std::uint64_t(
                static_cast<unsigned __int128>(now->mHostTime) * state->hostTicksNumer / state->hostTicksDenom);
        if (inputCount && inputTime) {
            // An unusable host time is passed on as 0, whereas the sample time has its own
            // validity flag.
            timing.hostTime = (inputTime->mFlags & kAudioTimeStampHostTimeValid) ? inputTime->mHostTime : 0;
            timing.sampleTime = inputTime->mSampleTime;
            timing.sampleTimeValid = (inputTime->mFlags & kAudioTimeStampSampleTimeValid) != 0;
        }
        // A direction without buffers is passed as a null pointer with count 0. Failure reaches
        // the system only as this procedure's status.
        const bool ok = state->callback(inputCount ? inputs : nullptr, inputCount, outputCount ? outputs : nullptr,
            outputCount, &timing);
        result = ok ? 0 : kAudioHardwareUnspecifiedError;
    }
    // Runs after a failed callback too, so the observer also sees those cycles. A non-zero
    // outputCount implies that outputData is non-null and that entryNs was taken.
    if (!state->input && outputCount) {
        audio::CallbackTiming::Sample sample;
        sample.entryNs = entryNs;
        sample.exitNs = clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
        if (outputTime) {
            sample.hostTime = outputTime->mHostTime;
            sample.sampleTime = outputTime->mSampleTime;
            sample.sampleTimeValid = (outputTime->mFlags & kAudioTimeStampSampleTimeValid) != 0;
            sample.hostTimeValid = (outputTime->mFlags & kAudioTimeStampHostTimeValid) != 0;
        }
        sample.sampleRate = state->layout.sampleRate;
        sample.frames = observedFrames(state->layout, *outputData);
        state->timing.observe(sample);
    }
    // Must come after the last use of state: once the final entry has left, close may destroy it.
    cookies::leave(slot);
    return result;
}

OSStatus CoreAudioHal::Data::changed(AudioObjectID, UInt32, const AudioObjectPropertyAddress *, void *clientData)
{
    // Any watched change fails the device for good; recovery is closing it and opening a new one.
    auto *slot = static_cast<cookies::Slot *>(clientData);
    // After close has gated the slot, a late notification gets no state here and does nothing.
    if (EndpointState *state = cookies::enter(slot)) {
        state->invalidate(DeviceChange);
        cookies::leave(slot);
    }
    return 0;
}

} // namespace parv::engine
