// Preparing and control threads: construction, preparation and parameter changes of the LSP
// module. A change builds and primes a second unit and swaps it in only when every step held.
#include "effects/LspModuleData.h"

#include <cmath>

namespace parv::opensource {

namespace {

// Lets setParameters drop its candidate unit on every early return; release() ends this ownership
// once the unit is installed.
struct UnitDeleter {
    void operator()(parv_lsp_handle *unit) const { parv_lsp_destroy(unit); }
};
using UnitPtr = std::unique_ptr<parv_lsp_handle, UnitDeleter>;

// The frame limit matches the fixed buffers in Data: they hold 1024 stereo frames, and
// primeLspUnit runs maxFrames of them in one call.
bool supportedFormat(modules::Format const &format)
{
    const bool rate = format.sampleRate == 44100 || format.sampleRate == 48000 || format.sampleRate == 96000;
    return rate && (format.channels == 1 || format.channels == 2) && format.maxFrames >= 1
        && format.maxFrames <= kLspBufferFrames;
}

parv_lsp_handle *createUnit(std::string const &type, modules::Format const &format)
{
    return parv_lsp_create(type.c_str(), static_cast<std::uint32_t>(format.sampleRate),
        static_cast<std::uint32_t>(format.maxFrames));
}

// Scans only the entries before index, so a duplicated id is caught at its second occurrence and
// the first entry never counts as a repeat.
bool repeatsEarlier(LspModule::Parameters const &values, std::size_t index)
{
    for (std::size_t i = 0; i < index; ++i)
        if (values[i].first == values[index].first)
            return true;
    return false;
}

// Copies by id, not by index. It stops at the first control that can't be read or is refused,
// which leaves the target partly filled, so the caller must discard it on false.
bool copyControls(parv_lsp_handle const *from, parv_lsp_handle *to)
{
    const std::uint32_t count = parv_lsp_parameter_count(from);
    for (std::uint32_t i = 0; i < count; ++i) {
        parv_lsp_parameter_info info{};
        float value = 0.0f;
        if (parv_lsp_parameter(from, i, &info) != 1 || !info.id || parv_lsp_get(from, info.id, &value) != 1
            || parv_lsp_set(to, info.id, value) != 1)
            return false;
    }
    return true;
}

// The matcher's learned profiles (slots 0 to 2) move to the new unit with it.
bool transferProfiles(parv_lsp_handle const *from, parv_lsp_handle *to)
{
    for (std::uint32_t slot = 0; slot < 3; ++slot) {
        parv_lsp_profile_header header{};
        // Without a buffer the call only yields the size. Zero marks an empty slot, which is
        // skipped and isn't a failure; the second call must then return exactly this count.
        const std::uint32_t count = parv_lsp_profile_get(from, slot, &header, nullptr, 0);
        if (count == 0)
            continue;
        std::vector<float> data(count);
        if (parv_lsp_profile_get(from, slot, &header, data.data(), count) != count
            || parv_lsp_profile_set(to, slot, &header, data.data(), count) != 1)
            return false;
    }
    return true;
}

} // namespace

LspModule::LspModule(std::string type, Parameters parameters, std::vector<std::uint8_t> state)
    : d_(std::make_unique<Data>())
{
    d_->type = std::move(type);
    d_->parameters = std::move(parameters);
    d_->state = std::move(state);
}

LspModule::~LspModule() = default;

// The unit may be a candidate that isn't installed yet: d lends only its buffers and block size,
// so d.format must be set beforehand. The reset is skipped when the block fails.
bool primeLspUnit(LspModule::Data &d, parv_lsp_handle *unit)
{
    d.input.fill(0.0f);
    d.output.fill(0.0f);
    const auto frames = static_cast<std::uint32_t>(d.format.maxFrames);
    return parv_lsp_process(unit, d.input.data(), nullptr, d.output.data(), frames) == 1 && parv_lsp_reset(unit) == 1;
}

// A refused format or failed creation leaves the earlier unit and format untouched. Failures after
// replaceUnit return false with the new unit already installed.
bool LspModule::prepare(modules::Format const &format, std::string &error)
{
    Data &d = *d_;
    if (!supportedFormat(format)) {
        error = "Unsupported LSP format";
        return false;
    }
    parv_lsp_handle *unit = createUnit(d.type, format);
    if (!unit) {
        error = "LSP processor could not be prepared: " + d.type;
        return false;
    }
    d.format = format;
    d.replaceUnit(unit);
    d.snapshot = {};
    findLspGainMeters(d);
    updateLspTiming(d);

    // The initial parameters go on after the state, so where both set the same control the
    // parameter's value wins.
    if (!d.state.empty()) {
        if (!restore(d.state, error))
            return false;
        return d.parameters.empty() || setParameters(d.parameters, error);
    }
    // Values are set straight on the installed unit, without a candidate copy, because it is newly
    // created and has no running settings to preserve.
    for (std::size_t i = 0; i < d.parameters.size(); ++i) {
        auto const &[id, value] = d.parameters[i];
        if (repeatsEarlier(d.parameters, i) || parv_lsp_validate(d.unit, id.c_str(), value) != 1
            || parv_lsp_set(d.unit, id.c_str(), value) != 1) {
            error = "Invalid initial LSP parameter: " + id;
            return false;
        }
    }
    if (!d.parameters.empty() && !primeLspUnit(d, d.unit)) {
        error = "Initial LSP preparation failed";
        return false;
    }
    // Read again because the initial parameters may have changed the latency or tail since the
    // first reading.
    updateLspTiming(d);
    return true;
}

bool LspModule::setParameters(Parameters const &values, std::string &error)
{
    Data &d = *d_;
    // Ids may not repeat, so a list longer than the unit's parameter count can't be valid. An
    // empty list passes and still rebuilds the unit.
    if (!d.unit || values.size() > parv_lsp_parameter_count(d.unit)) {
        error = "Invalid LSP parameter count";
        return false;
    }
    UnitPtr next(createUnit(d.type, d.format));
    if (!next) {
        error = "LSP state preparation failed";
        return false;
    }
    if (!copyControls(d.unit, next.get())) {
        error = "LSP previous state is unavailable";
        return false;
    }
    // Values land on the candidate only: if the third is refused, the first two vanish with it and
    // the running unit keeps its settings.
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto const &[id, value] = values[i];
        float stored = 0.0f;
        // A value outside the port's range is refused, not limited: read it back.
        if (repeatsEarlier(values, i) || !std::isfinite(value) || parv_lsp_set(next.get(), id.c_str(), value) != 1
            || parv_lsp_get(next.get(), id.c_str(), &stored) != 1 || stored != value) {
            error = "Invalid LSP parameter: " + id;
            return false;
        }
    }
    if (!primeLspUnit(d, next.get())) {
        error = "LSP parameter preparation failed";
        return false;
    }
    if (d.type == "oss.matcher") {
        if (!transferProfiles(d.unit, next.get())) {
            error = "Matcher profile transfer failed";
            return false;
        }
        // The first priming ran before the profiles were there, so the unit is settled again with
        // them in place.
        if (!primeLspUnit(d, next.get())) {
            error = "Matcher profile preparation failed";
            return false;
        }
    }
    // Nothing after this point can fail. Ownership passes to Data, which destroys the old unit, so
    // both profiles and controls must have been copied by now.
    d.replaceUnit(next.release());
    updateLspTiming(d);
    d.snapshot.lastSerial += 1;
    d.snapshot.endPosition = 0;
    // A status code left by the replaced unit must not outlive it.
    d.snapshot.status = 0;
    return true;
}

LspModule::Parameters LspModule::parameters() const
{
    Data const &d = *d_;
    Parameters result;
    const std::uint32_t count = parv_lsp_parameter_count(d.unit);
    for (std::uint32_t i = 0; i < count; ++i) {
        parv_lsp_parameter_info info{};
        float value = 0.0f;
        // A control that can't be read is left out of the result; the call doesn't fail as
        // copyControls does.
        if (parv_lsp_parameter(d.unit, i, &info) != 1 || !info.id || parv_lsp_get(d.unit, info.id, &value) != 1)
            continue;
        if (std::string_view(info.id) != "bypass")
            result.emplace_back(info.id, value);
    }
    return result;
}

std::vector<std::vector<float>> LspModule::mesh(std::string const &portId) const
{
    Data const &d = *d_;
    std::uint32_t buffers = 0;
    std::uint32_t items = 0;
    const std::uint32_t count = parv_lsp_mesh(d.unit, portId.c_str(), nullptr, 0, &buffers, &items);
    // Bounds the allocation below, since the size comes from the unit.
    if (count < 1 || count > 65536)
        return {};
    std::vector<float> flat(count);
    // The second call must deliver the announced count, and the product is taken in 64 bits
    // because 65536 * 65536 would wrap to 0 in 32.
    if (parv_lsp_mesh(d.unit, portId.c_str(), flat.data(), count, &buffers, &items) != count || buffers == 0
        || std::uint64_t(buffers) * items != count)
        return {};
    std::vector<std::vector<float>> result;
    result.reserve(buffers);
    // The flat data holds one buffer after another: with 2 buffers of 3 items, b = 1 takes
    // elements 3 to 5.
    for (std::uint32_t b = 0; b < buffers; ++b)
        result.emplace_back(flat.begin() + std::ptrdiff_t(b) * items, flat.begin() + std::ptrdiff_t(b + 1) * items);
    return result;
}

} // namespace parv::opensource
