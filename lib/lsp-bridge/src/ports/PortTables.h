#pragma once

// The static port tables of every module type, and the table of public type ids.

#include <cstdint>

namespace parv::lsp {

struct PluginMeta;

extern const PluginMeta kAutogainMeta;     // "autogain_stereo"
extern const PluginMeta kEqualizerMeta;    // "para_equalizer_x8_stereo"
extern const PluginMeta kCompressorMeta;   // "compressor_stereo"
extern const PluginMeta kDeesserMeta;      // "deesser_stereo"
extern const PluginMeta kLimiterMeta;      // "limiter_stereo"
extern const PluginMeta kMatcherMeta;      // "matcher_stereo"
extern const PluginMeta kScCompressorMeta; // "sc_compressor_stereo", the "oss.duck" type

// Number of listed types ("oss.duck" is accepted but not listed).
inline constexpr uint32_t kListedTypeCount = 6;

// Type id at a listed index, or null.
const char* typeIdAt(uint32_t index);

// The metadata of a type id (exact, case-sensitive), or null.
const PluginMeta* findMetadata(const char* typeId);

} // namespace parv::lsp
