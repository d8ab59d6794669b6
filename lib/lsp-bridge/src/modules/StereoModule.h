#pragma once

// The groundwork of the stereo modules: the audio pair, sidechain pair and bypass switch bound at init, the rate, and the
// gains that ramp toward their settings. bindAudio and adoptRate run on the creating thread; the rest on
// the processing thread, inline and without allocation, as cheap as the lines they stand for.

#include "dsp/ParameterSmoother.h"
#include "host/Module.h"
#include "modules/PortBinding.h"

#include <cstdint>

namespace parv::lsp::modules {

// The block's buffers; an absent sidechain channel reads as null.
struct StereoBuffers {
    const float* in[2];
    const float* sc[2];
    float* out[2];
};

// RampCount is the number of gains the module ramps (its Ramp enumeration's last member).
template <int RampCount>
class StereoModule : public Module {
protected:
    enum class SidechainPorts { Unused, Optional, Required };

    // Init: the main pair, the sidechain pair (unless unused) in metadata order, and the bypass switch. False
    // when the main pair is incomplete, or the sidechain pair when it is required.
    bool bindAudio(const PortList& ports, SidechainPorts sidechain)
    {
        for (uint32_t c = 0; c < 2; ++c) {
            in_[c] = portOfRole(ports, kRoleAudioIn, c);
            out_[c] = portOfRole(ports, kRoleAudioOut, c);
            sc_[c] = sidechain == SidechainPorts::Unused ? nullptr : portOfRole(ports, kRoleAudioIn, 2 + c);
            if (!in_[c] || !out_[c] || (sidechain == SidechainPorts::Required && !sc_[c]))
                return false;
        }
        bypass_ = bindControl(ports, "bypass", 0.0f);
        return true;
    }

    // setSampleRate, once the module's own preparation succeeded: the rate, the ramps' length at it, and the
    // next settings snap to their targets.
    bool adoptRate(uint32_t rate, float rampMs)
    {
        rate_ = rate;
        for (dsp::ParameterSmoother& s : ramps_)
            s.setRamp(rate, rampMs);
        fresh_ = true;
        return true;
    }

    // updateSettings: every ramp toward its target, at once on the first settings after adoptRate.
    void retargetRamps(const float (&targets)[RampCount])
    {
        dsp::retarget(ramps_, targets, RampCount, fresh_);
        fresh_ = false;
    }

    // resetProcessing: every ramp at its target.
    void settleRamps()
    {
        for (dsp::ParameterSmoother& s : ramps_)
            s.snap(s.target());
    }

    StereoBuffers buffers() const
    {
        return {{in_[0]->buffer(), in_[1]->buffer()},
                {sc_[0] ? sc_[0]->buffer() : nullptr, sc_[1] ? sc_[1]->buffer() : nullptr},
                {out_[0]->buffer(), out_[1]->buffer()}};
    }

    uint32_t rate_ = 48000;
    Port* in_[2] = {};
    Port* out_[2] = {};
    Port* sc_[2] = {};
    Control bypass_;
    dsp::ParameterSmoother ramps_[RampCount];
    bool fresh_ = true; // no settings yet since adoptRate
};

} // namespace parv::lsp::modules
