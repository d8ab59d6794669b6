// The pro chain's convolution in ns per frame at 48 kHz stereo, 240-frame blocks, with decaying-noise
// impulse responses of 0.5 s to 10 s, beside Debian's LSP impulse_reverb_stereo given the same 0.5 s and
// 2 s responses as a file (through lilv, loaded by a patch:Set message), and sox's `fir` effect on them
// (one process, single-threaded, timed from outside minus the same pass without the effect). One core
// at 48 kHz is 20833 ns per frame, so 10 % of a core is 2083 ns per frame.
// Median of five: --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "FrameRunner.h"
#include "LspAnchor.h"
#ifdef PARV_HAVE_LILV
#include "LspImpulseReverb.h"
#endif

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
// 200 blocks of 240 frames are 48000 frames, one second of input at 48 kHz.
constexpr std::size_t kBlocks = 200;
constexpr long kSoxSeconds = 20;

// A fixed seed yields the same samples on each call, so separate benchmarks can be fed identical
// signals without sharing a buffer.
std::vector<float> noise(std::size_t n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float &x : v)
        x = d(rng);
    return v;
}

// The decay is scaled to the response's own length: exp(-6.9) is about 0.001, so a response of any
// length ends near -60 dB. For 500 ms that is 24000 samples, starting within ±0.1 (0.5 * 0.2).
std::vector<float> room(long milliseconds, std::uint32_t seed)
{
    std::vector<float> v = noise(std::size_t(milliseconds) * kRate / 1000, seed);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] *= 0.2f * float(std::exp(-6.9 * double(i) / double(v.size())));
    return v;
}

// The benchmark argument is the response length in milliseconds. Seeds 1 and 2 for the response
// and 3 and 4 for the input must match those in writeResponse and lspImpulseReverb, or the two
// engines would be measured on different material.
void convolution(benchmark::State &state)
{
    parv::pro::Convolution c(kRate, 128);
    if (!c.prepare(room(state.range(0), 1), room(state.range(0), 2), kRate)) {
        state.SkipWithError("prepare refused");
        return;
    }
    parv::bench::runStereoFrames(state, c, noise(kBlock * kBlocks, 3), noise(kBlock * kBlocks, 4), kBlock);
}

// The stereo response as a 32-bit float WAV file (written raw, converted by sox).
bool writeResponse(const std::string &dir, long milliseconds, std::string &path)
{
    const std::vector<float> l = room(milliseconds, 1), r = room(milliseconds, 2);
    const std::string raw = dir + "/ir.f32";
    path = dir + "/ir-" + std::to_string(milliseconds) + ".wav";
    FILE *f = std::fopen(raw.c_str(), "wb");
    if (!f)
        return false;
    // Left and right are interleaved as 8-byte frames. The raw file has no header, so the sox
    // command has to state the format, rate and channel count itself.
    for (std::size_t i = 0; i < l.size(); ++i) {
        const float frame[2] = {l[i], r[i]};
        std::fwrite(frame, sizeof frame, 1, f);
    }
    std::fclose(f);
    return std::system(("sox -t f32 -r 48000 -c 2 " + raw + " -b 32 -e float " + path + " 2>/dev/null").c_str()) == 0;
}

void lspImpulseReverb(benchmark::State &state)
{
#ifdef PARV_HAVE_LILV
    // The process id keeps the files of concurrent runs apart.
    const std::string dir = "/tmp/parv-convolution-lsp-" + std::to_string(getpid());
    std::string path;
    if (std::system(("mkdir -p " + dir).c_str()) != 0 || !writeResponse(dir, state.range(0), path)) {
        state.SkipWithError("could not write the response with sox");
        return;
    }
    parv::bench::LspImpulseReverb reverb(kRate, kBlock);
    if (!reverb.valid()) {
        state.SkipWithError("Debian's LSP impulse_reverb_stereo is not installed");
        return;
    }
    const bool loaded = reverb.load(path, 5000);
    // The directory goes only after load has returned, since the plug-in is handed the file's
    // path.
    std::system(("rm -rf " + dir).c_str());
    if (!loaded) {
        state.SkipWithError("the plug-in did not load the response");
        return;
    }
    const std::vector<float> l = noise(kBlock * kBlocks, 3), r = noise(kBlock * kBlocks, 4);
    std::vector<float> outL(kBlock), outR(kBlock);
    std::size_t b = 0;
    // Sums one squared output sample per block, so a plug-in that only produces silence is
    // reported as an error instead of as a fast result. The negated test below also rejects NaN.
    double energy = 0.0;
    for (auto _ : state) {
        const std::size_t at = kBlock * b;
        reverb.process(l.data() + at, r.data() + at, outL.data(), outR.data());
        energy += double(outL[0]) * outL[0];
        // Wraps from block 199 to 0, so the reads stay inside the 48000 frames of l and r.
        b = (b + 1) % kBlocks;
    }
    if (!(energy > 0.0))
        state.SkipWithError("the plug-in stayed silent");
    parv::bench::reportNsPerFrame(state, kBlock);
#else
    state.SkipWithError("built without lilv");
#endif
}

// Wall time of a shell command, including process start; -1 marks a failed exit, which a steady
// clock difference can't produce.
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
        // One coefficient set, the left response, serves both channels. Nine significant digits
        // are enough to restore a 32-bit float exactly.
        for (float v : room(state.range(0), 1))
            std::fprintf(f, "%.9g\n", v);
        std::fclose(f);
    }
    // Both commands decode the same file and discard the output, so subtracting their times leaves
    // the filter's cost and cancels startup and decoding.
    const std::string plain = "sox --single-threaded " + input + " -t null - 2>/dev/null";
    const std::string fir = "sox --single-threaded " + input + " -t null - fir " + coefficients + " 2>/dev/null";
    for (auto _ : state) {
        const double base = secondsOf(plain), filtered = secondsOf(fir);
        if (base < 0.0 || filtered < 0.0) {
            state.SkipWithError("sox failed");
            break;
        }
        state.SetIterationTime(filtered - base);
        // The divisor is 20 * 48000 = 960000 frames, so a difference of 0.96 s gives 1000 ns per
        // frame.
        state.counters["ns_per_frame"] = (filtered - base) / double(kSoxSeconds * kRate) * 1e9;
    }
    std::system(("rm -rf " + dir).c_str());
}

} // namespace

BENCHMARK(convolution)->Arg(500)->Arg(2000)->Arg(2500)->Arg(3000)->Arg(5000)->Arg(10000);
BENCHMARK(lspImpulseReverb)->Arg(500)->Arg(2000);
// Manual time makes the library report the subtracted figure, not the two sox runs together.
BENCHMARK(soxFir)->Arg(500)->Arg(2000)->UseManualTime()->Iterations(1);
BENCHMARK_MAIN();
