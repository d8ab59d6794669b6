/* rnnoise state helpers. denoise.c is compiled here, so the layout of its state is known. Runs wherever its
   caller runs: reset and copy touch only the given states. */

#include PARV_RNNOISE_SOURCE

#include "RnnoiseState.h"

DenoiseState *parv_rnnoise_create(void)
{
    DenoiseState *state = calloc(1, sizeof(DenoiseState));
    if (!state)
        return NULL;
    rnnoise_init(state, NULL);
    if (!state->rnn.vad_gru_state || !state->rnn.noise_gru_state || !state->rnn.denoise_gru_state) {
        rnnoise_destroy(state); /* frees whichever arrays exist */
        return NULL;
    }
    return state;
}

void parv_rnnoise_reset(DenoiseState *state)
{
    RNNState rnn = state->rnn;
    memset(state, 0, sizeof(*state));
    state->rnn = rnn;
    memset(rnn.vad_gru_state, 0, sizeof(float) * (size_t)rnn.model->vad_gru_size);
    memset(rnn.noise_gru_state, 0, sizeof(float) * (size_t)rnn.model->noise_gru_size);
    memset(rnn.denoise_gru_state, 0, sizeof(float) * (size_t)rnn.model->denoise_gru_size);
}

void parv_rnnoise_copy(DenoiseState *target, const DenoiseState *source)
{
    if (target == source)
        return;
    RNNState rnn = target->rnn;
    memcpy(target, source, sizeof(*target));
    target->rnn = rnn;
    target->rnn.model = source->rnn.model;
    memcpy(rnn.vad_gru_state, source->rnn.vad_gru_state, sizeof(float) * (size_t)source->rnn.model->vad_gru_size);
    memcpy(rnn.noise_gru_state, source->rnn.noise_gru_state,
           sizeof(float) * (size_t)source->rnn.model->noise_gru_size);
    memcpy(rnn.denoise_gru_state, source->rnn.denoise_gru_state,
           sizeof(float) * (size_t)source->rnn.model->denoise_gru_size);
}

int parv_rnnoise_state_bytes(void)
{
    return (int)sizeof(DenoiseState);
}
