// Output: one engine thread pushes 48 kHz stereo floats, the Qt audio sink's thread reads device bytes.
// Ring ordering: each side loads its own position relaxed and the other's with acquire, and publishes its
// own with release after copying.

#include "audio/Output.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parv::engine {

// The 0 for an unknown format must not reach readData, which divides by the frame size;
// usableStreamFormat keeps such a format out at construction.
int streamSampleBytes(QAudioFormat::SampleFormat format)
{
    switch (format) {
    case QAudioFormat::UInt8: return 1;
    case QAudioFormat::Int16: return 2;
    case QAudioFormat::Int32:
    case QAudioFormat::Float: return 4;
    default: return 0;
    }
}

double streamDriftSpeed(double fillFrames)
{
    // The speed is linear between 64 and 1984 frames and clamped outside. A fill of 1504 gives 480
    // / 192000 = 0.0025, so 1.0025; an empty ring gives about -0.0053, which is held at 0.995.
    const double m = (fillFrames - 1024.0) / 192000.0;
    return m < -0.005 ? 0.995 : 1.0 + std::min(0.005, m);
}

QAudioFormat usableStreamFormat(const QAudioFormat &format)
{
    if (format.sampleRate() > 0 && format.channelCount() > 0 && format.sampleFormat() != QAudioFormat::Unknown)
        return format;
    QAudioFormat fallback;
    fallback.setSampleFormat(QAudioFormat::Float);
    fallback.setChannelCount(2);
    fallback.setSampleRate(48000);
    fallback.setChannelConfig(QAudioFormat::ChannelConfigUnknown);
    return fallback;
}

Output::Output(const QAudioFormat &given, std::atomic<bool> &stopFlag)
    : format(usableStreamFormat(given)), stop(stopFlag), ring(new std::uint8_t[RingBytes]()),
      converter(new StereoRateConverter)
{
    // The converter takes the corrected format's rate, not the given one, so the rate is positive
    // here. The device is opened unbuffered so that QIODevice keeps no bytes of its own, which
    // discardPending could not reach.
    converter->configure(48000, format.sampleRate());
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

Output::~Output() = default;

qint64 Output::writeData(const char *, qint64)
{
    // Audio enters through push only, so writes through the QIODevice interface are refused.
    return -1;
}

bool Output::push(const float *interleaved, std::size_t frames)
{
    const std::uint64_t bytes = std::uint64_t(frames) * 8;
    // Positions are running byte counts that are masked only on access, so write - read is the
    // fill, and a full ring differs from an empty one.
    const std::uint64_t write = writePosition.load(std::memory_order_relaxed);
    const std::uint64_t read = readPosition.load(std::memory_order_acquire);
    if (bytes > RingBytes - (write - read)) {
        overflowed.exchange(true);
        return false;
    }
    const std::uint64_t at = write & (RingBytes - 1);
    // The copy splits at the ring's end: 16 bytes at offset 262136 put 8 there and 8 at the start.
    // Without a wrap the second copy has length 0.
    const std::uint64_t first = std::min(bytes, RingBytes - at);
    const auto *from = reinterpret_cast<const std::uint8_t *>(interleaved);
    std::memcpy(ring.get() + at, from, first);
    std::memcpy(ring.get(), from + first, bytes - first);
    writePosition.store(write + bytes, std::memory_order_release);
    return true;
}

void Output::clearStopped()
{
    // Both positions are overwritten here, so push must not run at the same time either.
    readPosition.exchange(0);
    writePosition.exchange(0);
    converter->reset();
    overflowed.exchange(false);
}

void Output::discardPending()
{
    // Only the reader's own position moves, so the producer may keep pushing meanwhile.
    readPosition.store(writePosition.load(std::memory_order_acquire), std::memory_order_release);
    converter->reset();
}

qint64 Output::readData(char *data, qint64 maxSize)
{
    if (maxSize <= 0)
        return 0;
    // The exchange takes a request once and carries it out on the reading thread, which keeps
    // readPosition with its one writer during a run.
    if (resetRequested.exchange(false))
        discardPending();
    const int sampleBytes = streamSampleBytes(format.sampleFormat());
    const int channels = format.channelCount();
    const qint64 frameBytes = qint64(sampleBytes) * channels;
    const qint64 frames = maxSize / frameBytes;
    if (stop.load()) {
        discardPending();
        std::memset(data, 0, std::size_t(maxSize));
        return maxSize;
    }
    // The fill is measured once per call, so one speed holds for the whole block.
    const double speed = streamDriftSpeed(double(writePosition.load(std::memory_order_acquire)
                                              - readPosition.load(std::memory_order_relaxed))
        / 8.0);
    auto pull = [this](float &l, float &r) {
        const std::uint64_t read = readPosition.load(std::memory_order_relaxed);
        if (writePosition.load(std::memory_order_acquire) - read < 8)
            return false;
        float frame[2];
        for (int i = 0; i < 8; ++i)
            reinterpret_cast<std::uint8_t *>(frame)[i] = ring[(read + std::uint64_t(i)) & (RingBytes - 1)];
        l = frame[0];
        r = frame[1];
        // Released after the copy, so the producer cannot overwrite a frame still being read.
        readPosition.store(read + 8, std::memory_order_release);
        return true;
    };
    auto *out = reinterpret_cast<std::uint8_t *>(data);
    for (qint64 f = 0; f < frames; ++f) {
        // Starts at zero so that a frame the converter cannot deliver plays as silence.
        float frame[2] = {0.0f, 0.0f};
        if (converter->read(pull, frame, 1, speed) == 0)
            underruns.fetch_add(1, std::memory_order_relaxed);
        // Channel by channel: mono takes the average, two or more channels carry left and right first.
        for (int c = 0; c < channels; ++c) {
            float v = channels == 1 ? (frame[0] + frame[1]) * 0.5f : c < 2 ? frame[c] : 0.0f;
            // Non-finite values go first, because clamp would let a NaN through to the integer
            // rounding below.
            v = std::clamp(std::isfinite(v) ? v : 0.0f, -1.0f, 1.0f);
            std::uint8_t *at = out + f * frameBytes + qint64(c) * sampleBytes;
            switch (format.sampleFormat()) {
            // -1 becomes 1, 0 becomes 128 and 1 becomes 255.
            case QAudioFormat::UInt8: *at = std::uint8_t(std::lroundf(v * 127.0f) + 128); break;
            case QAudioFormat::Int16: {
                const std::int16_t s = std::int16_t(std::lroundf(v * 32767.0f));
                std::memcpy(at, &s, 2);
                break;
            }
            case QAudioFormat::Int32: {
                // Computed in double because float would round 2147483647 up to 2147483648, which
                // does not fit the sample.
                const std::int32_t s = std::int32_t(std::llround(double(v) * 2147483647.0));
                std::memcpy(at, &s, 4);
                break;
            }
            default: std::memcpy(at, &v, 4); break;
            }
        }
    }
    // A stop that arrived during the conversion still replaces the whole block with zeros.
    if (stop.load()) {
        discardPending();
        std::memset(data, 0, std::size_t(maxSize));
        return maxSize;
    }
    // Zeroes the bytes that make no whole frame: 1027 bytes at 8 per frame leave 3.
    std::memset(out + frames * frameBytes, 0, std::size_t(maxSize - frames * frameBytes));
    return maxSize;
}

} // namespace parv::engine
