// The equaliser's frame against the plain form it was written from (kept here as it stood): a band seen flat
// and settled is passed over on its flag, and every frame and every field must keep its bits through edits
// that leave, re-target, snap or un-settle such a band, with odd frames and glide steps between.

#include "effects/VoiceEqualizer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace parv::voice;
using parv::VoiceSettings;

// Works on one stereo frame in place, and the six bands run in series, so each band, its detector
// included, hears what the bands before it left in frame. k is the fraction of the remaining gap
// that a glide closes per frame, and m scales how much of every band is mixed in.
// FlatBandsPassedOverKeepEveryBit runs it beside equalizerFrame, so changing the order of the
// float arithmetic here changes the bits being compared.
void referenceFrame(EqualizerState &e, const VoiceSettings &v, float *frame, int rate, float k, float m)
{
    // The input tap is taken before any band writes to frame; the output tap at the end reads the
    // same array after all six.
    e.input = {frame[0], frame[1]};
    // Tested before the counter is raised, so a count of 0 redesigns, then 16, 32 and so on, for
    // all bands on the same frame.
    const bool redesign = e.frameCounter % 16 == 0;
    for (std::size_t i = 0; i < 6; ++i) {
        EqualizerBand &band = e.bands[i];
        band.bandMix += ((v.eqBandEnabled[i] ? 1.0f : 0.0f) - band.bandMix) * k;
        band.detector.smooth(k);
        // A band that is no longer dynamic stays in this branch with a target of 0 until its gain
        // has released to within 0.00001 dB, rather than dropping the gain at once.
        if (v.eqDynamic[i] || std::fabs(band.dynamicGainDb) > 0.00001f) {
            const SamplePair d = band.detector.tickPair(SamplePair{frame[0], frame[1]});
            const float dl = float(d[0]);
            const float dr = float(d[1]);
            // The louder channel sets the power, so both channels share one gain and the stereo
            // image does not shift.
            const float p = std::max(dl * dl, dr * dr);
            band.detectorPower += (p - band.detectorPower) * band.powerCoefficient;
            // The floor keeps the logarithm away from zero: silence reads as about -180 dB.
            const float level = 10.0f * log10Fast(std::max(band.detectorPower, 1e-18f));
            float target = 0.0f;
            if (v.eqDynamic[i] && v.eqBandEnabled[i]) {
                // With a ratio of 2, a threshold of -40 and a range of -9, a level of -30 gives
                // 0.5 x 10 = 5 and a target of -5 dB; a level of -10 gives 15, held to 9, so -9
                // dB. The sign comes from the range alone.
                const float amount = (1.0f - 1.0f / v.eqRatio[i]) * std::max(level - v.eqThresholdDb[i], 0.0f);
                target = std::copysign(std::min(amount, std::fabs(v.eqRangeDb[i])), v.eqRangeDb[i]);
            }
            // Magnitudes are compared so that a cut and a boost both use the attack when moving
            // away from 0 dB and the release when coming back.
            band.dynamicGainDb = follow(band.dynamicGainDb, target,
                                        std::fabs(target) > std::fabs(band.dynamicGainDb) ? band.attackCoefficient
                                                                                         : band.releaseCoefficient);
            if (redesign && v.eqType[i] <= 2)
                band.stages[0].setTargets(
                    biquad(v.eqType[i], v.eqHz[i], v.eqQ[i], double(v.eqDb[i] + band.dynamicGainDb), rate));
        }
        // Only trailing stages are dropped, and one is always kept. The lower count is stored, so
        // a dropped stage stays out on later frames too, as nothing in this function raises it.
        int used = band.runStages;
        while (used > 1 && band.stages[used - 1].passesThrough())
            --used;
        band.runStages = used;
        // Leaves frame untouched and skips the stage smoothing, but the band mix and detector have
        // already moved by now. A non-finite sample must still go through the stage and the mix,
        // where it can change both the state and the output.
        if (used == 1 && band.crossfade == 0 && std::isfinite(frame[0]) && std::isfinite(frame[1])
            && band.stages[0].isUnity())
            continue;
        for (int st = 0; st < used; ++st)
            band.stages[st].smooth(k);
        // The weight of the new filter is 0 when the count stands at kEqCrossfade and 1 -
        // 1/kEqCrossfade on the last fading frame, as the count drops only after use.
        const float f = band.crossfade > 0 ? 1.0f - float(band.crossfade) / float(kEqCrossfade) : 1.0f;
        SamplePair y{frame[0], frame[1]};
        for (int st = 0; st < used; ++st)
            y = band.stages[st].tickPair(y);
        float out[2] = {float(y[0]), float(y[1])};
        if (band.crossfade > 0) {
            SamplePair old{frame[0], frame[1]};
            for (Filter &stage : band.previousStages)
                old = stage.tickPair(old);
            for (int c = 0; c < 2; ++c)
                out[c] = (out[c] - float(old[c])) * f + float(old[c]);
        }
        for (int c = 0; c < 2; ++c)
            frame[c] += (out[c] - frame[c]) * band.bandMix * m;
        if (band.crossfade > 0)
            --band.crossfade;
    }
    ++e.frameCounter;
    e.output = {frame[0], frame[1]};
}

// Unlike ==, this tells -0 from +0 and accepts a NaN that has the same bits on both sides.
bool sameBits(const void *a, const void *b, std::size_t bytes)
{
    return std::memcmp(a, b, bytes) == 0;
}

// Every field the frame reads or writes, the flag aside.
std::string differingField(const EqualizerState &a, const EqualizerState &b)
{
    for (std::size_t i = 0; i < 6; ++i) {
        const EqualizerBand &x = a.bands[i], &y = b.bands[i];
        const std::string at = " of band " + std::to_string(i);
        // The whole array is compared, so stages already dropped from the run count must match as
        // well.
        if (!sameBits(&x.stages, &y.stages, sizeof x.stages))
            return "stages" + at;
        if (!sameBits(&x.previousStages, &y.previousStages, sizeof x.previousStages))
            return "previous stages" + at;
        if (!sameBits(&x.detector, &y.detector, sizeof x.detector))
            return "detector" + at;
        if (!sameBits(&x.bandMix, &y.bandMix, sizeof(float)) || !sameBits(&x.dynamicGainDb, &y.dynamicGainDb, 4)
            || !sameBits(&x.detectorPower, &y.detectorPower, 4))
            return "mix, dynamic gain or power" + at;
        if (x.crossfade != y.crossfade || x.runStages != y.runStages || x.type != y.type || x.slope != y.slope)
            return "cross-fade or stage count" + at;
    }
    if (a.frameCounter != b.frameCounter || !sameBits(&a.input, &b.input, sizeof a.input)
        || !sameBits(&a.output, &b.output, sizeof a.output))
        return "counter or taps";
    return {};
}

// The edit, when there is one, runs once before the frames, and the frame number given to input
// restarts at 0 in every step.
struct Step {
    const char *what;
    int frames;
    std::function<void(EqualizerState &, VoiceSettings &)> edit; // applied to both states first
    std::function<float(int, int)> input;                       // frame, channel
    // At this step a gap shrinks to 1/e in about 384 frames, which is 8 ms at 48 kHz.
    float k = 0.0026008f;
    float m = 1.0f;
};

float speech(int f, int c)
{
    return 0.3f * float(std::sin(0.031 * f + c)) + 0.05f * float(std::sin(0.47 * f));
}

} // namespace

// Steps follow one another on one running pair of states, as a user's edits and the signal do.
TEST(VoiceEqualizerForms, FlatBandsPassedOverKeepEveryBit)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const std::vector<Step> steps = {
        {"flat bands settle", 600, nullptr, speech},
        {"signed zeros and denormals", 64, nullptr, [](int f, int c) { return f % 3 == 0 ? -0.0f : (c ? 1e-40f : -1e-39f); }},
        {"a NaN and an infinity between speech", 40, nullptr,
         [](int f, int c) { return f == 7 ? nan : f == 20 && c ? -inf : speech(f, c); }},
        {"a glide step of zero and a half stage", 50, nullptr, speech, 0.0f, 0.5f},
        {"band 4 turns dynamic while flat", 2000,
         [](EqualizerState &, VoiceSettings &v) {
             // These fields are read from the settings on every frame, so this edit needs no
             // configureEqualizer call.
             v.eqDynamic[4] = true;
             v.eqThresholdDb[4] = -40.0f;
             v.eqRangeDb[4] = -9.0f;
         },
         speech},
        {"band 4 static again, its gain returning", 6000,
         [](EqualizerState &, VoiceSettings &v) { v.eqDynamic[4] = false; }, speech},
        {"band 2 switched off", 3000,
         [](EqualizerState &, VoiceSettings &v) { v.eqBandEnabled[2] = false; }, speech},
        {"band 2 back on", 3000, [](EqualizerState &, VoiceSettings &v) { v.eqBandEnabled[2] = true; }, speech},
        {"band 1 boosted", 800,
         [](EqualizerState &e, VoiceSettings &v) {
             v.eqDb[1] = 6.0f;
             configureEqualizer(e, v, 48000);
         },
         speech},
        {"band 1 flat again, gliding back", 20000,
         [](EqualizerState &e, VoiceSettings &v) {
             v.eqDb[1] = 0.0f;
             configureEqualizer(e, v, 48000);
         },
         speech},
        {"band 3 a low-pass, then flat by a type change", 1500,
         [](EqualizerState &e, VoiceSettings &v) {
             v.eqType[3] = 4;
             v.eqSlope[3] = 24;
             configureEqualizer(e, v, 48000);
         },
         speech},
        {"band 3 a flat shelf", 1500,
         [](EqualizerState &e, VoiceSettings &v) {
             v.eqType[3] = 1;
             v.eqSlope[3] = 12;
             configureEqualizer(e, v, 48000);
         },
         speech},
        {"snapped", 400, [](EqualizerState &e, VoiceSettings &v) { snapEqualizer(e, v); }, speech},
        {"a detector moved under a settled band", 400,
         [](EqualizerState &e, VoiceSettings &v) {
             // The band's gain is unchanged, but its detector must go on gliding even on frames
             // where the band is passed over.
             v.eqHz[5] = 7000.0f;
             configureEqualizer(e, v, 48000);
         },
         speech},
        {"module stage fading", 300, nullptr, speech, 0.0026008f, 0.25f},
        // Last: a glide step that is not finite poisons the glides for good.
        {"a glide step that is not finite", 8, nullptr, speech, inf},
        {"a NaN glide step", 8, nullptr, speech, nan},
    };

    VoiceSettings v;
    EqualizerState plain, fast;
    configureEqualizer(plain, v, 48000);
    snapEqualizer(plain, v);
    // Copied only after configuring and snapping, so both states start from the same bits.
    fast = plain;
    int passedOver = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        if (step.edit) {
            // Each state's edit must start from the same settings, so the second gets a copy taken
            // beforehand; both frame functions then read v.
            VoiceSettings w = v;
            step.edit(plain, v);
            step.edit(fast, w);
        }
        for (int f = 0; f < step.frames; ++f) {
            float a[2] = {step.input(f, 0), step.input(f, 1)};
            float b[2] = {a[0], a[1]};
            for (std::int8_t flat : fast.flatFor)
                passedOver += flat >= 0;
            referenceFrame(plain, v, a, 48000, step.k, step.m);
            equalizerFrame(fast, v, b, 48000, step.k, step.m);
            // Stops at the first difference, since the filter state would carry it into every
            // later frame.
            ASSERT_TRUE(sameBits(a, b, sizeof a)) << "frame " << f << ": " << a[0] << " " << b[0];
            const std::string field = differingField(plain, fast);
            ASSERT_TRUE(field.empty()) << field << " after frame " << f;
        }
    }
    // The steps add up to 39670 frames, so this asks for more than two and a half flagged entries
    // per frame on average.
    EXPECT_GT(passedOver, 100000); // the flag was really taken, not only its checks
}
