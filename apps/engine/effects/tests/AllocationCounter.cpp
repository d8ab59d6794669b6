/*
 * Replaces the global operator new and delete with malloc and free, counting on the way, so
 * threadAllocations() tells how often the calling thread has allocated.
 */
#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t allocations = 0;
}

namespace parv::testing {
std::size_t threadAllocations()
{
    return allocations;
}
} // namespace parv::testing

void *operator new(std::size_t size)
{
    ++allocations;
    // malloc(0) may return null, which would pass for a lack of memory, so one byte is requested.
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void *operator new[](std::size_t size)
{
    // Forwards, so an array counts once.
    return operator new(size);
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    ++allocations;
    return std::malloc(size ? size : 1);
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return operator new(size, std::nothrow);
}

void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
