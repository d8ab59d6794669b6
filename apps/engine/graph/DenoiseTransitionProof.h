#pragma once

#include <cstdint>

namespace parv::session {

// What the runtime proved about the one edit about to be installed: a bypass toggle that lets the new
// graph carry the running instances over unchanged. Honoured only for the running graph of the named
// serial; all zero proves nothing. A plain value, carried unchanged from the runtime to the producer.
struct DenoiseTransitionProof {
    std::uint64_t vstGraphSerial = 0; // running graph the VST3 toggle was checked against; 0 none
    std::uint64_t vstEffectId = 0;    // graph id of the toggled VST3 effect
    std::uint64_t graphSerial = 0;    // running graph the built-in or denoise toggle was checked against
    std::uint64_t effectId = 0;       // graph id of the toggled denoise, native module or voice changer
    bool builtinBypass = false;       // only the bypass of effectId changes
    bool denoiseFallback = false;     // the denoise transition holds too, should the built-in one not

    friend bool operator==(DenoiseTransitionProof const &, DenoiseTransitionProof const &) = default;
};

} // namespace parv::session
