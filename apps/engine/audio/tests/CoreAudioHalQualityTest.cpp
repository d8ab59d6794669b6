/*
 * Plays steady tones through a simulated output device at three sample rates and checks how
 * cleanly the 48 kHz engine signal arrives. The test keeps the producer queue at its target before
 * each cycle, so it predicts the frames consumed, and then records what the device played. Sine
 * fits over successive windows turn that recording into a worst distortion figure and a mean gain.
 * The same tone converted by libsoxr goes through the same measurement and is printed beside it.
 */
#include "HalRig.h"

#include <soxr.h>

#include <algorithm>
#include <array>

namespace {

using namespace parv::testing;

struct Fit {
    double amplitude = 0;
    double thdnDb = 0; // residual power over the fitted sine's power
};

// Four-parameter sine fit (amplitude, phase, offset, frequency) of one channel, by Gauss-Newton.
Fit fitSine(const std::vector<float> &x, std::size_t from, std::size_t count, std::size_t stride, double rate,
    double frequency)
{
    double a = 0, b = 0, c = 0, w = 2 * M_PI * frequency / rate;
    for (int iteration = 0; iteration < 8; ++iteration) {
        // With a and b still zero the frequency column is all zeros and the system would be
        // singular, so the first pass solves amplitude, phase and offset at the nominal frequency.
        const int unknowns = iteration == 0 ? 3 : 4;
        std::array<std::array<double, 5>, 4> m{};
        for (std::size_t i = 0; i < count; ++i) {
            const double t = double(i);
            const double cs = std::cos(w * t), sn = std::sin(w * t);
            // The last entry is the sine's derivative by w. The right side uses the sample itself,
            // not the residual, so each pass yields a, b and c outright but only a correction to
            // w.
            const double row[4] = {cs, sn, 1.0, t * (-a * sn + b * cs)};
            const double y = x[(from + i) * stride];
            for (int r = 0; r < unknowns; ++r) {
                for (int k = 0; k < unknowns; ++k)
                    m[r][k] += row[r] * row[k];
                m[r][4] += row[r] * y;
            }
        }
        for (int r = 0; r < unknowns; ++r) { // Gaussian elimination with partial pivoting
            int pivot = r;
            for (int k = r + 1; k < unknowns; ++k)
                if (std::fabs(m[k][r]) > std::fabs(m[pivot][r]))
                    pivot = k;
            std::swap(m[r], m[pivot]);
            // Rows above the pivot are cleared too, which leaves a diagonal matrix and needs no
            // back substitution.
            for (int k = 0; k < unknowns; ++k) {
                if (k == r)
                    continue;
                const double factor = m[k][r] / m[r][r];
                for (int j = r; j < 5; ++j)
                    m[k][j] -= factor * m[r][j];
            }
        }
        a = m[0][4] / m[0][0];
        b = m[1][4] / m[1][1];
        c = m[2][4] / m[2][2];
        if (unknowns == 4)
            w += m[3][4] / m[3][3];
    }
    double residual = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = double(i);
        const double e = x[(from + i) * stride] - (a * std::cos(w * t) + b * std::sin(w * t) + c);
        residual += e * e;
    }
    Fit fit;
    fit.amplitude = std::hypot(a, b);
    // An amplitude of 0.5 has power 0.125, so a mean squared residual of 1.25e-10 gives -90 dB.
    fit.thdnDb = 10 * std::log10(residual / double(count) / (fit.amplitude * fit.amplitude / 2));
    return fit;
}

// Worst THD+N and the mean gain over 4096-frame windows after the first settling second.
struct Measure {
    double worstThdnDb = -400;
    double gainDb = 0;
};

Measure measure(const std::vector<float> &x, std::size_t stride, double rate, double frequency, double amplitude)
{
    Measure m;
    const std::size_t frames = x.size() / stride;
    double gain = 0;
    int windows = 0;
    // At 48000 Hz the first window starts at frame 24000, and a tail shorter than 4096 frames is
    // dropped.
    for (std::size_t from = std::size_t(rate / 2); from + 4096 <= frames; from += 4096, ++windows) {
        const Fit fit = fitSine(x, from, 4096, stride, rate, frequency);
        m.worstThdnDb = std::max(m.worstThdnDb, fit.thdnDb);
        gain += 20 * std::log10(fit.amplitude / amplitude);
    }
    // Without a full window the gain reads -400, which fails the caller's gain check even though
    // the untouched distortion figure would pass.
    m.gainDb = windows ? gain / windows : -400;
    return m;
}

TEST_F(HalRig, ALaneAtItsQueueTargetResamplesCleanly)
{
    const double amplitude = 0.5;
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        for (const double frequency : {1000.0, 10000.0, 18000.0}) {
            SCOPED_TRACE(QStringLiteral("%1 Hz at %2 Hz").arg(frequency).arg(rate).toStdString());
            sim::reset();
            const AudioObjectID device = sim::addDevice(simpleDevice(QStringLiteral("spk"), false, {2}, rate));
            auto hal = live(QStringLiteral("spk"), 1);
            ASSERT_TRUE(hal);
            ToneSource tone{frequency, amplitude};
            // Engine frames for one 512-frame cycle, rounded up: 558 at 44100 Hz, 512 at 48000 and
            // 256 at 96000. The targets below become 1116, 1024 and 736.
            const std::uint64_t need = (512ull * 48000 + std::uint64_t(rate) - 1) / std::uint64_t(rate);
            const std::uint64_t target = need + std::max<std::uint64_t>(need, 480);
            // Mirrors the lane's read position: with the queue exactly at its target before every cycle the
            // drift correction stays at exactly 1, so the frames each cycle takes are known in advance.
            const double step = 48000.0 / rate;
            // Starting at 1 makes the first device frame take an engine frame at once.
            double phase = 1.0;
            std::uint64_t consumed = 0, written = 0;
            for (int cycle = 0; cycle < int(2.0 * rate / 512); ++cycle) {
                while (written - consumed < target) {
                    const std::size_t frames = std::size_t(std::min<std::uint64_t>(1024, target - (written - consumed)));
                    const std::vector<float> block = tone.next(frames);
                    const float *lanes[1] = {block.data()};
                    ASSERT_TRUE(hal->writeOutputBatch(lanes, 1, frames));
                    written += frames;
                }
                ASSERT_TRUE(sim::runCycle(device, 512));
                for (int f = 0; f < 512; ++f) {
                    // The threshold just under 1 absorbs rounding in the summed steps, and the
                    // clamp below keeps the remainder from going negative.
                    while (phase >= 0.999999999999) {
                        ++consumed;
                        phase = std::max(phase - 1.0, 0.0);
                    }
                    phase += step * 1.0;
                }
            }
            // Confirms the mirrored read position: had the prediction drifted, the queue would
            // miss the target.
            EXPECT_EQ(hal->outputTelemetry().queuedFramesBeforeCallback, target);
            EXPECT_EQ(hal->outputTelemetry().underrunFrames, 0u);
            const std::vector<float> played = sim::takeRecorded(device);
            const Measure m = measure(played, 2, rate, frequency, amplitude);
            // At 18 kHz only the gain is checked; the distortion is just printed.
            if (frequency <= 10000)
                EXPECT_LE(m.worstThdnDb, -90.0);
            EXPECT_NEAR(m.gainDb, 0.0, 0.01);

            // libsoxr's very-high-quality resampler on the same tone, beside it.
            const std::vector<float> source = ToneSource{frequency, amplitude}.next(96000);
            // Room for two channels of the converted length plus 64 spare frames; it is cut to the
            // frames produced before measuring.
            std::vector<float> converted(std::size_t(2 * (96000 * rate / 48000 + 64)));
            std::size_t produced = 0;
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            ASSERT_EQ(soxr_oneshot(48000, rate, 2, source.data(), 96000, nullptr, converted.data(),
                          converted.size() / 2, &produced, &io, &quality, nullptr),
                nullptr);
            converted.resize(produced * 2);
            const Measure soxr = measure(converted, 2, rate, frequency, amplitude);
            std::printf("%6.0f Hz at %6.0f Hz: THD+N %.1f dB gain %+.4f dB; libsoxr VHQ %.1f dB gain %+.4f dB\n",
                frequency, rate, m.worstThdnDb, m.gainDb, soxr.worstThdnDb, soxr.gainDb);
        }
    }
}

} // namespace
