// Cost of one real forward FFT in float, sizes 256 to 65536: our plans on each code path the processor
// runs, beside kissfft's kiss_fftr (the transform they replaced) and beside the physical floor: the time
// the usual flop count of a transform takes at this machine's peak single-precision rate (measured here,
// with FMA when the processor has it). The count is 5·N·log2(N) for a complex transform of N values; a
// real one of N samples is half of that, 2.5·N·log2(N). Each size is timed in rounds that alternate the
// contenders, keeping each one's best round, so that a busy machine slows all of them alike.

#include <parv/CpuFeatures.h>
#include <parv/dsp/ComplexFft.h>
#include <parv/dsp/RealFft.h>

#include <kissfft/kiss_fftr.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using parv::dsp::FftPath;
using parv::dsp::RealFft;

constexpr int kRounds = 15;
constexpr double kRoundSeconds = 0.02;

// Best nanoseconds per call of each contender, over rounds that take turns.
std::vector<double> bestOf(const std::vector<std::function<void()>>& contenders, std::size_t callsPerRound)
{
    std::vector<double> best(contenders.size(), 1e300);
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t c = 0; c < contenders.size(); ++c) {
            const auto start = Clock::now();
            for (std::size_t i = 0; i < callsPerRound; ++i)
                contenders[c]();
            const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            best[c] = std::min(best[c], ns / double(callsPerRound));
        }
    }
    return best;
}

#if defined(__x86_64__)
// Twelve independent chains of multiply-adds, so that latency never limits the rate.
template <bool Fused>
__attribute__((target("avx2,fma"))) float peakLoop(long iterations)
{
    __m256 acc[12];
    for (int i = 0; i < 12; ++i)
        acc[i] = _mm256_set1_ps(float(i) * 1e-3f);
    const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
    for (long n = 0; n < iterations; ++n) {
        for (int i = 0; i < 12; ++i) {
            if constexpr (Fused)
                acc[i] = _mm256_fmadd_ps(acc[i], a, b);
            else
                acc[i] = _mm256_add_ps(_mm256_mul_ps(acc[i], a), b);
        }
    }
    __m256 sum = acc[0];
    for (int i = 1; i < 12; ++i)
        sum = _mm256_add_ps(sum, acc[i]);
    float out[8];
    _mm256_storeu_ps(out, sum);
    return out[0];
}

// Single-precision flops per second at best, or 0 where there is no AVX to measure with.
double peakFlopsPerSecond()
{
    if (!parv::cpuHasAvx())
        return 0;
    const bool fused = parv::cpuHasFma();
    constexpr long kIterations = 2'000'000;
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        volatile float sink = fused ? peakLoop<true>(kIterations) : peakLoop<false>(kIterations);
        (void)sink;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, double(kIterations) * 12 * 8 * 2 / seconds);
    }
    return best;
}
#else
double peakFlopsPerSecond() { return 0; }
#endif

const char* nameOf(FftPath path)
{
    switch (path) {
    case FftPath::Plain:
        return "plain";
    case FftPath::Sse2:
        return "sse2";
    case FftPath::Avx:
        return "avx";
    case FftPath::Neon:
        return "neon";
    }
    return "?";
}

constexpr FftPath kPaths[] = {FftPath::Plain, FftPath::Sse2, FftPath::Avx, FftPath::Neon};

// One plan of size n on each path this processor runs, in kPaths' order.
template <class Plan>
std::vector<Plan> plansOnEveryPath(std::size_t n)
{
    std::vector<Plan> plans;
    for (FftPath path : kPaths) {
        if (!parv::dsp::fftPathAvailable(path))
            continue;
        plans.emplace_back();
        plans.back().configure(n, path);
    }
    return plans;
}

} // namespace

int main()
{
    const double peak = peakFlopsPerSecond();
    std::printf("peak single-precision rate: %.1f GFLOP/s (%s)\n", peak * 1e-9,
        parv::cpuHasFma() ? "AVX FMA" : "AVX multiply and add");
    std::printf("%7s %12s", "size", "kissfft ns");
    for (FftPath path : kPaths)
        if (parv::dsp::fftPathAvailable(path))
            std::printf(" %10s ns %8s %8s", nameOf(path), "/kiss", "floor/");
    std::printf("\n");

    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(-1, 1);
    for (std::size_t n = 256; n <= 65536; n *= 2) {
        std::vector<float> x(n);
        for (auto& v : x)
            v = value(random);
        std::vector<std::complex<float>> spectrum(n / 2 + 1);
        kiss_fftr_cfg kiss = kiss_fftr_alloc(int(n), 0, nullptr, nullptr);
        auto ours = plansOnEveryPath<RealFft<float>>(n);
        std::vector<std::function<void()>> contenders{
            [&] { kiss_fftr(kiss, x.data(), reinterpret_cast<kiss_fft_cpx*>(spectrum.data())); }};
        for (auto& plan : ours)
            contenders.push_back([&plan, &x, &spectrum] { plan.forward(x.data(), spectrum.data()); });

        // Calls per round: about kRoundSeconds of kissfft at a first guess of 5 ns per N·log2(N).
        const double log2n = std::log2(double(n));
        const auto calls = std::size_t(std::max(1.0, kRoundSeconds / (5e-9 * double(n) * log2n)));
        const auto ns = bestOf(contenders, calls);
        kiss_fftr_free(kiss);

        const double floorNs = peak > 0 ? 2.5 * double(n) * log2n / peak * 1e9 : 0;
        std::printf("%7zu %12.0f", n, ns[0]);
        for (std::size_t c = 1; c < ns.size(); ++c)
            std::printf(" %13.0f %8.2f %8.2f", ns[c], ns[c] / ns[0], floorNs / ns[c]);
        std::printf("\n");
    }
    std::printf("/kiss: ours over kissfft (goal at most 0.4 at 1024 to 8192); floor/: the floor's time\n"
                "(2.5·N·log2(N) flops at the peak rate) over ours.\n");

    // The complex float plans both ways, as a frequency-domain filter runs them (one forward, one inverse).
    std::printf("\ncomplex float, one forward and one inverse\n%7s", "size");
    for (FftPath path : kPaths)
        if (parv::dsp::fftPathAvailable(path))
            std::printf(" %10s ns %8s", nameOf(path), "floor/");
    std::printf("\n");
    for (std::size_t n = 1024; n <= 16384; n *= 2) {
        using Complex = std::complex<float>;
        std::vector<Complex> x(n), y(n), z(n);
        for (auto& v : x)
            v = {value(random), value(random)};
        auto plans = plansOnEveryPath<parv::dsp::FloatComplexFft>(n);
        std::vector<std::function<void()>> contenders;
        for (auto& plan : plans)
            contenders.push_back([&plan, &x, &y, &z] {
                plan.forward(x.data(), y.data());
                plan.inverse(y.data(), z.data());
            });
        const double log2n = std::log2(double(n));
        const auto calls = std::size_t(std::max(1.0, kRoundSeconds / (2e-9 * double(n) * log2n)));
        const auto ns = bestOf(contenders, calls);
        const double floorNs = peak > 0 ? 2 * 5.0 * double(n) * log2n / peak * 1e9 : 0;
        std::printf("%7zu", n);
        for (double t : ns)
            std::printf(" %13.0f %8.2f", t, floorNs / t);
        std::printf("\n");
    }
    return 0;
}
