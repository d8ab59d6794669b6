// The shifter's analysis step and frame loop. configure allocates every buffer; everything else runs on
// the owner's audio thread and only computes.

#include "effects/dsp/PitchShifter.h"

#include <parv/dsp/RealFft.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace parv::effects {

namespace {

using Complex = std::complex<float>;

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Steps per window: four already smears an octave shift of a steady tone (its zero crossings drift by
// 5 %); six keeps it and gliding voices clean at a fraction of the cost of hopping every millisecond.
constexpr int kOverlap = 6;
// Largest envelope gain: a formant moved onto a near-empty region must not lift noise without bound.
constexpr float kMaxFormantGain = 16.0f;

double wrapPhase(double phase) { return phase - kTwoPi * std::nearbyint(phase / kTwoPi); }

struct Peak {
    int bin = 0;
    int low = 0; // region of influence, inclusive
    int high = 0;
    double outputPhase = 0.0;
};

struct Channel {
    std::vector<float> input;   // the last `block` samples, ring, each written twice (at i and i + block)
    std::vector<float> output;  // overlap-add accumulator, ring
    std::vector<Complex> spectrum;
    std::vector<Complex> previous;
    std::vector<float> power;   // |X|², bins 0..half
    std::vector<Peak> peaks;
    std::vector<Peak> previousPeaks;
    int peakCount = 0;
    int previousPeakCount = 0;
};

} // namespace

struct PitchShifter::Impl {
    int channels = 0;
    int block = 0;
    int size = 0; // FFT size
    int half = 0;
    int hop = 0;
    int writeIndex = 0; // shared by the input and output rings (both `block` long)
    int countdown = 0;

    double transpose = 1.0;
    double tonalityBins = 0.0; // 0: none
    double formant = 1.0;
    bool compensate = false;
    double base = 0.0;

    dsp::RealFft<float> fft;
    std::vector<float> analysisWindow;
    std::vector<float> synthesisWindow;
    std::vector<float> frame;
    std::vector<float> synthesis; // one windowed output frame, oldest first
    std::vector<Complex> packed;
    std::vector<Complex> shifted;
    std::vector<float> sourcePosition;
    std::vector<double> envelopePower;
    std::vector<double> smoothing;
    std::vector<float> envelope;
    Channel channel[kMaxChannels];

    // Output frequency (in bins) of an input partial at `bins`.
    double mapFrequency(double bins) const
    {
        if (tonalityBins > 0.0 && bins > tonalityBins)
            return tonalityBins * transpose + (bins - tonalityBins);
        return bins * transpose;
    }

    bool envelopeNeeded() const { return compensate ? (transpose != 1.0 || formant != 1.0) : formant != 1.0; }

    void analyse(Channel& ch)
    {
        // Oldest sample first, the window's centre at index 0 (zero phase): a steady partial then has
        // one phase across its main lobe. The ring holds every sample twice, so the window is one run.
        const float* x = ch.input.data() + writeIndex;
        const int centre = block / 2;
        std::fill(frame.begin(), frame.end(), 0.0f);
        for (int n = 0; n < centre; ++n)
            frame[size - centre + n] = x[n] * analysisWindow[n];
        for (int n = centre; n < block; ++n)
            frame[n - centre] = x[n] * analysisWindow[n];
        fft.forward(frame.data(), packed.data());
        ch.spectrum[0] = {packed[0].real(), 0.0f};
        ch.spectrum[half] = {packed[0].imag(), 0.0f};
        for (int k = 1; k < half; ++k)
            ch.spectrum[k] = packed[k];
        for (int k = 0; k <= half; ++k)
            ch.power[k] = std::norm(ch.spectrum[k]);
    }

    // Local maxima over two bins each side, each owning the bins up to the lowest point toward its
    // neighbours.
    void findPeaks(Channel& ch)
    {
        const std::vector<float>& p = ch.power;
        const float loudest = *std::max_element(p.begin(), p.end());
        const float floor = std::max(loudest * 1e-12f, 1e-30f);
        int count = 0;
        for (int k = 0; k <= half; ++k) {
            const float v = p[k];
            if (v <= floor)
                continue;
            const bool peak = (k < 1 || v > p[k - 1]) && (k < 2 || v > p[k - 2]) && (k + 1 > half || v >= p[k + 1])
                && (k + 2 > half || v >= p[k + 2]);
            if (peak)
                ch.peaks[count++].bin = k;
        }
        for (int i = 0; i < count; ++i) {
            Peak& pk = ch.peaks[i];
            if (i == 0) {
                pk.low = 0;
            } else {
                int valley = ch.peaks[i - 1].bin;
                for (int k = valley + 1; k < pk.bin; ++k)
                    if (p[k] < p[valley])
                        valley = k;
                ch.peaks[i - 1].high = valley;
                pk.low = valley + 1;
            }
            pk.high = half;
        }
        ch.peakCount = count;
    }

    void synthesise(Channel& ch, bool withEnvelope)
    {
        std::fill(shifted.begin(), shifted.end(), Complex{});
        const double binsPerRadian = size / (kTwoPi * hop);
        int match = 0;
        for (int i = 0; i < ch.peakCount; ++i) {
            Peak& pk = ch.peaks[i];
            const int p = pk.bin;
            const double phase = std::arg(ch.spectrum[p]);
            const double expected = kTwoPi * p * hop / size;
            // Deviation from the bin centre measured over the last hop; a true partial sits within a
            // bin of its peak, so anything wider is noise and is held to that.
            const double deviation = wrapPhase(phase - std::arg(ch.previous[p]) - expected);
            const double frequency = p + std::clamp(deviation * binsPerRadian, -1.0, 1.0);
            const double target = mapFrequency(frequency);
            const double shift = target - frequency;

            // Continue the output phase of the partial this one grew from, or start at the input's.
            while (match + 1 < ch.previousPeakCount
                   && std::abs(ch.previousPeaks[match + 1].bin - p) <= std::abs(ch.previousPeaks[match].bin - p))
                ++match;
            double outputPhase = phase;
            if (match < ch.previousPeakCount && std::abs(ch.previousPeaks[match].bin - p) <= 2)
                outputPhase = ch.previousPeaks[match].outputPhase + kTwoPi * target * hop / size;
            pk.outputPhase = wrapPhase(outputPhase);
            const double turn = pk.outputPhase - phase;
            const float rc = float(std::cos(turn)), rs = float(std::sin(turn));

            const int first = std::max(0, int(std::ceil(pk.low + shift)));
            const int last = std::min(half, int(std::floor(pk.high + shift)));
            for (int j = first; j <= last; ++j) {
                const double source = j - shift;
                int i0 = int(std::floor(source));
                float t = float(source - i0);
                if (i0 >= pk.high) {
                    i0 = pk.high;
                    t = 0.0f;
                }
                float re = ch.spectrum[i0].real(), im = ch.spectrum[i0].imag();
                if (t != 0.0f) {
                    re += (ch.spectrum[i0 + 1].real() - re) * t;
                    im += (ch.spectrum[i0 + 1].imag() - im) * t;
                }
                // Plain products: the inputs are finite, the library's NaN recovery is not needed.
                shifted[j] += Complex{re * rc - im * rs, re * rs + im * rc};
                sourcePosition[j] = float(source);
            }
        }
        if (withEnvelope) {
            for (int j = 0; j <= half; ++j) {
                if (shifted[j] == Complex{})
                    continue;
                const float from = sourcePosition[j];
                const float to = float((compensate ? j : from) / formant);
                shifted[j] *= std::min(kMaxFormantGain, envelopeAt(to) / envelopeAt(from));
            }
        }
        packed[0] = {shifted[0].real(), shifted[half].real()};
        for (int k = 1; k < half; ++k)
            packed[k] = shifted[k];
        fft.inverse(packed.data(), frame.data());
        const int centre = block / 2;
        for (int n = 0; n < centre; ++n)
            synthesis[n] = frame[size - centre + n] * synthesisWindow[n];
        for (int n = centre; n < block; ++n)
            synthesis[n] = frame[n - centre] * synthesisWindow[n];
        const int wrap = block - writeIndex;
        float* out = ch.output.data();
        for (int n = 0; n < wrap; ++n)
            out[writeIndex + n] += synthesis[n];
        for (int n = wrap; n < block; ++n)
            out[n - wrap] += synthesis[n];

        std::swap(ch.spectrum, ch.previous);
        std::swap(ch.peaks, ch.previousPeaks);
        ch.previousPeakCount = ch.peakCount;
    }

    float envelopeAt(float bin) const
    {
        const float b = std::clamp(bin, 0.0f, float(half));
        const int i = std::min(int(b), half - 1);
        const float t = b - i;
        return envelope[i] + (envelope[i + 1] - envelope[i]) * t;
    }

    // Fundamental in bins from the autocorrelation of the summed power; 0 when nothing repeats.
    double estimateBase()
    {
        packed[0] = {float(envelopePower[0]), float(envelopePower[half])};
        for (int k = 1; k < half; ++k)
            packed[k] = {float(envelopePower[k]), 0.0f};
        fft.inverse(packed.data(), frame.data());
        if (!(frame[0] > 0.0f))
            return 0.0;
        // Periods from 1/32 of the window up to half of it, and never into the circular wrap.
        const int shortest = std::max(2, block / 32);
        const int longest = std::max(shortest + 1, std::min(block / 2, size - block));
        int best = 0;
        float bestValue = 0.3f * frame[0];
        for (int lag = shortest; lag < longest; ++lag) {
            const float v = frame[lag];
            if (v > bestValue && v >= frame[lag - 1] && v >= frame[lag + 1]) {
                best = lag;
                bestValue = v;
            }
        }
        return best > 0 ? double(size) / best : 0.0;
    }

    // Power averaged over a box one fundamental wide: the harmonics' comb sums to a constant over one
    // period, the formants remain (a wider or repeated box flattens them, and the old peaks then stay).
    void buildEnvelope()
    {
        double baseBins = base > 0.0 ? base * size : estimateBase();
        if (!(baseBins > 0.0))
            baseBins = double(size) / (block / 8); // no clear period: a fundamental of 8 per window
        const int reach = std::clamp(int(std::lround(baseBins / 2)), 1, half / 4);
        double sum = 0.0;
        smoothing[0] = 0.0;
        for (int k = 0; k <= half; ++k) {
            sum += envelopePower[k];
            smoothing[k + 1] = sum;
        }
        for (int k = 0; k <= half; ++k) {
            const int lo = std::max(0, k - reach);
            const int hi = std::min(half, k + reach);
            envelopePower[k] = (smoothing[hi + 1] - smoothing[lo]) / (hi - lo + 1);
        }
        double loudest = 0.0;
        for (int k = 0; k <= half; ++k)
            loudest = std::max(loudest, envelopePower[k]);
        const float floor = float(std::sqrt(loudest) * 1e-6 + 1e-30);
        for (int k = 0; k <= half; ++k)
            envelope[k] = float(std::sqrt(envelopePower[k])) + floor;
    }

    void step()
    {
        const bool withEnvelope = envelopeNeeded();
        for (int c = 0; c < channels; ++c) {
            analyse(channel[c]);
            findPeaks(channel[c]);
        }
        if (withEnvelope) {
            for (int k = 0; k <= half; ++k) {
                double sum = 0.0;
                for (int c = 0; c < channels; ++c)
                    sum += channel[c].power[k];
                envelopePower[k] = sum;
            }
            buildEnvelope();
        }
        for (int c = 0; c < channels; ++c)
            synthesise(channel[c], withEnvelope);
    }
};

PitchShifter::PitchShifter() : impl_(std::make_unique<Impl>()) {}
PitchShifter::~PitchShifter() = default;

bool PitchShifter::configure(int channels, int block, int interval, bool splitComputation)
{
    Impl& s = *impl_;
    s.channels = 0;
    if (splitComputation || channels < 1 || channels > kMaxChannels || block < 16 || block > 65536 || interval < 1
        || interval > block)
        return false;
    int size = 1;
    while (size < block)
        size *= 2;
    if (!s.fft.configure(std::size_t(size)))
        return false;
    s.block = block;
    s.size = size;
    s.half = size / 2;
    const int steps = std::max(1, int(std::lround(double(block) / kOverlap / interval)));
    s.hop = std::min(block / 4, steps * interval);
    if (s.hop < 1)
        s.hop = 1;

    s.analysisWindow.assign(block, 0.0f);
    s.synthesisWindow.assign(block, 0.0f);
    for (int n = 0; n < block; ++n)
        s.analysisWindow[n] = float(0.5 - 0.5 * std::cos(kTwoPi * n / block));
    // Every output frame is the sum of the windows' products over the steps covering it: normalise so
    // that sum is 1 whatever the ratio of block to hop (and undo the transform's scale).
    for (int n = 0; n < block; ++n) {
        double sum = 0.0;
        for (int m = n % s.hop; m < block; m += s.hop)
            sum += double(s.analysisWindow[m]) * s.analysisWindow[m];
        s.synthesisWindow[n] = float(s.analysisWindow[n] / (sum * size));
    }
    s.frame.assign(size, 0.0f);
    s.synthesis.assign(block, 0.0f);
    s.packed.assign(s.half, Complex{});
    s.shifted.assign(s.half + 1, Complex{});
    s.sourcePosition.assign(s.half + 1, 0.0f);
    s.envelopePower.assign(s.half + 1, 0.0);
    s.smoothing.assign(s.half + 2, 0.0);
    s.envelope.assign(s.half + 1, 1.0f);
    for (int c = 0; c < kMaxChannels; ++c) {
        Channel& ch = s.channel[c];
        const int bins = c < channels ? s.half + 1 : 0;
        ch.input.assign(c < channels ? 2 * block : 0, 0.0f);
        ch.output.assign(c < channels ? block : 0, 0.0f);
        ch.spectrum.assign(bins, Complex{});
        ch.previous.assign(bins, Complex{});
        ch.power.assign(bins, 0.0f);
        ch.peaks.assign(bins, Peak{});
        ch.previousPeaks.assign(bins, Peak{});
    }
    s.channels = channels;
    reset();
    return true;
}

void PitchShifter::setTransposeFactor(double factor, double tonalityLimit)
{
    Impl& s = *impl_;
    s.transpose = std::isfinite(factor) && factor > 0.0 ? factor : 1.0;
    s.tonalityBins = std::isfinite(tonalityLimit) && tonalityLimit > 0.0 ? tonalityLimit * s.size : 0.0;
}

void PitchShifter::setFormantFactor(double factor, bool compensatePitch)
{
    impl_->formant = std::isfinite(factor) && factor > 0.0 ? factor : 1.0;
    impl_->compensate = compensatePitch;
}

void PitchShifter::setFormantBase(double baseFrequency)
{
    impl_->base = std::isfinite(baseFrequency) && baseFrequency > 0.0 ? std::min(baseFrequency, 0.5) : 0.0;
}

void PitchShifter::process(const float* input, float* output)
{
    Impl& s = *impl_;
    if (s.channels == 0)
        return;
    float in[kMaxChannels];
    for (int c = 0; c < s.channels; ++c)
        in[c] = input[c];
    for (int c = 0; c < s.channels; ++c)
        s.channel[c].input[s.writeIndex] = s.channel[c].input[s.writeIndex + s.block] = in[c];
    s.writeIndex = s.writeIndex + 1 == s.block ? 0 : s.writeIndex + 1;
    if (--s.countdown == 0) {
        s.step();
        s.countdown = s.hop;
    }
    // The step just added its frame from here on: the oldest input of its window leaves now.
    for (int c = 0; c < s.channels; ++c) {
        float& slot = s.channel[c].output[s.writeIndex];
        output[c] = slot;
        slot = 0.0f;
    }
}

void PitchShifter::reset()
{
    Impl& s = *impl_;
    if (s.channels == 0)
        return;
    for (int c = 0; c < s.channels; ++c) {
        Channel& ch = s.channel[c];
        std::fill(ch.input.begin(), ch.input.end(), 0.0f);
        std::fill(ch.output.begin(), ch.output.end(), 0.0f);
        std::fill(ch.previous.begin(), ch.previous.end(), Complex{});
        ch.peakCount = 0;
        ch.previousPeakCount = 0;
    }
    s.writeIndex = 0;
    s.countdown = s.hop;
}

int PitchShifter::inputLatency() const { return impl_->block / 2; }
int PitchShifter::outputLatency() const { return impl_->block - 1 - impl_->block / 2; }
int PitchShifter::fftSize() const { return impl_->size; }
int PitchShifter::hop() const { return impl_->hop; }

} // namespace parv::effects
