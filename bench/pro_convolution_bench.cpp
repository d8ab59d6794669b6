// The pro chain's convolution in ns per frame at 48 kHz stereo, 240-frame blocks, with decaying-noise
// impulse responses of 0.5 s to 10 s, beside sox's `fir` effect on the same 0.5 s and 2 s responses
// (one process, single-threaded, timed from outside minus the same pass without the effect). One core
// at 48 kHz is 20833 ns per frame, so 10 % of a core is 2083 ns per frame.
// Median of five: --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "LspAnchor.h"

#include "effects/pro/Convolution.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr std::uint32_t kBlock = 240;
constexpr std::size_t kBlocks = 200;
constexpr long kSoxSeconds = 20;

std::vector<float> noise(std::size_t n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float &x : v)
        x = d(rng);
    return v;
}

std::vector<float> room(long milliseconds, std::uint32_t seed)
{
    std::vector<float> v = noise(std::size_t(milliseconds) * kRate / 1000, seed);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] *= 0.2f * float(std::exp(-6.9 * double(i) / double(v.size())));
    return v;
}

void convolution(benchmark::State &state)
{
    parv::pro::Convolution c(kRate, 128);
    if (!c.prepare(room(state.range(0), 1), room(state.range(0), 2), kRate)) {
        state.SkipWithError("prepare refused");
        return;
    }
    const std::vector<float> l = noise(kBlock * kBlocks, 3), r = noise(kBlock * kBlocks, 4);
    std::vector<float> outL(kBlock), outR(kBlock);
    std::size_t b = 0;
    for (auto _ : state) {
        const std::size_t at = kBlock * b;
        for (std::uint32_t j = 0; j < kBlock; ++j) {
            float x = l[at + j], y = r[at + j];
            c.process(x, y);
            outL[j] = x, outR[j] = y;
        }
        benchmark::DoNotOptimize(outL.data());
        benchmark::DoNotOptimize(outR.data());
        b = (b + 1) % kBlocks;
    }
    parv::bench::reportNsPerFrame(state, kBlock);
}

double secondsOf(const std::string &command)
{
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0)
        return -1.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void soxFir(benchmark::State &state)
{
    const std::string dir = "/tmp/parv-convolution-bench-" + std::to_string(getpid());
    const std::string input = dir + "/in.wav", coefficients = dir + "/ir.txt";
    if (std::system(("mkdir -p " + dir).c_str()) != 0 ||
        std::system(("sox -n -r 48000 -c 2 -b 32 -e float " + input + " synth " + std::to_string(kSoxSeconds) +
                     " whitenoise vol 0.5 2>/dev/null")
                        .c_str()) != 0) {
        state.SkipWithError("sox is not installed");
        return;
    }
    if (FILE *f = std::fopen(coefficients.c_str(), "w")) {
        for (float v : room(state.range(0), 1))
            std::fprintf(f, "%.9g\n", v);
        std::fclose(f);
    }
    const std::string plain = "sox --single-threaded " + input + " -t null - 2>/dev/null";
    const std::string fir = "sox --single-threaded " + input + " -t null - fir " + coefficients + " 2>/dev/null";
    for (auto _ : state) {
        const double base = secondsOf(plain), filtered = secondsOf(fir);
        if (base < 0.0 || filtered < 0.0) {
            state.SkipWithError("sox failed");
            break;
        }
        state.SetIterationTime(filtered - base);
        state.counters["ns_per_frame"] = (filtered - base) / double(kSoxSeconds * kRate) * 1e9;
    }
    std::system(("rm -rf " + dir).c_str());
}

} // namespace

BENCHMARK(convolution)->Arg(500)->Arg(2000)->Arg(2500)->Arg(3000)->Arg(5000)->Arg(10000);
BENCHMARK(soxFir)->Arg(500)->Arg(2000)->UseManualTime()->Iterations(1);
BENCHMARK_MAIN();
