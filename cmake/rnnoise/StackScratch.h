/* Forced into rnnoise's pitch and LPC files: their per-frame scratch (a few kilobytes, freed before the
   function returns) comes from the stack instead of the heap, so a model run allocates nothing. */
#ifndef PARV_RNNOISE_STACK_SCRATCH_H
#define PARV_RNNOISE_STACK_SCRATCH_H
#include <stdlib.h>
#define malloc(size) __builtin_alloca(size)
#define free(pointer) ((void)(pointer))
#endif
