#pragma once
// Which bypass transitions a rebuilt graph may carry over from its predecessor: a proof counts only for
// the exact graph it was checked against and for an equal block capacity. Pure; producer thread.

#include "graph/DenoiseTransitionProof.h"

#include <cstdint>

namespace parv::session {

struct ProvenTransitions {
    std::uint64_t vstEffectId = 0;     // proven VST3 bypass switch, or 0
    std::uint64_t builtinEffectId = 0; // proven built-in bypass switch, or 0
    std::uint64_t denoiseEffectId = 0; // denoise switch that may keep send compensation running, or 0
};

// exact(effectId, builtin) tells whether the edit is exactly that bypass switch; it is asked only when
// the proof names the previous graph's serial.
template <class Exact>
ProvenTransitions provenTransitions(const DenoiseTransitionProof &proof, std::uint64_t previousSerial,
                                    bool sameCapacity, Exact &&exact)
{
    ProvenTransitions t;
    const bool serial = sameCapacity && previousSerial != 0 && previousSerial == proof.graphSerial;
    const bool vstSerial = sameCapacity && previousSerial != 0 && previousSerial == proof.vstGraphSerial;
    if (serial && !proof.builtinBypass)
        t.denoiseEffectId = proof.effectId;
    if (vstSerial && exact(proof.vstEffectId, false))
        t.vstEffectId = proof.vstEffectId;
    if (serial && proof.builtinBypass && exact(proof.effectId, true))
        t.builtinEffectId = proof.effectId;
    if (serial && t.builtinEffectId == 0 && t.denoiseEffectId == 0 && proof.builtinBypass && proof.denoiseFallback)
        t.denoiseEffectId = proof.effectId;
    return t;
}

} // namespace parv::session
