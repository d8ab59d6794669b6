// The "gaming" scene's microphone chain on noisy espeak-ng speech, stage by stage, as the session graph
// builds it from the scene's own document: what each stage keeps of the words and of the room noise between
// them, beside rnnoise run directly and libebur128's loudness.

#include "effects/DenoiseProcessor.h"
#include "effects/VoiceModule.h"
#include "effects/tests/NoisySpeech.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace parv {
namespace {

using parv::testing::levelDb;

// Integrated loudness (LUFS) of mono x played on both channels.
double loudness(const std::vector<float> &x)
{
    ebur128_state *meter = ebur128_init(1, 48000, EBUR128_MODE_I);
    ebur128_add_frames_float(meter, x.data(), x.size());
    double lufs = 0;
    ebur128_loudness_global(meter, &lufs);
    ebur128_destroy(&meter);
    return lufs;
}

// The effects of the scene document's microphone channel, decoded as the engine decodes them.
std::vector<session::Effect> gamingMicrophoneChain()
{
    session::Config config;
    QString error;
    if (!engine::SessionModel::decode(engine::SessionModel::sceneWorkspace("gaming"), config, error))
        return {};
    for (const session::Channel &channel : config.channels)
        if (channel.nodeId == engine::SessionModel::graphId("channel-mic"))
            return channel.effects;
    return {};
}

// Where the gate's peak envelope of its side chain (attack and release from the settings) sits in the
// marked windows: the fraction of their frames at or above the threshold.
double shareAtOrAbove(const std::vector<float> &x, std::size_t lag, const VoiceSettings &v,
    const std::vector<bool> &marked, std::size_t fromWindow)
{
    const double attack = std::exp(-1.0 / (v.gateAttackMs * 0.001 * 48000));
    const double release = std::exp(-1.0 / (v.gateReleaseMs * 0.001 * 48000));
    const double threshold = std::pow(10.0, v.gateThresholdDb / 20);
    double envelope = 0;
    std::size_t above = 0, all = 0;
    for (std::size_t i = 0; i + lag < x.size(); ++i) {
        const double peak = std::fabs(x[i + lag]);
        envelope = peak + (envelope < peak ? attack : release) * (envelope - peak);
        const std::size_t w = i / 960;
        if (w >= fromWindow && w < marked.size() && marked[w]) {
            ++all;
            above += envelope >= threshold;
        }
    }
    return all ? double(above) / double(all) : 0.0;
}

} // namespace

// What the scene's chain costs noisy speech, stage by stage, is what its settings say: the denoise runs at
// strength 0.5 ("轻度讲话降噪"), so half of the dry room noise stays between words (about 5.7 dB
// removed); its gate, a peak envelope at -55 dBFS whose 250 ms release also smooths the gain, has not come
// down from the words within a half-second pause and closes by its range in a long pause of a quiet room;
// the 4:1 compressor has no make-up gain, so it never lifts the noise and takes up to a few dB off speech
// peaking above -18 dBFS; the de-esser leaves both within half a dB.
TEST(GamingChainSpeech, EachStageDoesWhatItsSettingsSayToNoisySpeech)
{
    const std::vector<session::Effect> chain = gamingMicrophoneChain();
    ASSERT_EQ(chain.size(), 3u);
    ASSERT_EQ(chain[0].type, session::EffectType::Denoise);
    ASSERT_TRUE(chain[0].gateEnabled);
    ASSERT_FLOAT_EQ(chain[0].denoise.strength, 0.5f);
    ASSERT_EQ(chain[1].type, session::EffectType::Compressor);
    ASSERT_FLOAT_EQ(chain[1].voice.makeupGain, 1.0f);
    ASSERT_FALSE(chain[1].voiceOptions.compressorAutoMakeup);
    ASSERT_EQ(chain[2].type, session::EffectType::Deesser);

    struct Row {
        double peakDb, snrDb, gapSeconds;
        int settleMs; // from the last word to the first pause window measured
        bool gateCloses;
        double compressorSpeechDb; // the compressor's cost to the words, measured: peak detector, 4:1 over -18
    } const rows[] = {
        {-12, 25, 0.5, 200, false, -0.5}, // the envelope's 250 ms release has not come down from the words
        {-6, 25, 0.5, 200, false, -2.2},
        {-12, 45, 4, 2500, true, -0.5},   // a quieter room: the gate closes
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << "speech peaking at " << row.peakDb << " dBFS, noise " << row.snrDb
                                        << " dB under it");
        const parv::testing::NoisySpeech s
            = parv::testing::noisySpeech(row.peakDb, row.snrDb, row.gapSeconds, row.settleMs);
        ASSERT_FALSE(s.speech.empty()) << "espeak-ng and sox are needed";
        const std::size_t frames = s.speech.size();
        std::vector<float> noisy(frames);
        for (std::size_t i = 0; i < frames; ++i)
            noisy[i] = s.speech[i] + s.noise[i];

        // The stages as the graph builds them; each output is taken after its stage.
        DenoiseProcessor::Error error = DenoiseProcessor::Error::None;
        auto denoise = DenoiseProcessor::prepare(chain[0].denoise, 48000, &error);
        ASSERT_TRUE(denoise);
        VoiceModule gate(VoiceModule::Kind::Expander, chain[0].voice, 48000);
        VoiceModule compressor(VoiceModule::Kind::Compressor, chain[1].voice, 48000, chain[1].voiceOptions);
        VoiceModule deesser(VoiceModule::Kind::Deesser, chain[2].voice, 48000, chain[2].voiceOptions);
        std::vector<float> denoised(frames), gated(frames), compressed(frames), out(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            float l = noisy[i], r = noisy[i];
            denoise->process(l, r);
            denoised[i] = l;
            gate.process(l, r);
            gated[i] = l;
            compressor.process(l, r);
            compressed[i] = l;
            deesser.process(l, r);
            out[i] = l;
        }
        // The reference for the denoise stage between words: rnnoise's own result mixed half and half with
        // the dry input, as a wet share of 0.5 does (natural preservation acts only under speech).
        std::vector<float> direct(frames);
        ASSERT_TRUE(parv::testing::rnnoiseDirect(noisy.data(), direct.data(), 1, frames));
        const std::size_t lag = denoise->latencyFrames();
        std::vector<float> halfWet(frames, 0.0f);
        for (std::size_t i = 0; i + lag < frames; ++i)
            halfWet[i + lag] = 0.5f * noisy[i] + 0.5f * direct[i + lag - 480];

        const std::size_t from = 25; // past the first half second
        const auto noise = [&](const std::vector<float> &x) { return levelDb(x, lag, s.noise, s.pause, from); };
        const auto words = [&](const std::vector<float> &x) { return levelDb(x, lag, s.speech, s.spoken, from); };
        const double noiseDenoised = noise(denoised), noiseGated = noise(gated), noiseCompressed = noise(compressed),
                     noiseOut = noise(out), wordsDenoised = words(denoised), wordsGated = words(gated),
                     wordsCompressed = words(compressed), wordsOut = words(out);
        const double open = shareAtOrAbove(denoised, lag, chain[0].voice, s.pause, from);
        const std::vector<float> inWords(noisy.begin(), noisy.end() - lag), outWords(out.begin() + lag, out.end());
        std::printf("peak %.0f dBFS, snr %.0f dB, gap %.1f s: noise between words: half-wet rnnoise %.1f, denoise "
                    "%.1f, gate %.1f (envelope over threshold %.0f %%), compressor %.1f, de-esser %.1f dB; speech: "
                    "denoise %.2f, gate %.2f, compressor %.2f, de-esser %.2f dB; loudness %.2f -> %.2f LUFS\n",
            row.peakDb, row.snrDb, row.gapSeconds, noise(halfWet), noiseDenoised, noiseGated, 100 * open,
            noiseCompressed, noiseOut,
            wordsDenoised, wordsGated, wordsCompressed, wordsOut, loudness(inWords), loudness(outWords));

        EXPECT_NEAR(noiseDenoised, noise(halfWet), 0.3) << "the denoise stage is rnnoise at a wet share of 0.5";
        EXPECT_NEAR(noiseDenoised, -5.7, 0.3) << "half of the dry noise stays";
        EXPECT_NEAR(wordsDenoised, 0.0, 0.1) << "and keeps the words";
        if (row.gateCloses) {
            EXPECT_LT(open, 0.05) << "the envelope lies under the threshold";
            EXPECT_NEAR(noiseGated - noiseDenoised, -15.0, 0.3) << "the gate closes between words by its range";
        } else {
            EXPECT_GT(open, 0.95) << "the envelope lies over the threshold";
            EXPECT_NEAR(noiseGated, noiseDenoised, 0.1) << "so the gate stays open";
        }
        EXPECT_NEAR(wordsGated, wordsDenoised, 0.05) << "the gate never touches the words";
        EXPECT_NEAR(noiseCompressed, noiseGated, 0.05) << "the compressor, without make-up, leaves the noise floor";
        EXPECT_NEAR(wordsCompressed - wordsGated, row.compressorSpeechDb, 0.3);
        EXPECT_NEAR(noiseOut, noiseCompressed, 0.6) << "the de-esser";
        EXPECT_NEAR(wordsOut, wordsCompressed, 0.2) << "the de-esser";
        EXPECT_NEAR(loudness(outWords) - loudness(inWords), wordsOut, 0.6) << "libebur128 hears the same cost";
    }
}

} // namespace parv
