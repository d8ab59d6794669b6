// Smart tuning's cost on one 8 s take of espeak-ng speech over a -60 dBFS room: the proposal builder on the
// built-in path (["denoise", "compressor", "deesser"]) and on the open-source path (empty chain, with an
// en+f3 reference), as CPU time over 8 s of audio; the streaming stages over the same take (the analyser,
// one prefix render, the sibilance candidates and the detector pass); and, in the same run, the anchors: one
// pass of the built-in chain's SessionGraph::process in 240-frame blocks, and rnnoise alone. Run it on one
// core: taskset -c 0 build/bench/smart_tuning_bench

#include "effects/DenoiseProcessor.h"
#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"
#include "tuning/OfflineChain.h"
#include "tuning/SibilanceCandidates.h"
#include "tuning/TuningProposal.h"
#include "tuning/tests/TuningTakes.h"

#include <benchmark/benchmark.h>

#include <rnnoise.h>

#include <filesystem>
#include <fstream>

using namespace parv;
using namespace parv::tuningtest;

namespace {

const QJsonArray &builtInChain()
{
    static const QJsonArray chain{effect("n", "denoise"), effect("c", "compressor", {{"thresholdDb", 0}}),
                                  effect("d", "deesser")};
    return chain;
}

const SmartTuning &analysedTake()
{
    static const SmartTuning t = analysed(take("en-us+m3"));
    return t;
}

// The take's 8 s as the unit: the counter reads CPU seconds per second of audio.
void perTake(benchmark::State &state)
{
    state.counters["x_real_time"] =
        benchmark::Counter(double(state.iterations()) * 8.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::string referenceWav()
{
    static const std::string path = [] {
        const std::vector<float> &r = take("en+f3");
        const std::string raw = "/tmp/parv-tuning-bench-ref.f32", wav = "/tmp/parv-tuning-bench-ref.wav";
        std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char *>(r.data() + 2 * kRoom), 8 * kVoice);
        return std::system(("sox -t f32 -r 48000 -c 2 " + raw + " " + wav).c_str()) == 0 ? wav : std::string();
    }();
    return path;
}

void BM_BuilderBuiltIn(benchmark::State &state)
{
    const SmartTuning &t = analysedTake();
    for (auto _ : state) {
        auto r = engine::buildTuningProposal(document(builtInChain()), "channel-mic", "source-mic", 1, t, nullptr, {});
        if (!r.ok)
            state.SkipWithError(r.error.toStdString().c_str());
        benchmark::DoNotOptimize(r.document);
    }
    perTake(state);
}

void BM_BuilderOpenSource(benchmark::State &state)
{
    const SmartTuning &t = analysedTake();
    const QString reference = QString::fromStdString(referenceWav());
    for (auto _ : state) {
        auto r = engine::buildTuningProposal(document({}), "channel-mic", "source-mic", 1, t, nullptr, reference);
        if (!r.ok)
            state.SkipWithError(r.error.toStdString().c_str());
        benchmark::DoNotOptimize(r.document);
    }
    perTake(state);
}

void BM_Analyser(benchmark::State &state)
{
    const std::vector<float> &x = take("en-us+m3");
    for (auto _ : state)
        benchmark::DoNotOptimize(analysed(x).voiceFrames);
    perTake(state);
}

void BM_PrefixRender(benchmark::State &state)
{
    const SmartTuning &t = analysedTake();
    for (auto _ : state) {
        session::Effect target;
        QString error;
        auto graph = engine::tuning::preparePrefix(document(builtInChain()), "channel-mic", "source-mic", "c", target, error);
        engine::tuning::Reduction r;
        engine::tuning::render(*graph, "source-mic", *t.capture, nullptr, r, nullptr, error);
        benchmark::DoNotOptimize(r.peak);
    }
    perTake(state);
}

void BM_SibilancePush(benchmark::State &state)
{
    const std::vector<float> &x = take("en-us+m3");
    for (auto _ : state) {
        effects_session::SibilanceCandidates s(6500.0f, 1.0f);
        for (std::size_t i = 0; i < kTake; ++i)
            s.push(x[2 * i], x[2 * i + 1], x[2 * i], x[2 * i + 1], i < kRoom);
        benchmark::DoNotOptimize(s.finish().qualifiedWindows);
    }
    perTake(state);
}

// The open-source path's detector pass: the noise suppressor frame by frame over the take.
void BM_DetectorPass(benchmark::State &state)
{
    const std::vector<float> &x = take("en-us+m3");
    for (auto _ : state) {
        DenoiseProcessor::Settings s;
        auto p = DenoiseProcessor::prepare(s, 48000, nullptr);
        std::uint64_t voice = 0;
        for (std::size_t i = 0; i < kTake; ++i) {
            float l = x[2 * i], r = x[2 * i + 1];
            p->process(l, r);
            voice += p->speechProbabilityAvailable() && p->speechProbability() > 0.35f;
        }
        benchmark::DoNotOptimize(voice);
    }
    perTake(state);
}

// Anchor: one pass of the chain's graph in 240-frame blocks.
void BM_AnchorGraphPass(benchmark::State &state)
{
    const SmartTuning &t = analysedTake();
    session::Effect last;
    QString error;
    for (auto _ : state) {
        state.PauseTiming();
        auto graph = engine::tuning::preparePrefix(document(builtInChain()), "channel-mic", "source-mic", "\x01", last, error);
        state.ResumeTiming();
        const session::SourceBlock source{engine::SessionModel::graphId("source-mic"), nullptr, true};
        for (std::size_t at = 0; at < kTake; at += 240) {
            session::SourceBlock b = source;
            b.samples = t.capture->samples.data() + 2 * at;
            graph->process(&b, 1, std::min<std::size_t>(240, kTake - at), session::SafetyState{}, nullptr);
        }
    }
    perTake(state);
}

// Anchor: rnnoise alone, one 480-frame frame per 10 ms of the left channel.
void BM_AnchorRnnoise(benchmark::State &state)
{
    const std::vector<float> &x = take("en-us+m3");
    DenoiseState *st = rnnoise_create(nullptr);
    std::vector<float> in(480), out(480);
    for (auto _ : state) {
        for (std::size_t at = 0; at + 480 <= kTake; at += 480) {
            for (std::size_t i = 0; i < 480; ++i)
                in[i] = 32768.0f * x[2 * (at + i)];
            benchmark::DoNotOptimize(rnnoise_process_frame(st, out.data(), in.data()));
        }
    }
    rnnoise_destroy(st);
    perTake(state);
}

} // namespace

BENCHMARK(BM_BuilderBuiltIn)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuilderOpenSource)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AnchorGraphPass)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Analyser)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PrefixRender)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SibilancePush)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DetectorPass)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AnchorRnnoise)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
