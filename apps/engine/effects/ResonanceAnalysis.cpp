// The resonance suppressor's analysis, run on the audio thread inside process once per hop: the
// windowed spectrum of the detector ring, the choice of peaks to cut and of the band that cuts each,
// and the published telemetry. Fixed arrays only; nothing allocates.

#include "effects/ResonanceSuppressorImpl.h"
#include "effects/VoiceModule.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace parv::effects {

namespace {

constexpr int kNotchType = 5;

// Insertion sort: stable and allocation-free (std::stable_sort may take a buffer).
template <typename T, typename Before>
void sortInPlace(T *items, int count, Before before)
{
    for (int i = 1; i < count; ++i) {
        T item = items[i];
        int j = i;
        for (; j > 0 && before(item, items[j - 1]); --j)
            items[j] = items[j - 1];
        items[j] = item;
    }
}

double harmonicTolerance(double f0, int rate, int size)
{
    return std::max(0.025 * f0, 0.75 * rate / size);
}

// True when f lies strictly within the tolerance of the n-th harmonic of f0, n = round(f/f0) being 1 to
// 20. Both are positive, so rounding half away from zero is truncation of f/f0 + 0.5 (no library call:
// this runs up to 64 × 8 × 64 times an analysis).
bool nearHarmonic(double f, double f0, double tolerance)
{
    const double n = double(std::int64_t(f / f0 + 0.5));
    return n >= 1.0 && n <= 20.0 && std::fabs(f - n * f0) < tolerance;
}

} // namespace

namespace {
constexpr int kOffsets[] = {3, 4, 6, 9, 13, 17};
} // namespace

// False only when the bin's prominence is surely below 4 dB: fewer than half its neighbours lie 3.97 dB
// or more below it, so their median does not. Spares noise's many small maxima the sort and logarithm.
bool ResonanceSuppressor::Impl::mayBeProminent(int bin) const
{
    const double ceiling = magnitude[std::size_t(bin)] / 1.58; // 3.97 dB
    int count = 0, below = 0;
    for (int offset : kOffsets) {
        if (bin - offset >= 1)
            ++count, below += magnitude[std::size_t(bin - offset)] <= ceiling ? 1 : 0;
        if (bin + offset < size / 2)
            ++count, below += magnitude[std::size_t(bin + offset)] <= ceiling ? 1 : 0;
    }
    return count == 0 || below >= count / 2 + 1;
}

float ResonanceSuppressor::Impl::prominence(int bin) const
{
    double around[12];
    int count = 0;
    for (int offset : kOffsets) {
        if (bin - offset >= 1)
            around[count++] = magnitude[std::size_t(bin - offset)];
        if (bin + offset < size / 2)
            around[count++] = magnitude[std::size_t(bin + offset)];
    }
    sortInPlace(around, count, [](double a, double b) { return a < b; });
    const double median = count > 0 ? around[count / 2] : 0.0;
    const double ratio = std::max(1e-12, magnitude[std::size_t(bin)] / std::max(1e-7, median));
    return float(std::max(0.0, 20.0 * std::log10(ratio)));
}

float ResonanceSuppressor::Impl::nodeSensitivity(double frequency) const
{
    double sum = 0.0;
    for (std::uint64_t k = 0; k < settings.nodeCount; ++k) {
        const ResonanceNode &node = settings.nodes[k];
        if (!node.enabled)
            continue;
        const double octaves = std::log2(frequency / node.frequencyHz) * node.q;
        sum += node.sensitivityDb * std::exp(-2.0 * octaves * octaves);
    }
    return float(std::clamp(sum, -24.0, 24.0));
}

double ResonanceSuppressor::Impl::cutOf(float peakProminence, float sensitivity) const
{
    const double margin = 0.9 * settings.selectivity + 3.0;
    return (double(peakProminence) + sensitivity - margin) * 0.5 * settings.strength / 10.0;
}

void ResonanceSuppressor::Impl::place(ResonanceBand &band, double frequency, double q)
{
    if (band.frequency > 0.0f && std::fabs(std::log2(frequency / band.frequency)) < 0.01
        && std::fabs(q - band.q) < 0.03)
        return; // already in place: no crossfade for a notch that did not move
    band.before = band.now;
    band.now.c = parv::VoiceModule::coefficients(kNotchType, frequency, q, 0.0, rate);
    const std::size_t index = std::size_t(&band - bands.data());
    responseBefore[index] = responseNow[index];
    const auto &c = band.now.c;
    for (std::size_t k = 0; k < 128; ++k) {
        const std::complex<double> num = c[0] + c[1] * axisZ1[k] + c[2] * axisZ2[k];
        const std::complex<double> den = 1.0 + c[3] * axisZ1[k] + c[4] * axisZ2[k];
        responseNow[index][k] = num * std::conj(den) / std::norm(den); // a stable notch's never vanishes
    }
    band.now.s = {};
    band.crossfade = band.frequency > 0.0f ? 0.0f : 1.0f;
    band.frequency = float(frequency);
    band.q = float(q);
}

void ResonanceSuppressor::Impl::analyse()
{
    std::fill(magnitude.begin(), magnitude.end(), 0.0);
    static constexpr int kChannels[4][2] = {{0, 1}, {0, -1}, {1, -1}, {2, -1}}; // 2: the mid
    double energy = 0.0;
    for (int channel : kChannels[settings.stereo]) {
        if (channel < 0)
            break;
        for (int n = 0, index = writeIndex; n < size; ++n, index = index + 1 == size ? 0 : index + 1) {
            const double v = channel == 2 ? 0.5 * (rings[0][std::size_t(index)] + rings[1][std::size_t(index)])
                                          : rings[std::size_t(channel)][std::size_t(index)];
            energy += v * v;
            frame[std::size_t(n)] = v * window[std::size_t(n)];
        }
        fft.forward(frame.data(), spectrum.data());
        const double scale = 4.0 / size; // a sine of amplitude A reads A through the Hann window
        for (int k = 1; k < size / 2; ++k) {
            const std::complex<double> x = spectrum[std::size_t(k)];
            // sqrt of the squares: the bins are finite, so hypot's overflow care only costs time.
            const double m = std::sqrt(x.real() * x.real() + x.imag() * x.imag()) * scale;
            magnitude[std::size_t(k)] = std::max(magnitude[std::size_t(k)], m);
        }
    }

    telemetry.analyzing = energy / size > 1e-8;
    telemetry.externalSidechainActive = settings.sidechain && telemetry.analyzing;
    telemetry.harmonicGuard = false;
    harmonicF0 = 0.0;
    for (ResonanceBand &band : bands)
        band.target = 0.0f;

    if (telemetry.analyzing && settings.strength > 0.0f) {
        const double cap = 1.2 * settings.strength;
        if (settings.mode == 1)
            analyseNodes(cap);
        else
            analyseAutomatic(cap);
    }
    publish();
}

void ResonanceSuppressor::Impl::analyseNodes(double cap)
{
    const double loudest = *std::max_element(magnitude.begin(), magnitude.end());
    for (std::uint64_t k = 0; k < settings.nodeCount; ++k) {
        const ResonanceNode &node = settings.nodes[k];
        if (!node.enabled)
            continue;
        long bin = std::min(std::lroundf(float(size) * node.frequencyHz / float(rate)), long(size / 2 - 2));
        if (bin <= 0)
            bin = 1;
        const double here = magnitude[std::size_t(bin)];
        if (magnitude[std::size_t(bin - 1)] > here || magnitude[std::size_t(bin + 1)] > here || here < 0.001 * loudest)
            continue; // the node acts only on a peak exactly at its place
        const double u = cutOf(prominence(int(bin)), node.sensitivityDb);
        ResonanceBand &band = bands[k];
        place(band, node.frequencyHz, node.q);
        band.target = u < 0.0 ? 0.0f : float(1.0 - std::pow(10.0, -std::min(cap, u) / 20.0));
    }
}

void ResonanceSuppressor::Impl::analyseAutomatic(double cap)
{
    const int low = std::max(2, int(std::ceil(80.0 * size / rate)));
    const int high = std::min(size / 2 - 2, int(std::floor(std::min(0.45 * rate, 18000.0) * size / rate)));

    peakCount = 0;
    for (int i = low; i <= high; ++i) {
        const double here = magnitude[std::size_t(i)];
        if (!(here > magnitude[std::size_t(i - 1)] && here >= magnitude[std::size_t(i + 1)]))
            continue;
        if (here < 3.16e-4) // below -70 dB by a margin: no logarithm needed to refuse it
            continue;
        const float level = float(20.0 * std::log10(std::max(1e-12, here)));
        if (level < -70.0f)
            continue;
        if (!mayBeProminent(i))
            continue;
        const float peakProminence = prominence(i);
        if (peakProminence < 4.0f)
            continue;
        const double a = std::log(std::max(1e-12, magnitude[std::size_t(i - 1)]));
        const double b = std::log(std::max(1e-12, here));
        const double c = std::log(std::max(1e-12, magnitude[std::size_t(i + 1)]));
        const double curve = a - 2.0 * b + c;
        const double delta = curve < -1e-12 ? std::clamp(0.5 * (a - c) / curve, -0.5, 0.5) : 0.0;
        const ResonancePeak peak{(i + delta) * rate / size, level, peakProminence};
        if (peakCount < int(peaks.size())) {
            peaks[std::size_t(peakCount++)] = peak;
            continue;
        }
        std::size_t quietest = 0;
        for (std::size_t j = 1; j < peaks.size(); ++j)
            if (peaks[j].level < peaks[quietest].level)
                quietest = j;
        if (peak.level > peaks[quietest].level)
            peaks[quietest] = peak;
    }

    int bestScore = 0;
    double bestF0 = 0.0;
    for (int j = 0; j < peakCount; ++j) {
        for (int p = 1; p <= 8; ++p) {
            const double f0 = peaks[std::size_t(j)].frequency / p;
            if (f0 < 80.0 || f0 > 800.0)
                continue;
            const double tolerance = harmonicTolerance(f0, rate, size);
            int score = 0;
            for (int k = 0; k < peakCount; ++k)
                score += nearHarmonic(peaks[std::size_t(k)].frequency, f0, tolerance) ? 1 : 0;
            if (score > bestScore) {
                bestScore = score;
                bestF0 = f0;
            }
        }
    }
    telemetry.harmonicGuard = bestScore >= 4;
    harmonicF0 = telemetry.harmonicGuard ? bestF0 : 0.0;

    sortInPlace(peaks.data(), peakCount, [](const ResonancePeak &a, const ResonancePeak &b) { return a.level > b.level; });

    const double q = std::clamp(1.6 * settings.sharpness + 2.0, 3.0, 18.0);
    std::array<bool, 8> given{};
    int givenCount = 0;
    for (int j = 0; j < peakCount && givenCount < 8; ++j) {
        const ResonancePeak &peak = peaks[std::size_t(j)];
        double u = std::min(std::max(0.0, cutOf(peak.prominence, nodeSensitivity(peak.frequency))), cap);
        if (u <= 0.0)
            continue;
        if (telemetry.harmonicGuard && nearHarmonic(peak.frequency, harmonicF0, harmonicTolerance(harmonicF0, rate, size)))
            u = std::min(u, 0.1 * settings.strength); // spare the partials of a voice

        // The closest band already near this frequency keeps it; else the lowest free one.
        int chosen = -1;
        double closest = 0.08;
        for (int b = 0; b < 8; ++b) {
            if (given[std::size_t(b)] || bands[std::size_t(b)].frequency <= 0.0f)
                continue;
            const double distance = std::fabs(std::log2(peak.frequency / bands[std::size_t(b)].frequency));
            if (distance < closest) {
                closest = distance;
                chosen = b;
            }
        }
        if (chosen < 0)
            chosen = int(std::find(given.begin(), given.end(), false) - given.begin());
        given[std::size_t(chosen)] = true;
        ++givenCount;
        ResonanceBand &band = bands[std::size_t(chosen)];
        place(band, peak.frequency, q);
        band.target = float(1.0 - std::pow(10.0, -u / 20.0));
    }
}

void ResonanceSuppressor::Impl::publish()
{
    float deepest = 0.0f;
    for (std::size_t b = 0; b < bands.size(); ++b) {
        const ResonanceBand &band = bands[b];
        const float cut = float(20.0 * std::log10(std::max(0.000001, 1.0 - double(band.depth))));
        telemetry.bands[b] = {band.frequency, band.q, cut};
        deepest = std::min(deepest, cut);
    }

    const bool resensitise = settingsChanged;
    for (std::size_t k = 0; k < 128; ++k) {
        const double m = magnitude[std::size_t(axisBin[k])];
        const float db = std::clamp(float(20.0 * std::log10(std::max(1e-12, m))), -120.0f, 12.0f);
        telemetry.spectrumDb[k] = db;
        telemetry.averageSpectrumDb[k] += averageCoefficient * (db - telemetry.averageSpectrumDb[k]);
        telemetry.peakSpectrumDb[k] = std::max(db, telemetry.peakSpectrumDb[k] - peakFallDb);
        if (resensitise)
            telemetry.sensitivityDb[k] = nodeSensitivity(telemetry.frequencyHz[k]);

        std::complex<double> product = 1.0;
        for (std::size_t b = 0; b < bands.size(); ++b) {
            const ResonanceBand &band = bands[b];
            if (band.depth <= 0.0f)
                continue;
            std::complex<double> h = responseNow[b][k];
            if (band.crossfade < 1.0f)
                h = double(band.crossfade) * h + (1.0 - band.crossfade) * responseBefore[b][k];
            product *= 1.0 + double(band.depth) * (h - 1.0);
        }
        const double magnitude2 = std::norm(product);
        const float curve = std::min(0.0f, float(10.0 * std::log10(std::max(1e-24, magnitude2))));
        telemetry.reductionCurveDb[k] = curve;
        deepest = std::min(deepest, curve);
    }
    telemetry.reductionDb = deepest;
    settingsChanged = false;
}

} // namespace parv::effects
