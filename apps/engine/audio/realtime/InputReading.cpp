// Producer thread: reads every input device of the current plan into one 48 kHz block per lane. No
// allocation, lock or wait: the frame buffers and filter tables were built with the plan.

#include "audio/realtime/InputReading.h"

#include <algorithm>
#include <cmath>

namespace parv::engine::private_audio {

namespace {

constexpr double EngineRate = 48000.0;
constexpr std::uint64_t RingBytes = 4194304; // the device ring, in bytes of float samples

bool factsInRange(std::uint32_t rate, std::uint32_t channels, std::uint32_t bufferFrames, std::size_t frames)
{
    return channels >= 1 && channels <= 64 && frames >= 1 && frames <= 1024 && rate >= 8000 && rate <= 384000
        && bufferFrames >= 1 && bufferFrames <= 8192;
}

std::uint64_t capacityFrames(std::uint32_t channels) { return RingBytes / (4 * std::uint64_t(channels)); }

std::uint64_t needFrames(std::uint32_t rate, std::size_t frames)
{
    return std::uint64_t(std::ceil(double(frames) * double(rate) / EngineRate * 1.002));
}

} // namespace

InputTarget inputTarget(std::uint32_t rate, std::uint32_t channels, std::uint32_t bufferFrames, std::size_t frames,
    bool wide)
{
    InputTarget t;
    if (!factsInRange(rate, channels, bufferFrames, frames))
        return t;
    const std::uint64_t b = bufferFrames;
    const bool narrow = !wide && double(rate) * 0.012 >= double(b);
    std::uint64_t allowance;
    if (narrow) {
        allowance = std::max<std::uint64_t>(b - b / 4, std::uint64_t(std::ceil(double(rate) * 0.0025)));
        t.divisor = 2;
    } else {
        allowance = std::max<std::uint64_t>(b, std::uint64_t(double(rate) * 0.005));
        t.divisor = 10;
    }
    t.need = needFrames(rate, frames);
    const std::uint64_t wanted = (b + 1) / 2 + t.need + 2 + allowance;
    const std::uint64_t limit = capacityFrames(channels) - b;
    t.capacityLimited = wanted > limit;
    t.target = std::min(wanted, limit);
    return t;
}

bool narrowPossible(std::uint32_t rate, std::uint32_t channels, std::uint32_t bufferFrames, std::size_t frames,
    std::uint64_t &narrowTarget)
{
    narrowTarget = 0;
    if (!factsInRange(rate, channels, bufferFrames, frames))
        return false;
    const InputTarget t = inputTarget(rate, channels, bufferFrames, frames, false);
    narrowTarget = t.target;
    return double(rate) * 0.012 >= double(bufferFrames) && !t.capacityLimited
        && std::uint64_t(bufferFrames) * 1000 <= 3 * std::uint64_t(rate);
}

double nextDriftRatio(double ratio, std::uint64_t available, std::uint64_t target, std::uint32_t divisor,
    std::uint32_t rate, std::size_t frames)
{
    if (rate == 0 || divisor == 0)
        return ratio;
    const double e = (double(available) - double(target)) / (double(divisor) * double(rate));
    const double desired = std::clamp(1.0 + e, 0.998, 1.002);
    return ratio + (desired - ratio) * std::min(double(frames) / 4800.0, 1.0);
}

} // namespace parv::engine::private_audio
