// The voice chain's dynamic equaliser. equalizerFrame runs on the owner's audio thread (no allocation; the
// dynamic bands redesign their first stage every 16th frame); configure only sets targets.

#include "effects/VoiceEqualizer.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace parv::voice {

namespace {

int stageCount(std::int32_t type, std::int32_t slope)
{
    // Only types 3 and 4 cascade: a slope of 48 uses four stages and 12 uses one. The division is
    // integral, so a slope under 12 would give no active stage.
    return type == 3 || type == 4 ? slope / 12 : 1;
}

int detectorType(std::int32_t type)
{
    // Types 1 and 2 listen through the two types that can cascade, with the numbers crossed; every
    // other type listens through type 6.
    return type == 1 ? 4 : type == 2 ? 3 : 6;
}

// Fills all four stages, using exact identities past the slope's count so that equalizerFrame can
// skip them. The current dynamic gain is included, so a configure in mid-movement does not drop
// it.
void designStages(EqualizerBand &band, const VoiceSettings &v, std::size_t i, int rate)
{
    const int d = stageCount(v.eqType[i], v.eqSlope[i]);
    const double gainDb = double(v.eqDb[i] + band.dynamicGainDb);
    for (int k = 0; k < 4; ++k) {
        if (k >= d) {
            band.stages[k].setTargets({1, 0, 0, 0, 0});
            continue;
        }
        double q = v.eqQ[i];
        // For two stages at the default Q of 0.707 the stage Qs come out as 0.541 and 1.307.
        // Another eqQ scales both in proportion; a single stage uses eqQ as it stands.
        if (d >= 2) // a Butterworth cascade at Q 0.707
            q = (double(v.eqQ[i]) / 0.707) / (2.0 * std::cos((2 * k + 1) * std::numbers::pi / (4.0 * d)));
        band.stages[k].setTargets(biquad(v.eqType[i], v.eqHz[i], q, gainDb, rate));
    }
}

// Every band settled flat under its switch and none dynamic: each would be passed over on its flag.
bool allPassedOver(const EqualizerState &e, const VoiceSettings &v)
{
    // The six flags of each array are compared as one integer whose two upper bytes stay zero. A
    // flatFor of -1 has all bits set and can match neither 0 nor 1, so an unsettled band always
    // fails the test.
    static_assert(sizeof(bool) == 1 && sizeof e.flatFor == 6 && sizeof v.eqBandEnabled == 6 && sizeof v.eqDynamic == 6);
    std::uint64_t flat = 0, on = 0, dynamic = 0;
    std::memcpy(&flat, e.flatFor.data(), 6);
    std::memcpy(&on, v.eqBandEnabled.data(), 6);
    std::memcpy(&dynamic, v.eqDynamic.data(), 6);
    return flat == on && dynamic == 0;
}

} // namespace

// Sets new targets for every band while filter histories, band mix and dynamic gain run on. Only a
// type or slope change restarts a band, because its old and new coefficients cannot be glided
// between sensibly.
void configureEqualizer(EqualizerState &e, const VoiceSettings &v, int rate)
{
    const float fs = float(rate);
    const float power = 1.0f - std::exp(-1.0f / (0.0100000007f * fs));
    for (std::size_t i = 0; i < 6; ++i) {
        EqualizerBand &band = e.bands[i];
        bool changed = false;
        if (v.eqType[i] != band.type || v.eqSlope[i] != band.slope) {
            // The copy must be taken before designStages re-targets the stages, as it carries the
            // old coefficients and history that the cross-fade plays out.
            band.previousStages = band.stages;
            band.crossfade = kEqCrossfade;
            band.type = v.eqType[i];
            band.slope = v.eqSlope[i];
            changed = true;
        }
        band.attackCoefficient = timeCoefficient(v.eqAttackMs[i], fs);
        band.releaseCoefficient = timeCoefficient(v.eqReleaseMs[i], fs);
        band.powerCoefficient = power;
        band.detector.setTargets(biquad(detectorType(v.eqType[i]), v.eqHz[i], v.eqQ[i], 0.0, rate));
        designStages(band, v, i, rate);
        // New targets may turn a former identity into a working stage, so the skip count and the
        // flat flag both have to be withdrawn.
        band.runStages = 4;
        e.flatFor[i] = -1;
        if (changed) {
            // A changed band starts clean at its new design and is faded in against the old cascade.
            for (Filter &stage : band.stages) {
                stage.snap();
                stage.clearHistory();
            }
        }
    }
}

// Runs the bands in series, each reading the frame the previous one left. Within a band the
// detector moves the dynamic gain first, then the stages glide and filter, and the result is
// blended in by bandMix and m.
void equalizerFrame(EqualizerState &e, const VoiceSettings &v, float *frame, int rate, float k, float m)
{
    e.input = {frame[0], frame[1]};
    // 2^32 is a multiple of 16, so the redesign rhythm survives the counter's wrap.
    const bool redesign = e.frameCounter % 16 == 0;
    // A settled flat band leaves a finite frame and every field of its own as they are when the glide step is
    // finite: it is passed over on its flag. Only a band that runs can change the frame.
    const bool finiteStep = std::isfinite(k);
    bool finite = std::isfinite(frame[0]) && std::isfinite(frame[1]);
    if (finite && finiteStep && allPassedOver(e, v)) {
        ++e.frameCounter;
        e.output = e.input;
        return;
    }
    for (std::size_t i = 0; i < 6; ++i) {
        EqualizerBand &band = e.bands[i];
        // The stored switch must equal the present one, so toggling a band brings it back into the
        // loop and its bandMix starts to glide.
        if (e.flatFor[i] == std::int8_t(v.eqBandEnabled[i]) && !v.eqDynamic[i] && finite && finiteStep)
            continue;
        e.flatFor[i] = -1;
        band.bandMix += ((v.eqBandEnabled[i] ? 1.0f : 0.0f) - band.bandMix) * k;
        band.detector.smooth(k);
        // A band whose dynamics were switched off keeps running here until its gain has returned
        // to within 0.00001 dB of zero; otherwise the last cut or boost would stay in the filter.
        if (v.eqDynamic[i] || std::fabs(band.dynamicGainDb) > 0.00001f) {
            const SamplePair d = band.detector.tickPair(SamplePair{frame[0], frame[1]});
            const float dl = float(d[0]);
            const float dr = float(d[1]);
            const float p = std::max(dl * dl, dr * dr);
            band.detectorPower += (p - band.detectorPower) * band.powerCoefficient;
            // The floor keeps the logarithm finite and puts silence at -180 dB.
            const float level = 10.0f * log10Fast(std::max(band.detectorPower, 1e-18f));
            float target = 0.0f;
            // The sign of the range picks cut or boost. With ratio 4, a level 8 dB over the
            // threshold and a range of -12, the amount is 6 and the target -6 dB.
            if (v.eqDynamic[i] && v.eqBandEnabled[i]) {
                const float amount = (1.0f - 1.0f / v.eqRatio[i]) * std::max(level - v.eqThresholdDb[i], 0.0f);
                target = std::copysign(std::min(amount, std::fabs(v.eqRangeDb[i])), v.eqRangeDb[i]);
            }
            // Attack applies while the gain moves further from 0 dB in either direction, release
            // while it returns.
            band.dynamicGainDb = follow(band.dynamicGainDb, target,
                                        std::fabs(target) > std::fabs(band.dynamicGainDb) ? band.attackCoefficient
                                                                                         : band.releaseCoefficient);
            // Types above 2 take no dynamic redesign; for the others the gain sits in stage 0
            // alone.
            if (redesign && v.eqType[i] <= 2)
                band.stages[0].setTargets(
                    biquad(v.eqType[i], v.eqHz[i], v.eqQ[i], double(v.eqDb[i] + band.dynamicGainDb), rate));
        }
        // Stages beyond the band's slope are exact identities: they are skipped, with the same result.
        int used = band.runStages;
        // Walks back from the last stage and stops at the first that is not an identity. At least
        // one stage remains for the flat test below.
        while (used > 1 && band.stages[used - 1].passesThrough())
            --used;
        band.runStages = used;
        // A flat band (a 0 dB bell or shelf) gives back every finite frame as it is: skip its arithmetic.
        if (used == 1 && band.crossfade == 0 && finite && band.stages[0].isUnity()) {
            const float on = v.eqBandEnabled[i] ? 1.0f : 0.0f;
            // The flag needs bandMix equal to its goal to the bit, since a skipped band no longer
            // glides and a small remainder would be frozen in.
            if (!v.eqDynamic[i] && std::fabs(band.dynamicGainDb) <= 0.00001f
                && std::bit_cast<std::uint32_t>(band.bandMix) == std::bit_cast<std::uint32_t>(on)
                && band.detector.settled())
                e.flatFor[i] = std::int8_t(v.eqBandEnabled[i]);
            continue;
        }
        for (int st = 0; st < used; ++st)
            band.stages[st].smooth(k);
        // The weight starts at 0 with crossfade at 256, so the first frame is entirely the old
        // cascade; at 128 both count half.
        const float f = band.crossfade > 0 ? 1.0f - float(band.crossfade) / float(kEqCrossfade) : 1.0f;
        SamplePair y{frame[0], frame[1]};
        for (int st = 0; st < used; ++st)
            y = band.stages[st].tickPair(y);
        float out[2] = {float(y[0]), float(y[1])};
        if (band.crossfade > 0) {
            SamplePair old{frame[0], frame[1]};
            // The old stages are ticked without smooth(), so they keep the coefficients they had
            // when copied.
            for (Filter &stage : band.previousStages)
                old = stage.tickPair(old);
            for (int c = 0; c < 2; ++c)
                out[c] = (out[c] - float(old[c])) * f + float(old[c]);
        }
        for (int c = 0; c < 2; ++c)
            frame[c] += (out[c] - frame[c]) * band.bandMix * m;
        if (band.crossfade > 0)
            --band.crossfade;
        // A band may have produced a non-finite sample, so the later bands must test the frame as
        // it is now.
        finite = std::isfinite(frame[0]) && std::isfinite(frame[1]);
    }
    ++e.frameCounter;
    e.output = {frame[0], frame[1]};
}

// Call it after configureEqualizer, since it jumps to the targets that call has set. The old
// cascade is copied last so that it matches the snapped one.
void snapEqualizer(EqualizerState &e, const VoiceSettings &v)
{
    for (std::size_t i = 0; i < 6; ++i) {
        EqualizerBand &band = e.bands[i];
        band.bandMix = v.eqBandEnabled[i] ? 1.0f : 0.0f;
        band.crossfade = 0;
        band.runStages = 4;
        e.flatFor[i] = -1;
        for (Filter &stage : band.stages)
            stage.snap();
        band.detector.snap();
        band.previousStages = band.stages;
    }
}

double equalizerResponse(const EqualizerState &e, double f, int rate, float m)
{
    // Frequencies are held between 0 and half the sample rate, and z stands for one frame of delay
    // at that frequency.
    const double w = f < 0.0 ? 0.0 : 2.0 * std::numbers::pi * std::min(f, rate / 2.0) / rate;
    const std::complex<double> z = std::polar(1.0, -w);
    auto cascade = [&](const std::array<Filter, 4> &stages) {
        std::complex<double> h = 1.0;
        for (const Filter &s : stages)
            h *= (s.b0 + s.b1 * z + s.b2 * z * z) / (1.0 + s.a1 * z + s.a2 * z * z);
        return h;
    };
    std::complex<double> h = 1.0;
    for (const EqualizerBand &band : e.bands) {
        std::complex<double> hb = cascade(band.stages);
        if (band.crossfade > 0) {
            const std::complex<double> ho = cascade(band.previousStages);
            // Same weighting as in equalizerFrame, so a curve read during a cross-fade matches
            // what is heard.
            hb = (hb - ho) * (1.0 - band.crossfade / 256.0) + ho;
        }
        // A band with bandMix 0, or a stage at m = 0, contributes a factor of exactly 1.
        h *= 1.0 + (hb - 1.0) * double(band.bandMix) * double(m);
    }
    const double magnitude = std::abs(h);
    return std::isfinite(magnitude) ? magnitude : 0.0;
}

} // namespace parv::voice
