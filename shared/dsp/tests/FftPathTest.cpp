// The FFT's code paths forced in turn: each the processor runs gives results bit-identical to the plain
// path's in both directions and both precisions, whole or in steps, transforms on it neither allocate nor lock, and one plan
// serves two threads at once (each with its own buffers), which ThreadSanitizer also watches.

#include "parv/dsp/ComplexFft.h"
#include "parv/dsp/FftPath.h"
#include "parv/dsp/PackedSpectrum.h"
#include "parv/dsp/RealFft.h"

#include <parv/testing/RealtimeGuard.h>

#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using parv::dsp::ComplexFft;
using parv::dsp::FftPath;
using parv::dsp::RealFft;

constexpr FftPath kPaths[] = {FftPath::Plain, FftPath::Sse2, FftPath::Avx, FftPath::Neon};

template <typename Sample>
std::vector<Sample> noise(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<Sample> value(-1, 1);
    std::vector<Sample> x(n);
    for (auto& v : x)
        v = value(random);
    return x;
}

// Noise, and inputs whose spectra are full of exact zeros and equal pairs of bins, where a path that
// reorders a subtraction would give a zero of the other sign.
template <typename Sample>
std::vector<std::vector<Sample>> realInputs(std::size_t n)
{
    std::vector<Sample> impulse(n, Sample(0)), constant(n, Sample(0.25)), alternating(n);
    impulse[1] = 1;
    for (std::size_t t = 0; t < n; ++t)
        alternating[t] = t % 4 < 2 ? Sample(1) : Sample(-1);
    return {noise<Sample>(n, unsigned(n)), impulse, constant, alternating};
}

template <typename T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Forward then inverse of one input through a real plan: both outputs, as they came.
template <typename Sample>
struct RealRun {
    std::vector<std::complex<Sample>> spectrum;
    std::vector<Sample> back;
};

template <typename Sample>
RealRun<Sample> runReal(RealFft<Sample>& fft, const std::vector<Sample>& x)
{
    RealRun<Sample> run{std::vector<std::complex<Sample>>(fft.bins()), std::vector<Sample>(fft.size())};
    fft.forward(x.data(), run.spectrum.data());
    fft.inverse(run.spectrum.data(), run.back.data());
    return run;
}

template <typename Sample>
class FftPathTest : public ::testing::Test {};
using Samples = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FftPathTest, Samples);

TYPED_TEST(FftPathTest, EveryPathGivesThePlainPathsBitsAndNeitherAllocatesNorLocks)
{
    using Sample = TypeParam;
    EXPECT_TRUE(parv::dsp::fftPathAvailable(FftPath::Plain));
    EXPECT_TRUE(parv::dsp::fftPathAvailable(parv::dsp::bestFftPath()));
#if defined(__aarch64__)
    EXPECT_EQ(parv::dsp::bestFftPath(), FftPath::Neon); // every 64-bit Arm processor has it
#endif
    for (std::size_t n : {4u, 8u, 16u, 32u, 64u, 128u, 512u, 2048u, 4096u, 8192u, 65536u, 131072u, 524288u})
    for (const auto& x : realInputs<Sample>(n)) {
        SCOPED_TRACE(n);
        RealFft<Sample> plain;
        ASSERT_TRUE(plain.configure(n, FftPath::Plain));
        const auto expected = runReal(plain, x);
        for (FftPath path : kPaths) {
            SCOPED_TRACE(int(path));
            RealFft<Sample> fft;
            if (!parv::dsp::fftPathAvailable(path)) {
                EXPECT_FALSE(fft.configure(n, path));
                continue;
            }
            ASSERT_TRUE(fft.configure(n, path));
            RealRun<Sample> run{std::vector<std::complex<Sample>>(n / 2), std::vector<Sample>(n)};
            // The stepped run gets an input copy that is spoilt after step 0, which only that step may read.
            RealRun<Sample> stepped = run;
            std::vector<Sample> input = x;
            std::vector<std::complex<Sample>> spectrum(n / 2);
            {
                parv::testing::RealtimeGuard guard;
                fft.forward(x.data(), run.spectrum.data());
                fft.inverse(run.spectrum.data(), run.back.data());
                for (std::size_t step = 0; step < fft.steps(); ++step) {
                    fft.forwardStep(step, input.data(), stepped.spectrum.data());
                    input[step % n] = Sample(99);
                }
                spectrum = stepped.spectrum;
                for (std::size_t step = 0; step < fft.steps(); ++step) {
                    fft.inverseStep(step, spectrum.data(), stepped.back.data());
                    spectrum[step % (n / 2)] = Sample(99);
                }
                EXPECT_TRUE(guard.clean()) << guard.allocations() << " allocations, " << guard.locks() << " locks";
            }
            EXPECT_TRUE(sameBits(run.spectrum, expected.spectrum));
            EXPECT_TRUE(sameBits(run.back, expected.back));
            EXPECT_TRUE(sameBits(stepped.spectrum, expected.spectrum));
            EXPECT_TRUE(sameBits(stepped.back, expected.back));
            EXPECT_GE(fft.steps(), 2u);
        }
    }
}

TEST(FftPathTest, EveryComplexPathGivesThePlainPathsBits)
{
    for (std::size_t n : {2u, 4u, 8u, 16u, 32u, 128u, 1024u, 8192u, 32768u}) {
        SCOPED_TRACE(n);
        const auto re = noise<double>(n, 1), im = noise<double>(n, 2);
        std::vector<std::complex<double>> x(n);
        for (std::size_t t = 0; t < n; ++t)
            x[t] = {re[t], im[t]};
        std::vector<std::complex<double>> expectedForward(n), expectedInverse(n);
        ComplexFft plain;
        ASSERT_TRUE(plain.configure(n, FftPath::Plain));
        plain.forward(x.data(), expectedForward.data());
        plain.inverse(x.data(), expectedInverse.data());
        for (FftPath path : kPaths) {
            SCOPED_TRACE(int(path));
            ComplexFft fft;
            if (!fft.configure(n, path))
                continue;
            std::vector<std::complex<double>> forward(n), inverse(n);
            {
                parv::testing::RealtimeGuard guard;
                fft.forward(x.data(), forward.data());
                fft.inverse(x.data(), inverse.data());
                EXPECT_TRUE(guard.clean());
            }
            EXPECT_TRUE(sameBits(forward, expectedForward));
            EXPECT_TRUE(sameBits(inverse, expectedInverse));
        }
    }
}

// The packed product on every path, alone and for two channels at once: the plain path's bits, which are
// the complex products but for bin 0, whose DC and Nyquist values multiply apart; sizes that leave a tail
// after the widest lanes too.
TYPED_TEST(FftPathTest, PackedProductsGiveThePlainPathsBits)
{
    using Sample = TypeParam;
    for (std::size_t bins : {1u, 3u, 4u, 7u, 256u, 1025u}) {
        SCOPED_TRACE(bins);
        const auto a = noise<Sample>(2 * bins, 1), b = noise<Sample>(2 * bins, 2), acc = noise<Sample>(2 * bins, 3);
        const auto c = noise<Sample>(2 * bins, 4), acc2 = noise<Sample>(2 * bins, 5);
        std::vector<Sample> expected = acc;
        parv::dsp::packedMultiplyAdd<Sample>(FftPath::Plain)(expected.data(), a.data(), b.data(), bins);
        EXPECT_EQ(expected[0], acc[0] + a[0] * b[0]);
        EXPECT_EQ(expected[1], acc[1] + a[1] * b[1]);
        for (std::size_t k = 1; k < bins; ++k) {
            const std::complex<Sample> x(a[2 * k], a[2 * k + 1]), y(b[2 * k], b[2 * k + 1]);
            const std::complex<Sample> want = std::complex<Sample>(acc[2 * k], acc[2 * k + 1]) + x * y;
            ASSERT_NEAR(expected[2 * k], want.real(), 1e-6);
            ASSERT_NEAR(expected[2 * k + 1], want.imag(), 1e-6);
        }
        for (FftPath path : kPaths) {
            if (!parv::dsp::fftPathAvailable(path))
                continue;
            SCOPED_TRACE(int(path));
            std::vector<Sample> got = acc;
            parv::dsp::packedMultiplyAdd<Sample>(path)(got.data(), a.data(), b.data(), bins);
            EXPECT_TRUE(sameBits(got, expected));
            // The two-channel product: each channel as if alone, the second channel's input another noise.
            std::vector<Sample> first = acc, second = acc2, secondAlone = acc2;
            parv::dsp::packedMultiplyAdd<Sample>(FftPath::Plain)(secondAlone.data(), a.data(), c.data(), bins);
            parv::dsp::packedMultiplyAddPair<Sample>(path)(first.data(), second.data(), a.data(), b.data(), c.data(),
                bins);
            EXPECT_TRUE(sameBits(first, expected));
            EXPECT_TRUE(sameBits(second, secondAlone));
        }
    }
}

// Two threads transform different inputs through one plan, many times over; each must get exactly what
// the plan gives it alone.
TEST(FftSharedPlanTest, OnePlanServesTwoThreadsAtOnce)
{
    constexpr std::size_t n = 4096;
    constexpr int kRounds = 200;
    RealFft<float> fft;
    ASSERT_TRUE(fft.configure(n));
    const std::vector<float> inputs[2] = {noise<float>(n, 7), noise<float>(n, 8)};
    RealRun<float> alone[2] = {runReal(fft, inputs[0]), runReal(fft, inputs[1])};

    bool matched[2] = {true, true};
    auto work = [&](int which) {
        for (int round = 0; round < kRounds; ++round) {
            const auto run = runReal(fft, inputs[which]);
            matched[which] = matched[which] && sameBits(run.spectrum, alone[which].spectrum) &&
                sameBits(run.back, alone[which].back);
        }
    };
    std::thread other(work, 1);
    work(0);
    other.join();
    EXPECT_TRUE(matched[0]);
    EXPECT_TRUE(matched[1]);
}

} // namespace
