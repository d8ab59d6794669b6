// The voice chain's expander, compressor and de-esser. Per-frame functions run on the owner's audio thread
// and allocate nothing; the configure functions only compute coefficients.

#include "effects/VoiceDynamics.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace parv::voice {

// Only coefficients change here; the filter states, envelope, hold counter and gain carry on, so
// settings can change while sound is running.
void configureExpander(ExpanderState &e, const VoiceSettings &v, int rate)
{
    const float fs = float(rate);
    e.attackCoefficient = timeCoefficient(v.gateAttackMs, fs);
    e.releaseCoefficient = timeCoefficient(v.gateReleaseMs, fs);
    e.highPassCoefficient = cutCoefficient(v.gateSidechainHPHz, fs);
    // A coefficient of 1 makes the low-pass state equal its input on every frame, which bypasses
    // the filter. At 48000 Hz this applies to cutoffs from 21600 Hz up.
    e.lowPassCoefficient = v.gateSidechainLPHz >= 0.45f * fs ? 1.0f : cutCoefficient(v.gateSidechainLPHz, fs);
}

// Filters a copy of the frame, follows the louder channel's peak, and turns that level into one
// gain for both channels, so the stereo balance holds. The filtered copy only steers the gain; the
// frame itself is multiplied unfiltered.
void expanderFrame(ExpanderState &e, const VoiceSettings &v, float *frame, int rate, float m)
{
    float peak = 0.0f;
    for (int c = 0; c < 2; ++c) {
        const float x = frame[c];
        e.highPassState[c] += (x - e.highPassState[c]) * e.highPassCoefficient;
        // With a zero coefficient the high-pass state stays frozen at whatever it last held, so x
        // is taken directly instead of subtracting that stale offset.
        const float h = e.highPassCoefficient > 0.0f ? x - e.highPassState[c] : x;
        e.lowPassState[c] += (h - e.lowPassState[c]) * e.lowPassCoefficient;
        e.sidechain[c] = e.lowPassState[c];
        peak = std::max(peak, std::fabs(e.sidechain[c]));
    }
    const float coefficients[2] = {e.releaseCoefficient, e.attackCoefficient}; // picked, not branched on
    e.envelope = follow(e.envelope, peak, coefficients[e.envelope < peak]);
    const float level = levelDb(e.envelope);

    // Reaching the threshold opens the gate and rearms the hold, e.g. 120 ms at 48000 Hz is 5760
    // frames. Below it the hold runs out first, and only then can a level under threshold minus
    // hysteresis close the gate. Between those two levels the gate keeps its state.
    if (level >= v.gateThresholdDb) {
        e.open = true;
        e.holdFrames = float(rate) * (v.gateHoldMs * 0.001f);
    } else if (e.holdFrames > 0.0f) {
        e.holdFrames -= 1.0f;
    } else if (level < v.gateThresholdDb - v.gateHysteresisDb) {
        e.open = false;
    }

    float r = 0.0f;
    // An open gate whose level has dropped below the threshold gets no reduction, which is how
    // hold and hysteresis reach the gain. Closed, with ratio 4, no knee and a level 10 dB under
    // the threshold, r is 30 dB before the range limits it.
    if (!(e.open && level < v.gateThresholdDb)) {
        const float d = v.gateThresholdDb - level;
        const float knee = v.gateKneeDb;
        // The quadratic is 0 at d = -knee/2 and (ratio - 1) * knee/2 at d = knee/2, so it meets
        // the straight pieces on both sides without a step.
        if (knee > 0.0f && d > -knee / 2 && d < knee / 2)
            r = (v.gateRatio - 1.0f) * (d + knee / 2) * (d + knee / 2) / (2.0f * knee);
        else if (d > 0.0f)
            r = (v.gateRatio - 1.0f) * d;
        r = std::min(r, v.gateRangeDb);
    }
    const float target = r == 0.0f ? 1.0f : exp10Fast(-r / 20.0f);
    // Attack applies when the gain rises (opening) and release when it falls (closing), the
    // reverse of the compressor and de-esser.
    e.gain = follow(e.gain, target, coefficients[e.gain < target]);
    const float g = (e.gain - 1.0f) * m + 1.0f;
    frame[0] *= g;
    frame[1] *= g;
}

void configureCompressor(CompressorState &c, const VoiceSettings &v, int rate)
{
    const float fs = float(rate);
    c.attackCoefficient = timeCoefficient(v.attackMs, fs);
    c.releaseCoefficient = timeCoefficient(v.releaseMs, fs);
    c.highPassCoefficient = cutCoefficient(v.compressorSidechainHPHz, fs);
    c.rmsCoefficient = timeCoefficient(v.compressorRmsMs, fs);
}

// The level step must come first because it advances the detector that the target depends on.
// Makeup lies inside the blend, so at m * c.mix = 0 the frame passes with neither reduction nor
// makeup.
void compressorFrame(CompressorState &c, const VoiceSettings &v, float *frame, float m, int meanSquares)
{
    const double target = compressorTarget(v, compressorLevel(c, v, frame, meanSquares));
    const float g = compressorFollow(c, target, c.makeup, m * c.mix);
    frame[0] *= g;
    frame[1] *= g;
}

namespace {

// Bandwidth in octaves that a band-pass with this alpha realises at w0.
double realisedBandwidth(double alpha, double w0)
{
    // The half-power edges lie where |cos w - cos w0| = alpha * sin w, which solves to centre -
    // spread and centre + spread. For w0 between 0 and pi the lower edge stays above zero, so the
    // logarithm is defined.
    const double centre = std::acos(std::cos(w0) / std::hypot(1.0, alpha));
    const double spread = std::atan(alpha);
    return std::log2((centre + spread) / (centre - spread));
}

} // namespace

// The detector's window length and ratios are set only in the exact branch, since only module
// records run updateActivity.
void configureDeesser(DeesserState &d, const VoiceSettings &v, int rate, bool exactBandwidth)
{
    const float fs = float(rate);
    d.attackCoefficient = timeCoefficient(v.deessAttackMs, fs);
    d.releaseCoefficient = timeCoefficient(v.deessReleaseMs, fs);
    const double w0 = 2.0 * std::numbers::pi * double(v.deessHz) / rate;
    const double bandwidth = v.deessBandwidthOct;
    double alpha;
    if (exactBandwidth) {
        const double alpha0 = std::sin(w0) * std::sinh(0.34657359027997264 * bandwidth * w0 / std::sin(w0));
        alpha = alpha0;
        if (realisedBandwidth(alpha0, w0) > bandwidth) {
            // Realised bandwidth grows with alpha, so lo always gives at most the requested
            // bandwidth and hi more than it. After 36 halvings the bracket is alpha0 / 2^36 wide.
            double lo = 0.0, hi = alpha0;
            for (int i = 0; i < 36; ++i) {
                const double mid = (lo + hi) / 2;
                (realisedBandwidth(mid, w0) > bandwidth ? hi : lo) = mid;
            }
            alpha = (lo + hi) / 2;
        }
        d.windowLength = std::max(1, int(std::ceil(0.005 * rate)));
        d.powerCoefficient = 1.0 - std::exp(-1.0 / (0.001 * rate));
        // The detector compares powers, hence the division by 10. A threshold of -20 dB gives an
        // onset ratio of 0.01 and a release ratio of about 0.005; the 3 dB gap stops the detector
        // from chattering.
        d.onsetRatio = std::pow(10.0f, v.deessThresholdDb / 10.0f);
        d.releaseRatio = std::pow(10.0f, (v.deessThresholdDb - 3.0f) / 10.0f);
    } else {
        const double twoB = std::pow(2.0, bandwidth);
        // One octave gives twoB = 2 and q = 1.414. The bandwidth must be above zero, or the
        // divisor vanishes.
        const double q = std::sqrt(twoB) / (twoB - 1.0);
        alpha = std::sin(w0) / (2.0 * q);
    }
    const double a0 = 1.0 + alpha;
    // The band-pass has unity gain at its centre, so deesserFrame can remove the band by
    // subtracting it. These are targets; the running coefficients approach them in smooth().
    d.bandFilter.setTargets({alpha / a0, 0.0, -alpha / a0, -2.0 * std::cos(w0) / a0, (1.0 - alpha) / a0});
}

void DeesserState::setActivityMode(bool on)
{
    // Returning early lets every configure call this without disturbing a running detector.
    if (on == activityGate)
        return;
    activityGate = on;
    window = {};
    previousWindow = {};
    releaseCount = onsetCount = 0;
    inputPower = {};
    bandPower = {};
    active = true;
}

// Decides, once per frame, whether the band is strong enough relative to the whole input to allow
// a cut. p and q are the frame's input and band peaks; wants tells whether the curve asks for a
// cut at all.
void DeesserState::updateActivity(float p, float q, bool wants)
{
    window.inputEnergy += double(p) * p;
    window.bandEnergy += double(q) * q;
    window.inputPeak = std::max(window.inputPeak, p);
    window.bandPeak = std::max(window.bandPeak, q);
    window.frames += 1;

    auto cascade = [g = powerCoefficient](std::array<double, 4> &stages, double input) {
        for (double &stage : stages) {
            stage += (input - stage) * g;
            // A stage decaying on zero input is cut to exact zero before it reaches denormal
            // range. Each stage feeds the next, so they reach zero one after another.
            if (input == 0.0 && stage < 1e-30)
                stage = 0.0;
            input = stage;
        }
    };
    cascade(inputPower, double(p) * p);
    cascade(bandPower, double(q) * q);
    const double pin = inputPower[3];
    const double pband = bandPower[3];
    const bool quiet =
        window.bandEnergy + previousWindow.bandEnergy <= double(previousWindow.frames + window.frames) * 1e-16;
    const double floor = std::max(1e-16, pin);
    // Restarts both followers from the highest peaks of the current and previous windows,
    // replacing slowly decaying history. deesserFrame reads inputEnvelope right after this call.
    auto reseed = [&] {
        inputEnvelope = std::max(window.inputPeak, previousWindow.inputPeak);
        envelope = std::max(window.bandPeak, previousWindow.bandPeak);
    };

    if (active) {
        if (!quiet && pband >= floor * releaseRatio) {
            // One frame above the release ratio restarts the count, so going inactive takes
            // windowLength frames in a row, 240 at 48000 Hz.
            releaseCount = 0;
        } else if (++releaseCount >= windowLength) {
            active = false;
        }
        onsetCount = 0;
        if (!active && wants)
            reseed();
    } else if (!quiet && pband >= floor * onsetRatio) {
        // Onset takes effect on a single frame, so the start of a loud band is not missed.
        active = true;
        releaseCount = 0;
        onsetCount = 0;
    } else if (wants) {
        if (++onsetCount >= windowLength) {
            onsetCount = 0;
            reseed();
        }
    } else {
        onsetCount = 0;
    }
    // Keeping the finished window means the peaks and energies used above reach back at least one
    // full window once the first has filled.
    if (window.frames >= windowLength) {
        previousWindow = window;
        window = {};
    }
}

void deesserFrame(DeesserState &d, const VoiceSettings &v, float *frame, float k, float offsetDb, float m,
                  bool moduleFamily)
{
    const float inputPeak = std::max(std::fabs(frame[0]), std::fabs(frame[1]));
    d.bandFilter.smooth(k);
    const SamplePair band = d.bandFilter.tickPair(SamplePair{frame[0], frame[1]});
    d.band[0] = float(band[0]);
    d.band[1] = float(band[1]);
    const float peak = std::max({0.0f, std::fabs(d.band[0]), std::fabs(d.band[1])});
    const float coefficients[2] = {d.releaseCoefficient, d.attackCoefficient}; // picked, not branched on
    d.envelope = follow(d.envelope, peak, coefficients[d.envelope < peak]);

    auto reduction = [&](float offset) {
        // offsetDb shifts the measured level before the threshold. With ratio 4, a level 8 dB over
        // gives 6 dB of reduction, then limited by the range.
        const float over = levelDb(d.envelope) + offset - v.deessThresholdDb;
        const float r = over > 0.0f ? (1.0f - 1.0f / v.deessRatio) * over : 0.0f;
        return std::min(r, v.deessRangeDb);
    };
    const bool gated = moduleFamily && d.activityGate;
    if (gated) {
        const bool wants = reduction(offsetDb) * v.deessAmount > 0.0f;
        d.updateActivity(inputPeak, peak, wants);
        // The offset is worked out again because updateActivity may just have reseeded
        // inputEnvelope; the caller's value would be stale.
        offsetDb = d.inputEnvelope > 1e-8f ? d.relativeWeight * -levelDb(d.inputEnvelope) : 0.0f;
    }
    const float cut = v.deessAmount * reduction(offsetDb);
    double target = cut == 0.0f ? 1.0 : exp10Fast(-cut / 20.0f);
    // An inactive detector only changes the target, so the gain returns at the release rate
    // instead of jumping.
    if (gated && !d.active)
        target = 1.0;
    d.gain = follow(d.gain, target, coefficients[d.gain > target]);
    const double reduce = 1.0 - d.gain;
    for (int c = 0; c < 2; ++c) {
        const double x = frame[c];
        // A nonzero mode turns the whole signal down; mode 0 subtracts only the filtered band. At
        // gain 0.5 and m = 1 that is 0.5 * x against x - 0.5 * band.
        frame[c] = v.deessMode != 0 ? float(x - reduce * x * m) : float(x - double(d.band[c]) * reduce * m);
    }
}

} // namespace parv::voice
