// The pro voice processor on spoken sentences (espeak-ng): the automatic level brings the voice to its
// target, and the de-esser cuts a burst of white noise in the speech but leaves a 7 kHz tone alone.

#include "effects/pro/ProVoiceProcessor.h"
#include "effects/pro/VoiceActivity.h"
#include "effects/tests/SpectralMeasures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using parv::pro::ProVoiceProcessor;
using parv::pro::Settings;
namespace testSignals = parv::effects::testing;

namespace {

constexpr int kRate = 48000;

const std::vector<float> &sentences()
{
    static const std::vector<float> speech = [] {
        auto x = testSignals::speak("The quick brown fox jumps over the lazy dog. She sells sea shells by the "
                                "sea shore, and the shells she sells are surely seashells.");
        // About twelve seconds: the sentence three times.
        std::vector<float> out;
        for (int i = 0; i < 3 && !x.empty(); ++i)
            out.insert(out.end(), x.begin(), x.end());
        return out;
    }();
    return speech;
}

// Level in dB of the frames the voice decision calls active, from `from` on.
double activeLevelDb(const std::vector<float> &x, std::size_t from)
{
    parv::pro::VoiceActivity activity(kRate);
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t n = 0; n < x.size(); ++n)
        if (activity.update(x[n], x[n]) && n >= from) {
            sum += double(x[n]) * x[n];
            ++count;
        }
    return count ? 10.0 * std::log10(sum / count) : -200.0;
}

} // namespace

TEST(ProVoiceSpeech, AutoLevelBringsSpeechToItsTarget)
{
    const auto &speech = sentences();
    ASSERT_GT(speech.size(), std::size_t(6 * kRate)) << "espeak-ng and sox must be installed";
    const double raw = activeLevelDb(speech, 0);
    for (double startDb : {-23.0, -13.0}) {
        std::vector<float> in(speech);
        const float scale = float(std::pow(10.0, (startDb - raw) / 20.0));
        for (float &x : in)
            x *= scale;
        ProVoiceProcessor p(kRate);
        Settings s;
        s.enabled = true;
        s.resonanceEnabled = s.deesserEnabled = s.compressionEnabled = false;
        s.stability = 1.0f; // 2.5 dB/s
        ASSERT_TRUE(p.configure(s));
        std::vector<float> out(in.size());
        for (std::size_t n = 0; n < in.size(); ++n) {
            float l = in[n], r = in[n];
            p.process(l, r);
            out[n] = l;
        }
        const std::size_t lastHalf = in.size() / 2;
        const double before = activeLevelDb(in, lastHalf);
        const double after = activeLevelDb(out, lastHalf);
        EXPECT_GT(std::fabs(before + 18.0), 4.0) << startDb;
        EXPECT_NEAR(after, -18.0, 1.5) << startDb << ": from " << before;
    }
}

TEST(ProVoiceSpeech, DeesserCutsANoiseBurstButNotASteadyTone)
{
    const auto &speech = sentences();
    ASSERT_GT(speech.size(), std::size_t(3 * kRate)) << "espeak-ng and sox must be installed";
    // Two seconds of speech, then 400 ms of the burst while the voice decision is open.
    const std::size_t from = 2 * kRate, to = from + kRate * 4 / 10;
    const auto noise = testSignals::noise(17, int(to - from));
    const auto tone = testSignals::tone(7000.0, kRate, int(to - from), 0.2);
    struct Case {
        const char *name;
        const std::vector<float> *burst;
        bool cut;
    } const cases[] = {{"white noise", &noise, true}, {"7 kHz tone", &tone, false}};
    for (auto c : cases) {
        std::vector<float> in(speech.begin(), speech.begin() + to);
        for (std::size_t n = from; n < to; ++n)
            in[n] = (*c.burst)[n - from];
        ProVoiceProcessor p(kRate);
        Settings s;
        s.enabled = true;
        ASSERT_TRUE(p.configure(s));
        float deepest = 0.0f, previous = 0.0f;
        bool detected = false, rose = false;
        for (std::size_t n = 0; n < in.size(); ++n) {
            float l = in[n], r = in[n];
            p.process(l, r);
            const float reduction = p.measurements().deesserReductionDb;
            // The last 200 ms: the analysis window then holds the burst alone.
            if (n >= to - kRate / 5) {
                ASSERT_TRUE(p.voiceActive());
                deepest = std::max(deepest, reduction);
                detected = detected || p.deesser().detectedFrequencyHz() > 0.0f;
                rose = rose || reduction > previous;
            }
            previous = reduction;
        }
        EXPECT_EQ(detected, c.cut) << c.name;
        if (c.cut) {
            EXPECT_GT(deepest, 3.0f) << c.name;
        } else {
            // What the speech before it left decays with the release and nothing is added.
            EXPECT_FALSE(rose) << c.name;
            EXPECT_LT(previous, 0.05f) << c.name;
        }
    }
}
