#pragma once

// A lock-free single-producer single-consumer byte ring of the recorder. The producer is the audio
// thread (audio ring) or the controlling thread (event ring); the consumer is the recorder thread.
// Positions are byte counts that only grow; the byte at position p lies at p modulo the capacity.
// One block holds the data, then the write position, then the read position; it is allocated and
// zero-filled once by the constructor. Nothing here allocates, locks or calls the system.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace parv::engine {

class ByteRing
{
public:
    explicit ByteRing(uint64_t capacity)
        : capacity_(capacity)
    {
        block_ = static_cast<std::byte *>(::operator new(capacity + 2 * kLine, std::align_val_t(kLine)));
        std::memset(block_, 0, capacity + 2 * kLine);
        writePosition_ = new (block_ + capacity) std::atomic<uint64_t>(0);
        readPosition_ = new (block_ + capacity + kLine) std::atomic<uint64_t>(0);
    }
    ~ByteRing() { ::operator delete(block_, std::align_val_t(kLine)); }
    ByteRing(const ByteRing &) = delete;
    ByteRing &operator=(const ByteRing &) = delete;

    uint64_t capacity() const { return capacity_; }

    // Producer: bytes that can be written now. Acquire: the consumer's copy-out must be complete
    // before the producer reuses those bytes.
    uint64_t freeRoom() const
    {
        return capacity_ - (writePosition_->load(std::memory_order_relaxed)
                            - readPosition_->load(std::memory_order_acquire));
    }

    // Producer: copies size bytes (the caller checked freeRoom), then publishes them. Release: the
    // bytes are in the ring before the consumer can see the new position.
    void write(const void *data, uint64_t size)
    {
        const uint64_t position = writePosition_->load(std::memory_order_relaxed);
        copyIn(position, data, size);
        writePosition_->store(position + size, std::memory_order_release);
    }

    // Consumer: bytes waiting now. Acquire: pairs with write's release, so the bytes are visible.
    uint64_t readable() const
    {
        return writePosition_->load(std::memory_order_acquire) - readPosition_->load(std::memory_order_relaxed);
    }

    // Consumer: copies size waiting bytes out, then frees them. Release: the copy is done before
    // the producer may overwrite the bytes.
    void read(void *data, uint64_t size)
    {
        const uint64_t position = readPosition_->load(std::memory_order_relaxed);
        copyOut(position, data, size);
        readPosition_->store(position + size, std::memory_order_release);
    }

    // Only while neither side runs (a new recording); the start of the recording publishes it.
    void reset()
    {
        writePosition_->store(0, std::memory_order_relaxed);
        readPosition_->store(0, std::memory_order_relaxed);
    }

private:
    static constexpr size_t kLine = 64;

    void copyIn(uint64_t position, const void *data, uint64_t size)
    {
        const uint64_t at = position % capacity_;
        const uint64_t first = size < capacity_ - at ? size : capacity_ - at;
        std::memcpy(block_ + at, data, first);
        std::memcpy(block_, static_cast<const std::byte *>(data) + first, size - first);
    }
    void copyOut(uint64_t position, void *data, uint64_t size) const
    {
        const uint64_t at = position % capacity_;
        const uint64_t first = size < capacity_ - at ? size : capacity_ - at;
        std::memcpy(data, block_ + at, first);
        std::memcpy(static_cast<std::byte *>(data) + first, block_, size - first);
    }

    uint64_t capacity_;
    std::byte *block_;
    std::atomic<uint64_t> *writePosition_;
    std::atomic<uint64_t> *readPosition_;
};

} // namespace parv::engine
