#pragma once

// A fixed-capacity single-producer, single-consumer ring of plain values, the one way values cross between
// the audio host's control thread and its producer and analysis threads. Either side may be a real-time
// thread: no lock, no allocation after construction, values copied whole into and out of their slots.
//
// read and write count the values taken and put so far; a count's slot is its low bits. Empty when the
// counts are equal, full when write is N ahead. Each side loads its own count relaxed (only it writes it),
// loads the other side's with acquire and publishes its own with release.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace parv {

template <class T, std::size_t N>
class FixedQueue {
    static_assert(N > 0 && (N & (N - 1)) == 0, "the capacity of a fixed queue is a power of two");

public:
    FixedQueue() = default;
    FixedQueue(const FixedQueue &) = delete;
    FixedQueue &operator=(const FixedQueue &) = delete;

    static constexpr std::size_t capacity() { return N; }

    // Producer side: copies value into the next slot; false when full (the consumer is N values behind).
    bool push(const T &value)
    {
        std::uint64_t const w = write.load(std::memory_order_relaxed); // only this side writes it
        // Acquire: the consumer finished copying a slot out before it published the count that frees it.
        if (w - read.load(std::memory_order_acquire) >= N)
            return false;
        entries[w & (N - 1)] = value;
        // Release: the slot's new contents are visible before the count that hands them over.
        write.store(w + 1, std::memory_order_release);
        return true;
    }

    // Producer side, for values too large to build and then copy: the next slot to fill in place, or null
    // when full. The slot holds whatever was last left in it; nothing is handed over until commit.
    T *claim()
    {
        std::uint64_t const w = write.load(std::memory_order_relaxed); // only this side writes it
        // Acquire: as in push, the consumer is done with the slot.
        if (w - read.load(std::memory_order_acquire) >= N)
            return nullptr;
        return &entries[w & (N - 1)];
    }
    // Producer side: hands over the slot the last claim answered (only after a claim that answered one).
    void commit()
    {
        std::uint64_t const w = write.load(std::memory_order_relaxed); // only this side writes it
        // Release: as in push, the slot's contents are visible before the count.
        write.store(w + 1, std::memory_order_release);
    }

    // Consumer side: copies the oldest value out; false when empty.
    bool pop(T &out)
    {
        std::uint64_t const r = read.load(std::memory_order_relaxed); // only this side writes it
        // Acquire: the producer's writes to the slot happened before it published this count.
        if (write.load(std::memory_order_acquire) == r)
            return false;
        out = entries[r & (N - 1)];
        // Release: the copy out is done before the producer may reuse the slot.
        read.store(r + 1, std::memory_order_release);
        return true;
    }

    // Consumer side: as pop, and leaves a default value in the slot, so a large payload does not linger.
    bool popAndClear(T &out)
    {
        std::uint64_t const r = read.load(std::memory_order_relaxed); // only this side writes it
        if (write.load(std::memory_order_acquire) == r) // acquire: as in pop
            return false;
        T &slot = entries[r & (N - 1)];
        out = slot;
        slot = T{};
        read.store(r + 1, std::memory_order_release); // release: as in pop, the clearing included
        return true;
    }

    // Values waiting, from either side: exact on the side that calls it, at most stale by the other side's
    // progress (never above N, since write is loaded after read).
    std::size_t size() const
    {
        // Acquire on both: a producer that sees room, or a consumer that sees a value, may use that slot.
        std::uint64_t const r = read.load(std::memory_order_acquire);
        std::uint64_t const w = write.load(std::memory_order_acquire);
        return std::size_t(w - r);
    }
    bool empty() const { return size() == 0; }
    bool full() const { return size() >= N; }

    // Counts put and taken so far (statistics and tests); relaxed, the values are only reported.
    std::uint64_t written() const { return write.load(std::memory_order_relaxed); }
    std::uint64_t taken() const { return read.load(std::memory_order_relaxed); }

    // Back to empty. Only while neither side runs (the host's stop, after its threads are joined).
    void reset()
    {
        read.store(0, std::memory_order_relaxed);
        write.store(0, std::memory_order_relaxed);
    }

private:
    std::array<T, N> entries{}; // not "slots": Qt defines that word as a macro
    // Apart from each other and from the slots, so the two sides do not share a cache line for their counts.
    alignas(64) std::atomic<std::uint64_t> read{0};
    alignas(64) std::atomic<std::uint64_t> write{0};
};

} // namespace parv
