// The loop-back ring under ThreadSanitizer: two writers fill the same entries lap after lap while a reader
// takes them back; each frame carries its own sample time in its bits, so a frame mixed from two writes
// shows itself. Fails on a torn frame, on nothing read, or on any race the sanitizer reports.
// Usage: loopback_ring_soak [seconds]

#include "DriverState.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace parv::audiodriver {
// The ring's running word and timeline, owned by the device's IO code in the module.
std::atomic<std::uint8_t> gParvRunning{1};
std::atomic<std::uint64_t> gParvEpoch{1};
} // namespace parv::audiodriver

using namespace parv::audiodriver;

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    constexpr UInt32 block = 64;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> laps{0};
    auto writer = [&] {
        std::vector<float> out(block * 2);
        for (std::uint64_t lap = 0; !stop.load(std::memory_order_relaxed); ++lap) {
            const std::uint64_t t = (lap % 4) * kRingFrames + 1000; // the same entries, lap after lap
            for (UInt32 k = 0; k < block; ++k) {
                out[2 * k] = std::bit_cast<float>(std::uint32_t(t + k));
                out[2 * k + 1] = std::bit_cast<float>(std::uint32_t(t + k) ^ 0x3f000000u);
            }
            ParvTransfer(Direction::Write, t, block, out.data(), 1);
            laps.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::thread a(writer), b(writer);
    while (laps.load(std::memory_order_relaxed) < 8)
        std::this_thread::yield();
    std::vector<float> in(block * 2);
    std::uint64_t good = 0, bad = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (std::uint64_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
        const std::uint64_t t = (i % 4) * kRingFrames + 1000 + kLoopbackFrames;
        std::fill(in.begin(), in.end(), 0.0f); // as the IO operation clears the client's buffer first
        ParvTransfer(Direction::Read, t, block, in.data(), 1);
        for (UInt32 k = 0; k < block; ++k) {
            const auto left = std::bit_cast<std::uint32_t>(in[2 * k]);
            const auto right = std::bit_cast<std::uint32_t>(in[2 * k + 1]);
            if (left == 0 && right == 0)
                continue;
            const auto expected = std::uint32_t(t + k - kLoopbackFrames);
            (left == expected && right == (expected ^ 0x3f000000u) ? good : bad)++;
        }
    }
    stop = true;
    a.join();
    b.join();
    std::printf("loop-back ring: %llu frames right, %llu torn, %llu writer laps\n", (unsigned long long)good,
                (unsigned long long)bad, (unsigned long long)laps.load());
    return bad == 0 && good > 0 ? 0 : 1;
}
