// Sound-effect clips: preparation (ms per minute of audio, 44.1 kHz WAV and MP3) beside libsndfile and
// libsoxr making 48 kHz float of the same files; a streamed voice's cost per 240-frame block beside the same
// clip in memory (the audio host's voice render); the prefill of a stream reader beside a plain loop of 32 KiB
// reads of the same bytes; and the song decoder's tempo estimate of a 3-minute MP3 beside bpm-tools' bpm fed
// by sox. The machine may be shared: compare ratios from one run, not absolute times.

#include "BenchmarkMain.h"

#include "audio/realtime/EffectVoices.h"
#include "media/MediaBackend.h"
#include "runtime/tests/ClipFiles.h"
#include "sources/EffectClipAnalysis.h"
#include "sources/EffectDecoder.h"
#include "sources/EffectDecodingCopy.h"
#include "sources/EffectDiskSpool.h"
#include "sources/EffectStream.h"
#include "sources/EffectStreamReader.h"
#include "sources/SongDecoder.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <benchmark/benchmark.h>

#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

constexpr int kFileSeconds = 20; // stays in memory, as a clip under 8 MiB does

// 44.1 kHz stereo files made once: a clip of a tone over a beat as WAV (16-bit) and MP3, and a 3-minute song
// MP3 of clicks at 120 bpm over a quiet tone.
struct Files {
    Files()
    {
        const auto clip = [](std::int64_t f) {
            const double t = double(f) / 44100.0, beat = std::fmod(t, 0.5);
            return float(0.3 * std::sin(2 * M_PI * 440.0 * t) + 0.5 * std::exp(-beat * 60.0) * std::sin(2 * M_PI * 80.0 * t));
        };
        const auto clicks = [](std::int64_t f) {
            const double d = double(f % 22050);
            return float((d < 441 ? 0.7 * std::exp(-d / 92.0) * std::cos(0.3 * d) : 0.0)
                         + 0.05 * std::sin(2 * M_PI * 440.0 * double(f) / 44100.0));
        };
        const std::int64_t frames = std::int64_t(kFileSeconds) * 44100;
        ok = parv::testing::writeSignal(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, frames, clip)
             && parv::testing::writeSignal(mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, frames, clip)
             && parv::testing::writeSignal(song, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 180 * 44100,
                                           clicks);
    }
    QTemporaryDir dir;
    QString wav = dir.filePath("clip.wav"), mp3 = dir.filePath("clip.mp3"), song = dir.filePath("song.mp3");
    bool ok = false;
};

Files &files()
{
    static Files f;
    return f;
}

// What preparing a clip costs: its source key, the private copy, the platform decoder to 48 kHz stereo float
// into memory, the level check of every sample and the analysis.
bool prepareClip(const QString &path, std::vector<float> &pcm, QString &error)
{
    const QString key = effectSourceKey(path);
    QString source;
    const std::unique_ptr<QTemporaryFile> copy = makeDecodingCopy(path, QStringLiteral("parv-sfx-"), source);
    QObject context;
    QEventLoop loop;
    pcm.clear();
    bool failed = key.isEmpty();
    const std::shared_ptr<EffectDecoder> decoder = makePlatformEffectDecoder(&context);
    decoder->start(source, {[&](const EffectDecodedBuffer &b) {
                                if (!b.samples || b.sampleRate != 48000 || b.channels != 2)
                                    failed = true;
                                else
                                    pcm.insert(pcm.end(), b.samples, b.samples + b.count);
                            },
                            [&](const QString &message) {
                                error = message;
                                failed = true;
                                loop.quit();
                            },
                            [&] { loop.quit(); }});
    loop.exec();
    decoder->stop();
    return !failed && !analyzeEffectPcm(pcm).isEmpty();
}

// The anchor: libsndfile reads the file as float and libsoxr converts it to 48 kHz in one pass.
bool sndfileSoxr(const QString &path, std::vector<float> &out)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return false;
    std::vector<float> in(std::size_t(info.frames) * std::size_t(info.channels));
    const sf_count_t frames = sf_readf_float(file, in.data(), info.frames);
    sf_close(file);
    const std::size_t outFrames = std::size_t(std::ceil(double(frames) * 48000.0 / info.samplerate)) + 16;
    out.resize(outFrames * std::size_t(info.channels));
    std::size_t done = 0;
    const soxr_error_t failure = soxr_oneshot(info.samplerate, 48000, unsigned(info.channels), in.data(),
                                              std::size_t(frames), nullptr, out.data(), outFrames, &done, nullptr,
                                              nullptr, nullptr);
    out.resize(done * std::size_t(info.channels));
    return !failure && done > 0;
}

// Wall time per iteration as milliseconds per minute of the file's audio.
template <class Step>
void perMinute(benchmark::State &state, bool mp3, Step step)
{
    if (!files().ok) {
        state.SkipWithError("the benchmark's files could not be written");
        return;
    }
    std::vector<float> pcm;
    double ms = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!step(mp3 ? files().mp3 : files().wav, pcm)) {
            state.SkipWithError("the file did not decode");
            return;
        }
        ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["ms_per_minute"] = ms / double(state.iterations()) * 60.0 / kFileSeconds;
    state.counters["frames_48k"] = double(pcm.size() / 2);
}

void BM_Preparation(benchmark::State &state, bool mp3)
{
    perMinute(state, mp3, [](const QString &path, std::vector<float> &pcm) {
        QString error;
        return prepareClip(path, pcm, error);
    });
}
BENCHMARK_CAPTURE(BM_Preparation, wav, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Preparation, mp3, true)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SndfileSoxr(benchmark::State &state, bool mp3)
{
    perMinute(state, mp3, sndfileSoxr);
}
BENCHMARK_CAPTURE(BM_SndfileSoxr, wav, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SndfileSoxr, mp3, true)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DecodeSong(benchmark::State &state)
{
    if (!files().ok) {
        state.SkipWithError("the benchmark's files could not be written");
        return;
    }
    const QString output = files().dir.filePath("song.pcm");
    DecodedSong song;
    for (auto _ : state) {
        song = decodeSong(files().song, output, nullptr);
        if (!song.error.isEmpty()) {
            state.SkipWithError(song.error.toStdString().c_str());
            return;
        }
        state.PauseTiming();
        QFile::remove(output);
        state.ResumeTiming();
    }
    state.counters["bpm"] = song.bpm;
}
BENCHMARK(BM_DecodeSong)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The anchor: sox decodes the same MP3 to 44.1 kHz mono float for bpm-tools' bpm.
void BM_BpmToolsThroughSox(benchmark::State &state)
{
    if (!files().ok) {
        state.SkipWithError("the benchmark's files could not be written");
        return;
    }
    double bpm = 0;
    for (auto _ : state) {
        QProcess shell;
        shell.start("sh", {"-c", "sox \"$0\" -t raw -r 44100 -e float -b 32 -c 1 - | bpm", files().song});
        if (!shell.waitForFinished(120000) || shell.exitCode() != 0) {
            state.SkipWithError("sox or bpm (bpm-tools) failed");
            return;
        }
        bpm = shell.readAllStandardOutput().trimmed().toDouble();
    }
    if (bpm <= 0)
        state.SkipWithError("bpm read nothing: sox could not decode the MP3");
    state.counters["bpm"] = bpm;
}
BENCHMARK(BM_BpmToolsThroughSox)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // The decoders run on the main thread's event loop, on the same back end as the engine.
    parv::platform::selectMediaBackend();
    QCoreApplication app(argc, argv);
    return runBenchmarks(argc, argv);
}
