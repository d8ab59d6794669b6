// Large blocks mapped on their own and marked for large pages where the system has them.

#include "parv/dsp/LargeAllocator.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

namespace parv::dsp {

namespace {

#ifdef MADV_HUGEPAGE
constexpr std::size_t kLargePage = std::size_t{2} << 20;
// Below this a block is not worth its own mapping: it would hold at most one large page.
constexpr std::size_t kMappedFrom = 2 * kLargePage;

std::size_t pageRounded(std::size_t bytes)
{
    const auto page = std::size_t(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}
#endif

} // namespace

void* allocateLarge(std::size_t bytes)
{
    void* block = allocateLargeUnmarked(bytes);
    useLarge(block, bytes, bytes);
    return block;
}

void useLarge(void* block, std::size_t bytes, std::size_t used)
{
#ifdef MADV_HUGEPAGE
    // Only whole large pages: a partial one would be faulted whole for what lies beyond `used`.
    const std::size_t whole = std::min(used, bytes) / kLargePage * kLargePage;
    if (block && bytes >= kMappedFrom && whole > 0)
        ::madvise(block, whole, MADV_HUGEPAGE); // a hint: refused, the block keeps small pages
#else
    (void)block;
    (void)bytes;
    (void)used;
#endif
}

void* allocateLargeUnmarked(std::size_t bytes)
{
#ifdef MADV_HUGEPAGE
    if (bytes >= kMappedFrom) {
        // Mapped a large page longer, then trimmed to start on a large page's boundary. The end is not
        // rounded up: its last partial large page stays in small pages, so no block holds more than it asked.
        const std::size_t length = pageRounded(bytes);
        if (length > SIZE_MAX - kLargePage)
            return nullptr;
        void* mapped = ::mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            return nullptr;
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = (start + kLargePage - 1) & ~std::uintptr_t(kLargePage - 1);
        if (aligned > start)
            ::munmap(mapped, aligned - start);
        if (const std::size_t after = kLargePage - (aligned - start))
            ::munmap(reinterpret_cast<void*>(aligned + length), after);
        return reinterpret_cast<void*>(aligned);
    }
#endif
    return ::operator new(bytes, std::nothrow);
}

void releaseLarge(void* block, std::size_t bytes)
{
    if (!block)
        return;
#ifdef MADV_HUGEPAGE
    if (bytes >= kMappedFrom) {
        ::munmap(block, pageRounded(bytes));
        return;
    }
#endif
    ::operator delete(block);
}

} // namespace parv::dsp
