#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

// Keeps the compiler from removing an allocation whose result is unused.
void* volatile gSink = nullptr;

} // namespace

// The trap itself must be able to fail, or a passing real-time test proves nothing: each way of
// allocating, locking and waiting the trap claims to see is seen.
TEST(RealtimeGuardTest, SeesEveryKindOfAllocationLockAndWait)
{
    using parv::testing::RealtimeGuard;
    auto measure = [](void (*act)(), int kind) {
        RealtimeGuard guard;
        act();
        const size_t counts[] = {guard.allocations(), guard.frees(), guard.locks(), guard.waits()};
        return counts[kind];
    };
    struct Probe {
        const char* what;
        void (*act)();
        int kind; // 0 allocation, 1 free, 2 lock, 3 wait
    };
    const Probe probes[] = {
        {"new", [] { gSink = new int(1); delete static_cast<int*>(gSink); }, 0},
        {"delete", [] { gSink = new int(1); delete static_cast<int*>(gSink); }, 1},
        {"aligned new", [] {
             struct alignas(128) Wide { float v[32]; };
             gSink = new Wide;
             delete static_cast<Wide*>(gSink);
         }, 0},
        {"vector", [] {
             std::vector<int> v(16);
             gSink = v.data();
         }, 0},
        {"malloc", [] { gSink = std::malloc(24); std::free(gSink); }, 0},
        {"free", [] { gSink = std::malloc(24); std::free(gSink); }, 1},
        {"calloc", [] { gSink = std::calloc(3, 8); std::free(gSink); }, 0},
        {"realloc", [] { gSink = std::realloc(nullptr, 8); std::free(gSink); }, 0},
        {"posix_memalign", [] {
             void* p = nullptr;
             if (posix_memalign(&p, 64, 64) == 0)
                 gSink = p;
             std::free(p);
         }, 0},
        {"std::mutex", [] {
             std::mutex m;
             m.lock();
             m.unlock();
         }, 2},
        {"try_lock", [] {
             std::mutex m;
             if (m.try_lock())
                 m.unlock();
         }, 2},
        {"shared_mutex", [] {
             std::shared_mutex m;
             m.lock_shared();
             m.unlock_shared();
         }, 2},
        {"spin lock", [] {
             pthread_spinlock_t s;
             pthread_spin_init(&s, PTHREAD_PROCESS_PRIVATE);
             pthread_spin_lock(&s);
             pthread_spin_unlock(&s);
             pthread_spin_destroy(&s);
         }, 2},
        {"sleep_for", [] { std::this_thread::sleep_for(std::chrono::microseconds(1)); }, 3},
        {"condition wait", [] {
             pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
             pthread_cond_t c = PTHREAD_COND_INITIALIZER;
             timespec now{};
             clock_gettime(CLOCK_REALTIME, &now);
             pthread_mutex_lock(&m);
             pthread_cond_timedwait(&c, &m, &now);
             pthread_mutex_unlock(&m);
         }, 3},
        {"futex wait", [] {
             // The word differs from the expected value: the kernel returns at once.
             static int word = 0;
             syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0);
         }, 3},
    };
    for (const Probe& p : probes)
        EXPECT_GE(measure(p.act, p.kind), 1u) << p.what;

    // Nothing of the kind outside a guard, and a guard that saw nothing is clean.
    RealtimeGuard quiet;
    int x = 0;
    for (int i = 0; i < 100; ++i)
        x += i;
    gSink = &x;
    EXPECT_TRUE(quiet.clean());
}
