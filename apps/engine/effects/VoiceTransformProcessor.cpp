// Voice morph and pitch correction, one frame at a time on the owner's audio thread. The constructor
// sizes every buffer; configure, reset and process only compute.

#include "effects/VoiceTransformProcessor.h"

#include "effects/VoicePitchDetector.h"
#include "effects/VoiceStageMath.h"
#include "effects/dsp/PitchShifter.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace parv::effects {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Non-finite samples count as 0, the rest stays within the node limit.
float sanitise(float x) { return voice::sanitise(x, 64.0f); }

// The formulas run in double and are narrowed once at the end, because 1 - exp(-x) for a tiny x
// would lose most of its digits in float.
float coefficient(double value) { return float(value); }

// The values every frame moves toward the settings.
struct Glide {
    float shift = 0, formant = 0, colour = 0, grain = 0, width = 1, wet = 0, gain = 1, low = 1, high = 1, drive = 1;
};

} // namespace

// Per-frame engine behind the public class. Each frame feeds the pitch detector, which sets a
// correction target. The smoothed shift then drives the shifter, and the coloured result is
// blended over a dry signal delayed by the same latency. Settings act only through computeTargets,
// so it must run after morph or correction changes.
struct VoiceTransformProcessor::Impl {
    int rate;
    pitch::Sizes sizes;
    // One-pole step sizes: c8 and c10 for 8 ms and 10 ms, a3 and a1 for cut-offs of 3000 Hz and
    // 1000 Hz. They are declared after rate because members initialise in declaration order and
    // these read it.
    float c8, c10, a3, a1;
    MorphSettings morph;
    CorrectionSettings correction;

    PitchShifter shifter;
    int latency = 0;
    std::vector<float> dry; // stereo, interleaved, `latency` frames
    int dryIndex = 0;

    // ring holds the decimated detector signal; linear is its unrolled copy, rewritten in full by
    // each analysis.
    std::vector<float> ring;
    std::vector<float> linear;
    int ringWrite = 0;
    int ringFill = 0;
    std::vector<double> difference;
    // Countdowns that act at zero and then reload. Starting at zero makes the first frame after a
    // reset store a sample, analyse and update the shifter.
    int decimationCount = 0;
    int hopCount = 0;
    int controlCount = 0;

    double power[2] = {};
    double detectorPower = 0.0;
    double lowPass[3] = {};
    int detectorChannel = 0;
    double colourState[2] = {};

    Glide target, value;
    float glide = 1.0f;         // correction glide coefficient
    float correctionTarget = 0; // semitones
    float correctionApplied = 0;
    float gate = 0;
    float activity = 0;
    // Last chosen MIDI note, handed back to chooseNote as the previous choice; -1 means none.
    int note = -1;
    bool engaged = false;
    bool formantCompensation = true;
    VoiceTransformTelemetry telemetry;

    explicit Impl(int sampleRate)
        : rate(sampleRate), sizes(pitch::sizesFor(sampleRate)), c8(coefficient(1.0 - std::exp(-1.0 / (0.008 * rate)))),
          c10(coefficient(1.0 - std::exp(-1.0 / (0.01 * rate)))),
          a3(coefficient(1.0 - std::exp(-kTwoPi * 3000.0 / rate))),
          a1(coefficient(1.0 - std::exp(-kTwoPi * 1000.0 / rate)))
    {
        if (!shifter.configure(2, sizes.block, sizes.interval))
            throw std::invalid_argument("voice transform shifter cannot be configured");
        // The dry line is exactly as long as the shifter's total delay, so dry and wet samples
        // blended in process belong to the same moment.
        latency = shifter.inputLatency() + shifter.outputLatency();
        dry.assign(std::size_t(latency) * 2, 0.0f);
        ring.assign(sizes.ringLength, 0.0f);
        linear.assign(sizes.ringLength, 0.0f);
        difference.assign(sizes.longestLag + 2, 0.0);
    }

    void computeTargets()
    {
        // With morph off, m is 0 and each morph target falls to its neutral value. Width is scaled
        // around 1: width 1.4 at strength 0.5 gives 1.2.
        const float m = morph.enabled ? morph.strength : 0.0f;
        target.shift = m * morph.semitones;
        target.formant = m * morph.formantSemitones;
        target.colour = m * morph.color;
        target.grain = m * morph.grain;
        target.width = (morph.width - 1.0f) * m + 1.0f;
        // With morph on, its wet share also scales the pitch correction; correction alone runs
        // fully wet.
        target.wet = morph.enabled ? morph.wet : (correction.enabled ? 1.0f : 0.0f);
        target.gain = morph.enabled ? float(std::pow(10.0, morph.outputDb / 20.0)) : 1.0f;
        // Colour tilts the two bands in opposite directions by up to 6 dB per unit: colour 1 gives
        // low about 0.50 and high about 2.0.
        target.low = float(std::pow(10.0, -6.0 * target.colour / 20.0));
        target.high = float(std::pow(10.0, 6.0 * target.colour / 20.0));
        target.drive = float(std::pow(10.0, 12.0 * target.grain / 20.0));
        // A speed of 0 gives 1, so the correction jumps in one frame and the division by zero is
        // avoided. At 48000 Hz, 20 ms gives about 0.00104 per frame.
        glide = correction.speedMs > 0.0f ? coefficient(1.0 - std::exp(-1.0 / (correction.speedMs * rate * 0.001)))
                                          : 1.0f;
        formantCompensation = correction.preserveFormants || morph.enabled;
    }

    // Clears only the target. correctionApplied is left alone so that smooth glides it back to 0
    // instead of stepping the pitch.
    void unvoiced(float confidence)
    {
        note = -1;
        correctionTarget = 0.0f;
        telemetry.inputHz = 0.0f;
        telemetry.targetHz = 0.0f;
        telemetry.targetMidi = -1;
        telemetry.voiced = false;
        telemetry.confidence = confidence;
    }

    void analyse()
    {
        // Oldest first in one run, so the difference loops index without wrapping.
        for (int i = 0; i < sizes.ringLength; ++i)
            linear[i] = ring[(ringWrite + i) % sizes.ringLength];
        // Until the ring has filled, the unwritten zeros come first in linear and the real samples
        // sit at its end; ringFill tells the detector how many are real.
        const pitch::Detection found =
            pitch::detect(linear.data(), ringFill, detectorPower, sizes, correction.minConfidence, difference.data());
        if (!found.voiced) {
            unvoiced(found.confidence);
            return;
        }
        const float hz = std::clamp(float(found.hz), 80.0f, 1000.0f);
        const float midi = 12.0f * std::log2(hz / correction.referenceHz) + 69.0f;
        note = pitch::chooseNote(midi, note, correction);
        const float offset = float(note) - midi;
        // The result is in semitones; cents appear only for the tolerance test. With a 440 Hz
        // reference, 450 Hz is MIDI 69.39; if note 69 is chosen, the offset is -38.9 cents, and
        // strength 0.5 gives about -0.19. An offset equal to the tolerance is left uncorrected.
        correctionTarget =
            correction.enabled && std::fabs(100.0f * offset) > correction.toleranceCents
                ? 100.0f * offset * 0.01f * correction.strength
                : 0.0f;
        telemetry.inputHz = hz;
        telemetry.confidence = found.confidence;
        telemetry.voiced = hz > 0.0f;
        telemetry.targetMidi = note;
        telemetry.targetHz = note >= 0 ? float(correction.referenceHz * std::exp2((note - 69) / 12.0)) : 0.0f;
    }

    void detectorInput(float left, float right)
    {
        power[0] += c10 * (double(left) * left - power[0]);
        power[1] += c10 * (double(right) * right - power[1]);
        // The detector follows one channel and switches only when the other is more than 1.5 times
        // as powerful, so near-equal channels don't make it flip back and forth.
        if (power[1 - detectorChannel] > 1.5 * power[detectorChannel])
            detectorChannel = 1 - detectorChannel;
        const double x = detectorChannel == 0 ? left : right;
        // Three cascaded low-passes weaken content that would alias when decimated. They must run
        // on every frame, including those whose output is not stored.
        lowPass[0] += a3 * (x - lowPass[0]);
        lowPass[1] += a3 * (lowPass[0] - lowPass[1]);
        lowPass[2] += a3 * (lowPass[1] - lowPass[2]);
        detectorPower += c10 * (x * x - detectorPower);
        if (decimationCount == 0) {
            decimationCount = sizes.decimation;
            ring[ringWrite] = float(lowPass[2]);
            ringWrite = (ringWrite + 1) % sizes.ringLength;
            ringFill = std::min(sizes.ringLength, ringFill + 1);
            // hopCount counts stored samples, not frames, so an analysis runs once every hop *
            // decimation frames.
            if (hopCount == 0) {
                hopCount = sizes.hop;
                analyse();
            }
            --hopCount;
        }
        --decimationCount;
    }

    void smooth()
    {
        // Each call covers a fraction c8 of the remaining distance, about 63% after 8 ms. The band
        // gains and drive glide directly, which spares a pow per frame.
        auto toward = [this](float &v, float t) { v += c8 * (t - v); };
        toward(value.shift, target.shift);
        toward(value.formant, target.formant);
        toward(value.colour, target.colour);
        toward(value.grain, target.grain);
        toward(value.width, target.width);
        toward(value.wet, target.wet);
        toward(value.gain, target.gain);
        toward(value.low, target.low);
        toward(value.high, target.high);
        toward(value.drive, target.drive);
        correctionApplied += glide * (correctionTarget - correctionApplied);
        toward(gate, telemetry.voiced ? 1.0f : 0.0f);
    }

    // Semitones become frequency ratios: 12 gives 2, -12 gives 0.5. The formant base is the
    // detected pitch as a fraction of the sample rate, and 0 while unvoiced.
    void updateShifter(float totalShift)
    {
        shifter.setTransposeFactor(std::exp2(totalShift / 12.0));
        shifter.setFormantFactor(std::exp2(value.formant / 12.0), formantCompensation);
        shifter.setFormantBase(double(telemetry.inputHz) / rate);
    }

    void process(float &left, float &right)
    {
        // Cleaning comes first because a single NaN would stay in the recursive filters and the
        // power averages until a reset.
        const float inL = sanitise(left), inR = sanitise(right);
        telemetry.inputPeak = std::max(std::fabs(inL), std::fabs(inR));
        detectorInput(inL, inR);

        // Read before overwriting: the slot still holds the input from latency frames ago.
        const float dryL = dry[2 * dryIndex], dryR = dry[2 * dryIndex + 1];
        dry[2 * dryIndex] = inL;
        dry[2 * dryIndex + 1] = inR;
        dryIndex = dryIndex + 1 == latency ? 0 : dryIndex + 1;

        smooth();
        // A latch. Once a correction has been needed, it holds through moments when the singer is
        // in tune, so activity doesn't pump between dry and wet. It releases when correction is
        // off, its strength is 0 or the voicing gate has faded out.
        if (!correction.enabled || correction.strength == 0.0f || gate < 0.00001f)
            engaged = false;
        else if (std::fabs(correctionTarget) > 0.00001f)
            engaged = true;
        const float total = correctionApplied + value.shift;

        if (controlCount == 0) {
            controlCount = sizes.interval;
            updateShifter(total);
        }
        --controlCount;
        float wet[2] = {inL, inR};
        shifter.process(wet, wet);

        for (int c = 0; c < 2; ++c) {
            // Splits at 1000 Hz into a low part and the remainder; with both gains at 1 they add
            // back to the input.
            colourState[c] += a1 * (double(wet[c]) - colourState[c]);
            const double low = colourState[c];
            wet[c] = float(value.low * low + value.high * (wet[c] - low));
        }
        const float q = value.grain;
        // Dividing tanh by the drive keeps quiet samples near their level while peaks are
        // squashed: at drive 4, 0.5 becomes about 0.24.
        if (q > 0.000001f)
            for (float &y : wet)
                y = (1.0f - q) * y + q * std::tanh(value.drive * y) / value.drive;
        const float mid = (wet[0] + wet[1]) * 0.5f;
        const float side = (wet[0] - wet[1]) * 0.5f * value.width;

        // Tests the smoothed values rather than the targets, so the wet path stays in until a
        // setting has actually glided back to neutral.
        const bool active = engaged || std::fabs(total) >= 0.00001f || std::fabs(value.formant) >= 0.00001f
            || std::fabs(value.colour) >= 0.00001f || value.grain >= 0.00001f
            || std::fabs(value.width - 1.0f) >= 0.00001f;
        activity += c8 * ((active ? 1.0f : 0.0f) - activity);
        // Ends the endless exponential decay, making k exactly 0 and the output purely the delayed
        // dry signal times the gain.
        if (activity < 0.0000001f)
            activity = 0.0f;

        // All three must be open for the wet signal to be heard, so unvoiced passages return to
        // dry even when only morph is on. The output gain applies either way.
        const float k = value.wet * gate * activity;
        left = sanitise((dryL + (mid + side - dryL) * k) * value.gain);
        right = sanitise((dryR + (mid - side - dryR) * k) * value.gain);
        telemetry.outputPeak = std::max(std::fabs(left), std::fabs(right));
        telemetry.correctionCents = 100.0f * correctionApplied;
        telemetry.appliedSemitones = total;
    }

    // Clears signal history but keeps morph and correction. The shifter's neutral factors last
    // only until the next frame, where controlCount at 0 triggers updateShifter.
    void reset()
    {
        shifter.reset();
        shifter.setTransposeFactor(1.0);
        shifter.setFormantFactor(1.0, false);
        std::fill(dry.begin(), dry.end(), 0.0f);
        std::fill(ring.begin(), ring.end(), 0.0f);
        std::fill(difference.begin(), difference.end(), 0.0);
        dryIndex = ringWrite = ringFill = 0;
        decimationCount = hopCount = controlCount = 0;
        power[0] = power[1] = detectorPower = 0.0;
        lowPass[0] = lowPass[1] = lowPass[2] = 0.0;
        colourState[0] = colourState[1] = 0.0;
        detectorChannel = 0;
        note = -1;
        engaged = false;
        correctionTarget = correctionApplied = gate = 0.0f;
        telemetry = VoiceTransformTelemetry{};
        computeTargets();
        // Starts on the settings with no glide; computeTargets must have run just before.
        value = target;
        const float m = morph.enabled ? morph.strength : 0.0f;
        const float change = std::fabs(m * morph.semitones) + std::fabs(m * morph.formantSemitones)
            + std::fabs(m * morph.color) + m * morph.grain + std::fabs(target.width - 1.0f);
        // A morph that changes the sound starts with activity open. Correction isn't counted, as
        // its target was just zeroed; the gate still fades in from 0 with the first voiced
        // detection.
        activity = change > 0.00001f ? 1.0f : 0.0f;
    }
};

VoiceTransformProcessor::VoiceTransformProcessor(int sampleRate)
{
    // Checked before Impl is built, since its sizes and coefficients are derived from the rate.
    if (sampleRate < 8000 || sampleRate > 96000)
        throw std::invalid_argument("voice transform sample rate must be 8000..96000");
    impl_ = std::make_unique<Impl>(sampleRate);
    impl_->reset();
}

VoiceTransformProcessor::~VoiceTransformProcessor() = default;

bool VoiceTransformProcessor::configure(MorphSettings const &morph, CorrectionSettings const &correction)
{
    // A rejected pair leaves the earlier settings wholly in force. An accepted one moves only the
    // targets, so sound in progress glides to it without a reset.
    if (!valid(morph, correction))
        return false;
    impl_->morph = morph;
    impl_->correction = correction;
    impl_->computeTargets();
    return true;
}

void VoiceTransformProcessor::reset() { impl_->reset(); }
void VoiceTransformProcessor::process(float &left, float &right) { impl_->process(left, right); }
VoiceTransformTelemetry const &VoiceTransformProcessor::telemetry() const { return impl_->telemetry; }
int VoiceTransformProcessor::latencyFrames() const { return impl_->latency; }

int VoiceTransformProcessor::analysisWindowFrames() const
{
    // The ring's span converted from decimated samples back to input frames.
    return impl_->sizes.decimation * impl_->sizes.ringLength;
}

int VoiceTransformProcessor::decisionLatencyFrames() const
{
    const pitch::Sizes &s = impl_->sizes;
    // Sums the waits in turn: a hop until the next analysis, a ring full of new signal, an
    // interval until the shifter is updated, and the shifter's output delay. Ring and hop count
    // decimated samples, hence the factor.
    return (s.hop + s.ringLength) * s.decimation + s.interval + impl_->shifter.outputLatency();
}

int VoiceTransformProcessor::tailFrames() const { return 3 * impl_->sizes.block; }

} // namespace parv::effects
