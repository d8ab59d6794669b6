#include <gtest/gtest.h>

#include "audio/realtime/SteadySemaphore.h"

#include <parv/testing/RealtimeGuard.h>

#include <chrono>
#include <thread>

namespace pa = parv::engine::private_audio;

// A permit already there is taken at once; without one the wait ends at its absolute deadline, not before;
// a permit released from another thread ends the wait early.
TEST(SteadySemaphore, WaitsUntilAnAbsoluteDeadlineOrAPermit)
{
    pa::SteadySemaphore semaphore;
    semaphore.release();
    EXPECT_TRUE(semaphore.acquireUntil(pa::steadyNowNs() - 1'000'000));

    std::int64_t const start = pa::steadyNowNs();
    EXPECT_FALSE(semaphore.acquireUntil(start + 20'000'000));
    EXPECT_GE(pa::steadyNowNs() - start, 20'000'000);

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        semaphore.release();
    });
    std::int64_t const waited = pa::steadyNowNs();
    EXPECT_TRUE(semaphore.acquireUntil(waited + 5'000'000'000));
    EXPECT_LT(pa::steadyNowNs() - waited, 4'000'000'000);
    releaser.join();
}

// The acknowledgement form carries at most one permit however often it is released, and releasing never
// allocates, locks or waits.
TEST(SteadySemaphore, ReleaseIfNoneCarriesAtMostOnePermit)
{
    pa::SteadySemaphore semaphore;
    {
        parv::testing::RealtimeGuard guard;
        for (int i = 0; i < 5; ++i)
            semaphore.releaseIfNone();
        EXPECT_TRUE(guard.clean());
    }
    EXPECT_EQ(semaphore.available(), 1);
    EXPECT_TRUE(semaphore.tryAcquire());
    EXPECT_FALSE(semaphore.tryAcquire());
    for (int i = 0; i < 3; ++i)
        semaphore.release();
    semaphore.drain();
    EXPECT_EQ(semaphore.available(), 0);
}
