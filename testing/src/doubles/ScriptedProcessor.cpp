// process, reset and snapshot run on the graph's (producer) thread: no allocation, no lock.
// prepare and scriptedModule run on the test's thread.
#include <parv/testing/ScriptedProcessor.h>

#include <algorithm>
#include <limits>

namespace parv::testing {

bool ScriptedProcessor::prepare(modules::Format const &format, std::string &)
{
    channels_ = format.channels;
    // The latency is taken from the script once, here, because the ring is sized from it: 3 frames
    // of 2 channels need 6 floats. Changing it in the script later has no effect until the next
    // prepare. Allocating here keeps process free of it.
    latency_ = script_->latencyFrames;
    delay_.assign(std::uint64_t(latency_) * std::uint64_t(channels_), 0.0f);
    delayPosition_ = 0;
    return true;
}

bool ScriptedProcessor::process(modules::Block const &block, modules::Events events)
{
    ProcessorScript &s = *script_;
    ++s.processCalls;
    s.eventsReceived += events.count;
    s.lastPosition = block.position;
    const auto channels = std::uint64_t(channels_);
    for (std::uint64_t f = 0; f < block.frames; ++f) {
        for (std::uint64_t c = 0; c < channels; ++c) {
            float sample = block.input[f * channels + c]; // read first: output may be input
            // Without latency the ring is empty, so both the swap and the modulo below must be
            // skipped.
            if (latency_ > 0)
                std::swap(sample, delay_[delayPosition_ * channels + c]);
            block.output[f * channels + c] = sample * s.gain;
        }
        if (latency_ > 0)
            delayPosition_ = (delayPosition_ + 1) % latency_;
    }
    s.processedFrames += block.frames;
    endPosition_ = block.position + block.frames;
    // The block is rendered normally first and then only its first sample is replaced. An empty
    // block also uses up one of the count.
    if (s.nanBlocks > 0) {
        --s.nanBlocks;
        if (block.frames > 0)
            block.output[0] = std::numeric_limits<float>::quiet_NaN();
    }
    // A failing block has already written its output and moved the ring, the counters and
    // endPosition_ forward.
    if (s.failBlocks > 0) {
        --s.failBlocks;
        return false;
    }
    return true;
}

void ScriptedProcessor::reset()
{
    ++script_->resets;
    std::fill(delay_.begin(), delay_.end(), 0.0f);
    // endPosition_ is left alone, so snapshot goes on reporting the end of the last block.
    delayPosition_ = 0;
}

modules::Snapshot ScriptedProcessor::snapshot() const
{
    ProcessorScript const &s = *script_;
    modules::Snapshot snap;
    snap.endPosition = endPosition_;
    // timingChanged makes the reported latency one frame longer while the real delay stays the
    // same.
    snap.latencyFrames = latency_ + (s.timingChanged ? 1 : 0);
    snap.tailFrames = s.tailFrames;
    snap.tailInfinite = s.tailInfinite;
    snap.status = s.status;
    return snap;
}

std::shared_ptr<session::NativeModuleInstance> scriptedModule(std::shared_ptr<ProcessorScript> script,
    modules::Format format)
{
    std::string error;
    // The processor shares the script, so a test that kept its own pointer can still change it and
    // read its counters. The error text is local and is dropped.
    return session::NativeModuleInstance::prepare(std::make_unique<ScriptedProcessor>(std::move(script)), format,
        error, {});
}

} // namespace parv::testing
