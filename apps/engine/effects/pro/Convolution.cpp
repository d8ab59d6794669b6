// Construction and prepare run on the control side and allocate; process and reset run on the audio
// thread and only compute on buffers sized by prepare. The convolution itself is the shared non-uniformly
// partitioned one on the block size: short partitions keep the latency at one block, long ones further
// out keep a long response cheap.

#include "effects/pro/Convolution.h"

#include "effects/dsp/PartitionedConvolution.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace parv::pro {

namespace {

constexpr int kMinRate = 8000;
constexpr int kMaxRate = 192000;
constexpr std::uint32_t kMinBlock = 32;
constexpr std::uint32_t kMaxBlock = 1024;
constexpr std::size_t kMaxSeconds = 10;
constexpr float kMaxMagnitude = 8.0f;
// The largest partition: beyond it transforms stop paying for themselves against the partition products.
constexpr std::size_t kLargestPartition = 8192;

bool acceptableResponse(std::span<const float> ir, int sampleRate)
{
    if (ir.empty() || ir.size() > kMaxSeconds * std::size_t(sampleRate))
        return false;
    return std::all_of(ir.begin(), ir.end(),
                       [](float v) { return std::isfinite(v) && std::fabs(v) <= kMaxMagnitude; });
}

} // namespace

struct Convolution::Impl {
    std::int32_t sampleRate;
    std::uint32_t blockSize;
    std::uint32_t tailFrames = 0;
    std::unique_ptr<PartitionedConvolution<double>> engine; // null until prepared

    Impl(int rate, std::uint32_t block) : sampleRate(rate), blockSize(block) {}
};

Convolution::Convolution(int sampleRate, std::uint32_t blockSize)
{
    const bool powerOfTwo = blockSize != 0 && (blockSize & (blockSize - 1)) == 0;
    if (sampleRate < kMinRate || sampleRate > kMaxRate || blockSize < kMinBlock || blockSize > kMaxBlock ||
        !powerOfTwo)
        throw std::invalid_argument("convolution configuration");
    impl_ = std::make_unique<Impl>(sampleRate, blockSize);
}

Convolution::~Convolution() = default;
Convolution::Convolution(Convolution &&) noexcept = default;
Convolution &Convolution::operator=(Convolution &&) noexcept = default;

bool Convolution::prepare(std::span<const float> left, std::span<const float> right, int sampleRate)
{
    if (sampleRate != impl_->sampleRate || !acceptableResponse(left, sampleRate) ||
        !acceptableResponse(right, sampleRate))
        return false;
    try {
        const std::size_t length = std::max(left.size(), right.size());
        const std::size_t block = impl_->blockSize;
        auto engine = std::make_unique<PartitionedConvolution<double>>(
            PartitionShape{2, block, 0, length, std::max(block, kLargestPartition)});
        const std::span<const float> responses[2] = {left, right};
        for (std::size_t c = 0; c < 2; ++c) {
            const std::vector<double> taps(responses[c].begin(), responses[c].end());
            engine->loadFilter(c, taps.data(), taps.size());
        }
        auto next = std::make_unique<Impl>(impl_->sampleRate, impl_->blockSize);
        next->tailFrames = std::uint32_t(length - 1);
        next->engine = std::move(engine);
        impl_ = std::move(next);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void Convolution::process(float &left, float &right)
{
    PartitionedConvolution<double> *engine = impl_->engine.get();
    if (!engine) {
        left = right = 0.0f;
        return;
    }
    const double in[2] = {std::isfinite(left) ? double(left) : 0.0, std::isfinite(right) ? double(right) : 0.0};
    double out[2];
    engine->process(in, out);
    left = float(out[0]);
    right = float(out[1]);
}

void Convolution::reset()
{
    if (impl_->engine)
        impl_->engine->reset();
}

std::uint32_t Convolution::latencyFrames() const { return impl_->blockSize; }

std::uint32_t Convolution::tailFrames() const { return impl_->tailFrames; }

bool Convolution::ready() const { return impl_->engine != nullptr; }

std::size_t Convolution::stateBytes() const { return impl_->engine ? impl_->engine->bytes() : 0; }

} // namespace parv::pro
