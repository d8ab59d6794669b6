#include <parv/testing/RealtimeGuard.h>

#include <dlfcn.h>
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

// glibc's own allocator, which the interposed functions below forward to.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PARV_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PARV_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define PARV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PARV_THREAD_SANITIZER 1
#endif
#endif

namespace {

thread_local int tArmed = 0;
thread_local size_t tAllocations = 0;
thread_local size_t tFrees = 0;
thread_local size_t tLocks = 0;
thread_local size_t tWaits = 0;

void countAllocation()
{
    if (tArmed)
        ++tAllocations;
}
void countLock()
{
    if (tArmed)
        ++tLocks;
}
void countWait()
{
    if (tArmed)
        ++tWaits;
}

// The next definition of a libc function (the one this program interposes). Looked up with the
// trap disarmed: dlsym may allocate, and that is not the caller's doing.
template <typename F>
F next(const char* name, const char* version = nullptr)
{
    const int armed = tArmed;
    tArmed = 0;
    void* f = nullptr;
#if defined(PARV_THREAD_SANITIZER)
    // ThreadSanitizer's own wrapper, where it has one: the C library's would hide locks and waits from it.
    char wrapper[64] = "__interceptor_";
    strncat(wrapper, name, sizeof wrapper - strlen(wrapper) - 1);
    f = dlsym(RTLD_DEFAULT, wrapper);
#endif
    if (!f)
        f = version ? dlvsym(RTLD_NEXT, name, version) : dlsym(RTLD_NEXT, name);
    tArmed = armed;
    if (!f)
        std::abort();
    return reinterpret_cast<F>(f);
}

// Looked up once into a constant-initialised atomic, not a function-local static: such a static's guard waits
// for another thread's look-up through a futex call, which comes through this file's syscall, which would wait
// on its own guard again, and so on until that look-up ended or the stack did.
template <typename F>
F nextOnce(std::atomic<F>& kept, const char* name, const char* version = nullptr)
{
    F f = kept.load(std::memory_order_relaxed); // a function's address: nothing else is read through it
    if (!f) {
        f = next<F>(name, version); // two threads may both look up: they find the same
        kept.store(f, std::memory_order_relaxed);
    }
    return f;
}

#define PARV_NEXT(name, ...) \
    static constinit std::atomic<decltype(&name)> kept{nullptr}; \
    const auto real = nextOnce(kept, #name __VA_OPT__(, ) __VA_ARGS__)

bool isFutexWait(long op)
{
    switch (op & FUTEX_CMD_MASK) {
    case FUTEX_WAIT:
    case FUTEX_WAIT_BITSET:
    case FUTEX_LOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
        return true;
    default:
        return false;
    }
}

} // namespace


#if defined(PARV_SANITIZER_HEAP)
// Under a sanitizer the heap is the sanitizer's: replacing malloc or new would hand its blocks to
// glibc. Its allocation hooks see every allocation and free instead, C and C++ alike.
#include <sanitizer/allocator_interface.h>

namespace {

void onAllocation(const volatile void *, size_t)
{
    countAllocation();
}

void onFree(const volatile void *p)
{
    if (p && tArmed)
        ++tFrees;
}

[[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(&onAllocation, &onFree);

} // namespace

extern "C" {
#else
// Heap: the C allocation functions.
extern "C" {

void* malloc(size_t size)
{
    countAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size)
{
    countAllocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size)
{
    countAllocation();
    return __libc_realloc(p, size);
}
void* reallocarray(void* p, size_t n, size_t size)
{
    if (size && n > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, n * size);
}
void free(void* p)
{
    if (p && tArmed)
        ++tFrees;
    __libc_free(p);
}
void* memalign(size_t align, size_t size)
{
    countAllocation();
    return __libc_memalign(align, size);
}
void* aligned_alloc(size_t align, size_t size)
{
    countAllocation();
    return __libc_memalign(align, size);
}
int posix_memalign(void** out, size_t align, size_t size)
{
    countAllocation();
    if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0)
        return EINVAL;
    void* p = __libc_memalign(align, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(size_t size)
{
    countAllocation();
    return __libc_valloc(size);
}
void* pvalloc(size_t size)
{
    countAllocation();
    return __libc_pvalloc(size);
}

#endif // PARV_SANITIZER_HEAP

// Locks, also when only tried.
int pthread_mutex_lock(pthread_mutex_t* m)
{
    PARV_NEXT(pthread_mutex_lock);
    countLock();
    return real(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m)
{
    PARV_NEXT(pthread_mutex_trylock);
    countLock();
    return real(m);
}
int pthread_mutex_timedlock(pthread_mutex_t* m, const struct timespec* t)
{
    PARV_NEXT(pthread_mutex_timedlock);
    countLock();
    return real(m, t);
}
int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t c, const struct timespec* t)
{
    PARV_NEXT(pthread_mutex_clocklock);
    countLock();
    return real(m, c, t);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l)
{
    PARV_NEXT(pthread_rwlock_rdlock);
    countLock();
    return real(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l)
{
    PARV_NEXT(pthread_rwlock_wrlock);
    countLock();
    return real(l);
}
int pthread_rwlock_tryrdlock(pthread_rwlock_t* l)
{
    PARV_NEXT(pthread_rwlock_tryrdlock);
    countLock();
    return real(l);
}
int pthread_rwlock_trywrlock(pthread_rwlock_t* l)
{
    PARV_NEXT(pthread_rwlock_trywrlock);
    countLock();
    return real(l);
}
int pthread_spin_lock(pthread_spinlock_t* l)
{
    PARV_NEXT(pthread_spin_lock);
    countLock();
    return real(l);
}
int pthread_spin_trylock(pthread_spinlock_t* l)
{
    PARV_NEXT(pthread_spin_trylock);
    countLock();
    return real(l);
}

// Waits: sleeps, condition variables, semaphores, joins and futex waits (atomic waits and C++
// semaphores go straight to the futex).
int nanosleep(const struct timespec* t, struct timespec* rest)
{
    PARV_NEXT(nanosleep);
    countWait();
    return real(t, rest);
}
int clock_nanosleep(clockid_t c, int flags, const struct timespec* t, struct timespec* rest)
{
    PARV_NEXT(clock_nanosleep);
    countWait();
    return real(c, flags, t, rest);
}
int usleep(useconds_t us)
{
    PARV_NEXT(usleep);
    countWait();
    return real(us);
}
unsigned sleep(unsigned s)
{
    PARV_NEXT(sleep);
    countWait();
    return real(s);
}
// Two versions exist on x86-64; the current one is what programs link against. 64-bit Arm has only
// the one its first C library gave.
#if defined(__aarch64__)
#define PARV_COND_VERSION "GLIBC_2.17"
#else
#define PARV_COND_VERSION "GLIBC_2.3.2"
#endif
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m)
{
    PARV_NEXT(pthread_cond_wait, PARV_COND_VERSION);
    countWait();
    return real(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t)
{
    PARV_NEXT(pthread_cond_timedwait, PARV_COND_VERSION);
    countWait();
    return real(c, m, t);
}
int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock, const struct timespec* t)
{
    PARV_NEXT(pthread_cond_clockwait);
    countWait();
    return real(c, m, clock, t);
}
int sem_wait(sem_t* s)
{
    PARV_NEXT(sem_wait);
    countWait();
    return real(s);
}
int sem_timedwait(sem_t* s, const struct timespec* t)
{
    PARV_NEXT(sem_timedwait);
    countWait();
    return real(s, t);
}
int sem_clockwait(sem_t* s, clockid_t c, const struct timespec* t)
{
    PARV_NEXT(sem_clockwait);
    countWait();
    return real(s, c, t);
}
int pthread_join(pthread_t t, void** result)
{
    PARV_NEXT(pthread_join);
    countWait();
    return real(t, result);
}
// Reads six arguments whatever the caller passed, as the C library's own wrapper does; the sanitizer
// would call reading the caller's frame past its last argument an underflow.
__attribute__((no_sanitize_address)) long syscall(long number, ...) noexcept
{
    PARV_NEXT(syscall);
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& v : a)
        v = va_arg(args, long);
    va_end(args);
    if (number == SYS_futex && isFutexWait(a[1]))
        countWait();
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

} // extern "C"

#if !defined(PARV_SANITIZER_HEAP)
// C++ new and delete, replaced as well so that the trap also works where a tool (valgrind)
// replaces them in the C++ library; they count once and go straight to glibc.
namespace {

void* countedNew(size_t size)
{
    countAllocation();
    if (void* p = __libc_malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* countedNew(size_t size, std::align_val_t align)
{
    countAllocation();
    if (void* p = __libc_memalign(std::max(sizeof(void*), size_t(align)), size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void countedDelete(void* p)
{
    if (p && tArmed)
        ++tFrees;
    __libc_free(p);
}

} // namespace

void* operator new(size_t size) { return countedNew(size); }
void* operator new[](size_t size) { return countedNew(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    countAllocation();
    return __libc_malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    countAllocation();
    return __libc_malloc(size ? size : 1);
}
void* operator new(size_t size, std::align_val_t a) { return countedNew(size, a); }
void* operator new[](size_t size, std::align_val_t a) { return countedNew(size, a); }
void operator delete(void* p) noexcept { countedDelete(p); }
void operator delete[](void* p) noexcept { countedDelete(p); }
void operator delete(void* p, size_t) noexcept { countedDelete(p); }
void operator delete[](void* p, size_t) noexcept { countedDelete(p); }
void operator delete(void* p, std::align_val_t) noexcept { countedDelete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { countedDelete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { countedDelete(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { countedDelete(p); }
#endif // PARV_SANITIZER_HEAP

namespace parv::testing {

RealtimeGuard::RealtimeGuard()
{
    tAllocations = tFrees = tLocks = tWaits = 0;
    ++tArmed;
}

RealtimeGuard::~RealtimeGuard() { --tArmed; }

size_t RealtimeGuard::allocations() const { return tAllocations; }
size_t RealtimeGuard::frees() const { return tFrees; }
size_t RealtimeGuard::locks() const { return tLocks; }
size_t RealtimeGuard::waits() const { return tWaits; }

} // namespace parv::testing
