#pragma once

// The ring between a capture thread and the audio host's producer thread: one writer (push, on the capture
// thread) and one reader (pop and take, on the producer thread), no lock. Each side loads its own counter
// relaxed, the other side's with acquire, and publishes its own with release after touching the samples.
// The meters are monitoring values that the control thread reads while the capture thread writes them.

#include "sources/ExternalMusic.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace parv::engine {

class ExternalMusic::Buffer {
public:
    // Allocates the frame storage; the only allocation of the ring's life.
    Buffer(std::size_t capacityFrames, bool admittedAtStart);
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    // Capture side: stores what fits of count frames and returns the number stored; the whole block is
    // metered, and the frames that did not fit count as dropped.
    std::size_t push(const float *frames, std::size_t count);
    // Capture side: the peaks, the count of non-silent frames and the time of the last delivery of one block.
    void meter(const float *frames, std::size_t count);
    // Producer side: all count frames copied out, or none and false.
    bool pop(float *out, std::size_t count);
    // Producer side: the oldest waiting frame, or false when none waits.
    bool take(float &left, float &right);
    // Producer side: drops every waiting frame.
    void discard();
    // Frames waiting. Exact on either side; a snapshot elsewhere.
    std::uint64_t waiting() const;
    // Frames that still fit. Capture side.
    std::uint64_t room() const;

    const std::uint64_t capacity;
    std::unique_ptr<float[]> samples; // 2 x capacity, interleaved
    std::atomic<std::uint64_t> written{0};  // frames ever stored; capture side writes
    std::atomic<std::uint64_t> consumed{0}; // frames ever taken; producer side writes
    std::atomic<std::uint64_t> nonZeroFrames{0};
    std::atomic<std::uint64_t> droppedFrames{0};
    std::atomic<bool> admitted;
    // Monitoring values: relaxed, since no reader orders anything else by them.
    std::atomic<std::int64_t> lastDelivery{0}; // steady nanoseconds of the last non-empty block; 0 before it
    std::atomic<float> peak{0.0f};
    std::atomic<float> peakLeft{0.0f};
    std::atomic<float> peakRight{0.0f};
};

} // namespace parv::engine
