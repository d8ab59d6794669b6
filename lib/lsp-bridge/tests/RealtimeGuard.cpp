/*
 * Counts heap and mutex calls per thread by replacing the global new and delete operators and
 * pthread_mutex_lock. The operators go through three helpers that add to thread-local counters
 * only while tArmed is above zero, then do the real work, so code under test behaves as usual. A
 * guard zeroes the counters and arms its own thread; its accessors read those shared counters, not
 * state of the object.
 */
#include "RealtimeGuard.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace {

// A depth rather than a flag: counting stays on until the last guard on the thread is gone.
thread_local int tArmed = 0;
thread_local size_t tAllocations = 0;
thread_local size_t tFrees = 0;
thread_local size_t tLocks = 0;

void* allocate(size_t size)
{
    if (tArmed)
        ++tAllocations;
    // malloc(0) may return null, which operator new must not, so an empty request takes one byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned(size_t size, std::align_val_t align)
{
    if (tArmed)
        ++tAllocations;
    void* p = nullptr;
    // posix_memalign refuses alignments below the size of a pointer, so an alignment of 4 is
    // raised to 8 on a 64-bit system.
    if (posix_memalign(&p, std::max(sizeof(void*), size_t(align)), size ? size : 1) != 0)
        throw std::bad_alloc();
    return p;
}

void release(void* p)
{
    if (p && tArmed)
        ++tFrees;
    // free accepts memory from both malloc and posix_memalign, so one release serves the plain and
    // the aligned deletes.
    std::free(p);
}

} // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void* operator new[](size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }

extern "C" int pthread_mutex_lock(pthread_mutex_t* m)
{
    using Lock = int (*)(pthread_mutex_t*);
    // RTLD_NEXT finds the definition after this one; a direct call would recurse into this
    // function.
    static Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (tArmed)
        ++tLocks;
    return real(m);
}

namespace parv::lsp::test {

RealtimeGuard::RealtimeGuard()
{
    tAllocations = tFrees = tLocks = 0;
    ++tArmed;
}

RealtimeGuard::~RealtimeGuard() { --tArmed; }

size_t RealtimeGuard::allocations() const { return tAllocations; }
size_t RealtimeGuard::frees() const { return tFrees; }
size_t RealtimeGuard::locks() const { return tLocks; }

} // namespace parv::lsp::test

// The trap itself must be able to fail, or a passing real-time test proves nothing.
TEST(RealtimeGuardTest, SeesAllocationsFreesAndLocks)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    parv::lsp::test::RealtimeGuard guard;
    {
        // The inner scope destroys the vector while the guard is still armed, so its free is
        // counted.
        std::vector<int> v(16);
        v[3] = 1;
    }
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
    EXPECT_GE(guard.allocations(), 1u);
    EXPECT_GE(guard.frees(), 1u);
    EXPECT_GE(guard.locks(), 1u);
    EXPECT_FALSE(guard.clean());
}
