// Sound-effect clips: a streamed voice's cost per 240-frame block beside the same clip in memory (the audio
// host's voice render), and the prefill of a stream reader beside a plain loop of 32 KiB reads of the same
// bytes. The machine may be shared: compare ratios from one run, not absolute times.

#include "audio/realtime/EffectVoices.h"
#include "sources/EffectDiskSpool.h"
#include "sources/EffectStream.h"
#include "sources/EffectStreamReader.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

using namespace parv::engine;

namespace {

constexpr std::size_t kBlock = 240;
constexpr std::int64_t kClipFrames = 48000 * 30;

struct Clip {
    Clip()
    {
        samples.resize(std::size_t(kClipFrames) * 2);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(i % 977) / 977.0f - 0.5f;
        const QString path = dir.filePath("parv-effect-bench00.pcm");
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(reinterpret_cast<const char *>(samples.data()), qint64(samples.size() * 4));
        file.close();
        disk = std::make_shared<const EffectDiskPcm>(path, kClipFrames, nullptr, nullptr);
    }
    QTemporaryDir dir;
    std::vector<float> samples;
    std::shared_ptr<const EffectDiskPcm> disk;
};

Clip &clip()
{
    static Clip c;
    return c;
}

void renderBlocks(benchmark::State &state, private_audio::RawEffect &voice, EffectStreamReader *reader)
{
    std::vector<float> block(2 * kBlock), effects(2 * kBlock), monitor(2 * kBlock), live(2 * kBlock),
        preview(2 * kBlock);
    const private_audio::EffectBuses buses{effects.data(), monitor.data(), live.data(), preview.data()};
    for (auto _ : state) {
        if (reader && !reader->ready(kBlock)) {
            state.PauseTiming(); // the disk thread runs in real time; the render is what is measured
            while (!reader->ready(kBlock))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            state.ResumeTiming();
        }
        std::fill(block.begin(), block.end(), 0.0f);
        benchmark::DoNotOptimize(private_audio::renderVoice(voice, block.data(), buses, kBlock));
        benchmark::ClobberMemory();
    }
}

void BM_MemoryVoiceBlock(benchmark::State &state)
{
    private_audio::RawEffect voice;
    voice.samples = clip().samples.data();
    voice.end = std::uint64_t(kClipFrames * 2);
    voice.loop = true;
    voice.active = true;
    voice.effectId = 1;
    renderBlocks(state, voice, nullptr);
}
BENCHMARK(BM_MemoryVoiceBlock);

void BM_StreamedVoiceBlock(benchmark::State &state)
{
    QString error;
    auto reader = prepareEffectStream(clip().disk, 0, kClipFrames * 2, true, error);
    if (!reader) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    private_audio::RawEffect voice;
    voice.stream = reader.get();
    voice.end = std::uint64_t(kClipFrames * 2);
    voice.loop = true;
    voice.active = true;
    voice.effectId = 1;
    renderBlocks(state, voice, reader.get());
}
BENCHMARK(BM_StreamedVoiceBlock);

// Percentiles of the timed samples, in microseconds.
void percentiles(benchmark::State &state, std::vector<double> &us)
{
    std::sort(us.begin(), us.end());
    if (us.empty())
        return;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_StreamPrefill(benchmark::State &state)
{
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        QString error;
        auto reader = prepareEffectStream(clip().disk, 0, kClipFrames * 2, false, error);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (!reader)
            state.SkipWithError(error.toStdString().c_str());
        state.PauseTiming();
        reader.reset(); // joins the read-ahead thread outside the measurement
        state.ResumeTiming();
    }
    percentiles(state, us);
}
BENCHMARK(BM_StreamPrefill)->UseRealTime();

// The anchor: 16384 frames (128 KiB) read from the same file in 32 KiB reads.
void BM_PlainReadLoop(benchmark::State &state)
{
    std::vector<double> us;
    std::vector<char> chunk(32768);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        QFile file(clip().disk->path);
        file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        for (int i = 0; i < 4; ++i)
            benchmark::DoNotOptimize(file.read(chunk.data(), qint64(chunk.size())));
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    percentiles(state, us);
}
BENCHMARK(BM_PlainReadLoop)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
