// Cost of each built module of libparv_lsp per stereo frame beside the Debian LSP plug-in of its
// kind, hosted in the same binary through lilv, at equal settings on the same programme signal:
// 48 kHz stereo in 240-frame blocks. scripts/bench-lsp runs it with interleaved repetitions and
// prints the medians side by side. The pairedModule cases run a module and its plug-in on alternate blocks
// in one loop and report their ratio as well.

#include "parv_lsp.h"

#include "LspAnchor.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 240;
constexpr size_t kBlocks = 200;

using Settings = parv::bench::LspSettings;

// Interleaved stereo programme: a tone, noise and sibilant bursts.
std::vector<float> programme(size_t frames, uint32_t seed)
{
    std::vector<float> v(2 * frames);
    for (size_t i = 0; i < v.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float n = float(seed >> 8) / float(1u << 23) - 1.0f;
        const float burst = (i / 2) % 9600 < 2400 ? 0.3f * std::sin(0.916f * float(i / 2)) : 0.0f; // 7 kHz
        v[i] = 0.5f * std::sin(0.0654f * float(i / 2)) + 0.2f * n + burst;
    }
    return v;
}

// Block b of the programme (and of the sidechain's, if given), wrapping round at their end, through a handle.
void processBlock(parv_lsp_handle* h, const std::vector<float>& in, const std::vector<float>* sidechain, size_t b,
                  std::vector<float>& out)
{
    const size_t at = 2 * kBlock * (b % kBlocks);
    parv_lsp_process(h, in.data() + at, sidechain ? sidechain->data() + at : nullptr, out.data(), kBlock);
    benchmark::DoNotOptimize(out.data());
}

// Blocks of the programme (and the sidechain's) through a handle, timed per frame; destroys the handle.
void timeBlocks(benchmark::State& state, parv_lsp_handle* h, bool sidechain)
{
    const std::vector<float> in = programme(kBlock * kBlocks, 1), sc = programme(kBlock * kBlocks, 7);
    std::vector<float> out(2 * kBlock);
    size_t b = 0;
    for (auto _ : state)
        processBlock(h, in, sidechain ? &sc : nullptr, b++, out);
    parv::bench::reportNsPerFrame(state, kBlock);
    parv_lsp_destroy(h);
}

// One of our modules set up; null when it is not built.
parv_lsp_handle* ourModule(const char* type, const Settings& settings)
{
    parv_lsp_handle* h = parv_lsp_create(type, kRate, 1024);
    if (h)
        for (const auto& [id, v] : settings)
            parv_lsp_set(h, id, v);
    return h;
}

void ours(benchmark::State& state, const char* type, bool sidechain, Settings settings)
{
    parv_lsp_handle* h = ourModule(type, settings);
    if (!h) {
        state.SkipWithError("module not built");
        return;
    }
    timeBlocks(state, h, sidechain);
}

// The matcher at work: tracking the programme against a learned reference that falls 3 dB per octave, so
// that every hop has a curve to compute and apply (without a reference its curve stays flat). Null, with the
// reason, when it cannot be set up.
parv_lsp_handle* matchingMatcher(const char*& error)
{
    parv_lsp_handle* h = parv_lsp_create("oss.matcher", kRate, 1024);
    if (!h) {
        error = "module not built";
        return nullptr;
    }
    constexpr uint32_t kBins = 2049;
    std::vector<float> profile(2 * kBins);
    for (uint32_t k = 0; k < kBins; ++k)
        profile[k] = profile[kBins + k] = 1.0f / float(k + 1);
    const float level = 0.1f;
    uint32_t bits;
    std::memcpy(&bits, &level, sizeof bits);
    const parv_lsp_profile_header header{1, 2, 12, 2, kRate, 100, bits, 0};
    if (parv_lsp_profile_set(h, 0, &header, profile.data(), uint32_t(profile.size())) != 1) {
        error = "profile refused";
        parv_lsp_destroy(h);
        return nullptr;
    }
    return h;
}

void oursMatching(benchmark::State& state)
{
    const char* error = nullptr;
    parv_lsp_handle* h = matchingMatcher(error);
    if (!h) {
        state.SkipWithError(error);
        return;
    }
    timeBlocks(state, h, false);
}

// The programme and the sidechain's as planar rows, for the LSP plug-ins.
void planarProgramme(std::vector<float> (&planar)[4])
{
    const std::vector<float> a = programme(kBlock * kBlocks, 1), s = programme(kBlock * kBlocks, 7);
    for (auto& channel : planar)
        channel.resize(a.size() / 2);
    for (size_t i = 0; i < a.size() / 2; ++i) {
        planar[0][i] = a[2 * i];
        planar[1][i] = a[2 * i + 1];
        planar[2][i] = s[2 * i];
        planar[3][i] = s[2 * i + 1];
    }
}

// Eight bells spread over the spectrum, +3 dB each.
Settings eightBells(float mode)
{
    static const char* ft[] = {"ft_0", "ft_1", "ft_2", "ft_3", "ft_4", "ft_5", "ft_6", "ft_7"};
    static const char* f[] = {"f_0", "f_1", "f_2", "f_3", "f_4", "f_5", "f_6", "f_7"};
    static const char* g[] = {"g_0", "g_1", "g_2", "g_3", "g_4", "g_5", "g_6", "g_7"};
    const float hz[] = {60, 150, 400, 1000, 2500, 5000, 9000, 14000};
    Settings s{{"mode", mode}};
    for (int i = 0; i < 8; ++i) {
        s.push_back({ft[i], 1.0f});
        s.push_back({f[i], hz[i]});
        s.push_back({g[i], 1.41254f});
    }
    return s;
}

void lsp(benchmark::State& state, const char* plugin, Settings settings)
{
    std::vector<float> planar[4];
    planarProgramme(planar);
    parv::bench::runLspAnchor(state, plugin, settings, kRate, kBlock, planar);
}

// Ours and the LSP plug-in on alternate blocks of the same programme, each timed. A null handle skips, with the
// reason.
void paired(benchmark::State& state, parv_lsp_handle* h, const char* why, const char* plugin, const Settings& settings)
{
    if (!h) {
        state.SkipWithError(why);
        return;
    }
    parv::bench::LspAnchorInstance anchor(plugin, settings, kRate);
    if (!anchor.error.empty()) {
        state.SkipWithError(anchor.error.c_str());
        parv_lsp_destroy(h);
        return;
    }
    std::vector<float> planar[4];
    planarProgramme(planar);
    const std::vector<float> in = programme(kBlock * kBlocks, 1);
    std::vector<float> out(2 * kBlock);
    parv::bench::timePaired(
        state, kBlock,
        [&](size_t b) { processBlock(h, in, nullptr, b, out); },
        [&](size_t b) { anchor.process(planar, b, kBlock); });
    parv_lsp_destroy(h);
}

void pairedModule(benchmark::State& state, const char* type, Settings ourSettings, const char* plugin, Settings settings)
{
    paired(state, ourModule(type, ourSettings), "module not built", plugin, settings);
}

void pairedMatching(benchmark::State& state)
{
    const char* error = nullptr;
    parv_lsp_handle* h = matchingMatcher(error);
    paired(state, h, error, "para_equalizer_x16_stereo", eightBells(2));
}

const Settings kDeesser = {{"mode", 0}, {"hpf_s", 2}, {"hpf_f", 5000}, {"thresh", 0.0316f}, {"ratio", 4}};
const Settings kKeyedCompressor = {{"sct", 0}, {"shpm", 2}, {"shpf", 5000}, {"al", 0.0316f}, {"cr", 4}};

} // namespace

BENCHMARK_CAPTURE(ours, limiter, "oss.limiter", false, Settings{});
BENCHMARK_CAPTURE(lsp, limiter, "limiter_stereo", Settings{});
BENCHMARK_CAPTURE(ours, limiter_ovs, "oss.limiter", false, Settings{{"ovs", 22}});
BENCHMARK_CAPTURE(lsp, limiter_ovs, "limiter_stereo", Settings{{"ovs", 10}});
// The mix limiter's true-peak setting and the 3x sidechain one, the same "ovs" value given to both (the LSP
// plug-in's list ends at 20, so 22 leaves it without oversampling): how a caller setting both sees them.
BENCHMARK_CAPTURE(ours, limiter_tp, "oss.limiter", false, Settings{{"ovs", 22}});
BENCHMARK_CAPTURE(lsp, limiter_tp, "limiter_stereo", Settings{{"ovs", 22}});
BENCHMARK_CAPTURE(ours, limiter_x3, "oss.limiter", false, Settings{{"ovs", 4}});
BENCHMARK_CAPTURE(lsp, limiter_x3, "limiter_stereo", Settings{{"ovs", 4}});
BENCHMARK_CAPTURE(ours, compressor, "oss.compressor", false, Settings{});
BENCHMARK_CAPTURE(lsp, compressor, "compressor_stereo", Settings{});
BENCHMARK_CAPTURE(ours, duck, "oss.duck", true, Settings{{"sct", 2}});
BENCHMARK_CAPTURE(lsp, duck, "sc_compressor_stereo", Settings{{"sct", 2}});
BENCHMARK_CAPTURE(ours, equalizer_iir, "oss.equalizer", false, eightBells(0));
BENCHMARK_CAPTURE(lsp, equalizer_iir, "para_equalizer_x16_stereo", eightBells(0));
BENCHMARK_CAPTURE(ours, equalizer_fir, "oss.equalizer", false, eightBells(1));
BENCHMARK_CAPTURE(lsp, equalizer_fir, "para_equalizer_x16_stereo", eightBells(1));
BENCHMARK_CAPTURE(ours, equalizer_fft, "oss.equalizer", false, eightBells(2));
BENCHMARK_CAPTURE(lsp, equalizer_fft, "para_equalizer_x16_stereo", eightBells(2));
BENCHMARK_CAPTURE(ours, equalizer_spm, "oss.equalizer", false, eightBells(3));
BENCHMARK_CAPTURE(lsp, equalizer_spm, "para_equalizer_x16_stereo", eightBells(3));
BENCHMARK_CAPTURE(ours, deesser, "oss.deesser", false, kDeesser);
BENCHMARK_CAPTURE(lsp, deesser, "sc_compressor_stereo", kKeyedCompressor);
BENCHMARK_CAPTURE(ours, autogain, "oss.autogain", false, Settings{});
BENCHMARK_CAPTURE(ours, matcher, "oss.matcher", false, Settings{});
BENCHMARK(oursMatching)->Name("ours/matcher_matching");
BENCHMARK_CAPTURE(lsp, matcher_beside_eq_fft, "para_equalizer_x16_stereo", eightBells(2));
// The goals nearest their bounds, each beside its anchor block by block.
BENCHMARK_CAPTURE(pairedModule, limiter_tp, "oss.limiter", Settings{{"ovs", 22}}, "limiter_stereo", Settings{{"ovs", 22}});
BENCHMARK_CAPTURE(pairedModule, limiter_x3, "oss.limiter", Settings{{"ovs", 4}}, "limiter_stereo", Settings{{"ovs", 4}});
BENCHMARK_CAPTURE(pairedModule, equalizer_fir, "oss.equalizer", eightBells(1), "para_equalizer_x16_stereo", eightBells(1));
BENCHMARK_CAPTURE(pairedModule, equalizer_fft, "oss.equalizer", eightBells(2), "para_equalizer_x16_stereo", eightBells(2));
BENCHMARK_CAPTURE(pairedModule, equalizer_spm, "oss.equalizer", eightBells(3), "para_equalizer_x16_stereo", eightBells(3));
BENCHMARK(pairedMatching)->Name("pairedModule/matcher_matching");
BENCHMARK_MAIN();
