#pragma once

// A streamed sound-effect clip as its player sees it. read and ready never block and never allocate, so
// the audio host's producer thread may call them.

#include <cstddef>
#include <cstdint>

namespace parv::engine {

class EffectStreamReader {
public:
    virtual ~EffectStreamReader() = default;
    // Fills buffer with frames × 2 interleaved floats, the next frames of the clip; false on failure.
    virtual bool read(float *buffer, std::size_t frames) = 0;
    // Whether a read of that many frames can be served now.
    virtual bool ready(std::size_t frames) const = 0;
    // The whole clip's length in interleaved samples.
    virtual std::int64_t sampleCount() const = 0;
    // True once the stream has failed (its spool could not keep up).
    virtual bool failure() const = 0;
};

} // namespace parv::engine
