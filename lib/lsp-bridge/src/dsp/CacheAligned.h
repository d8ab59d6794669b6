#pragma once

// A standard allocator whose blocks start on a cache line, for rows that vector passes stream through: a
// row that starts half a vector off its boundary splits loads and stores across lines. Allocates: never on
// the audio thread. Throws std::bad_alloc like std::allocator.

#include <cstddef>
#include <new>

namespace parv::lsp::dsp {

template <typename T>
struct CacheAligned {
    using value_type = T;
    static constexpr std::align_val_t kLine{64};

    CacheAligned() = default;
    template <typename U>
    CacheAligned(const CacheAligned<U>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        if (n > std::size_t(-1) / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T*>(::operator new(n * sizeof(T), kLine));
    }
    void deallocate(T* block, std::size_t) noexcept { ::operator delete(block, kLine); }

    template <typename U>
    bool operator==(const CacheAligned<U>&) const noexcept
    {
        return true;
    }
};

} // namespace parv::lsp::dsp
