/* A stand-in outside denoiser for the denoise worker's tests: it copies its input. The build makes one
 * library per behaviour from this file with the definitions below. */

#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef ABI_VERSION
#define ABI_VERSION 1
#endif
#ifndef FRAME_LENGTH
#define FRAME_LENGTH 480
#endif

int32_t parv_df_abi_version(void) { return ABI_VERSION; }

void *parv_df_create(const char *modelPath, float attenuationDb)
{
#ifdef CREATE_FAILS
    return NULL;
#endif
    if (!modelPath || modelPath[0] != '/' || attenuationDb != 24.0f)
        return NULL;
    return malloc(16);
}

uint64_t parv_df_frame_length(void *model)
{
    (void)model;
    return FRAME_LENGTH;
}

bool parv_df_process(void *model, const float *input, float *output)
{
    (void)model;
#ifdef PROCESS_FAILS
    return false;
#endif
#ifdef PROCESS_SLEEPS_US
    usleep(PROCESS_SLEEPS_US);
#endif
    memcpy(output, input, FRAME_LENGTH * sizeof(float));
#ifdef OUTPUT_NAN
    output[FRAME_LENGTH / 2] = 0.0f / 0.0f;
#endif
    return true;
}

#ifndef WITHOUT_FREE
void parv_df_free(void *model) { free(model); }
#endif
