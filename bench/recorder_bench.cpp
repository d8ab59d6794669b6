// The recorder's costs beside their anchors, measured in the same run:
// - push, ns per frame, beside a plain copy of the same bytes;
// - the recorder thread's sustained write rate for two stems with its syncs, beside libsndfile
//   writing the same two float WAV files with the same syncs;
// - the single-file repair's throughput, beside a plain file copy with one final sync.

#include "recorder/Recorder.h"
#include "recorder/RecorderData.h"
#include "recorder/RecordingFormat.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <cstring>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>
#include <vector>

namespace parv::engine {

// The benchmark's view of the recorder's progress.
struct RecorderProbe
{
    // This counter is compared with received(): once the two agree, the recorder has no accepted
    // frames left to write, which is the state BM_Push waits for.
    static uint64_t written(Recorder &r) { return r.d->framesWritten.load(); }
    static uint64_t received(Recorder &r) { return r.d->framesReceived.load(); }
    // The value is in bytes: callers compare it with kBlock * 16, the size of one block of both
    // stems.
    static uint64_t ringFree(Recorder &r) { return r.d->audio.freeRoom(); }
    static bool armed(Recorder &r) { return r.d->accepting.load(); }
};

} // namespace parv::engine

using parv::engine::Recorder;
using parv::engine::RecorderProbe;

namespace {

// Frames per push. One block is 1024 frames * 2 channels * 4 bytes = 8192 bytes per stem (kBlock *
// 8) and 16384 for both stems (kBlock * 16).
constexpr uint64_t kBlock = 1024;

// Each stem gets one block of interleaved stereo, so the index below counts samples, not frames.
// The ramp restarts every 97 samples and peaks at 96/97, and the live stem is its negative, so the
// stems differ but stay within full scale.
void signal(std::vector<float> &dry, std::vector<float> &live)
{
    dry.resize(kBlock * 2);
    live.resize(kBlock * 2);
    for (size_t i = 0; i < dry.size(); ++i) {
        dry[i] = float(i % 97) / 97.0f;
        live[i] = -dry[i];
    }
}

// A successful start() is not enough to push: the accepting flag has to be up as well. Returns
// false both when start() refuses and when the flag stays down for all the rounds.
bool startAndArm(Recorder &recorder, const QString &folder)
{
    QString error;
    if (!recorder.start(folder, error, {}))
        return false;
    // poll() has to be called from here while waiting. 5000 rounds of at least 1 ms bound the wait
    // to roughly five seconds or somewhat more.
    for (int i = 0; i < 5000 && !RecorderProbe::armed(recorder); ++i) {
        recorder.poll();
        QThread::msleep(1);
    }
    // The loop also ends when its rounds run out, so the flag itself decides the result.
    return RecorderProbe::armed(recorder);
}

void BM_Push(benchmark::State &state)
{
    // The folder is declared before the recorder, so it is removed only after the recorder has
    // been destroyed.
    QTemporaryDir dir;
    Recorder recorder;
    if (!startAndArm(recorder, dir.path() + "/push")) {
        state.SkipWithError("recorder did not start");
        return;
    }
    std::vector<float> dry, live;
    signal(dry, live);
    for (auto _ : state) {
        // Without room for a whole block, the loop waits off the clock until everything received
        // is written. The pushes that follow then start from a drained ring, and the disk's speed
        // stays out of the push time.
        if (RecorderProbe::ringFree(recorder) < kBlock * 16) {
            state.PauseTiming();
            while (RecorderProbe::written(recorder) != RecorderProbe::received(recorder))
                QThread::usleep(200);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(recorder.push(dry.data(), live.data(), kBlock));
    }
    recorder.stop();
    state.counters["ns_per_frame"] =
        benchmark::Counter(double(state.iterations() * kBlock), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Push)->Unit(benchmark::kNanosecond);

// Anchor: the same 16 KiB of both stems copied into a 4 MiB buffer.
void BM_PlainCopy(benchmark::State &state)
{
    std::vector<float> dry, live;
    signal(dry, live);
    // 4194304 / 16384 = 256 blocks exactly, so the offset wraps to 0 on a block boundary and
    // neither copy can run past the end. Changing either size has to keep it a whole multiple.
    std::vector<char> ring(4194304);
    size_t at = 0;
    for (auto _ : state) {
        std::memcpy(ring.data() + at, dry.data(), kBlock * 8);
        std::memcpy(ring.data() + at + kBlock * 8, live.data(), kBlock * 8);
        at = (at + kBlock * 16) % ring.size();
        // Makes the compiler treat the copied bytes as read, so it cannot drop the copies.
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] =
        benchmark::Counter(double(state.iterations() * kBlock), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kNanosecond);

constexpr uint64_t kSustainedFrames = 48000 * 20; // 20 s of audio, 20 header refreshes with syncs

// The recorder thread writing both stems as fast as the audio ring is refilled.
void BM_RecorderWrite(benchmark::State &state)
{
    std::vector<float> dry, live;
    signal(dry, live);
    for (auto _ : state) {
        // A folder in the current directory puts the files on the file system the benchmark is
        // started from, which need not be the one holding the system's temporary folder.
        QTemporaryDir dir(QDir::currentPath() + "/recorder-bench-XXXXXX");
        Recorder recorder;
        // Nothing here pauses the clock, so starting, arming, stopping and removing the folder all
        // count towards each iteration.
        if (!startAndArm(recorder, dir.path() + "/write")) {
            state.SkipWithError("recorder did not start");
            return;
        }
        for (uint64_t frames = 0; frames < kSustainedFrames; frames += kBlock) {
            // Waiting for room keeps the producer at the recorder thread's pace, so over 20 s of
            // audio the time is governed by the writing and not by push().
            while (RecorderProbe::ringFree(recorder) < kBlock * 16)
                QThread::usleep(100);
            recorder.push(dry.data(), live.data(), kBlock);
        }
        recorder.stop();
    }
    // The loop pushes whole blocks: 960000 / 1024 = 937.5 rounds up to 938, which makes 938 *
    // 16384 = 15368192 bytes per iteration.
    state.SetBytesProcessed(int64_t(state.iterations() * ((kSustainedFrames + kBlock - 1) / kBlock) * kBlock * 16));
}
// The writing happens on another thread, so the rate has to come from wall time; this thread's CPU
// time would miss it.
BENCHMARK(BM_RecorderWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Anchor: libsndfile writing the same two files in the same blocks, synced at every 48000 frames.
void BM_SndfileWrite(benchmark::State &state)
{
    std::vector<float> dry, live;
    signal(dry, live);
    for (auto _ : state) {
        QTemporaryDir dir(QDir::currentPath() + "/recorder-bench-XXXXXX");
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *files[2] = {sf_open(QFile::encodeName(dir.path() + "/dry.wav").constData(), SFM_WRITE, &info),
                             sf_open(QFile::encodeName(dir.path() + "/live.wav").constData(), SFM_WRITE, &info)};
        if (!files[0] || !files[1]) {
            state.SkipWithError("libsndfile could not create the files");
            return;
        }
        uint64_t sinceSync = 0;
        for (uint64_t frames = 0; frames < kSustainedFrames; frames += kBlock) {
            sf_writef_float(files[0], dry.data(), kBlock);
            sf_writef_float(files[1], live.data(), kBlock);
            sinceSync += kBlock;
            if (sinceSync >= 48000) {
                // Subtracting keeps the remainder, as 1024 does not divide 48000: the first sync
                // comes after 47 blocks (48128 frames) and carries 128 over. The 960512 frames
                // written thus get 20 syncs.
                sinceSync -= 48000;
                for (SNDFILE *file : files) {
                    // The header is brought up to the current length before the sync, so that the
                    // sync covers it too.
                    sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
                    sf_write_sync(file);
                }
            }
        }
        for (SNDFILE *file : files)
            sf_close(file);
    }
    // The same byte count as in BM_RecorderWrite, so the two rates compare directly.
    state.SetBytesProcessed(int64_t(state.iterations() * ((kSustainedFrames + kBlock - 1) / kBlock) * kBlock * 16));
}
BENCHMARK(BM_SndfileWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

constexpr int64_t kRepairFrames = 8 * 1048576; // 64 MiB of data

// Writes the input for both copy benchmarks: a header from waveHeader(0), 64 MiB of float stereo
// and a ragged tail. Returns an empty path if the file cannot be opened.
QString repairSource(const QTemporaryDir &dir)
{
    const QString path = dir.path() + "/source-dry.wav";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    const auto header = parv::engine::waveHeader(0);
    file.write(reinterpret_cast<const char *>(header.data()), 44);
    // 262144 floats are 1 MiB, so the loop below writes exactly 64 chunks.
    std::vector<float> samples(1048576 * 2 / 8);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(i % 1000) / 1000.0f;
    for (int64_t written = 0; written < kRepairFrames * 8; written += int64_t(samples.size() * 4))
        file.write(reinterpret_cast<const char *>(samples.data()), qint64(samples.size() * 4));
    // Three bytes are less than one 8-byte stereo frame, so the file ends in the middle of a
    // frame.
    file.write("xyz", 3);
    // QFile buffers on its own; its bytes must reach the kernel before the sync below can cover
    // them.
    file.flush();
    ::fdatasync(file.handle()); // the source's own writeback stays out of the timed copies
    return path;
}

void BM_Repair(benchmark::State &state)
{
    QTemporaryDir dir(QDir::currentPath() + "/recorder-bench-XXXXXX");
    const QString source = repairSource(dir);
    int round = 0;
    for (auto _ : state) {
        QString error, output;
        // A new name each round, so no round meets an earlier round's output.
        const QString target = dir.path() + QString("/out%1.wav").arg(round++);
        if (!Recorder::recover(source, error, &output, nullptr, target, -1))
            state.SkipWithError(qPrintable(error));
        // Deleting 64 MiB is kept off the clock, and it leaves at most one output on the disk at a
        // time.
        state.PauseTiming();
        QFile::remove(target);
        state.ResumeTiming();
    }
    // 8388608 * 8 + 44 = 67108908 bytes; the three tail bytes are left out here and in
    // BM_PlainFileCopy alike.
    state.SetBytesProcessed(int64_t(state.iterations()) * (kRepairFrames * 8 + 44));
}
BENCHMARK(BM_Repair)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Anchor: a plain copy of the same file in 1 MiB chunks, synced once at the end.
void BM_PlainFileCopy(benchmark::State &state)
{
    QTemporaryDir dir(QDir::currentPath() + "/recorder-bench-XXXXXX");
    const QString source = repairSource(dir);
    std::vector<char> chunk(1048576);
    int round = 0;
    for (auto _ : state) {
        const QString target = dir.path() + QString("/copy%1.wav").arg(round++);
        const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY);
        const int out = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        // The source is 64 MiB + 47 bytes, so 64 full reads are followed by one of 47 bytes, and
        // then 0 ends the loop. Writing n bytes rather than the whole chunk keeps that last piece
        // short.
        for (ssize_t n; (n = ::read(in, chunk.data(), chunk.size())) > 0;)
            benchmark::DoNotOptimize(::write(out, chunk.data(), size_t(n)));
        ::fdatasync(out);
        ::close(out);
        ::close(in);
        state.PauseTiming();
        QFile::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (kRepairFrames * 8 + 44));
}
BENCHMARK(BM_PlainFileCopy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace

// The application object has to exist before the first benchmark runs and outlive the last, which
// BENCHMARK_MAIN() leaves no place for.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv); // the recorder thread's event loop needs it
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
