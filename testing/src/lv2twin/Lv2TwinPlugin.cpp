// Producer thread of a test graph: renders like the worker-backed transport, in process.

#include <parv/testing/Lv2TwinPlugin.h>

#include "plugins/isolated/realtime/AudioTransport.h"

#include <algorithm>

namespace parv::testing {

using plugins::PluginStatus;

Lv2TwinPlugin::Lv2TwinPlugin(Options options)
    : options_(std::move(options)),
      host_(std::make_unique<Lv2Host>(options_.uri.c_str(), double(options_.sampleRate), options_.quantumFrames)),
      latency_(plugins::AudioTransport::latencyFor(options_.sampleRate, options_.maxBlockFrames,
          options_.quantumFrames,
          options_.interactive ? plugins::AudioTransport::Scheduling::Interactive
                               : plugins::AudioTransport::Scheduling::Standard))
{
    // Sized to one quantum up front, so render only fills them. render writes the first two input
    // channels and never the third, which therefore feeds the host silence.
    for (auto &channel : in_)
        channel.assign(options_.quantumFrames, 0.0f);
    for (auto &channel : out_)
        channel.assign(options_.quantumFrames, 0.0f);
    // Interleaved stereo ring of latency plus one quantum. After a quantum is written, up to
    // latency_ frames are still waiting to be read, so the new frames don't overwrite them.
    processed_.assign(2 * std::size_t(latency_ + options_.quantumFrames), 0.0f);
    if (host_->valid())
        for (auto const &[symbol, value] : options_.controls)
            host_->setControl(symbol, value);
}

PluginStatus Lv2TwinPlugin::status() const
{
    return historyInvalid_.load(std::memory_order_relaxed) ? PluginStatus::HistoryInvalidated : PluginStatus::Ready;
}

// An invalid host fails here on every call, so render never reaches host_->run with it. A negative
// expected latency skips the comparison.
plugins::RenderResult Lv2TwinPlugin::renderState(std::int64_t expectedLatencyFrames) const
{
    if (historyInvalid_.load(std::memory_order_relaxed) || !host_->valid())
        return plugins::kRenderFailed;
    return expectedLatencyFrames < 0 || expectedLatencyFrames == std::int64_t(latency_) ? plugins::kRenderOk
                                                                                         : plugins::kRenderFailed;
}

plugins::RenderResult Lv2TwinPlugin::render(float const *input, float const *, float *output, std::uint32_t frames,
    std::uint64_t expectedStreamGeneration)
{
    ++renderCalls_;
    plugins::RenderResult result = renderState(-1);
    // The stream generation is fixed at 1, so 0 and 1 are accepted and anything higher is held,
    // even when the other arguments are bad too. A refused call clears the output and leaves
    // position_ and the partly filled quantum as they were.
    if (result == plugins::kRenderOk && (expectedStreamGeneration > 1 || !input || !output || frames < 1
            || frames > options_.maxBlockFrames))
        result = expectedStreamGeneration > 1 ? plugins::kRenderHeld : plugins::kRenderFailed;
    if (result != plugins::kRenderOk) {
        if (output)
            std::fill_n(output, 2 * std::size_t(frames), 0.0f);
        return result;
    }
    hasHistory_ = true;
    std::uint32_t const q = options_.quantumFrames;
    std::size_t const ring = processed_.size() / 2;
    for (std::uint32_t i = 0; i < frames; ++i) {
        // Both samples are read before the output is written, so input and output may be the same
        // buffer.
        float const left = plugins::sanitizedSample(input[2 * i]);
        float const right = plugins::sanitizedSample(input[2 * i + 1]);
        // Output lags input by latency_ frames, with silence until then. With a quantum of 4 and a
        // latency of 6, the ring has 10 slots: frame 3 completes the first quantum, and frame 6
        // reads back slot 0. Since reading comes before the host runs in each pass, the latency
        // must be at least one quantum for the result to be there in time.
        if (position_ >= latency_) {
            std::size_t const at = 2 * std::size_t((position_ - latency_) % ring);
            output[2 * i] = std::min(std::max(processed_[at], -64.0f), 64.0f);
            output[2 * i + 1] = std::min(std::max(processed_[at + 1], -64.0f), 64.0f);
        } else {
            output[2 * i] = 0.0f;
            output[2 * i + 1] = 0.0f;
        }
        in_[0][fill_] = left;
        in_[1][fill_] = right;
        // The host runs only on full quanta, whatever the block size; a remainder stays in in_ for
        // the next call.
        if (++fill_ == q) {
            host_->run({in_[0].data(), in_[1].data(), in_[2].data()}, {out_[0].data(), out_[1].data()}, q);
            // position_ is still the index of the quantum's last frame, so with a quantum of 256
            // and position 255 the first frame is 0. Incrementing it earlier would shift the
            // output by one frame.
            std::uint64_t const first = position_ + 1 - q;
            for (std::uint32_t f = 0; f < q; ++f) {
                std::size_t const at = 2 * std::size_t((first + f) % ring);
                processed_[at] = out_[0][f];
                processed_[at + 1] = out_[1][f];
            }
            fill_ = 0;
        }
        ++position_;
    }
    return plugins::kRenderOk;
}

void Lv2TwinPlugin::invalidateHistory()
{
    // Before the first accepted block there is nothing to invalidate, and the instance stays
    // Ready. Once the flag is set, renderState fails every later render.
    if (hasHistory_)
        historyInvalid_.store(true, std::memory_order_relaxed);
}

plugins::PluginSnapshot Lv2TwinPlugin::snapshot() const
{
    plugins::PluginSnapshot s;
    s.status = status();
    s.transportLatencyFrames = latency_;
    // Counts full quanta, not calls: 1000 frames with a quantum of 256 give 3, and the 232 left
    // over are not counted yet.
    s.submittedBlocks = position_ / options_.quantumFrames;
    s.processedBlocks = s.submittedBlocks;
    s.callbackCount = renderCalls_;
    s.streamGeneration = 1;
    s.sampleRate = options_.sampleRate;
    s.quantumFrames = options_.quantumFrames;
    s.maxBurstFrames = options_.maxBlockFrames;
    s.controlAvailable = true;
    return s;
}

} // namespace parv::testing
