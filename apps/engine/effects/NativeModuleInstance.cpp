// processChecked runs on the producer thread: it only reads, compares and fills, never allocates or
// locks. NativeModuleInstance::prepare runs on a preparing thread and may allocate.
#include "effects/NativeModuleInstance.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

namespace parv::modules {

namespace {

constexpr std::size_t kMaxEvents = 64;
constexpr std::uint64_t kMaxBlockFrames = 1024;

bool validFormat(Format const &format)
{
    const bool rate = format.sampleRate == 44100 || format.sampleRate == 48000 || format.sampleRate == 96000;
    return rate && (format.channels == 1 || format.channels == 2) && format.maxFrames >= 1
        && format.maxFrames <= kMaxBlockFrames;
}

bool validBlock(Format const &format, Block const &block)
{
    return block.input && block.output && block.frames >= 1 && block.frames <= format.maxFrames
        && block.capacity >= block.frames;
}

bool validEvents(Block const &block, Events events)
{
    if (!eventsFitBlock(block, events))
        return false;
    for (std::size_t i = 0; i < events.count; ++i)
        if (!std::isfinite(events.data[i].value))
            return false;
    return true;
}

// x - x is 0 for a finite sample and NaN otherwise, and a NaN stays in its sum: eight independent
// sums without a branch let the scan run at memory speed.
bool finite(float const *samples, std::uint64_t count)
{
    std::array<float, 8> lanes{};
    std::uint64_t i = 0;
    for (; i + lanes.size() <= count; i += lanes.size())
        for (std::size_t k = 0; k < lanes.size(); ++k)
            lanes[k] += samples[i + k] - samples[i + k];
    for (; i < count; ++i)
        lanes[0] += samples[i] - samples[i];
    float sum = 0.0f;
    for (float lane : lanes)
        sum += lane;
    return sum == 0.0f;
}

} // namespace

bool eventsFitBlock(Block const &block, Events events)
{
    if (events.count > kMaxEvents || (!events.data && events.count != 0))
        return false;
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < events.count; ++i) {
        const std::uint32_t frame = events.data[i].frame;
        if (frame >= block.frames || frame < previous)
            return false;
        previous = frame;
    }
    return true;
}

bool processChecked(Processor &processor, Format const &format, Block const &block, Events events)
{
    const bool formatOk = validFormat(format);
    if (formatOk && validBlock(format, block) && validEvents(block, events)) {
        const auto samples = static_cast<std::uint64_t>(format.channels) * block.frames;
        if (processor.process(block, events) && finite(block.output, samples))
            return true;
    }
    // The caller may still read the buffer: leave silence, never what a failed module wrote.
    if (block.output && (format.channels == 1 || format.channels == 2)) {
        const std::uint64_t frames = std::min({block.frames, block.capacity, format.maxFrames});
        std::fill_n(block.output, static_cast<std::uint64_t>(format.channels) * frames, 0.0f);
    }
    return false;
}

} // namespace parv::modules

namespace parv::session {

namespace {

constexpr std::uint32_t kMaxLatencyFrames = 192000;
constexpr std::uint32_t kMaxTailFrames = 44547221;

} // namespace

std::shared_ptr<NativeModuleInstance> NativeModuleInstance::prepare(std::unique_ptr<modules::Processor> processor,
    modules::Format format, std::string &error, std::vector<std::uint8_t> const &state)
{
    error.clear();
    if (!processor || !modules::validFormat(format)) {
        error = "Invalid native module or format";
        return nullptr;
    }
    try {
        if (!processor->prepare(format, error)) {
            if (error.empty())
                error = "Native module preparation failed";
            return nullptr;
        }
        if (!state.empty() && !processor->restore(state, error)) {
            if (error.empty())
                error = "Native module state restore failed";
            return nullptr;
        }
        const modules::Snapshot prepared = processor->snapshot();
        if (prepared.status != 0 || prepared.latencyFrames > kMaxLatencyFrames
            || (!prepared.tailInfinite && prepared.tailFrames > kMaxTailFrames)) {
            error = "Invalid prepared native module timing or status";
            return nullptr;
        }
        auto instance = std::make_shared<NativeModuleInstance>(Made{});
        instance->processor = std::move(processor);
        instance->format = format;
        instance->prepared = prepared;
        error.clear(); // a module may leave a note on success; a live instance carries no error
        return instance;
    } catch (std::exception const &e) {
        error = e.what();
    } catch (...) {
        error.clear();
    }
    if (error.empty())
        error = "Native module preparation threw an exception";
    return nullptr;
}

} // namespace parv::session
