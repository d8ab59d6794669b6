#pragma once

// Stereo convolution by partitioned overlap-save in the frequency domain, one impulse response per
// channel, with a latency of exactly one block: partitions of the block first, larger ones further out. prepare allocates and belongs to the control
// side before processing starts; process and reset run on the audio thread and never allocate.
// Until an impulse response is prepared the engine outputs silence and is not ready.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace parv::pro {

class Convolution {
public:
    // Throws std::invalid_argument "convolution configuration" for a rate outside 8000..192000 or a
    // block size that is not a power of two within 32..1024.
    Convolution(int sampleRate, std::uint32_t blockSize);
    ~Convolution();
    // A moved-from engine may only be destroyed or assigned to.
    Convolution(Convolution &&) noexcept;
    Convolution &operator=(Convolution &&) noexcept;

    // Replaces the impulse responses and clears all history. False, with the engine unchanged, for
    // another rate, an empty response or one longer than 10 s, a non-finite sample or one above 8 in
    // magnitude (or when the memory cannot be had). The shorter response is padded with zeros.
    bool prepare(std::span<const float> left, std::span<const float> right, int sampleRate);

    // One frame in place; every input frame leaves exactly latencyFrames() later. Non-finite input
    // counts as 0.
    void process(float &left, float &right);
    // Clears the history; the impulse responses stay.
    void reset();

    std::uint32_t latencyFrames() const;
    // Longer response length minus 1; 0 until prepared.
    std::uint32_t tailFrames() const;
    bool ready() const;
    // Memory held by the spectra, the input and output rings and the transform buffers; 0 until prepared.
    std::size_t stateBytes() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace parv::pro
