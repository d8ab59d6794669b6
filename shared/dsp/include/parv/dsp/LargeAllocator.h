#pragma once

// Memory for large tables and scratch (FFT plans, a design's buffers): blocks of a few megabytes and up are
// mapped on their own, aligned to the processor's large pages and marked for them, so that touching them
// costs one fault and one page-table entry per 2 MiB instead of per 4 KiB. Smaller blocks come from the
// ordinary heap. Where the system has no large pages, every block does. Allocates: never on the audio thread.

#include <cstddef>
#include <memory>
#include <new>

namespace parv::dsp {

// nullptr when the memory cannot be had. A block of `bytes` is released with the same `bytes`.
void* allocateLarge(std::size_t bytes);
void releaseLarge(void* block, std::size_t bytes);
// allocateLarge's block, left in small pages until useLarge marks the large pages that the first `used`
// bytes fill: for buffers used from the start, growing, where a large page faulted for a few bytes would
// cost more than it saves.
void* allocateLargeUnmarked(std::size_t bytes);
void useLarge(void* block, std::size_t bytes, std::size_t used);

// A standard allocator over allocateLarge, for vectors that may grow large. Throws std::bad_alloc like
// std::allocator.
template <typename T>
struct LargeAllocator {
    using value_type = T;

    LargeAllocator() = default;
    template <typename U>
    LargeAllocator(const LargeAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        if (n > std::size_t(-1) / sizeof(T))
            throw std::bad_alloc();
        void* block = allocateLarge(n * sizeof(T));
        if (!block)
            throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t n) noexcept { releaseLarge(block, n * sizeof(T)); }

    template <typename U>
    bool operator==(const LargeAllocator<U>&) const noexcept
    {
        return true;
    }
};

// `count` values of a trivial type, left unset, owned alone, used from the start: `use` says how far, and
// the large pages within that reach are had as large pages.
template <typename T>
class LargeArray {
public:
    LargeArray() = default;
    // Throws std::bad_alloc when the memory cannot be had.
    explicit LargeArray(std::size_t count)
        : data_(allocate(count), Release{count})
    {
    }

    T* data() const { return data_.get(); }
    std::size_t size() const { return data_.get_deleter().count; }
    // The first `count` values are about to be written.
    void use(std::size_t count) const { useLarge(data_.get(), size() * sizeof(T), count * sizeof(T)); }

private:
    static T* allocate(std::size_t count)
    {
        void* block = count <= std::size_t(-1) / sizeof(T) ? allocateLargeUnmarked(count * sizeof(T)) : nullptr;
        if (!block)
            throw std::bad_alloc();
        return static_cast<T*>(block);
    }

    struct Release {
        std::size_t count = 0;
        void operator()(T* block) const noexcept { LargeAllocator<T>().deallocate(block, count); }
    };
    std::unique_ptr<T, Release> data_;
};

} // namespace parv::dsp
