#pragma once

// A write-only Qt stream device that a Qt audio source pushes device-format bytes into; the engine reads
// interleaved stereo float frames at 48000 Hz from it at any pace. One single-producer, single-consumer
// byte ring (the writer is the Qt audio thread, the reader an engine thread) and a rate converter that
// belongs to the reader. writeData and readStereo allocate nothing and take no lock.

#include "sources/StereoRateConverter.h"

#include <QAudioFormat>
#include <QIODevice>

#include <atomic>
#include <cstdint>
#include <memory>

namespace parv::engine {

class Capture final : public QIODevice {
public:
    static constexpr std::uint64_t RingBytes = 262144;

    // A rate or channel count that is not positive, or an Unknown sample format, becomes Float stereo 48 kHz.
    explicit Capture(const QAudioFormat &format);
    ~Capture() override;

    bool isSequential() const override { return true; }
    // Up to frames stereo frames at 48 kHz; fewer when the ring ran short.
    std::size_t readStereo(float *out, std::size_t frames, bool driftCorrection);
    // Empties the ring in place (only while the writer is idle); overflowed stays.
    void discard();
    // Bytes in the ring not read yet (the reader's view).
    std::uint64_t bufferedBytes() const;

    std::atomic<bool> overflowed{false};
    QAudioFormat format;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 length) override;

private:
    bool takeFrame(float &left, float &right);

    std::unique_ptr<std::uint8_t[]> ring;
    std::atomic<std::uint64_t> writePosition{0};
    std::atomic<std::uint64_t> readPosition{0};
    std::unique_ptr<StereoRateConverter> converter;
};

} // namespace parv::engine
