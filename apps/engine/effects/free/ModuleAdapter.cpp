// prepare runs off the audio thread and builds the kind's processor; process and reset run on the audio
// thread: the event check works on a stack copy of the values and nothing allocates.

#include "effects/free/ModuleAdapter.h"

#include "effects/free/FreeEffectMath.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>

namespace parv::freefx {

namespace {

// Wraps one of four effect processors behind a common block interface, with all parameters in the
// array values_. prepare builds the processor for its kind, configures it and resets it; until
// that succeeds process refuses every block. process first checks the whole event list on a copy,
// then walks the frames, applying the events due at each frame before filtering it. snapshot_
// carries status, peaks and the last applied serial out, and that serial is also the floor for the
// next block's events.
constexpr std::size_t kMaxEvents = 64;

float peakOf(float x)
{
    // A NaN would make the max comparisons unreliable, so non-finite input counts as 0.
    return std::isfinite(x) ? std::abs(x) : 0.0f;
}

} // namespace

ModuleAdapter::ModuleAdapter(Kind kind) : kind_(kind), values_(defaults(kind)) {}

ModuleAdapter::~ModuleAdapter() = default;

void ModuleAdapter::destroyProcessors()
{
    input_.reset();
    stereo_.reset();
    equalizer_.reset();
    delay_.reset();
}

bool ModuleAdapter::prepare(const modules::Format &f, std::string &error)
{
    error.clear();
    // Stays false on each early return below, so a failed prepare leaves the module refusing
    // blocks.
    prepared_ = false;
    destroyProcessors();
    const bool rateOk = f.sampleRate == 44100 || f.sampleRate == 48000 || f.sampleRate == 96000;
    if (!rateOk || (f.channels != 1 && f.channels != 2) || f.maxFrames < 1 || f.maxFrames > 1024) {
        error = "unsupported free-effect format";
        return false;
    }
    format_ = f;
    if (!validValues(kind_, f, values_)) {
        error = "invalid free-effect state";
        return false;
    }
    try {
        switch (kind_) {
        case Kind::Input: input_ = std::make_unique<InputProcessor>(f.sampleRate); break;
        case Kind::StereoPosition: stereo_ = std::make_unique<StereoTools>(f.sampleRate); break;
        case Kind::Equalizer8: equalizer_ = std::make_unique<Equalizer8>(f.sampleRate); break;
        case Kind::VoiceDelay: delay_ = std::make_unique<DelayProcessor>(f.sampleRate); break;
        }
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
    if (!configure(values_)) {
        error = "free-effect preparation rejected settings";
        return false;
    }
    prepared_ = true;
    // Comes after configure so that playback starts settled: the input gain sits at its target and
    // the equaliser has no fade in progress.
    reset();
    return true;
}

bool ModuleAdapter::checkEvents(const modules::Block &block, modules::Events events) const
{
    Values work = values_; // the live values stay untouched until the whole list passes
    std::uint64_t serial = snapshot_.lastSerial;
    std::uint32_t groupFrame = 0;
    for (std::size_t i = 0; i < events.count; ++i) {
        const modules::ParameterEvent &e = events.data[i];
        // Frames must be inside the block and in ascending order, because process consumes the
        // list in a single forward pass.
        if (e.frame >= block.frames || e.frame < groupFrame)
            return false;
        groupFrame = e.frame;
        // Equal serials are accepted; only a step backwards is refused. The id check must come
        // before work is indexed with it.
        if (!eventId(e.id) || !std::isfinite(e.value) || e.serial < serial)
            return false;
        serial = e.serial;
        work[e.id] = e.value;
        // Events on one frame are judged together, so a combination that is invalid only midway is
        // accepted. With frames 5, 5, 9 the values are validated after the second and the third
        // event.
        const bool groupEnds = i + 1 == events.count || events.data[i + 1].frame != e.frame;
        if (groupEnds && !validValues(kind_, format_, work))
            return false;
    }
    return true;
}

bool ModuleAdapter::runFrame(float &left, float &right)
{
    switch (kind_) {
    case Kind::Input: input_->process(left, right); break;
    case Kind::StereoPosition: stereo_->process(left, right); break;
    case Kind::Equalizer8: equalizer_->process(left, right); break;
    case Kind::VoiceDelay: delay_->process(left, right); break;
    }
    return std::isfinite(left) && std::isfinite(right);
}

bool ModuleAdapter::process(const modules::Block &block, modules::Events events)
{
    // The null and size checks must hold before checkEvents reads events.data. A refusal writes
    // only the status and leaves the output alone.
    const bool blockOk = prepared_ && block.input && block.output && block.frames >= 1
                         && block.frames <= format_.maxFrames && events.count <= kMaxEvents
                         && block.capacity >= block.frames && (events.data || events.count == 0);
    if (!blockOk) {
        snapshot_.status = kBlockRefused;
        return false;
    }
    if (!checkEvents(block, events)) {
        snapshot_.status = kEventsRefused;
        return false;
    }
    snapshot_.inputPeak = 0.0f;
    snapshot_.outputPeak = 0.0f;
    const std::size_t channels = static_cast<std::size_t>(format_.channels);
    std::size_t next = 0;
    for (std::size_t j = 0; j < block.frames; ++j) {
        bool changed = false;
        while (next < events.count && events.data[next].frame == j) {
            const modules::ParameterEvent &e = events.data[next++];
            // Bits are compared, so resending a value costs no configure, while a switch from 0.0
            // to -0.0 counts as a change.
            changed = changed || std::bit_cast<std::uint64_t>(values_[e.id]) != std::bit_cast<std::uint64_t>(e.value);
            values_[e.id] = e.value;
            snapshot_.lastSerial = e.serial;
        }
        // One call covers all events of this frame. A failure here or in runFrame stops in
        // mid-block, with earlier frames already written and the events up to this point kept in
        // values_.
        if (changed && !configure(values_)) {
            snapshot_.status = kProcessorFault;
            return false;
        }
        float left = block.input[j * channels];
        // Mono feeds the same sample to both sides, and only the left result is written back.
        float right = channels == 2 ? block.input[j * channels + 1] : left;
        snapshot_.inputPeak = std::max({snapshot_.inputPeak, peakOf(left), peakOf(right)});
        if (!runFrame(left, right)) {
            snapshot_.status = kProcessorFault;
            return false;
        }
        block.output[j * channels] = left;
        if (channels == 2)
            block.output[j * channels + 1] = right;
        snapshot_.outputPeak = std::max({snapshot_.outputPeak, std::abs(left), std::abs(right)});
    }
    snapshot_.endPosition = block.position + block.frames;
    snapshot_.latencyFrames = 0;
    snapshot_.tailFrames = currentTail();
    snapshot_.status = kHealthy;
    return true;
}

std::uint32_t ModuleAdapter::currentTail() const
{
    return delay_ && values_[1] != 0.0 ? delay_->tailFrames() : 0;
}

void ModuleAdapter::reset()
{
    if (input_)
        input_->reset();
    if (stereo_)
        stereo_->reset();
    if (equalizer_)
        equalizer_->reset();
    if (delay_)
        delay_->reset();
    // This also returns lastSerial to its default, so checkEvents accepts low serials again.
    snapshot_ = modules::Snapshot{};
    snapshot_.tailFrames = currentTail();
}

} // namespace parv::freefx
