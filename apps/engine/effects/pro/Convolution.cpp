// Construction and prepare run on the control side and allocate; process, reset and the block step run
// on the audio thread and only compute on buffers sized by prepare.
//
// Both channels are real, which the block step uses twice: the two input blocks travel through one
// complex transform (left as real part, right as imaginary part) and are split afterwards, and the
// partition products run over the non-negative half of each spectrum only (the other half is its
// mirror). Spectra are kept split into real and imaginary halves so the products run two bins per
// vector instruction. The spectrum stores are sized for full complex spectra, with the half spectra
// packed at their front, so a block step streams through contiguous memory.

#include "effects/pro/Convolution.h"

#include <parv/dsp/ComplexFft.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace parv::pro {

namespace {

using Complex = std::complex<double>;

constexpr int kMinRate = 8000;
constexpr int kMaxRate = 192000;
constexpr std::uint32_t kMinBlock = 32;
constexpr std::uint32_t kMaxBlock = 1024;
constexpr std::size_t kMaxSeconds = 10;
constexpr float kMaxMagnitude = 8.0f;

// Two doubles as one vector; GCC and Clang lower it to SSE2 (or NEON) without intrinsics.
typedef double Lanes __attribute__((vector_size(16)));

inline Lanes load(const double *p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double *p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// A half spectrum of a real signal in a slot: real parts of bins 0..H-1, then their imaginary
// parts, then the (real) bin H.
void storeHalf(const Complex *spectrum, double *slot, std::size_t half)
{
    for (std::size_t k = 0; k < half; ++k) {
        slot[k] = spectrum[k].real();
        slot[half + k] = spectrum[k].imag();
    }
    slot[2 * half] = spectrum[half].real();
}

// acc += h·x, bin by bin, over one half spectrum (half is even).
void multiplyAdd(const double *h, const double *x, double *acc, std::size_t half)
{
    const double *hr = h, *hi = h + half, *xr = x, *xi = x + half;
    double *ar = acc, *ai = acc + half;
    for (std::size_t k = 0; k < half; k += 2) {
        const Lanes a = load(hr + k), b = load(hi + k), c = load(xr + k), d = load(xi + k);
        store(ar + k, load(ar + k) + (a * c - b * d));
        store(ai + k, load(ai + k) + (a * d + b * c));
    }
    acc[2 * half] += h[2 * half] * x[2 * half];
}

bool acceptableResponse(std::span<const float> ir, int sampleRate)
{
    if (ir.empty() || ir.size() > kMaxSeconds * std::size_t(sampleRate))
        return false;
    return std::all_of(ir.begin(), ir.end(),
                       [](float v) { return std::isfinite(v) && std::fabs(v) <= kMaxMagnitude; });
}

} // namespace

struct Convolution::Impl {
    struct Channel {
        std::vector<double> irSpectra;         // P half spectra
        std::vector<double> spectrumDelayLine; // P half spectra, of the last P input blocks
        std::vector<float> inputBlock, outputBlock, overlap;
    };

    std::int32_t sampleRate;
    std::uint32_t blockSize;
    std::uint32_t fftSize;
    std::uint32_t position = 0;
    std::uint32_t head = 0;
    std::uint32_t partitionCount = 0;
    std::uint32_t tailFrames = 0;
    dsp::ComplexFft fft;
    Channel channels[2];
    std::vector<Complex> time, spectrum, accumulator;

    Impl(int rate, std::uint32_t block) : sampleRate(rate), blockSize(block), fftSize(2 * block)
    {
        if (!fft.configure(fftSize))
            throw std::bad_alloc();
        for (Channel &c : channels) {
            c.inputBlock.assign(blockSize, 0.0f);
            c.outputBlock.assign(blockSize, 0.0f);
            c.overlap.assign(blockSize, 0.0f);
        }
        time.assign(fftSize, Complex{});
        spectrum.assign(fftSize, Complex{});
        accumulator.assign(fftSize, Complex{});
    }

    // One half spectrum (N + 1 doubles), kept even for two-lane loads.
    std::size_t slotDoubles() const { return std::size_t(fftSize) + 2; }
    // P full complex spectra.
    std::size_t storeDoubles(std::size_t partitions) const { return partitions * 2 * fftSize; }

    void blockStep();
};

void Convolution::Impl::blockStep()
{
    const std::size_t B = blockSize, N = fftSize, H = B, slot = slotDoubles();
    Channel &left = channels[0], &right = channels[1];

    for (std::size_t n = 0; n < B; ++n)
        time[n] = Complex(left.inputBlock[n], right.inputBlock[n]);
    std::fill(time.begin() + B, time.end(), Complex{});
    fft.forward(time.data(), spectrum.data());

    // Split: L[k] = (Z[k] + conj Z[N-k]) / 2 and R[k] = (Z[k] - conj Z[N-k]) / 2i.
    double *xl = left.spectrumDelayLine.data() + head * slot;
    double *xr = right.spectrumDelayLine.data() + head * slot;
    for (std::size_t k = 0; k <= H; ++k) {
        const Complex z = spectrum[k], c = std::conj(spectrum[(N - k) & (N - 1)]);
        const Complex l = (z + c) * 0.5, d = (z - c) * 0.5;
        if (k < H) {
            xl[k] = l.real(), xl[H + k] = l.imag();
            xr[k] = d.imag(), xr[H + k] = -d.real();
        } else {
            xl[2 * H] = l.real();
            xr[2 * H] = d.imag();
        }
    }

    // The input spectrum is spent, so it holds the right channel's sum.
    double *accLeft = reinterpret_cast<double *>(accumulator.data());
    double *accRight = reinterpret_cast<double *>(spectrum.data());
    std::fill(accLeft, accLeft + 2 * H + 1, 0.0);
    std::fill(accRight, accRight + 2 * H + 1, 0.0);
    for (std::uint32_t j = 0; j < partitionCount; ++j) {
        const std::size_t older = head >= j ? head - j : head + partitionCount - j;
        multiplyAdd(left.irSpectra.data() + j * slot, left.spectrumDelayLine.data() + older * slot, accLeft, H);
        multiplyAdd(right.irSpectra.data() + j * slot, right.spectrumDelayLine.data() + older * slot, accRight, H);
    }

    // Join again as Y = YL + i·YR over the whole spectrum, so one inverse gives both real outputs.
    for (std::size_t k = 0; k < H; ++k) {
        const double lr = accLeft[k], li = accLeft[H + k], rr = accRight[k], ri = accRight[H + k];
        time[k] = Complex(lr - ri, li + rr);
        if (k > 0)
            time[N - k] = Complex(lr + ri, rr - li);
    }
    time[H] = Complex(accLeft[2 * H], accRight[2 * H]);
    fft.inverse(time.data(), spectrum.data());

    const double scale = 1.0 / double(N);
    for (std::size_t n = 0; n < B; ++n) {
        left.outputBlock[n] = float(spectrum[n].real() * scale + left.overlap[n]);
        right.outputBlock[n] = float(spectrum[n].imag() * scale + right.overlap[n]);
        left.overlap[n] = float(spectrum[B + n].real() * scale);
        right.overlap[n] = float(spectrum[B + n].imag() * scale);
    }
    head = head + 1 == partitionCount ? 0 : head + 1;
}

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
        auto next = std::make_unique<Impl>(impl_->sampleRate, impl_->blockSize);
        const std::size_t B = next->blockSize, H = B, slot = next->slotDoubles();
        const std::size_t length = std::max(left.size(), right.size());
        const std::size_t partitions = (length + B - 1) / B;
        const std::span<const float> responses[2] = {left, right};
        for (int c = 0; c < 2; ++c) {
            Impl::Channel &channel = next->channels[c];
            channel.irSpectra.assign(next->storeDoubles(partitions), 0.0);
            channel.spectrumDelayLine.assign(next->storeDoubles(partitions), 0.0);
            for (std::size_t i = 0; i < partitions; ++i) {
                std::fill(next->time.begin(), next->time.end(), Complex{});
                const std::span<const float> ir = responses[c];
                for (std::size_t n = i * B; n < std::min(ir.size(), i * B + B); ++n)
                    next->time[n - i * B] = Complex(ir[n], 0.0);
                next->fft.forward(next->time.data(), next->spectrum.data());
                storeHalf(next->spectrum.data(), channel.irSpectra.data() + i * slot, H);
            }
        }
        next->tailFrames = std::uint32_t(length - 1);
        next->partitionCount = std::uint32_t(partitions);
        impl_ = std::move(next);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void Convolution::process(float &left, float &right)
{
    Impl &s = *impl_;
    if (s.partitionCount == 0) {
        left = right = 0.0f;
        return;
    }
    Impl::Channel &l = s.channels[0], &r = s.channels[1];
    const std::uint32_t p = s.position;
    const float outLeft = l.outputBlock[p], outRight = r.outputBlock[p];
    l.inputBlock[p] = std::isfinite(left) ? left : 0.0f;
    r.inputBlock[p] = std::isfinite(right) ? right : 0.0f;
    if (++s.position == s.blockSize) {
        s.position = 0;
        s.blockStep();
    }
    left = outLeft;
    right = outRight;
}

void Convolution::reset()
{
    Impl &s = *impl_;
    s.position = 0;
    s.head = 0;
    for (Impl::Channel &c : s.channels) {
        std::fill(c.inputBlock.begin(), c.inputBlock.end(), 0.0f);
        std::fill(c.outputBlock.begin(), c.outputBlock.end(), 0.0f);
        std::fill(c.overlap.begin(), c.overlap.end(), 0.0f);
        std::fill(c.spectrumDelayLine.begin(), c.spectrumDelayLine.end(), 0.0);
    }
}

std::uint32_t Convolution::latencyFrames() const { return impl_->blockSize; }

std::uint32_t Convolution::tailFrames() const { return impl_->tailFrames; }

bool Convolution::ready() const { return impl_->partitionCount != 0; }

std::size_t Convolution::stateBytes() const
{
    const Impl &s = *impl_;
    std::size_t bytes = (s.time.size() + s.spectrum.size() + s.accumulator.size()) * sizeof(Complex);
    for (const Impl::Channel &c : s.channels) {
        bytes += (c.irSpectra.size() + c.spectrumDelayLine.size()) * sizeof(double);
        bytes += (c.inputBlock.size() + c.outputBlock.size() + c.overlap.size()) * sizeof(float);
    }
    return bytes;
}

} // namespace parv::pro
