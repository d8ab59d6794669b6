// The fixed queue under ThreadSanitizer: one producer and one consumer pass numbered multi-word values
// through a small ring for the given time; each value repeats its number in every word, so a torn copy or
// a slot reused too early shows itself. Fails on a torn or out-of-order value, on nothing passed, or on any
// race the sanitizer reports. Usage: fixed_queue_soak [seconds]

#include "audio/realtime/FixedQueue.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

struct Stamped {
    std::array<std::uint64_t, 8> words{};
};

} // namespace

int main(int argc, char **argv)
{
    double const seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    parv::FixedQueue<Stamped, 8> queue;
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        Stamped value;
        for (std::uint64_t n = 1; !stop.load(std::memory_order_relaxed);) {
            value.words.fill(n);
            if (queue.push(value))
                ++n;
        }
    });
    std::uint64_t expected = 1, bad = 0;
    Stamped value;
    auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 64 && queue.pop(value); ++i) {
            for (std::uint64_t w : value.words)
                bad += w != expected;
            ++expected;
        }
    }
    stop = true;
    producer.join();
    std::printf("fixed queue soak: %llu values, %llu bad words\n", (unsigned long long)(expected - 1),
        (unsigned long long)bad);
    return bad == 0 && expected > 1000 ? 0 : 1;
}
