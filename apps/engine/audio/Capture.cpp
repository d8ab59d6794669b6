// Capture: the Qt audio source's thread writes (writeData), one engine thread reads (readStereo).
// Ring ordering: each side loads its own position relaxed and the other's with acquire, and publishes its
// own with release after copying.

#include "audio/Capture.h"
#include "audio/Output.h"

#include <cmath>
#include <cstring>

namespace parv::engine {

// The device is opened unbuffered so that a write reaches writeData, and thus the ring, without
// being held in QIODevice's own buffer. The converter is configured from the corrected format, not
// the given one.
Capture::Capture(const QAudioFormat &given)
    : format(usableStreamFormat(given)), ring(new std::uint8_t[RingBytes]()), converter(new StereoRateConverter)
{
    converter->configure(format.sampleRate(), 48000);
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

Capture::~Capture() = default;

qint64 Capture::readData(char *, qint64)
{
    return -1;
}

// Both positions count bytes since construction and are never wrapped back; their difference is
// the fill level, and masking with RingBytes - 1 gives the offset, which requires RingBytes to be
// a power of two. A block that does not fit is still reported as fully written, so the audio
// source sees no short write.
qint64 Capture::writeData(const char *data, qint64 length)
{
    if (length <= 0)
        return length < 0 ? -1 : 0;
    const std::uint64_t write = writePosition.load(std::memory_order_relaxed);
    const std::uint64_t read = readPosition.load(std::memory_order_acquire);
    if (std::uint64_t(length) > RingBytes - (write - read)) {
        overflowed.exchange(true); // the whole block is dropped, never a part of it
        return length;
    }
    const std::uint64_t at = write & (RingBytes - 1);
    // Splits a block that crosses the end of the ring: 400 bytes at offset 262000 go as 144 bytes
    // to the end and 256 to the start. Without a crossing the second copy has length zero.
    const std::uint64_t first = std::min<std::uint64_t>(std::uint64_t(length), RingBytes - at);
    std::memcpy(ring.get() + at, data, first);
    std::memcpy(ring.get(), data + first, std::uint64_t(length) - first);
    writePosition.store(write + std::uint64_t(length), std::memory_order_release);
    return length;
}

// Takes one device frame and converts its first two channels to float. With less than a whole
// frame in the ring it returns false and consumes nothing, so a partial frame waits for its
// remaining bytes.
bool Capture::takeFrame(float &left, float &right)
{
    const int sampleBytes = streamSampleBytes(format.sampleFormat());
    const int channels = format.channelCount();
    const std::uint64_t frameBytes = std::uint64_t(sampleBytes) * std::uint64_t(channels);
    const std::uint64_t read = readPosition.load(std::memory_order_relaxed);
    if (writePosition.load(std::memory_order_acquire) - read < frameBytes)
        return false;
    // Channel by channel, so frames of any width and every sample format are read in place.
    auto sample = [&](int channel) {
        // Collected byte by byte with the mask, because a frame, or even one sample, may straddle
        // the end of the ring when the frame size does not divide RingBytes.
        std::uint8_t bytes[4] = {};
        for (int i = 0; i < sampleBytes; ++i)
            bytes[i] = ring[(read + std::uint64_t(channel * sampleBytes + i)) & (RingBytes - 1)];
        float value = 0.0f;
        switch (format.sampleFormat()) {
        case QAudioFormat::UInt8: value = (float(bytes[0]) - 128.0f) / 128.0f; break;
        case QAudioFormat::Int16: {
            std::int16_t v;
            std::memcpy(&v, bytes, 2);
            value = float(v) * (1.0f / 32768.0f);
            break;
        }
        case QAudioFormat::Int32: {
            std::int32_t v;
            std::memcpy(&v, bytes, 4);
            value = float(double(v) / 2147483648.0);
            break;
        }
        case QAudioFormat::Float: std::memcpy(&value, bytes, 4); break;
        default: break;
        }
        // A NaN or infinity from a float device becomes silence, so it cannot enter the
        // converter's history.
        return std::isfinite(value) ? value : 0.0f;
    };
    left = sample(0);
    // Mono is copied to both sides; channels beyond the second are skipped by advancing a whole
    // frame.
    right = channels >= 2 ? sample(1) : left;
    readPosition.store(read + frameBytes, std::memory_order_release);
    return true;
}

std::size_t Capture::readStereo(float *out, std::size_t frames, bool driftCorrection)
{
    const std::uint64_t frameBytes =
        std::uint64_t(streamSampleBytes(format.sampleFormat())) * std::uint64_t(format.channelCount());
    // Without a rate change or drift correction, frames bypass the converter. A 48 kHz stream with
    // drift correction still needs it, because its speed varies.
    if (!driftCorrection && format.sampleRate() == 48000) {
        std::size_t done = 0;
        while (done < frames && takeFrame(out[2 * done], out[2 * done + 1]))
            ++done;
        return done;
    }
    double speed = 1.0;
    if (driftCorrection) {
        const std::uint64_t buffered =
            writePosition.load(std::memory_order_acquire) - readPosition.load(std::memory_order_relaxed);
        // The integer division counts whole frames only; the fill level then sets how fast the
        // converter consumes input.
        speed = streamDriftSpeed(double(buffered / frameBytes));
    }
    if (frames == 0)
        return 0;
    return converter->read([this](float &l, float &r) { return takeFrame(l, r); }, out, frames, speed);
}

std::uint64_t Capture::bufferedBytes() const
{
    return writePosition.load(std::memory_order_acquire) - readPosition.load(std::memory_order_relaxed);
}

// Moves the reader up to the writer and clears the converter too, as its history would otherwise
// blend old sound into the next frames.
void Capture::discard()
{
    readPosition.store(writePosition.load(std::memory_order_acquire), std::memory_order_release);
    converter->reset();
}

} // namespace parv::engine
