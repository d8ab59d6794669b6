#pragma once

/* rnnoise model states without the library's traps: rnnoise_init allocates the three recurrent arrays, so
   re-initialising in place would leak and a byte copy would share them. These keep the arrays a state was
   created with; only create allocates. Destroy with rnnoise_destroy. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DenoiseState DenoiseState;

/* A new, initialised state with its recurrent arrays, or NULL (nothing left allocated). */
DenoiseState *parv_rnnoise_create(void);
/* Back to the state of a fresh create, in place; allocates nothing. */
void parv_rnnoise_reset(DenoiseState *state);
/* Makes target equal to source, the recurrent arrays copied by content, never shared; allocates nothing. */
void parv_rnnoise_copy(DenoiseState *target, const DenoiseState *source);
/* Bytes of one state (without its recurrent arrays). */
int parv_rnnoise_state_bytes(void);

#ifdef __cplusplus
}
#endif
