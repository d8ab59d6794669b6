#ifndef PARV_LSP_H
#define PARV_LSP_H

/*
 * The C interface of libparv_lsp: one effect module per handle.
 *
 * Conventions: every function accepts a null handle or null pointer and then returns 0 or null
 * without effect; success is 1, a count or a non-null pointer; no exception leaves the library;
 * returned strings are static; records and buffers belong to the caller; a handle belongs to its
 * creator from parv_lsp_create to parv_lsp_destroy and is used by one thread at a time.
 * parv_lsp_process, parv_lsp_set, parv_lsp_get, parv_lsp_validate and parv_lsp_reset never
 * allocate, lock or wait, so they may run on the audio thread.
 */

#include <stdint.h>

#if defined(PARV_LSP_BUILDING)
#define PARV_LSP_API __attribute__((visibility("default")))
#else
#define PARV_LSP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct parv_lsp_handle parv_lsp_handle;

/* One control input (or, for descriptors, one control input of a type). */
typedef struct parv_lsp_parameter_info {
    const char* id;         /* port identifier, static text */
    const char* name;       /* display name, static text */
    int32_t unit;           /* unit code, see parv_lsp_unit_name */
    int32_t flags;          /* flag bits: 0x2 upper limit, 0x4 lower limit, 0x8 step, 0x10 logarithmic,
                               0x20 integer, 0x40 trigger, 0x200 peak, 0x400 cyclic */
    float min;
    float max;
    float default_value;
    float step;
    uint32_t item_count;    /* enumeration items, 0 when none */
} parv_lsp_parameter_info;

/* Header of an exported or imported matcher profile: eight 32-bit words. */
typedef struct parv_lsp_profile_header {
    uint32_t version;       /* 1 */
    uint32_t channels;      /* 1 or 2 */
    uint32_t rank;          /* FFT rank, 8 to 14; each channel holds 2^(rank-1) + 1 floats */
    uint32_t kind;          /* 2: a profile holding spectrum data */
    uint32_t sample_rate;   /* Hz */
    uint32_t frames;        /* frames that went into the profile */
    uint32_t level_bits;    /* the level, bits of a 32-bit IEEE-754 float */
    uint32_t reserved;      /* 0 */
} parv_lsp_profile_header;

/* Library and types. */
PARV_LSP_API int parv_lsp_api_version(void);
PARV_LSP_API int parv_lsp_type_count(void);
PARV_LSP_API const char* parv_lsp_type_id(uint32_t index);

/* Handles. Sample rate 44100, 48000 or 96000; max_block 1 to 1024 frames. */
PARV_LSP_API parv_lsp_handle* parv_lsp_create(const char* type_id, uint32_t sample_rate, uint32_t max_block);
PARV_LSP_API void parv_lsp_destroy(parv_lsp_handle* handle);

/* Parameters (control inputs, in port order). */
PARV_LSP_API uint32_t parv_lsp_parameter_count(const parv_lsp_handle* handle);
PARV_LSP_API int parv_lsp_parameter(const parv_lsp_handle* handle, uint32_t index, parv_lsp_parameter_info* info);
PARV_LSP_API const char* parv_lsp_parameter_item(const parv_lsp_handle* handle, uint32_t index, uint32_t item);
PARV_LSP_API int parv_lsp_set(parv_lsp_handle* handle, const char* id, float value);
PARV_LSP_API int parv_lsp_get(const parv_lsp_handle* handle, const char* id, float* value);
PARV_LSP_API int parv_lsp_validate(const parv_lsp_handle* handle, const char* id, float value);

/* Processing. Buffers are interleaved stereo of 2 x frames floats; sidechain may be null (silence);
   input and output may be the same array. */
PARV_LSP_API int parv_lsp_process(parv_lsp_handle* handle, const float* input, const float* sidechain,
    float* output, uint32_t frames);
PARV_LSP_API uint32_t parv_lsp_latency(const parv_lsp_handle* handle);
PARV_LSP_API int64_t parv_lsp_tail(const parv_lsp_handle* handle); /* negative: endless */
PARV_LSP_API int parv_lsp_reset(parv_lsp_handle* handle);

/* Files and curves. */
PARV_LSP_API int parv_lsp_set_path(parv_lsp_handle* handle, const char* id, const char* path);
PARV_LSP_API uint32_t parv_lsp_mesh(const parv_lsp_handle* handle, const char* id, float* destination,
    uint32_t capacity, uint32_t* buffers, uint32_t* items);

/* Static descriptors: no handle needed. */
PARV_LSP_API uint32_t parv_lsp_descriptor_count(const char* type_id);
PARV_LSP_API int parv_lsp_descriptor_parameter(const char* type_id, int32_t index, parv_lsp_parameter_info* info);
PARV_LSP_API const char* parv_lsp_descriptor_item(const char* type_id, int32_t index, uint32_t item);
PARV_LSP_API int parv_lsp_descriptor_kind(const char* type_id, int32_t index);
PARV_LSP_API const char* parv_lsp_unit_name(uint32_t unit);

/* Matcher profiles, slots 0 to 2. */
PARV_LSP_API uint32_t parv_lsp_profile_get(const parv_lsp_handle* handle, uint32_t slot,
    parv_lsp_profile_header* header, float* data, uint32_t capacity);
PARV_LSP_API int parv_lsp_profile_set(parv_lsp_handle* handle, uint32_t slot, const parv_lsp_profile_header* header,
    const float* data, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
