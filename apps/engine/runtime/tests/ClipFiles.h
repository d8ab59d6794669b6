#pragma once

// Sound files made at test time with libsndfile, for the clip and song decoders. Header only.

#include <QFile>
#include <QString>

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace parv::testing {

// frames of signal(frame) on every channel, in the given libsndfile format; false when it cannot be written.
template <class Signal>
bool writeSignal(const QString &path, int format, int rate, int channels, std::int64_t frames, Signal signal)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::vector<float> samples(std::size_t(frames) * std::size_t(channels));
    for (std::int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            samples[std::size_t(f) * std::size_t(channels) + std::size_t(c)] = signal(f);
    const bool whole = sf_writef_float(file, samples.data(), frames) == frames;
    sf_close(file);
    return whole;
}

// A 1 kHz sine of the given amplitude at the file's rate.
inline auto toneAt(int rate, float amplitude)
{
    return [rate, amplitude](std::int64_t f) {
        return amplitude * float(std::sin(2 * M_PI * 1000.0 * double(f) / rate));
    };
}

} // namespace parv::testing
