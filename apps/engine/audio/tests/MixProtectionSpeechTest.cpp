// The output protection of every mix of the default workspace, heard on espeak-ng speech: below its ceiling the
// limiter leaves the level alone (each window compared with the same render with protection off), and driven
// far over it the true peak, measured by libebur128 at 4x oversampling, stays at the ceiling.

#include "audio/tests/HostSound.h"

#include <ebur128.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace hs = parv::testing::hostsound;

namespace {

constexpr std::size_t kWindow = 2400; // 50 ms

// The true peak of each window of interleaved stereo, linear, as libebur128 measures it.
std::vector<double> windowTruePeaks(const std::vector<float> &interleaved)
{
    ebur128_state *st = ebur128_init(2, hs::kRate, EBUR128_MODE_TRUE_PEAK);
    std::vector<double> peaks;
    for (std::size_t at = 0; at + kWindow <= interleaved.size() / 2; at += kWindow) {
        ebur128_add_frames_float(st, interleaved.data() + 2 * at, kWindow);
        double peak = 0.0;
        for (unsigned c = 0; c < 2; ++c) {
            double p = 0.0;
            ebur128_prev_true_peak(st, c, &p);
            peak = std::max(peak, p);
        }
        peaks.push_back(peak);
    }
    ebur128_destroy(&st);
    return peaks;
}

double windowRmsDb(const std::vector<float> &interleaved, std::size_t window)
{
    double sum = 0.0;
    for (std::size_t i = 2 * window * kWindow; i < 2 * (window + 1) * kWindow; ++i)
        sum += double(interleaved[i]) * interleaved[i];
    return 10.0 * std::log10(sum / double(2 * kWindow) + 1e-30);
}

double rmsDb(const std::vector<float> &x)
{
    double sum = 0.0;
    for (float v : x)
        sum += double(v) * v;
    return 10.0 * std::log10(sum / double(x.size()) + 1e-30);
}

std::vector<float> scaled(const std::vector<float> &x, double gainDb)
{
    std::vector<float> y(x);
    const float gain = float(std::pow(10.0, gainDb / 20.0));
    for (float &v : y)
        v *= gain;
    return y;
}

class MixProtectionSpeech : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::vector<float> once = hs::speech("Protection holds the ceiling and leaves the voice as it was");
        ASSERT_FALSE(once.empty()) << "espeak-ng and sox make the speech";
        for (int i = 0; i < 2; ++i)
            speech.insert(speech.end(), once.begin(), once.end());
        QString error;
        ASSERT_TRUE(hs::defaultWorkspace(config, error)) << qPrintable(error);
        std::vector<std::uint64_t> all;
        for (const auto &mix : config.mixes) {
            ASSERT_TRUE(mix.protectionEnabled);
            all.push_back(mix.nodeId);
        }
        // The mixes the microphone reaches.
        const auto heard = hs::renderOffline(config, hs::graphId("source-mic"), speech, all);
        for (auto &mix : config.mixes)
            if (heard.count(mix.nodeId) && rmsDb(heard.at(mix.nodeId)) > -60.0) {
                mixes.push_back(mix.nodeId);
                protectedMixes.push_back(mix);
            }
        ASSERT_GE(mixes.size(), 2u) << "the monitor and the live mix hear the microphone";
    }

    // With the mixes driven by driveDb after the channel's own chain: up to 12 dB by the sends, the rest by the
    // mix's own gain, both before its limiter.
    std::map<std::uint64_t, std::vector<float>> render(const std::vector<float> &mono, bool protection,
                                                       double driveDb = 0.0)
    {
        parv::session::Config c = config;
        const double sendDb = std::min(driveDb, 12.0);
        for (auto &mix : c.mixes) {
            mix.protectionEnabled = protection;
            mix.linearGain *= float(std::pow(10.0, (driveDb - sendDb) / 20.0));
        }
        for (auto &send : c.sends)
            send.linearGain *= float(std::pow(10.0, sendDb / 20.0));
        return hs::renderOffline(c, hs::graphId("source-mic"), mono, mixes);
    }

    parv::session::Config config;
    std::vector<std::uint64_t> mixes;
    std::vector<parv::session::Mix> protectedMixes;
    std::vector<float> speech;
};

} // namespace

// Speech from -20 to 0 dBFS RMS: wherever the unprotected true peak stays 1 dB under the ceiling, in the window
// and in the half second before it (the limiter's release), the protected level is the same within 0.1 dB.
TEST_F(MixProtectionSpeech, LevelsUnderTheCeilingPassUnchanged)
{
    const double speechRms = rmsDb(speech);
    for (const double rms : {-20.0, -14.0, -8.0, -4.0, 0.0}) {
        const std::vector<float> input = scaled(speech, rms - speechRms);
        auto limited = render(input, true);
        auto open = render(input, false);
        for (const auto &mix : protectedMixes) {
            SCOPED_TRACE(testing::Message() << "speech at " << rms << " dBFS RMS, mix " << mix.nodeId);
            ASSERT_TRUE(limited.count(mix.nodeId) && open.count(mix.nodeId));
            const std::vector<float> &out = limited[mix.nodeId];
            const std::vector<float> &reference = open[mix.nodeId];
            ASSERT_EQ(out.size(), reference.size());
            const double quiet = std::pow(10.0, (mix.ceilingDb - 1.0) / 20.0);
            const std::vector<double> peaks = windowTruePeaks(reference);
            const std::size_t history = hs::kRate / 2 / kWindow;
            int judged = 0;
            double worst = 0.0;
            for (std::size_t w = history; w < peaks.size(); ++w) {
                const bool under = std::all_of(peaks.begin() + std::ptrdiff_t(w - history),
                                               peaks.begin() + std::ptrdiff_t(w + 1),
                                               [&](double p) { return p <= quiet; });
                const double level = windowRmsDb(reference, w);
                if (!under || level < -60.0)
                    continue;
                ++judged;
                worst = std::max(worst, std::fabs(windowRmsDb(out, w) - level));
            }
            RecordProperty("worstChangeDb", std::to_string(worst));
            EXPECT_LE(worst, 0.1) << judged << " windows judged";
            if (rms <= -14.0)
                EXPECT_GT(judged, 0) << "speech this quiet stays under the ceiling somewhere";
        }
    }
}

// Speech driven by 12 and 24 dB into every mix: the true peak of each stays at its ceiling + 0.05 dB.
TEST_F(MixProtectionSpeech, DrivenSpeechStaysAtTheCeiling)
{
    for (const double drive : {12.0, 24.0}) {
        auto limited = render(speech, true, drive);
        for (const auto &mix : protectedMixes) {
            SCOPED_TRACE(testing::Message() << "drive " << drive << " dB, mix " << mix.nodeId);
            ASSERT_TRUE(limited.count(mix.nodeId));
            const std::vector<double> peaks = windowTruePeaks(limited[mix.nodeId]);
            const double peakDb = 20.0 * std::log10(*std::max_element(peaks.begin(), peaks.end()));
            RecordProperty("truePeakDb", std::to_string(peakDb));
            EXPECT_LE(peakDb, mix.ceilingDb + 0.05);
            EXPECT_GT(peakDb, mix.ceilingDb - 1.0) << "driven this far the limiter works at its ceiling";
        }
    }
}
