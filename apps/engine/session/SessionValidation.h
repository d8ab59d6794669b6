#pragma once

#include <cstddef>
#include <cstdint>

namespace parv::session {

struct Config;

// Why a configuration cannot become a graph; the first failure found is reported.
enum class Error : std::int32_t {
    Ok = 0,
    CapacityExceeded = 1,
    ZeroId = 2,
    DuplicateId = 3,
    MissingReference = 4,
    SourceCountedTwice = 5,
    DuplicateSend = 6,
    SinkAlreadyBound = 7,
    InvalidParameter = 8,
    EffectNotImplemented = 9,
    UnsupportedSampleRate = 10,
    InvalidBlockCapacity = 11,
    TransformPlacement = 12,
    LinearPhaseAccuracy = 13,
    PreparationResources = 14,
    PluginMismatch = 15,
    PluginShared = 16,
    NativeMismatch = 17,
    NativeShared = 18,
    DuckTriggerIsTarget = 19,
    VoiceChangerPreparation = 20,
};

// Pure check of a whole configuration for a rate and block capacity; allocates nothing.
bool validate(const Config &config, int sampleRate, std::size_t maxFrames, Error *error);
// Fixed English text of a code; "unknown error" outside 0 to 20.
const char *errorMessage(Error error);

} // namespace parv::session
