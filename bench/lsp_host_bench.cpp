// Cost of the library's host around a module: the per-block work of parv_lsp_process (input
// copy and sanitising, meters, output sanitising and interleaving) with a pass-through module,
// and parameter lookups by identifier on a real handle.

#include "host/Headless.h"
#include "parv_lsp.h"
#include "ports/PortBuilders.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace parv::lsp;

namespace {

// The identifiers must match those PassThrough::init looks up, and the end entry closes the list.
constexpr auto kPorts = std::to_array<PortMeta>({
    ports::audioIn("in_l", "L"),
    ports::audioIn("in_r", "R"),
    ports::audioOut("out_l", "L"),
    ports::audioOut("out_r", "R"),
    ports::bypass(),
    ports::gain("g_in", "Input gain", 0.0f, 10.0f, 1.0f),
    ports::peakMeter("ilm_l", "Input level", 10.0f),
    ports::peakMeter("ilm_r", "Input level", 10.0f),
    ports::end(),
});
// Keeps a pointer into kPorts, which therefore has to live as long as the metadata.
const PluginMeta kMeta = {"pass_through", kPorts.data()};

// Does little more than copy samples and find a peak, so that the time measured is mostly the
// host's.
class PassThrough final : public Module {
public:
    bool init(ModuleHost&, const PortList& ports, uint32_t) override
    {
        // Index 0 is left and 1 is right. The pointers are used unchecked in process(), so each
        // name has to exist in kPorts.
        for (int c = 0; c < 2; ++c) {
            in_[c] = ports.find(c ? "in_r" : "in_l");
            out_[c] = ports.find(c ? "out_r" : "out_l");
            meter_[c] = ports.find(c ? "ilm_r" : "ilm_l");
        }
        return true;
    }
    bool setSampleRate(uint32_t) override { return true; }
    void updateSettings() override {}
    void process(uint32_t frames) override
    {
        for (int c = 0; c < 2; ++c) {
            // Only the ports are kept from init(); their buffers are asked for again on every
            // block.
            const float* in = in_[c]->buffer();
            float* out = out_[c]->buffer();
            // The peak starts afresh for each block, so the meter shows the current block only,
            // and a silent one reads 0.
            float peak = 0.0f;
            for (uint32_t i = 0; i < frames; ++i) {
                out[i] = in[i];
                const float m = std::fabs(in[i]);
                peak = m > peak ? m : peak;
            }
            meter_[c]->setValue(peak);
        }
    }
    bool resetProcessing() override { return true; }

private:
    Port* in_[2]{};
    Port* out_[2]{};
    Port* meter_[2]{};
};

void BM_HostProcessPassThrough(benchmark::State& state)
{
    const auto frames = uint32_t(state.range(0));
    // The host is created for exactly the block size under test.
    std::unique_ptr<Headless> host = Headless::create(kMeta, std::make_unique<PassThrough>(), 48000, frames);
    std::vector<float> io(2 * size_t(frames));
    for (size_t i = 0; i < io.size(); ++i)
        io[i] = 0.5f * std::sin(0.01f * float(i));
    for (auto _ : state) {
        // Input and output are the same buffer, so each iteration processes the previous one's
        // output; the module copies samples unchanged and does not alter the signal from pass to
        // pass.
        benchmark::DoNotOptimize(host->process(io.data(), nullptr, io.data(), frames));
        // Makes the compiler treat the buffer as read, so that the writes to it are kept.
        benchmark::ClobberMemory();
    }
    // Items are stereo frames, so the reported rate is frames per second whatever the block size.
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}
BENCHMARK(BM_HostProcessPassThrough)->Arg(64)->Arg(256)->Arg(1024);

void BM_SetAndGetByIdentifier(benchmark::State& state)
{
    parv_lsp_handle* h = parv_lsp_create("oss.limiter", 48000, 256);
    if (!h) {
        state.SkipWithError("limiter not built");
        return;
    }
    float v = 0.0f;
    float th = 0.5f;
    for (auto _ : state) {
        // The value flips between 0.5 and 0.25, so every set call carries a change and none
        // repeats the last value.
        th = th == 0.5f ? 0.25f : 0.5f;
        benchmark::DoNotOptimize(parv_lsp_set(h, "th", th));
        benchmark::DoNotOptimize(parv_lsp_get(h, "grlm_l", &v));
    }
    parv_lsp_destroy(h);
}
BENCHMARK(BM_SetAndGetByIdentifier);

// Times the whole parv_lsp_process call with a real module inside, to set beside the pass-through
// case at 256 frames.
void BM_LimiterBlock(benchmark::State& state)
{
    const auto frames = uint32_t(state.range(0));
    parv_lsp_handle* h = parv_lsp_create("oss.limiter", 48000, frames);
    if (!h) {
        state.SkipWithError("limiter not built");
        return;
    }
    std::vector<float> io(2 * size_t(frames));
    for (size_t i = 0; i < io.size(); ++i)
        io[i] = 1.5f * std::sin(0.01f * float(i));
    for (auto _ : state) {
        benchmark::DoNotOptimize(parv_lsp_process(h, io.data(), nullptr, io.data(), frames));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
    // The handle belongs to this function and is released after the timing loop.
    parv_lsp_destroy(h);
}
BENCHMARK(BM_LimiterBlock)->Arg(256);

} // namespace

BENCHMARK_MAIN();
