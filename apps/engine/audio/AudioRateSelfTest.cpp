/*
 * Runs synthetic sine tones through Capture, Output and a bare StereoRateConverter and judges the
 * samples that come out, in four stages that end at the first failure. The tone checks skip the
 * opening frames, where the converter is still settling, then compare level, phase or frequency
 * with the tone's own formula. After a discard, a stop or a reset request the stages expect exact
 * zeros, because any remnant of the earlier tone would show as a non-zero sample. Both Output
 * stages share one stop flag, so the first has to leave it cleared for the second.
 */
#include "audio/AudioRateSelfTest.h"

#include "audio/Capture.h"
#include "audio/Output.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace parv::engine {

namespace {

QAudioFormat floatStereo(int rate)
{
    QAudioFormat f;
    f.setSampleFormat(QAudioFormat::Float);
    f.setChannelCount(2);
    f.setSampleRate(rate);
    return f;
}

// Left 0.2 sin(2 pi f n / rate) from double precision, right = left x rightFactor in float.
std::vector<float> tone(double frequency, int rate, std::size_t frames, float rightFactor)
{
    std::vector<float> v(2 * frames);
    for (std::size_t n = 0; n < frames; ++n) {
        v[2 * n] = float(0.2 * std::sin(2.0 * M_PI * frequency * double(n) / rate));
        v[2 * n + 1] = v[2 * n] * rightFactor;
    }
    return v;
}

bool allZero(const std::vector<float> &v)
{
    for (float x : v) {
        if (x != 0.0f)
            return false;
    }
    return true;
}

bool captureStage()
{
    Capture capture(floatStereo(44100));
    // 4410 frames at 44.1 kHz last 100 ms, which is 4800 frames at 48 kHz. They take 35280 bytes,
    // so the ring holds them in one write.
    const std::vector<float> in = tone(1000, 44100, 4410, -0.5f);
    capture.write(reinterpret_cast<const char *>(in.data()), qint64(in.size() * 4));
    std::vector<float> out, block(2 * 257);
    for (;;) {
        // 257 does not divide 4800 (18 x 257 + 174), so the converter has to carry its position
        // across calls without losing or repeating a frame.
        const std::size_t got = capture.readStereo(block.data(), 257, false);
        if (got == 0)
            break;
        out.insert(out.end(), block.begin(), block.begin() + std::ptrdiff_t(2 * got));
    }
    const std::size_t frames = out.size() / 2;
    if (frames != 4800) {
        std::fprintf(stderr, "rate frames: %zu\n", frames);
        return false;
    }
    double sum = 0;
    for (std::size_t j = 128; j < 4800; ++j) {
        const float left = out[2 * j], right = out[2 * j + 1];
        if (std::fabs(0.5f * left + right) > 1e-6f)
            return false;
        // The converter delays the tone by 32 input frames, about 0.73 ms or 34.8 output frames.
        // The expected sine is shifted by that much, so a timing error raises the rms just as a
        // level error does.
        const double expected = 0.2 * std::sin(2.0 * M_PI * 1000.0 * (double(j) / 48000.0 - 32.0 / 44100.0));
        sum += (left - expected) * (left - expected);
    }
    const double rms = std::sqrt(sum / 4672.0);
    if (rms > 0.002) {
        std::fprintf(stderr, "rate rms error: %f\n", rms);
        return false;
    }
    capture.discard();
    // Silence written after the discard must come out as silence; old frames left in the ring or
    // in the converter's history would make this read non-zero.
    const std::vector<float> silence(2 * 257, 0.0f);
    capture.write(reinterpret_cast<const char *>(silence.data()), qint64(silence.size() * 4));
    std::vector<float> after(2 * 257, 0.0f);
    capture.readStereo(after.data(), 257, false);
    return allZero(after);
}

bool aliasStage()
{
    auto converter = std::make_unique<StereoRateConverter>();
    converter->configure(48000, 44100);
    // 23 kHz lies above 22.05 kHz, the highest frequency a 44.1 kHz stream can carry; unfiltered
    // it would fold down to 44.1 - 23 = 21.1 kHz.
    const std::vector<float> source = tone(23000, 48000, 4800, 1.0f);
    std::size_t next = 0;
    std::vector<float> out(2 * 4410);
    const std::size_t made = converter->read(
        [&](float &l, float &r) {
            if (next >= 4800)
                return false;
            l = source[2 * next];
            r = source[2 * next + 1];
            ++next;
            return true;
        },
        out.data(), 4410, 1.0);
    if (made < 4410) {
        std::fprintf(stderr, "rate downsampling frames\n");
        return false;
    }
    double sum = 0;
    for (std::size_t k = 128; k < 4410; ++k)
        sum += double(out[2 * k]) * out[2 * k];
    const double rms = std::sqrt(sum / 4282.0);
    // The source has an rms of 0.2 / sqrt(2), about 0.141, so this limit asks for roughly 23 dB of
    // suppression.
    if (rms > 0.01) {
        std::fprintf(stderr, "rate alias rms: %f\n", rms);
        return false;
    }
    return true;
}

std::vector<float> readFrames(Output &output, std::size_t frames)
{
    // Filled with ones, so a sample that the read leaves unwritten fails allZero instead of
    // passing for silence.
    std::vector<float> v(2 * frames, 1.0f);
    output.read(reinterpret_cast<char *>(v.data()), qint64(v.size() * 4));
    return v;
}

bool outputStage(std::atomic<bool> &stop)
{
    Output output(floatStereo(44100), stop);
    const std::vector<float> in = tone(1000, 48000, 4800, -0.5f);
    if (!output.push(in.data(), 4800))
        return false;
    const std::vector<float> out = readFrames(output, 4410);
    int crossings = 0;
    for (std::size_t k = 129; k < 4000; ++k) {
        if (std::fabs(0.5f * out[2 * k] + out[2 * k + 1]) > 1e-6f)
            return false;
        if (out[2 * (k - 1)] <= 0.0f && out[2 * k] > 0.0f)
            ++crossings;
    }
    // The loop spans 3871 frame steps, in which 1000 Hz crosses zero upwards about 87.8 times. One
    // crossing is worth 11.4 Hz: 87 gives 991 Hz and 88 gives 1002.5 Hz, both inside the 20 Hz
    // tolerance, while 86 gives 979.7 Hz and fails.
    const double frequency = crossings * 44100.0 / 3871.0;
    if (std::fabs(frequency - 1000.0) > 20.0) {
        std::fprintf(stderr, "rate frequency: %f\n", frequency);
        return false;
    }
    stop.store(true);
    if (!allZero(readFrames(output, 257)))
        return false;
    stop.store(false);
    const std::vector<float> silence(2 * 257, 0.0f);
    output.push(silence.data(), 257);
    return allZero(readFrames(output, 257));
}

bool correctedStage(std::atomic<bool> &stop)
{
    Output output(floatStereo(48000), stop);
    for (const double frequency : {18000.0, 20000.0}) {
        output.clearStopped();
        const std::vector<float> in = tone(frequency, 48000, 8192, -1.0f);
        if (!output.push(in.data(), 8192))
            return false;
        const std::vector<float> out = readFrames(output, 4096);
        double sum = 0;
        for (std::size_t k = 256; k < 4096; ++k) {
            if (std::fabs(out[2 * k] + out[2 * k + 1]) > 1e-6f)
                return false;
            sum += double(out[2 * k]) * out[2 * k];
        }
        // Level relative to the rms of an undamped 0.2 sine, over the 3840 frames summed; 0.15 dB
        // is a deviation of about 1.7 percent.
        const double gain = 20.0 * std::log10(std::sqrt(sum / 3840.0) / (0.2 / std::sqrt(2.0)));
        if (std::fabs(gain) > 0.15 || output.underruns.load() != 0) {
            std::fprintf(stderr, "48k corrected output %.0f Hz gain %.4f dB\n", frequency, gain);
            return false;
        }
    }
    // Only 4096 of the last 8192 pushed frames were asked for, so tone is still waiting here and
    // the request has to silence it.
    output.resetRequested.store(true);
    return allZero(readFrames(output, 257));
}

} // namespace

bool audioRateSelfTest()
{
    if (!captureStage() || !aliasStage())
        return false;
    std::atomic<bool> stop{false};
    return outputStage(stop) && correctedStage(stop);
}

} // namespace parv::engine
