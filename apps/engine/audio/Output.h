#pragma once

// A read-only Qt stream device that a Qt audio sink pulls device-format bytes from; the engine pushes
// interleaved stereo float frames at 48000 Hz into it. Reads convert to the device's rate and format and
// are never short: missing frames are silence, counted in underruns. One single-producer,
// single-consumer ring; push and readData allocate nothing and take no lock.

#include "sources/StereoRateConverter.h"

#include <QAudioFormat>
#include <QIODevice>

#include <atomic>
#include <cstdint>
#include <memory>

namespace parv::engine {

class Output final : public QIODevice {
public:
    static constexpr std::uint64_t RingBytes = 262144; // 32768 stereo float frames, about 683 ms

    // A rate or channel count that is not positive, or an Unknown sample format, becomes Float stereo
    // 48 kHz, as for a Capture.
    Output(const QAudioFormat &format, std::atomic<bool> &stop);
    ~Output() override;

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return QIODevice::bytesAvailable() + 65536; }
    // Appends whole frames or nothing (then overflowed is set).
    bool push(const float *interleaved, std::size_t frames);
    // Ready for a new run after a stop (only while the reader is idle); underruns stay.
    void clearStopped();

    std::atomic<bool> overflowed{false};
    std::atomic<std::uint64_t> underruns{0};
    QAudioFormat format;
    std::atomic<bool> &stop;
    std::atomic<bool> resetRequested{false};

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 length) override;

private:
    void discardPending();

    std::unique_ptr<std::uint8_t[]> ring;
    std::atomic<std::uint64_t> writePosition{0};
    std::atomic<std::uint64_t> readPosition{0};
    std::unique_ptr<StereoRateConverter> converter;
};

// Bytes of one sample of a format: UInt8 1, Int16 2, Int32 and Float 4, Unknown 0.
int streamSampleBytes(QAudioFormat::SampleFormat format);
// A format with a positive rate and channel count and a known sample format, else Float stereo 48 kHz.
QAudioFormat usableStreamFormat(const QAudioFormat &format);
// The drift-corrected reading speed for a fill of frames: toward 1024 frames, within 0.995..1.005.
double streamDriftSpeed(double fillFrames);

} // namespace parv::engine
