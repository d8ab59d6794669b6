#pragma once

// The state of one LspModule, shared by the files that make up the module.

#include "effects/LspModule.h"

#include "parv_lsp.h"

#include <array>

namespace parv::opensource {

inline constexpr std::size_t kLspBufferFrames = 1024;
inline constexpr std::size_t kLspBufferSamples = 2 * kLspBufferFrames; // interleaved stereo

struct LspModule::Data {
    Parameters parameters;           // initial, from construction
    std::vector<std::uint8_t> state; // initial blob; may be empty
    std::string type;
    parv_lsp_handle *unit = nullptr; // owned
    modules::Format format{48000, 2, 512};
    modules::Snapshot snapshot;
    std::array<float, kLspBufferSamples> input{};
    std::array<float, kLspBufferSamples> output{};
    std::array<float, kLspBufferSamples> sidechain{};
    std::array<char const *, 5> gainMeters{}; // static ids, packed to the front
    std::size_t gainMeterCount = 0;

    ~Data() { parv_lsp_destroy(unit); }

    // Installs a new unit in place of the running one, which is destroyed.
    void replaceUnit(parv_lsp_handle *next)
    {
        if (next == unit)
            return;
        parv_lsp_destroy(unit);
        unit = next;
    }
};

// Reads latency and tail from the unit; counts a revision when any of them changed. Real-time safe.
void updateLspTiming(LspModule::Data &d);

// Probes the candidate gain-reduction meters once, so process only reads known ids.
void findLspGainMeters(LspModule::Data &d);

// One block of silence (the unit's maximum) through the unit, then a reset: settles a freshly
// configured unit. Uses the module's buffers; false when either call fails.
bool primeLspUnit(LspModule::Data &d, parv_lsp_handle *unit);

} // namespace parv::opensource
