// The worst block's trace under ThreadSanitizer: the producer's publication and the status's read on two threads
// for the given time. Every field of publication k carries k in a pattern of its own, so a trace mixed from two
// publications shows itself (on arm64, a lock whose field stores can move ahead of its odd count lets one
// through). Fails on a mixed or older accepted trace, on too few reads accepted, on a last trace other than
// the last written, or on any race the sanitizer reports. Usage: block_trace_soak [seconds]

#include "audio/realtime/BlockTrace.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

namespace pa = parv::engine::private_audio;

pa::BlockTrace pattern(std::uint64_t k)
{
    pa::BlockTrace t;
    t.wallUs = k;
    t.cpuUs = k ^ 0x5555555555555555ull;
    t.frames = k * 3 + 1;
    t.position = (k << 20) | 0xabcde;
    for (std::size_t s = 0; s < t.stageWallUs.size(); ++s) {
        t.stageWallUs[s] = k + 1000 * (s + 1);
        t.stageCpuUs[s] = ~k - s;
    }
    return t;
}

bool whole(const pa::BlockTrace &t)
{
    const pa::BlockTrace expected = pattern(t.wallUs);
    return t.cpuUs == expected.cpuUs && t.frames == expected.frames && t.position == expected.position
        && t.stageWallUs == expected.stageWallUs && t.stageCpuUs == expected.stageCpuUs;
}

} // namespace

int main(int argc, char **argv)
{
    double const seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    auto timing = std::make_unique<pa::BlockTiming>();
    std::atomic<bool> stop{false};
    std::uint64_t written = 0;
    std::thread producer([&] {
        // Relaxed: the flag only ends the loop; the join orders the count.
        while (!stop.load(std::memory_order_relaxed))
            pa::publishTrace(*timing, pattern(++written));
    });
    std::uint64_t accepted = 0, refused = 0, mixed = 0, older = 0, newest = 0;
    pa::BlockTrace copy;
    auto const end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 64; ++i) {
            if (!pa::readTrace(*timing, copy)) {
                ++refused;
                continue;
            }
            ++accepted;
            mixed += !whole(copy);
            older += copy.wallUs < newest;
            newest = copy.wallUs > newest ? copy.wallUs : newest;
        }
    }
    stop = true;
    producer.join();
    // With the producer gone the trace is still and whole: the last one written.
    bool const last = pa::readTrace(*timing, copy) && whole(copy) && copy.wallUs == written
        && timing->traceSequence.load() == 2 * written;
    std::printf("block trace soak: %llu written, %llu accepted, %llu refused, %llu mixed, %llu older, last %s\n",
        (unsigned long long)written, (unsigned long long)accepted, (unsigned long long)refused,
        (unsigned long long)mixed, (unsigned long long)older, last ? "whole" : "wrong");
    return mixed == 0 && older == 0 && accepted > 1000 && last ? 0 : 1;
}
