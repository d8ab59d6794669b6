// Producer thread: process, reset and snapshot of the LSP module. Nothing here allocates, locks or
// waits: events are checked with library look-ups only and every buffer was made at construction.
#include "effects/LspModuleData.h"
#include "effects/RealtimeParameter.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace parv::opensource {

namespace {

constexpr std::size_t kMaxEvents = 64;

// The candidate gain-reduction meters, in order of preference.
constexpr std::array<char const *, 5> kGainMeterIds = {"rlm", "rlm_l", "rlm_r", "grlm_l", "grlm_r"};

// Frames and event frames are checked here again: smart tuning and the state snapshot call
// process directly, and a block past the 1024-frame buffers would overrun them.
bool acceptedBlock(modules::Format const &format, modules::Block const &block, modules::Events events)
{
    if (!block.input || !block.output || block.frames == 0 || block.frames > format.maxFrames
        || block.frames > kLspBufferFrames)
        return false;
    return modules::eventsFitBlock(block, events);
}

// A double that converts to a finite float without leaving its range.
bool fitsFloat(double value)
{
    return std::isfinite(value) && std::fabs(value) <= double(FLT_MAX);
}

// Eight running maxima rather than one: a single chain of dependent max operations costs several
// cycles a sample.
float peak(float const *samples, std::size_t count)
{
    std::array<float, 8> lanes{};
    std::size_t i = 0;
    for (; i + lanes.size() <= count; i += lanes.size())
        for (std::size_t k = 0; k < lanes.size(); ++k)
            lanes[k] = std::max(lanes[k], std::fabs(samples[i + k]));
    for (; i < count; ++i)
        lanes[0] = std::max(lanes[0], std::fabs(samples[i]));
    return *std::max_element(lanes.begin(), lanes.end());
}

float reductionDb(LspModule::Data const &d)
{
    float largest = 0.0f;
    for (std::size_t i = 0; i < d.gainMeterCount; ++i) {
        float v = 0.0f;
        if (parv_lsp_get(d.unit, d.gainMeters[i], &v) != 1 || !(v >= 0.0f && v < 1.0f))
            continue;
        largest = std::max(largest, -20.0f * std::log10(std::max(1e-10f, v)));
    }
    return largest;
}

} // namespace

void updateLspTiming(LspModule::Data &d)
{
    modules::Snapshot &s = d.snapshot;
    const std::uint32_t latency = parv_lsp_latency(d.unit);
    const std::int64_t tail = parv_lsp_tail(d.unit);
    const auto tailFrames = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(tail, 0, std::numeric_limits<std::uint32_t>::max()));
    const bool infinite = tail < 0;
    if (latency != s.latencyFrames || tailFrames != s.tailFrames || infinite != s.tailInfinite)
        ++s.timingRevision;
    s.latencyFrames = latency;
    s.tailFrames = tailFrames;
    s.tailInfinite = infinite;
}

void findLspGainMeters(LspModule::Data &d)
{
    d.gainMeterCount = 0;
    for (char const *id : kGainMeterIds) {
        float v = 0.0f;
        if (parv_lsp_get(d.unit, id, &v) == 1)
            d.gainMeters[d.gainMeterCount++] = id;
    }
}

bool LspModule::process(modules::Block const &block, modules::Events events)
{
    Data &d = *d_;
    modules::Snapshot &s = d.snapshot;
    if (!d.unit) {
        s.status = 1;
        return false;
    }
    if (!acceptedBlock(d.format, block, events)) {
        s.status = 2;
        return false;
    }

    // Every event is checked before any audio moves, so a refused block leaves the unit untouched.
    std::array<char const *, kMaxEvents> ids{};
    if (events.count > 0) {
        double mode = 0.0;
        float value = 0.0f;
        if (d.type == "oss.equalizer" && parv_lsp_get(d.unit, "mode", &value) == 1)
            mode = value;
        for (std::size_t i = 0; i < events.count; ++i) {
            modules::ParameterEvent const &event = events.data[i];
            parv_lsp_parameter_info info{};
            if (parv_lsp_parameter(d.unit, event.id, &info) != 1 || !info.id
                || !realtimeParameter(d.type, info.id, mode) || !fitsFloat(event.value)
                || parv_lsp_validate(d.unit, info.id, static_cast<float>(event.value)) != 1) {
                s.status = 3;
                return false;
            }
            ids[i] = info.id;
        }
    }

    const std::size_t frames = block.frames;
    const bool mono = d.format.channels == 1;
    s.inputPeak = peak(block.input, frames * (mono ? 1 : 2));
    s.outputPeak = 0.0f;

    float const *input = block.input;
    float const *sidechain = block.sidechain;
    if (mono) {
        for (std::size_t i = 0; i < frames; ++i)
            d.input[2 * i] = d.input[2 * i + 1] = block.input[i];
        input = d.input.data();
        if (block.sidechain) {
            for (std::size_t i = 0; i < frames; ++i)
                d.sidechain[2 * i] = d.sidechain[2 * i + 1] = block.sidechain[i];
            sidechain = d.sidechain.data();
        }
    }

    // Split the block at event frames so each change lands on its own frame.
    std::size_t position = 0;
    auto run = [&](std::size_t until) {
        if (until <= position)
            return true;
        const bool ok = parv_lsp_process(d.unit, input + 2 * position, sidechain ? sidechain + 2 * position : nullptr,
                            d.output.data() + 2 * position, static_cast<std::uint32_t>(until - position))
            == 1;
        position = until;
        return ok;
    };
    for (std::size_t i = 0; i < events.count; ++i) {
        modules::ParameterEvent const &event = events.data[i];
        if (!run(event.frame) || parv_lsp_set(d.unit, ids[i], static_cast<float>(event.value)) != 1) {
            s.status = 5;
            return false;
        }
        s.lastSerial = event.serial;
    }
    if (!run(frames)) {
        s.status = 5;
        return false;
    }

    if (mono) {
        for (std::size_t i = 0; i < frames; ++i)
            block.output[i] = (d.output[2 * i] + d.output[2 * i + 1]) * 0.5f;
    } else {
        std::memcpy(block.output, d.output.data(), 2 * frames * sizeof(float));
    }
    s.outputPeak = peak(block.output, frames * (mono ? 1 : 2));
    s.reductionDb = reductionDb(d);
    updateLspTiming(d);
    s.endPosition = block.position + block.frames;
    s.status = 0;
    return true;
}

void LspModule::reset()
{
    Data &d = *d_;
    modules::Snapshot &s = d.snapshot;
    s.status = d.unit && parv_lsp_reset(d.unit) == 1 ? 0 : 1;
    s.endPosition = 0;
    s.inputPeak = 0.0f;
    s.outputPeak = 0.0f;
    s.reductionDb = 0.0f;
    d.input.fill(0.0f);
    d.output.fill(0.0f);
    d.sidechain.fill(0.0f);
}

modules::Snapshot LspModule::snapshot() const
{
    return d_->snapshot;
}

} // namespace parv::opensource
