// What simulated inputs play and where simulated outputs are written: tones, WAV files decoded before
// start, the live device's loop-back stand-in, and the WAV writer thread of a device's record file.

#include "sim/DeviceIoState.h"
#include "thread/ThreadName.h"

#include <sndfile.h>

#include <condition_variable>
#include <cmath>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace parv::platform::sim::detail {

bool decodeSignal(const InputSignal &signal, Float64 rate, UInt32 channels, DecodedSignal &out, QString &error)
{
    out = {};
    out.signal = signal;
    out.rate = rate;
    out.channels = channels;
    if (signal.kind != InputSignal::Kind::Wav)
        return true;
    SF_INFO info{};
    SNDFILE *file = sf_open(signal.path.toLocal8Bit().constData(), SFM_READ, &info);
    if (!file) {
        error = QStringLiteral("cannot read WAV file %1: %2").arg(signal.path, QString::fromUtf8(sf_strerror(nullptr)));
        return false;
    }
    std::vector<float> source(std::size_t(info.frames) * std::size_t(info.channels));
    const sf_count_t got = sf_readf_float(file, source.data(), info.frames);
    sf_close(file);
    if (info.channels < 1 || info.samplerate < 1 || got < 1) {
        error = QStringLiteral("WAV file %1 holds no audio").arg(signal.path);
        return false;
    }
    // To the device rate by linear interpolation, channel c from file channel c modulo its count.
    const double step = double(info.samplerate) / rate;
    const std::size_t frames = std::size_t(std::floor(double(got - 1) / step)) + 1;
    out.channels = UInt32(info.channels);
    out.samples.resize(frames * std::size_t(info.channels));
    for (std::size_t f = 0; f < frames; ++f) {
        const double position = double(f) * step;
        const std::size_t i = std::size_t(position);
        const double t = position - double(i);
        const std::size_t j = std::min<std::size_t>(i + 1, std::size_t(got - 1));
        for (int c = 0; c < info.channels; ++c) {
            const float a = source[i * info.channels + c], b = source[j * info.channels + c];
            out.samples[f * info.channels + c] = float(a + (b - a) * t);
        }
    }
    return true;
}

void renderSignal(const DecodedSignal &s, std::uint64_t &frame, float *interleaved, UInt32 frames, UInt32 channels)
{
    for (UInt32 f = 0; f < frames; ++f, ++frame) {
        float *out = interleaved + std::size_t(f) * channels;
        switch (s.signal.kind) {
        case InputSignal::Kind::Silence: std::fill(out, out + channels, 0.0f); break;
        case InputSignal::Kind::Tone: {
            // Phase from the frame number, so a long run does not drift.
            const double cycles = std::fmod(double(frame) * s.signal.frequency / s.rate, 1.0);
            std::fill(out, out + channels, float(s.signal.amplitude * std::sin(2.0 * M_PI * cycles)));
            break;
        }
        case InputSignal::Kind::Wav: {
            const std::uint64_t length = s.samples.size() / s.channels;
            if (!s.signal.loop && frame >= length) {
                std::fill(out, out + channels, 0.0f);
                break;
            }
            const std::uint64_t at = frame % length;
            for (UInt32 c = 0; c < channels; ++c)
                out[c] = s.samples[at * s.channels + c % s.channels];
            break;
        }
        }
    }
}

namespace {

// The live device's stand-in: what was played comes back on the input, in order, silence when nothing is
// queued. Bounded at 16384 frames; older audio is dropped.
class Loopback final : public DeviceEndpoint {
public:
    void readInput(float *interleaved, UInt32 frames, UInt32 channels) override
    {
        std::lock_guard lock(mutex);
        queue.pop(interleaved, std::size_t(frames) * channels);
    }
    void writeOutput(const float *interleaved, UInt32 frames, UInt32 channels) override
    {
        std::lock_guard lock(mutex);
        queue.append(interleaved, std::size_t(frames) * channels, std::size_t(16384) * channels);
    }

private:
    std::mutex mutex;
    SampleRing queue;
};

} // namespace

std::shared_ptr<DeviceEndpoint> makeLoopback()
{
    return std::make_shared<Loopback>();
}

// Blocks go from the IO thread into a queue; the writer thread appends them to the file, whose header
// libsndfile keeps current after every write, so the file is valid while the device still runs.
class WavRecorder {
public:
    WavRecorder(SNDFILE *file, UInt32 channels) : file(file), channels(channels)
    {
        std::thread([this] { run(); }).detach(); // lives as long as the process: recorders are never freed
    }

    void append(const float *interleaved, UInt32 frames)
    {
        std::lock_guard lock(mutex);
        pending.insert(pending.end(), interleaved, interleaved + std::size_t(frames) * channels);
        wake.notify_one();
    }

private:
    void run()
    {
        pthread_setname_np("parv-wav-writer");
        std::vector<float> block;
        for (;;) {
            block.clear();
            {
                // Swapped, not copied: the device thread must never wait behind a copy (or a preempted writer
                // holding the lock through one), and it finds the capacity of the last block already there.
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return !pending.empty(); });
                std::swap(block, pending);
            }
            sf_writef_float(file, block.data(), sf_count_t(block.size() / channels));
        }
    }

    SNDFILE *file;
    UInt32 channels;
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<float> pending;
};

std::shared_ptr<WavRecorder> openRecorder(const QString &path, Float64 rate, UInt32 channels)
{
    // Never through a symbolic link: tests and the service may run as root.
    const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        qWarning("Simulated device record %s not opened", qPrintable(path));
        return nullptr;
    }
    SF_INFO info{};
    info.samplerate = int(rate);
    info.channels = int(channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!file) {
        ::close(fd);
        qWarning("Simulated device record %s not opened", qPrintable(path));
        return nullptr;
    }
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return std::shared_ptr<WavRecorder>(new WavRecorder(file, channels), [](WavRecorder *) {});
}

void appendRecording(WavRecorder &recorder, const float *interleaved, UInt32 frames, UInt32 channels)
{
    recorder.append(interleaved, frames);
}

} // namespace parv::platform::sim::detail
