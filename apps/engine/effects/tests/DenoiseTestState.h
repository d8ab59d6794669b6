#pragma once

// An engaged adapter state with its own two model states, for the noise-suppression tests.

#include "effects/DenoiseAdapter.h"

struct DenoiseTestState : parv::voice::DenoiseAdapterState
{
    DenoiseTestState()
    {
        denoiseLeft = parv_rnnoise_create();
        denoiseRight = parv_rnnoise_create();
        parv::Mixer::warmDenoiseModel(denoiseLeft);
        parv_rnnoise_reset(denoiseLeft);
        denoiseEngaged = true;
    }
    ~DenoiseTestState()
    {
        rnnoise_destroy(denoiseLeft);
        rnnoise_destroy(denoiseRight);
    }
    DenoiseTestState(const DenoiseTestState &) = delete;
    DenoiseTestState &operator=(const DenoiseTestState &) = delete;
};
