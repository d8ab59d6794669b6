// Audio thread: no allocation, no lock.
#include "effects/pro/MultibandCompressor.h"

#include "effects/VoiceModule.h"
#include "effects/pro/ProSample.h"

#include <algorithm>
#include <cmath>

namespace parv::pro {

namespace {

// This is 1/sqrt(2): two such second-order sections in series form a fourth-order Linkwitz-Riley
// slope, whose low and high outputs sum to an all-pass.
constexpr double kButterworthQ = 0.7071067811865475;
constexpr int kDesignerHighPass = 3;
constexpr int kDesignerLowPass = 4;

bool validBand(const MultibandSettings::Band &band)
{
    return within(band.thresholdDb, -60.0f, 0.0f) && within(band.ratio, 1.0f, 20.0f) && within(band.kneeDb, 0.0f, 24.0f)
        && within(band.attackMs, 0.1f, 200.0f) && within(band.releaseMs, 10.0f, 2000.0f)
        && within(band.rangeDb, 0.0f, 24.0f) && within(band.outputDb, -12.0f, 12.0f);
}

// Static gain reduction in dB for a level `over` dB above threshold.
float reductionFor(float over, const MultibandSettings::Band &band)
{
    // A ratio of 4 gives a slope of 0.75, so 12 dB over the threshold asks for 9 dB of reduction
    // before the range limit.
    const float slope = 1.0f - 1.0f / band.ratio;
    const float k = band.kneeDb;
    float reduction = std::max(over, 0.0f) * slope;
    // The quadratic knee meets the straight lines at both ends: 0 at -k/2 and slope * k/2 at +k/2.
    // With a 6 dB knee and ratio 4, a level exactly at the threshold gets 9 * 0.75 / 12, about
    // 0.56 dB.
    if (k > 0.0f && over > -k / 2.0f && over < k / 2.0f)
        reduction = (over + k / 2.0f) * (over + k / 2.0f) * slope / (2.0f * k);
    return std::clamp(reduction, 0.0f, band.rangeDb);
}

} // namespace

// Replaces coefficients only; the filter memory stays until reset.
void MultibandCompressor::Split::tune(double frequency, int sampleRate)
{
    const auto lp = VoiceModule::coefficients(kDesignerLowPass, frequency, kButterworthQ, 0.0, sampleRate);
    const auto hp = VoiceModule::coefficients(kDesignerHighPass, frequency, kButterworthQ, 0.0, sampleRate);
    for (Biquad &section : lowPass_)
        section.setCoefficients(lp);
    for (Biquad &section : highPass_)
        section.setCoefficients(hp);
}

void MultibandCompressor::Split::reset()
{
    for (Biquad &section : lowPass_)
        section.clear();
    for (Biquad &section : highPass_)
        section.clear();
}

// Each call advances the filter memory of that channel, so it must run exactly once per sample and
// channel.
void MultibandCompressor::Split::process(float sample, int channel, float &low, float &high)
{
    low = lowPass_[1].tick(lowPass_[0].tick(sample, channel), channel);
    high = highPass_[1].tick(highPass_[0].tick(sample, channel), channel);
}

MultibandCompressor::MultibandCompressor(int sampleRate)
    : sampleRate_(sampleRate)
{
    configure(MultibandSettings{});
}

bool MultibandCompressor::configure(const MultibandSettings &settings)
{
    const int count = settings.bandCount;
    if (count < 1 || count > kMaxBands)
        return false;
    // Unused crossover slots are checked too, so a NaN beyond the active bands also rejects the
    // record.
    for (float crossover : settings.crossovers)
        if (!std::isfinite(crossover))
            return false;
    const float highest = 0.4f * static_cast<float>(sampleRate_);
    for (int c = 0; c < count - 1; ++c) {
        const float f = settings.crossovers[c];
        // Neighbours need a ratio above 1.3: after 200 Hz the next crossover must lie above 260
        // Hz.
        if (f < 30.0f || f > highest || (c > 0 && !(f > 1.3f * settings.crossovers[c - 1])))
            return false;
    }
    // Once an enabled frame has run, the band layout is frozen until reset, because the filters
    // hold memory belonging to it; band parameters may still change.
    if (started_ && (count != settings_.bandCount || settings.crossovers != settings_.crossovers))
        return false;
    for (const auto &band : settings.bands)
        if (!validBand(band))
            return false;

    // Every check comes before this line, so a rejected record leaves the settings and filters as
    // they were.
    settings_ = settings;
    for (int c = 0; c < count - 1; ++c) {
        crossover_[c].tune(settings.crossovers[c], sampleRate_);
        // Row b holds the later crossovers that band b must also pass through; with three bands
        // only [0][1] is used.
        for (int b = 0; b < c; ++b)
            compensation_[b][c].tune(settings.crossovers[c], sampleRate_);
    }
    for (int b = 0; b < kMaxBands; ++b) {
        bands_[b].attackCoef = 1.0f - std::exp(-1.0f / (settings.bands[b].attackMs * sampleRate_ * 0.001f));
        bands_[b].releaseCoef = 1.0f - std::exp(-1.0f / (settings.bands[b].releaseMs * sampleRate_ * 0.001f));
    }
    return true;
}

void MultibandCompressor::reset()
{
    for (Split &split : crossover_)
        split.reset();
    for (auto &row : compensation_)
        for (Split &split : row)
            split.reset();
    // appliedDb and gain are left alone: they are a matching pair, and process refreshes both when
    // the applied level differs.
    for (BandState &band : bands_) {
        band.envelope = 0.0f;
        band.reductionDb = 0.0f;
    }
    started_ = false;
}

void MultibandCompressor::process(float &left, float &right)
{
    // Bypassed frames do not set started_, so the layout can still change before the first enabled
    // one.
    if (!settings_.enabled)
        return;
    started_ = true;
    const int count = settings_.bandCount;
    float band[kMaxBands][2];
    float *samples[2] = {&left, &right};
    for (int channel = 0; channel < 2; ++channel) {
        float x = guardSample(*samples[channel]);
        for (int c = 0; c < count - 1; ++c) {
            float low, high;
            crossover_[c].process(x, channel, low, high);
            // The lower band hears every later crossover as an all-pass, so the bands stay in phase.
            for (int k = c + 1; k < count - 1; ++k) {
                float l, h;
                compensation_[c][k].process(low, channel, l, h);
                low = l + h;
            }
            band[c][channel] = low;
            x = high;
        }
        // The top band is what remains after the last crossover and needs no compensation; with
        // one band it is the whole input.
        band[count - 1][channel] = x;
    }

    float outLeft = 0.0f, outRight = 0.0f;
    for (int b = 0; b < count; ++b) {
        BandState &state = bands_[b];
        const auto &params = settings_.bands[b];
        // The louder channel drives one envelope for both, so they get equal gain and the stereo
        // image does not shift.
        const float peak = std::max(std::fabs(band[b][0]), std::fabs(band[b][1]));
        state.envelope += (peak - state.envelope) * (peak > state.envelope ? state.attackCoef : state.releaseCoef);
        // The floor keeps log10 finite in silence, where the level reads -240 dB.
        const float level = 20.0f * std::log10(std::max(state.envelope, 1e-12f));
        state.reductionDb = reductionFor(level - params.thresholdDb, params);
        const float appliedDb = params.outputDb - state.reductionDb;
        // The power function runs only when the applied level moves, so steady passages reuse the
        // stored gain.
        if (appliedDb != state.appliedDb) {
            state.appliedDb = appliedDb;
            state.gain = std::pow(10.0f, appliedDb / 20.0f);
        }
        outLeft += band[b][0] * state.gain;
        outRight += band[b][1] * state.gain;
    }
    left = outLeft;
    right = outRight;
}

} // namespace parv::pro
