// The "oss.reverb" module. prepare and restore run on a preparation thread and allocate; process and
// reset run on the producer thread and only compute in the buffers prepare sized.

#include "effects/ReverbModule.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parv::opensource {

namespace {

constexpr std::uint8_t kVersion = 1;

// The row must lie inside the table, which callers establish first, as nothing here checks it. NaN
// and infinities are refused.
bool inRange(std::size_t row, double value)
{
    return std::isfinite(value) && value >= ReverbParameters[row].minimum && value <= ReverbParameters[row].maximum;
}

// Values pass by position, so the table's rows and the controls' fields must keep the same order,
// which is also the order serialize writes.
parv::effects::ReverbControls controlsOf(const std::array<double, 10> &v)
{
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]};
}

bool supported(const parv::modules::Format &format)
{
    return (format.sampleRate == 44100 || format.sampleRate == 48000 || format.sampleRate == 96000)
           && (format.channels == 1 || format.channels == 2) && format.maxFrames >= 1
           && format.maxFrames <= ReverbModule::kBufferFrames;
}

// The block fits the prepared buffers and its events are in frame order inside it; anything else
// would make the module read or write past its 1024-frame buffers.
bool fits(const parv::modules::Format &format, const parv::modules::Block &block, parv::modules::Events events)
{
    return block.input != nullptr && block.output != nullptr && block.frames >= 1 && block.frames <= format.maxFrames
           && block.capacity >= block.frames && parv::modules::eventsFitBlock(block, events);
}

} // namespace

// Takes the parameters unchecked; prepare looks them up and reports a bad one. Until then the
// table's defaults stand.
ReverbModule::ReverbModule(std::vector<std::pair<std::string, double>> parameters)
    : data_(std::make_unique<Data>())
{
    for (std::size_t row = 0; row < ReverbParameters.size(); ++row)
        data_->values[row] = ReverbParameters[row].defaultValue;
    data_->parameters = std::move(parameters);
    data_->effect.set(controlsOf(data_->values), true);
}

ReverbModule::~ReverbModule() = default;

// Call this after changing values or format, since the tail depends on both: 2.0 in row 3 at 48000
// Hz gives 288000 frames.
void ReverbModule::Data::apply(bool jump)
{
    effect.set(controlsOf(values), jump);
    snapshot.tailFrames = std::uint32_t(std::llround(values[3] * format.sampleRate * 3.0));
}

// The initial parameters are laid over the present values on each call, so a later prepare brings
// them back, while rows they do not name keep what events or restore gave them.
bool ReverbModule::prepare(parv::modules::Format const &format, std::string &error)
{
    Data &d = *data_;
    if (!supported(format)) {
        error = "Unsupported reverb format";
        return false;
    }
    // Every initial parameter is checked before any is taken, so a refusal leaves the values untouched.
    std::array<double, 10> values = d.values;
    std::array<bool, 10> seen{};
    for (const auto &parameter : d.parameters) {
        const auto &key = parameter.first; // a plain reference: clang 14 cannot capture a structured binding
        const auto &value = parameter.second;
        const auto row = std::find_if(ReverbParameters.begin(), ReverbParameters.end(),
                             [&key](const ReverbParameter &p) { return key == p.key; })
                         - ReverbParameters.begin();
        // An unknown key gives an index equal to the table's size. That is tested first, because
        // seen and inRange would read past their ends with it. A key given twice is refused too.
        if (std::size_t(row) == ReverbParameters.size() || seen[std::size_t(row)] || !inRange(std::size_t(row), value)) {
            error = "Invalid reverb initial parameter";
            return false;
        }
        seen[std::size_t(row)] = true;
        values[std::size_t(row)] = value;
    }
    try {
        for (auto *buffer : {&d.inputLeft, &d.inputRight, &d.outputLeft, &d.outputRight})
            buffer->assign(kBufferFrames, 0.0f);
    } catch (const std::bad_alloc &) {
        error = "Signalsmith Reverb rejected configuration";
        return false;
    }
    if (!d.effect.configure(format.sampleRate, int(format.maxFrames))) {
        error = "Signalsmith Reverb rejected configuration";
        return false;
    }
    // Format and values are stored before apply reads them, and the snapshot is cleared before
    // apply writes tailFrames into it.
    d.format = format;
    d.values = values;
    d.snapshot = {};
    d.apply(true);
    d.configured = true;
    d.effect.reset();
    return true;
}

// Renders the frames from "from" up to but not including "to". Two events on one frame make an
// empty span, which returns early.
void ReverbModule::Data::run(parv::modules::Block const &block, std::uint64_t from, std::uint64_t to)
{
    if (to <= from)
        return;
    const std::size_t frames = std::size_t(to - from);
    const bool stereo = format.channels == 2;
    // Offsets count interleaved samples: frame 100 of a stereo block starts at sample 200.
    const float *in = block.input + from * std::size_t(format.channels);
    float *out = block.output + from * std::size_t(format.channels);
    // Peaks carry on from the snapshot, so a block split by events still reports one peak for the
    // whole; process zeroes them first.
    float inputPeak = snapshot.inputPeak, outputPeak = snapshot.outputPeak;
    // The span's input is copied out before its output is written, so this also works when both
    // are one buffer. Mono input feeds both sides.
    for (std::size_t n = 0; n < frames; ++n) {
        const float left = stereo ? in[2 * n] : in[n];
        const float right = stereo ? in[2 * n + 1] : in[n];
        inputLeft[n] = left;
        inputRight[n] = right;
        inputPeak = std::max({inputPeak, std::fabs(left), std::fabs(right)});
    }
    effect.process(inputLeft.data(), inputRight.data(), outputLeft.data(), outputRight.data(), int(frames));
    for (std::size_t n = 0; n < frames; ++n) {
        if (stereo) {
            out[2 * n] = outputLeft[n];
            out[2 * n + 1] = outputRight[n];
            outputPeak = std::max({outputPeak, std::fabs(outputLeft[n]), std::fabs(outputRight[n])});
        } else {
            out[n] = (outputLeft[n] + outputRight[n]) * 0.5f;
            outputPeak = std::max(outputPeak, std::fabs(out[n]));
        }
    }
    snapshot.inputPeak = inputPeak;
    snapshot.outputPeak = outputPeak;
}

// Block and events are all checked before a frame is rendered, so a refusal leaves output, values
// and effect untouched. It sets only the status: 2 for a bad block, 3 for a bad event.
bool ReverbModule::process(parv::modules::Block const &block, parv::modules::Events events)
{
    Data &d = *data_;
    if (!d.configured)
        return false;
    if (!fits(d.format, block, events)) {
        d.snapshot.status = 2;
        return false;
    }
    for (std::size_t i = 0; i < events.count; ++i) {
        const auto &event = events.data[i];
        if (event.id >= ReverbParameters.size() || !inRange(event.id, event.value)) {
            d.snapshot.status = 3;
            return false;
        }
    }
    d.snapshot.inputPeak = d.snapshot.outputPeak = 0.0f;
    d.snapshot.status = 0;
    std::uint64_t position = 0;
    // With 512 frames and events at 100, 100 and 300, the spans are 0 to 100, an empty one, 100 to
    // 300 and, after the loop, 300 to 512. A value holds from its event's frame on.
    for (std::size_t i = 0; i < events.count; ++i) {
        const auto &event = events.data[i];
        d.run(block, position, event.frame);
        d.values[event.id] = event.value;
        d.apply(false);
        d.snapshot.lastSerial = event.serial;
        position = event.frame;
    }
    d.run(block, position, block.frames);
    d.snapshot.endPosition = block.position + block.frames;
    return true;
}

// Parameter values, tailFrames and lastSerial survive; only sound history, peaks, position and
// status are cleared.
void ReverbModule::reset()
{
    Data &d = *data_;
    d.effect.reset(); // every control jumps to its value; the history is cleared
    for (auto *buffer : {&d.inputLeft, &d.inputRight, &d.outputLeft, &d.outputRight})
        std::fill(buffer->begin(), buffer->end(), 0.0f);
    d.snapshot.endPosition = 0;
    d.snapshot.inputPeak = d.snapshot.outputPeak = d.snapshot.reductionDb = 0.0f;
    d.snapshot.status = 0;
}

parv::modules::Snapshot ReverbModule::snapshot() const
{
    return data_->snapshot;
}

// Four header bytes, then the bit pattern of each double, lowest byte first whatever the machine's
// own order: row 1 starts at byte 12 and the ten rows end the blob at 84 bytes.
std::vector<std::uint8_t> ReverbModule::serialize() const
{
    std::vector<std::uint8_t> blob{'P', 'V', 'R', kVersion};
    blob.reserve(kStateBytes);
    for (double value : data_->values) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        for (int byte = 0; byte < 8; ++byte)
            blob.push_back(std::uint8_t(bits >> (8 * byte))); // little-endian
    }
    return blob;
}

bool ReverbModule::restore(std::vector<std::uint8_t> const &state, std::string &error)
{
    // The length is tested first, so the header reads stay inside the state.
    if (state.size() != kStateBytes || state[0] != 'P' || state[1] != 'V' || state[2] != 'R' || state[3] != kVersion) {
        error = "Invalid reverb state version or length";
        return false;
    }
    // Rows are decoded into a local array and committed only when all are in range, so a refused
    // state changes nothing.
    std::array<double, 10> values{};
    for (std::size_t row = 0; row < values.size(); ++row) {
        std::uint64_t bits = 0;
        for (int byte = 0; byte < 8; ++byte)
            bits |= std::uint64_t(state[4 + 8 * row + std::size_t(byte)]) << (8 * byte);
        std::memcpy(&values[row], &bits, sizeof bits);
        if (!inRange(row, values[row])) { // -0 passes for "dry" and "wet": it compares equal to 0
            error = "Invalid reverb parameter";
            return false;
        }
    }
    data_->values = values;
    data_->apply(true);
    reset();
    return true;
}

} // namespace parv::opensource
