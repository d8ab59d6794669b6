// The linear-phase equaliser at 48 kHz stereo in 240-frame blocks: the convolution's cost per frame and
// the design time at 257, 2049, 16385, 131073 and 524289 taps, beside Debian's LSP para_equalizer_x16_stereo
// in FIR mode (six bells, hosted through lilv) and beside kissfft's raw cost, in double, of the transforms
// of the head (per channel a 512-point real transform each way every 256 frames; below 16385 taps the head
// runs them in float) and of a uniform 2048-tap tail (a 4096-point pair every 2048 frames from 16385 taps),
// the layout the tail's growing partitions replaced.
// designFresh runs the 524289-tap design alone in a new copy of this program each time, as an engine's first
// design runs (no pages or plans left by earlier ones); its page faults are counted there.

#include "BenchmarkMain.h"

#include "effects/dsp/ByteBudget.h"
#include "effects/dsp/LinearPhaseConvolution.h"
#include "effects/dsp/LinearPhaseDesign.h"

#ifdef PARV_HAVE_LILV
#include "Lv2Instance.h"
#endif

#include <benchmark/benchmark.h>

#include <kissfft/kissfft.hh>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr int kRate = 48000;
constexpr std::size_t kBlock = 240;
constexpr std::size_t kBlocks = 200;

std::vector<float> programme(std::size_t frames, unsigned seed)
{
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float n = float(seed >> 8) / float(1u << 23) - 1.0f;
        v[i] = 0.5f * std::sin(0.0654f * float(i)) + 0.2f * n;
    }
    return v;
}

void perFrame(benchmark::State &state, std::size_t framesPerIteration)
{
    state.counters["ns_per_frame"] =
        benchmark::Counter(double(state.iterations()) * double(framesPerIteration) * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void convolution(benchmark::State &state)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> d(-0.01, 0.01);
    std::vector<double> taps(std::size_t(state.range(0)));
    for (double &t : taps)
        t = d(rng);
    parv::LinearPhaseConvolution c(taps, kRate);
    const std::vector<float> in = programme(kBlock * kBlocks, 1);
    std::size_t b = 0;
    for (auto _ : state) {
        const float *x = in.data() + kBlock * b;
        float sum = 0;
        for (std::size_t i = 0; i < kBlock; ++i) {
            float l = x[i], r = -x[i];
            c.process(l, r);
            sum += l + r;
        }
        benchmark::DoNotOptimize(sum);
        b = (b + 1) % kBlocks;
    }
    perFrame(state, kBlock);
}

// kissfft's double real transforms of the sizes the convolution uses, as many as it runs per 2048 frames.
void rawTransforms(benchmark::State &state)
{
    const bool tail = state.range(0) >= 16385;
    struct Pair {
        std::size_t size;
        kissfft<double> forward, inverse;
        std::vector<double> time;
        std::vector<std::complex<double>> bins, back;
        explicit Pair(std::size_t n)
            : size(n), forward(n / 2, false), inverse(n / 2, true), time(n, 0.25), bins(n / 2), back(n / 2)
        {
        }
        void run()
        {
            forward.transform_real(time.data(), bins.data());
            inverse.transform(bins.data(), back.data());
            benchmark::DoNotOptimize(back.data());
        }
    };
    Pair head(512), tailPair(4096);
    for (auto _ : state) {
        for (int block = 0; block < 8; ++block)
            for (int channel = 0; channel < 2; ++channel)
                head.run();
        if (tail)
            for (int channel = 0; channel < 2; ++channel)
                tailPair.run();
    }
    perFrame(state, 2048);
}

// One enabled band whose design the search accepts at the benchmarked length; 0: a 48 dB/octave high
// pass at 20 Hz, Q 18, that no length meets (the whole search, ending in error 4).
parv::VoiceSettings bandFor(std::int64_t taps)
{
    struct Band {
        std::int64_t taps;
        int type;
        float hz, q, db;
        int slope;
    };
    static constexpr Band kBands[] = {{257, 0, 1000, 1, 6, 12},   {2049, 0, 250, 2, 6, 12},
                                      {16385, 0, 60, 4, 9, 12},   {131073, 0, 25, 10, 15, 12},
                                      {524289, 1, 20, 18, 18, 12}, {0, 3, 20, 18, 0, 48}};
    parv::VoiceSettings v;
    v.eqBandEnabled = {true, false, false, false, false, false};
    for (const Band &b : kBands)
        if (b.taps == taps) {
            v.eqType[0] = b.type;
            v.eqSlope[0] = b.slope;
            v.eqHz[0] = b.hz;
            v.eqQ[0] = b.q;
            v.eqDb[0] = b.db;
        }
    return v;
}

void design(benchmark::State &state)
{
    const parv::VoiceSettings v = bandFor(state.range(0));
    std::size_t taps = 0;
    for (auto _ : state) {
        const auto d = parv::linearphase::design(v, kRate, parv::linearphase::kMaxTaps, parv::linearPhaseBudget());
        taps = d.taps.size();
        benchmark::DoNotOptimize(taps);
    }
    state.counters["taps"] = double(taps);
}

constexpr const char *kFreshFlag = "--fresh-design=";
const char *program = nullptr; // argv[0], run again for each fresh design

// The child's side of designFresh: one design, then its wall time (ns), processor time (ns) and minor page
// faults on stdout.
int freshDesign(std::int64_t tapsArg)
{
    const parv::VoiceSettings v = bandFor(tapsArg);
    const auto start = std::chrono::steady_clock::now();
    timespec cpuStart{}, cpuEnd{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuStart);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto d = parv::linearphase::design(v, kRate, parv::linearphase::kMaxTaps, parv::linearPhaseBudget());
    getrusage(RUSAGE_SELF, &after);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    const long long cpu = (cpuEnd.tv_sec - cpuStart.tv_sec) * 1000000000LL + (cpuEnd.tv_nsec - cpuStart.tv_nsec);
    std::printf("%lld %lld %ld %zu\n", (long long)wall.count(), cpu, after.ru_minflt - before.ru_minflt, d.taps.size());
    return 0;
}

// Runs this program again with kFreshFlag; false when it could not be run or said nothing.
bool runFresh(std::int64_t tapsArg, double &wallSeconds, double &cpuSeconds, double &faults, double &taps)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string flag = kFreshFlag + std::to_string(tapsArg);
    std::vector<char *> argv = {const_cast<char *>(program), const_cast<char *>(flag.c_str()), nullptr};
    pid_t pid = 0;
    const bool spawned = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t got; spawned && (got = read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, std::size_t(got));
    close(fds[0]);
    int status = 0;
    if (!spawned || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    long long wall = 0, cpu = 0;
    long minflt = 0;
    std::size_t n = 0;
    if (std::sscanf(out.c_str(), "%lld %lld %ld %zu", &wall, &cpu, &minflt, &n) != 4)
        return false;
    wallSeconds = double(wall) * 1e-9;
    cpuSeconds = double(cpu) * 1e-9;
    faults = double(minflt);
    taps = double(n);
    return true;
}

void designFresh(benchmark::State &state)
{
    double wall = 0, cpu = 0, faults = 0, taps = 0;
    for (auto _ : state) {
        if (!runFresh(state.range(0), wall, cpu, faults, taps)) {
            state.SkipWithError("the fresh design process failed");
            return;
        }
        state.SetIterationTime(wall);
    }
    state.counters["taps"] = taps;
    state.counters["cpu_ms"] = cpu * 1e3;
    state.counters["page_faults"] = faults;
}

#ifdef PARV_HAVE_LILV
// Six bells, +3 dB each, in the plug-in's FIR mode.
void lspFir(benchmark::State &state)
{
    parv::lsp::test::Lv2Instance p("http://lsp-plug.in/plugins/lv2/para_equalizer_x16_stereo", kRate);
    if (!p.ready()) {
        state.SkipWithError("Debian's LSP plug-in is not installed");
        return;
    }
    static const char *ft[] = {"ft_0", "ft_1", "ft_2", "ft_3", "ft_4", "ft_5"};
    static const char *f[] = {"f_0", "f_1", "f_2", "f_3", "f_4", "f_5"};
    static const char *g[] = {"g_0", "g_1", "g_2", "g_3", "g_4", "g_5"};
    const float hz[] = {80, 200, 500, 1500, 4000, 10000};
    p.set("mode", 1.0f);
    for (int i = 0; i < 6; ++i) {
        p.set(ft[i], 1.0f);
        p.set(f[i], hz[i]);
        p.set(g[i], 1.41254f);
    }
    const std::vector<float> l = programme(kBlock * kBlocks, 1);
    std::vector<float> r(l.size());
    for (std::size_t i = 0; i < l.size(); ++i)
        r[i] = -l[i];
    std::vector<float> outL(kBlock), outR(kBlock);
    std::size_t b = 0;
    for (auto _ : state) {
        const float *inputs[4] = {l.data() + kBlock * b, r.data() + kBlock * b, nullptr, nullptr};
        p.process(inputs, outL.data(), outR.data(), kBlock);
        benchmark::DoNotOptimize(outL.data());
        b = (b + 1) % kBlocks;
    }
    perFrame(state, kBlock);
}
BENCHMARK(lspFir);
#endif

} // namespace

BENCHMARK(convolution)->Arg(257)->Arg(2049)->Arg(16385)->Arg(131073)->Arg(524289);
BENCHMARK(rawTransforms)->Arg(257)->Arg(2049)->Arg(16385)->Arg(131073)->Arg(524289);
BENCHMARK(design)->Arg(0)->Arg(257)->Arg(2049)->Arg(16385)->Arg(131073)->Arg(524289)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(designFresh)->Arg(524289)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseManualTime();

int main(int argc, char **argv)
{
    program = argv[0];
    if (argc == 2 && std::strncmp(argv[1], kFreshFlag, std::strlen(kFreshFlag)) == 0)
        return freshDesign(std::stoll(argv[1] + std::strlen(kFreshFlag)));
    return runBenchmarks(argc, argv);
}
