#include <gtest/gtest.h>

#include "audio/realtime/FixedQueue.h"

#include <parv/testing/RealtimeGuard.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

// A value large enough that a torn copy shows: every word repeats the sequence number.
struct Stamped {
    std::array<std::uint64_t, 12> words{};
    static Stamped of(std::uint64_t n)
    {
        Stamped s;
        s.words.fill(n);
        return s;
    }
    bool whole(std::uint64_t n) const
    {
        for (std::uint64_t w : words)
            if (w != n)
                return false;
        return true;
    }
};

// Values come out in the order they went in, across many laps of the slots, with the counts running past
// the capacity; a full ring refuses and keeps what it holds, an empty one refuses and leaves out untouched.
TEST(FixedQueue, KeepsOrderAcrossWrapAndRefusesWhenFullOrEmpty)
{
    parv::FixedQueue<std::uint64_t, 8> queue;
    std::uint64_t next = 1;
    std::uint64_t expected = 1;
    std::uint64_t out = 0;
    EXPECT_FALSE(queue.pop(out));
    EXPECT_TRUE(queue.empty());

    parv::testing::RealtimeGuard guard;
    // Uneven batches, so head and tail meet at every slot offset.
    for (int lap = 0; lap < 40; ++lap) {
        int const batch = 1 + lap % 8;
        for (int i = 0; i < batch; ++i)
            ASSERT_TRUE(queue.push(next++));
        for (int i = 0; i < batch; ++i) {
            ASSERT_TRUE(queue.pop(out));
            ASSERT_EQ(out, expected++);
        }
    }
    // Fill it: the ninth value is refused, nothing already queued is lost.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(queue.push(next++));
    EXPECT_TRUE(queue.full());
    EXPECT_EQ(queue.size(), 8u);
    EXPECT_FALSE(queue.push(999));
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(queue.pop(out));
        EXPECT_EQ(out, expected++);
    }
    out = 7;
    EXPECT_FALSE(queue.pop(out));
    EXPECT_EQ(out, 7u);
    EXPECT_TRUE(guard.clean());
    EXPECT_GT(queue.written(), 8u * 20);
    EXPECT_EQ(queue.written(), queue.taken());

    queue.reset();
    EXPECT_EQ(queue.written(), 0u);
    EXPECT_TRUE(queue.push(5));
    EXPECT_TRUE(queue.pop(out));
    EXPECT_EQ(out, 5u);
}

// A claimed slot is filled in place and shows nothing until committed; it holds what was last left in it,
// and a full ring has no slot to claim.
TEST(FixedQueue, ClaimedSlotsAreHandedOverOnlyOnCommit)
{
    parv::FixedQueue<std::uint64_t, 4> queue;
    std::uint64_t out = 0;
    parv::testing::RealtimeGuard guard;
    for (std::uint64_t n = 1; n <= 4; ++n)
        ASSERT_TRUE(queue.push(10 * n));
    EXPECT_EQ(queue.claim(), nullptr);
    ASSERT_TRUE(queue.pop(out));
    std::uint64_t *slot = queue.claim();
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot, 10u); // the value just taken from this slot
    *slot = 50;
    EXPECT_EQ(queue.size(), 3u);
    for (std::uint64_t n = 2; n <= 4; ++n) {
        ASSERT_TRUE(queue.pop(out));
        EXPECT_EQ(out, 10 * n);
    }
    EXPECT_FALSE(queue.pop(out)); // claimed, not committed
    queue.commit();
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out, 50u);
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(guard.clean());
}

// A side that finds the ring full or empty tries again for a while before it yields: on a core shared with
// other load each yield hands that load a whole time slice.
void backOff(int &failures)
{
    if (++failures < 100000) // well under one time slice of retries
        return;
    failures = 0;
    std::this_thread::yield();
}

// One producer and one consumer thread hammer a small ring: every value arrives once, in order and whole,
// and neither side allocates, locks or waits.
TEST(FixedQueue, TwoThreadsPassEveryValueWholeAndInOrder)
{
    constexpr std::uint64_t count = 200000;
    parv::FixedQueue<Stamped, 16> queue;
    std::atomic<bool> producerClean{false};
    std::atomic<std::uint64_t> refusedPushes{0};
    std::atomic<bool> consumerDone{false}; // the consumer gave up or took everything: the producer stops too

    std::thread producer([&] {
        parv::testing::RealtimeGuard guard;
        std::uint64_t refused = 0;
        int failures = 0;
        for (std::uint64_t n = 1; n <= count && !consumerDone.load(std::memory_order_relaxed);) {
            // Every third value is written in place, word by word, as the host builds its meter frames.
            if (n % 3 == 0) {
                if (Stamped *slot = queue.claim()) {
                    for (std::uint64_t &w : slot->words)
                        w = n;
                    queue.commit();
                    ++n;
                } else {
                    ++refused;
                    backOff(failures);
                }
            } else if (queue.push(Stamped::of(n))) {
                ++n;
            } else {
                ++refused;
                backOff(failures);
            }
        }
        refusedPushes = refused;
        producerClean = guard.clean();
    });

    std::uint64_t expected = 1;
    bool allWhole = true;
    bool inOrder = true;
    {
        parv::testing::RealtimeGuard guard;
        Stamped value;
        int failures = 0;
        // A busy machine may hand the core to others at each yield, so only a queue that stops passing values
        // is given up on, not a slow one.
        constexpr auto stalled = std::chrono::seconds(20);
        auto giveUp = std::chrono::steady_clock::now() + stalled;
        while (expected <= count && std::chrono::steady_clock::now() < giveUp) {
            if (!queue.pop(value)) {
                backOff(failures);
                continue;
            }
            if (expected % 1024 == 0)
                giveUp = std::chrono::steady_clock::now() + stalled;
            allWhole = allWhole && value.whole(value.words[0]);
            inOrder = inOrder && value.words[0] == expected;
            ++expected;
        }
        EXPECT_TRUE(guard.clean());
    }
    consumerDone.store(true, std::memory_order_relaxed);
    producer.join();
    EXPECT_EQ(expected, count + 1);
    EXPECT_TRUE(allWhole);
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(producerClean);
    EXPECT_TRUE(queue.empty());
}

} // namespace
