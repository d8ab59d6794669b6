// Cost of the resonance suppressor per stereo frame at each analysis size, beside kissfft's raw real FFT
// of that size (and our double FFT on it): 48 kHz stereo in 240-frame blocks. The suppressor runs one
// analysis per hop, so "ns_per_hop" divided by the FFT's "ns_per_transform" says how many raw transforms
// one hop of the whole processor costs.
//
// "analysis" times the one process call of each hop that runs the analysis, each followed by one double FFT of the
// window (its frame and spectrum half a page apart, as the suppressor places its own: rows that land 16 bytes apart
// modulo a page slow the transform by up to a third), so that a busy machine weighs on both alike. That call also
// runs its frame's notches (at 512 points about 2.5 % of it), so the hop's other calls are timed too and their mean
// is taken off, and each interval's clock read (about 20 ns, 3 % of the FFT) is taken off both: "analysis_per_fft"
// is the analysis alone over the FFT, "call_per_fft" the whole call over it. Its second argument 0 feeds the right
// channel the left one inverted, as "suppressor" does (one source: one transform serves both), 1 a different signal
// (two transforms of a window, or from 512 points one complex transform of both). Instructions give a steadier
// figure:
//   valgrind --tool=callgrind --callgrind-out-file=cg.out resonance_suppressor_bench \
//     --benchmark_filter='analysis/0/0/' --benchmark_min_time=0.5
//   callgrind_annotate --inclusive=yes --tree=caller cg.out
// then the inclusive count of ResonanceSuppressor::Impl::analyse() over its calls, beside that of
// RealFft<double>::forward over its calls (the same size throughout); likewise ResonanceSuppressor::process
// over its calls, times the hop, for the whole processor.

#include "effects/ResonanceSuppressor.h"

#include <parv/dsp/RealFft.h>

#include <kissfft/kiss_fftr.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <span>
#include <cstdint>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 240;
constexpr std::size_t kFrames = 48000;

// A sung vowel with a ringing resonance and some breath noise.
std::vector<float> programme()
{
    std::vector<float> v(kFrames);
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < v.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        float x = 0.05f * (float(seed >> 8) / float(1u << 23) - 1.0f);
        for (int n = 1; n <= 12; ++n)
            x += 0.2f / float(n) * std::sin(2.0f * 3.14159265f * 180.0f * float(n) * float(i) / kRate);
        x += 0.3f * std::sin(2.0f * 3.14159265f * 2730.0f * float(i) / kRate);
        v[i] = x;
    }
    return v;
}

// The benchmarks' settings: the defaults at a strong strength.
void configure(parv::effects::ResonanceSuppressor &s)
{
    parv::effects::ResonanceSettings settings;
    settings.quality = s.quality();
    settings.strength = 8.0f;
    s.configure(settings);
}

void suppressor(benchmark::State &state)
{
    parv::effects::ResonanceSuppressor s(kRate, parv::effects::ResonanceQuality(state.range(0)));
    configure(s);
    const std::vector<float> in = programme();
    std::size_t at = 0;
    for (auto _ : state) {
        for (int n = 0; n < kBlock; ++n, at = (at + 1) % kFrames) {
            float l = in[at], r = -in[at];
            s.process(l, r);
            benchmark::DoNotOptimize(l);
            benchmark::DoNotOptimize(r);
        }
    }
    const double frames = double(state.iterations()) * kBlock;
    state.counters["ns_per_frame"] = benchmark::Counter(frames * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ns_per_hop"] = benchmark::Counter(frames * 1e-9 / s.hopFrames(),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["window"] = s.analysisWindowFrames();
}

void analysis(benchmark::State &state)
{
    parv::effects::ResonanceSuppressor s(kRate, parv::effects::ResonanceQuality(state.range(0)));
    configure(s);
    const int size = s.analysisWindowFrames(), hop = s.hopFrames();
    parv::dsp::RealFft<double> fft;
    fft.configure(std::size_t(size));
    std::vector<std::complex<double>> rows(std::size_t(size) + 512);
    std::complex<double> *base = rows.data();
    while (std::uintptr_t(base) % 4096 != 0)
        ++base;
    std::span<double> frame(reinterpret_cast<double *>(base), std::size_t(size));
    std::span<std::complex<double>> spectrum(base + size / 2 + 128, std::size_t(size / 2));
    const std::vector<float> in = programme();
    for (int i = 0; i < size; ++i)
        frame[std::size_t(i)] = in[std::size_t(i)];
    const bool twoSources = state.range(1) != 0;
    std::size_t at = 0;
    const auto step = [&] {
        float l = in[at], r = twoSources ? 0.8f * in[(at + 997) % kFrames] : -in[at];
        at = (at + 1) % kFrames;
        s.process(l, r);
        benchmark::DoNotOptimize(l);
        benchmark::DoNotOptimize(r);
    };
    // After a reset the analysis runs on every hop-th frame once the window has filled.
    s.reset();
    for (int i = 0; i < size - 1; ++i)
        step();
    using Clock = std::chrono::steady_clock;
    double callSeconds = 0.0, fftSeconds = 0.0, otherSeconds = 0.0, clockSeconds = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        step();
        const auto t1 = Clock::now();
        fft.forward(frame.data(), spectrum.data());
        benchmark::DoNotOptimize(spectrum.data());
        const auto t2 = Clock::now();
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        callSeconds += seconds;
        fftSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(seconds);
        for (int i = 0; i < hop - 1; ++i)
            step();
        const auto t3 = Clock::now();
        otherSeconds += std::chrono::duration<double>(t3 - t2).count();
        clockSeconds += std::chrono::duration<double>(Clock::now() - t3).count();
    }
    const double n = double(state.iterations());
    // Each interval holds one clock read, taken off both (an empty interval's mean); the batch's share of a call
    // is a fraction of a nanosecond.
    const double clock = clockSeconds / n, transform = fftSeconds / n - clock, call = callSeconds / n - clock;
    const double analysis = call - otherSeconds / n / (hop - 1);
    state.counters["ns_per_analysis"] = analysis * 1e9;
    state.counters["ns_per_call"] = call * 1e9;
    state.counters["ns_per_fft"] = transform * 1e9;
    state.counters["ns_per_clock"] = clock * 1e9;
    state.counters["analysis_per_fft"] = analysis / transform;
    state.counters["call_per_fft"] = call / transform;
    state.counters["window"] = size;
}

void kissReal(benchmark::State &state)
{
    const int size = int(state.range(0));
    kiss_fftr_cfg plan = kiss_fftr_alloc(size, 0, nullptr, nullptr);
    std::vector<float> in(static_cast<std::size_t>(size));
    std::vector<kiss_fft_cpx> out(std::size_t(size / 2 + 1));
    for (int i = 0; i < size; ++i)
        in[std::size_t(i)] = std::sin(0.37f * float(i));
    for (auto _ : state) {
        kiss_fftr(plan, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_transform"] = benchmark::Counter(double(state.iterations()) * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    kiss_fftr_free(plan);
}

void oursDouble(benchmark::State &state)
{
    const auto size = std::size_t(state.range(0));
    parv::dsp::RealFft<double> fft;
    fft.configure(size);
    std::vector<double> in(size);
    std::vector<std::complex<double>> out(size / 2);
    for (std::size_t i = 0; i < size; ++i)
        in[i] = std::sin(0.37 * double(i));
    for (auto _ : state) {
        fft.forward(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_transform"] = benchmark::Counter(double(state.iterations()) * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(suppressor)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(analysis)->ArgsProduct({{0, 1, 2}, {0, 1}})->UseManualTime();
BENCHMARK(kissReal)->Arg(512)->Arg(1024)->Arg(2048);
BENCHMARK(oursDouble)->Arg(512)->Arg(1024)->Arg(2048);
BENCHMARK_MAIN();
