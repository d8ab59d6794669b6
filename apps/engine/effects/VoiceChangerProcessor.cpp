// The spectral voice changer, one frame at a time on the owner's audio thread. The constructor sizes
// the shifter, the dry delay and the centroid analyser; configure, reset and process only compute.

#include "effects/VoiceChangerProcessor.h"

#include "effects/BiquadFilter.h"
#include "effects/VoiceStageMath.h"
#include "effects/dsp/PitchShifter.h"

#include <parv/dsp/RealFft.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace parv::effects {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr int kCentroidSize = 2048;
// Consecutive analyses share 1536 of their 2048 samples; at 48000 Hz one runs about every 10.7 ms.
constexpr int kCentroidHop = 512;

// Non-finite samples count as 0, the rest stays within the node limit.
float sanitise(float x) { return voice::sanitise(x, 64.0f); }

float pitchShift(const VoiceChangerSettings &s) { return s.semitones + 0.01f * s.cents; }
float formantShift(const VoiceChangerSettings &s) { return s.formantSemitones + 0.01f * s.formantCents; }
// Decides at construction whether a shifter is built, and in configure whether new settings still
// fit the processor.
bool needsShifter(const VoiceChangerSettings &s) { return pitchShift(s) != 0.0f || formantShift(s) != 0.0f; }

// One smoothed value: glides by c8 and lands exactly once close enough.
struct Smoothed {
    float value = 0.0f;
    // Moves the fraction c8 of the remaining distance. At 5000 a float step is about 0.0005, so
    // the glide would stall short of its target; the unchanged-value test ends it there, the
    // distance test ends it near zero. process relies on the exact landing when it compares with 0
    // and 1.
    void toward(float target, float c8)
    {
        const float next = value + c8 * (target - value);
        value = next == value || std::fabs(next - target) < 0.0000001f ? target : next;
    }
};

// Transposed direct form II in double, two channels.
struct Biquad {
    // Order b0, b1, b2, a1, a2 with a0 taken as 1; this start value passes the input through
    // unchanged.
    voice::Coefficients c{1, 0, 0, 0, 0};
    double s1[2] = {}, s2[2] = {};
    double tick(double x, int ch)
    {
        const double y = c[0] * x + s1[ch];
        s1[ch] = c[1] * x - c[3] * y + s2[ch];
        s2[ch] = c[2] * x - c[4] * y;
        // A decaying state is cut to exact zero, so silence doesn't leave it shrinking into
        // subnormal numbers, which many processors handle slowly.
        if (std::fabs(s1[ch]) < 1e-25)
            s1[ch] = 0.0;
        if (std::fabs(s2[ch]) < 1e-25)
            s2[ch] = 0.0;
        return y;
    }
    void clear() { s1[0] = s1[1] = s2[0] = s2[1] = 0.0; }
};

// The pitch and formant shifter with its own smoothed shifts.
struct SpectralVoice {
    PitchShifter shifter;
    Smoothed pitch, formant; // semitones
    int latency = 0;

    SpectralVoice(int rate, int interval)
    {
        // A 32 ms block, 1536 frames at 48000 Hz, with Impl's control interval as the hop.
        if (!shifter.configure(2, int(std::lround(0.032 * rate)), interval))
            throw std::invalid_argument("voice changer shifter cannot be configured");
        // Impl sizes the dry delay by this sum, so that dry and shifted sound line up in the
        // blend.
        latency = shifter.inputLatency() + shifter.outputLatency();
    }

    void apply(float tonalityHz, bool compensate, int rate)
    {
        // The limit is a fraction of the sample rate: 5000 Hz at 48000 gives about 0.104, and 0.5
        // is half the rate.
        const double limit = std::clamp(double(tonalityHz) / rate, 0.0, 0.5);
        // Semitones become a frequency ratio: 12 gives 2, -12 gives 0.5, 0 gives 1.
        shifter.setTransposeFactor(std::exp2(pitch.value / 12.0), limit);
        shifter.setFormantFactor(std::exp2(formant.value / 12.0), compensate);
        shifter.setFormantBase(0.0);
    }
};

// Spectral centroid of the mono signal over 2048 samples, every 512.
struct Centroid {
    dsp::RealFft<float> fft;
    std::vector<float> ring, window, frame;
    std::vector<std::complex<float>> spectrum;
    int index = 0;
    int countdown = kCentroidHop;

    Centroid()
    {
        if (!fft.configure(kCentroidSize))
            throw std::invalid_argument("voice changer analyser cannot be configured");
        ring.assign(kCentroidSize, 0.0f);
        frame.assign(kCentroidSize, 0.0f);
        spectrum.assign(kCentroidSize / 2, {});
        window.resize(kCentroidSize);
        for (int n = 0; n < kCentroidSize; ++n)
            window[n] = float(0.5 - 0.5 * std::cos(kTwoPi * n / (kCentroidSize - 1)));
    }

    void clear()
    {
        std::fill(ring.begin(), ring.end(), 0.0f);
        index = 0;
        countdown = kCentroidHop;
    }

    // Pushes one sample; true with `hz` and `magnitude` set when an analysis ran.
    bool push(float mono, int rate, double &hz, double &magnitude)
    {
        ring[index] = mono;
        index = (index + 1) % kCentroidSize;
        // After clear the first analysis comes with the 512th sample, while the other 1536 places
        // still hold zeros.
        if (--countdown > 0)
            return false;
        countdown = kCentroidHop;
        // index has already moved on and points at the oldest sample, so the frame is unrolled in
        // time order before windowing.
        for (int n = 0; n < kCentroidSize; ++n)
            frame[n] = ring[(index + n) % kCentroidSize] * window[n];
        fft.forward(frame.data(), spectrum.data());
        const double binHz = double(rate) / kCentroidSize;
        // The transform packs the half-rate bin into the imaginary part of bin 0. The real part,
        // the constant offset, enters neither sum.
        const double nyquist = std::fabs(spectrum[0].imag());
        double weighted = 0.5 * rate * nyquist, sum = nyquist;
        for (int k = 1; k < kCentroidSize / 2; ++k) {
            const double m = std::abs(spectrum[k]);
            weighted += k * binHz * m;
            sum += m;
        }
        // A magnitude-weighted mean frequency; the small term keeps silence from dividing zero by
        // zero and yields 0 Hz. At 48000 Hz a bin spans 23.4375 Hz, so energy in bin 64 alone
        // gives 1500 Hz.
        hz = weighted / (sum + 1e-12);
        magnitude = sum;
        return true;
    }
};

} // namespace

struct VoiceChangerProcessor::Impl {
    VoiceChangerSettings settings;
    int rate;
    // Frames between updates of filter coefficients and shift factors, about 1 ms: 44 at 44100 Hz,
    // 48 at 48000.
    int interval;
    float c8;
    double centroidCoefficient;
    int latency = 0;
    int countdown = 0;
    // Read by tailFrames alone. configure can raise it but not lower it, so filters that are
    // gliding out still count until reset.
    bool filtersActive = false;
    std::unique_ptr<SpectralVoice> voice;
    std::vector<float> dry; // stereo, interleaved
    int dryIndex = 0;
    Centroid centroid;
    float centroidHz = 1000.0f;
    Biquad lowShelf, highShelf, highPass, lowPass;
    Smoothed wet, gain, ringHz, ringDepth, tilt, centre, tonality, highCorner, lowCorner, highEnable, lowEnable;
    float gainTarget = 1.0f;
    double phase = 0.0;
    VoiceChangerTelemetry telemetry;

    // c8 gives the glides an 8 ms time constant, about 0.0026 per frame at 48000 Hz. The
    // centroid's 0.8 s constant is applied once per hop, hence the hop in its exponent: about
    // 0.0132 at that rate.
    Impl(int sampleRate, const VoiceChangerSettings &s)
        : settings(s), rate(sampleRate), interval(std::max(1, int(std::lround(0.001 * sampleRate)))),
          c8(float(1.0 - std::exp(-1.0 / (0.008 * sampleRate)))),
          centroidCoefficient(1.0 - std::exp(-double(kCentroidHop) / (0.8 * sampleRate)))
    {
        if (needsShifter(s)) {
            voice = std::make_unique<SpectralVoice>(rate, interval);
            latency = voice->latency;
            dry.assign(std::size_t(latency) * 2, 0.0f);
        }
    }

    bool filtersWanted() const
    {
        // 20 and 20000 Hz are the outer ends of the valid ranges and mean that the band limit is
        // off.
        return settings.tiltDb != 0.0f || settings.highpassHz > 20.0f || settings.lowpassHz < 20000.0f;
    }

    void design()
    {
        auto at = [this](float hz) { return std::clamp(double(hz), 20.0, 0.475 * rate); };
        // The two shelves take opposite gains around one centre: a tilt of 6 asks for -6 below and
        // +6 above.
        lowShelf.c = voice::biquad(1, at(centre.value), 0.4, -tilt.value, rate);
        highShelf.c = voice::biquad(2, at(centre.value), 0.4, tilt.value, rate);
        highPass.c = voice::biquad(3, at(highCorner.value), std::sqrt(0.5), 0.0, rate);
        lowPass.c = voice::biquad(4, at(lowCorner.value), std::sqrt(0.5), 0.0, rate);
    }

    // Puts each glide straight on its target, so the first frame starts without a ramp. The
    // constructor needs this too, since the smoothed values begin at 0.
    void reset()
    {
        gainTarget = float(std::pow(10.0, settings.outputDb / 20.0));
        filtersActive = filtersWanted();
        highEnable.value = settings.highpassHz > 20.0f ? 1.0f : 0.0f;
        lowEnable.value = settings.lowpassHz < 20000.0f ? 1.0f : 0.0f;
        std::fill(dry.begin(), dry.end(), 0.0f);
        dryIndex = 0;
        // Zero makes the first processed frame a control step.
        countdown = 0;
        phase = 0.0;
        centroid.clear();
        centroidHz = 1000.0f;
        for (Biquad *f : {&lowShelf, &highShelf, &highPass, &lowPass})
            f->clear();
        wet.value = settings.wet;
        gain.value = gainTarget;
        ringHz.value = settings.ringHz;
        ringDepth.value = settings.ringMix;
        tilt.value = settings.tiltDb;
        tonality.value = settings.tonalityHz;
        highCorner.value = settings.highpassHz;
        lowCorner.value = settings.lowpassHz;
        centre.value = settings.tiltCentreHz;
        if (voice) {
            voice->shifter.reset();
            voice->pitch.value = pitchShift(settings);
            voice->formant.value = formantShift(settings);
            voice->apply(tonality.value, settings.formantCompensation, rate);
        }
        // Has to follow the assignments above: the design reads the smoothed tilt, centre and
        // corners, not the settings.
        design();
        telemetry = VoiceChangerTelemetry{};
        telemetry.actualLatencyFrames = latency;
    }

    void process(float &left, float &right)
    {
        const VoiceChangerSettings &s = settings;
        float x[2] = {sanitise(left), sanitise(right)};
        telemetry.inputPeak = std::max(std::fabs(x[0]), std::fabs(x[1]));
        float dryFrame[2] = {x[0], x[1]};
        if (voice) {
            // The slot is read before it is overwritten, and the ring is exactly latency frames
            // long, so the value read entered latency frames ago.
            dryFrame[0] = dry[2 * dryIndex];
            dryFrame[1] = dry[2 * dryIndex + 1];
            dry[2 * dryIndex] = x[0];
            dry[2 * dryIndex + 1] = x[1];
            dryIndex = dryIndex + 1 == latency ? 0 : dryIndex + 1;
        }

        wet.toward(s.wet, c8);
        gain.toward(gainTarget, c8);
        tonality.toward(s.tonalityHz, c8);
        tilt.toward(s.tiltDb, c8);
        ringHz.toward(s.ringHz, c8);
        ringDepth.toward(s.ringMix, c8);
        highCorner.toward(s.highpassHz, c8);
        lowCorner.toward(s.lowpassHz, c8);
        highEnable.toward(s.highpassHz > 20.0f ? 1.0f : 0.0f, c8);
        lowEnable.toward(s.lowpassHz < 20000.0f ? 1.0f : 0.0f, c8);

        // Values glide every frame, but the costlier coefficients and shift factors are recomputed
        // only when the countdown reaches zero.
        const bool fired = countdown == 0;
        if (fired)
            countdown = interval;
        --countdown;
        if (voice) {
            voice->pitch.toward(pitchShift(s), c8);
            voice->formant.toward(formantShift(s), c8);
            if (fired)
                voice->apply(tonality.value, s.formantCompensation, rate);
            voice->shifter.process(x, x);
        }

        if (s.mode == 1) {
            // Depth blends between no change and full modulation: at 0 the factor is 1, at 1 it is
            // the sine itself, and at 0.5 it runs from 0 to 1.
            const float ring = float(1.0 + ringDepth.value * (std::sin(phase) - 1.0));
            x[0] *= ring;
            x[1] *= ring;
            phase += kTwoPi * ringHz.value / rate;
            // One subtraction is enough, because the ring frequency is at most 2000 Hz and a step
            // is far below a full turn.
            if (phase >= kTwoPi)
                phase -= kTwoPi;
        }

        // The analyser runs while a tilt is heard or wanted; otherwise its ring and the last
        // centroid stand still.
        if (s.tiltAutomatic && (std::fabs(tilt.value) > 0.0000001f || s.tiltDb != 0.0f)) {
            double hz = 0.0, magnitude = 0.0;
            // push comes first in the condition because it must take every sample. A near-silent
            // analysis leaves the centroid where it was.
            if (centroid.push((x[0] + x[1]) * 0.5f, rate, hz, magnitude) && magnitude >= 0.000001)
                centroidHz += float(centroidCoefficient * (std::clamp(hz, 20.0, 20000.0) - centroidHz));
        }
        centre.toward(s.tiltAutomatic ? std::clamp(centroidHz, 200.0f, 20000.0f) : s.tiltCentreHz, c8);
        if (fired)
            design();

        const bool tilted = std::fabs(tilt.value) > 0.0000001f;
        for (int c = 0; c < 2; ++c) {
            double v = x[c];
            if (tilted)
                v = highShelf.tick(float(lowShelf.tick(v, c)), c);
            // Both band filters run even when their blend is 0, so their states follow the signal
            // and switching one on fades in a filter already in motion.
            const double hp = highPass.tick(v, c);
            if (highEnable.value != 0.0f)
                v += highEnable.value * (hp - v);
            const double lp = lowPass.tick(v, c);
            if (lowEnable.value != 0.0f)
                v += lowEnable.value * (lp - v);
            float y = float(v);
            // The ends are taken apart: 0 passes the delayed input exactly and 1 the processed
            // sample, with no rounding from the blend. Output gain applies to both.
            if (wet.value == 0.0f)
                y = dryFrame[c];
            else if (wet.value != 1.0f)
                y = dryFrame[c] + wet.value * (y - dryFrame[c]);
            x[c] = sanitise(y * gain.value);
        }
        left = x[0];
        right = x[1];
        telemetry.outputPeak = std::max(std::fabs(left), std::fabs(right));
    }
};

VoiceChangerProcessor::VoiceChangerProcessor(int sampleRate, VoiceChangerSettings const &settings)
{
    if (sampleRate != 44100 && sampleRate != 48000 && sampleRate != 96000)
        throw std::invalid_argument("voice changer requires 44100, 48000 or 96000 Hz");
    if (!valid(settings))
        throw std::invalid_argument("invalid voice changer settings");
    impl_ = std::make_unique<Impl>(sampleRate, settings);
    impl_->reset();
}

VoiceChangerProcessor::~VoiceChangerProcessor() = default;

bool VoiceChangerProcessor::configure(VoiceChangerSettings const &settings)
{
    Impl &s = *impl_;
    // All checks come before the first write, so a refusal leaves the running state alone. Going
    // from 0 to 3 semitones is refused, and so is going back to 0.
    if (!valid(settings) || settings.mode != s.settings.mode || needsShifter(settings) != bool(s.voice))
        return false;
    // Only targets change here; the smoothed values move toward them in process.
    s.settings = settings;
    s.gainTarget = float(std::pow(10.0, settings.outputDb / 20.0));
    if (s.filtersWanted())
        s.filtersActive = true;
    return true;
}

void VoiceChangerProcessor::reset() { impl_->reset(); }
void VoiceChangerProcessor::process(float &left, float &right) { impl_->process(left, right); }
int VoiceChangerProcessor::latencyFrames() const { return impl_->latency; }

int VoiceChangerProcessor::tailFrames() const
{
    // Three shifter delays or, once filters have been active, two seconds if that is longer: 96000
    // frames at 48000 Hz.
    return std::max(3 * impl_->latency, impl_->filtersActive ? 2 * impl_->rate : 0);
}

// The reference stays tied to this processor, and the next process or reset overwrites what it
// shows.
VoiceChangerTelemetry const &VoiceChangerProcessor::telemetry() const { return impl_->telemetry; }

} // namespace parv::effects
