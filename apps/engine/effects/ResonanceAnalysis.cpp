// The resonance suppressor's analysis, run on the audio thread inside process once per hop: the
// windowed spectrum of the detector ring, the choice of peaks to cut and of the band that cuts each,
// and the published telemetry. Fixed arrays only; nothing allocates.

#include "effects/ResonanceBandBounds.h"
#include "effects/ResonanceBandTargets.h"
#include "effects/ResonanceMedian.h"
#include "effects/ResonancePeakRows.h"
#include "effects/ResonanceSuppressorImpl.h"

#include <parv/dsp/DoublePair.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace parv::effects {

namespace {

using parv::dsp::DoublePair;

double harmonicTolerance(double f0, int rate, int size)
{
    return std::max(0.025 * f0, 0.75 * rate / size);
}

// The bin's magnitude over its neighbours' median.
double ratioOf(double magnitude, double median)
{
    return std::max(1e-12, magnitude / std::max(1e-7, median));
}

} // namespace

double ResonanceSuppressor::Impl::prominenceRatio(int bin) const
{
    double around[12];
    int count = 0;
    for (int offset : kNeighbourOffsets) {
        if (bin - offset >= 1)
            around[count++] = magnitude[std::size_t(bin - offset)];
        if (bin + offset < size / 2)
            around[count++] = magnitude[std::size_t(bin + offset)];
    }
    const double median = count > 0 ? medianOfTwelve(around, count) : 0.0;
    return ratioOf(magnitude[std::size_t(bin)], median);
}

float ResonanceSuppressor::Impl::prominence(int bin) const
{
    return float(std::max(0.0, 20.0 * std::log10(prominenceRatio(bin))));
}

float ResonanceSuppressor::Impl::nodeSensitivity(double frequency) const
{
    if (!nodesBend)
        return 0.0f; // every term would add exactly 0
    double sum = 0.0;
    for (std::uint64_t k = 0; k < settings.nodeCount; ++k) {
        const ResonanceNode &node = settings.nodes[k];
        if (!node.enabled || node.sensitivityDb == 0.0f)
            continue; // adds exactly 0
        const double octaves = std::log2(frequency / node.frequencyHz) * node.q;
        sum += node.sensitivityDb * std::exp(-2.0 * octaves * octaves);
    }
    return float(std::clamp(sum, -24.0, 24.0));
}

DoublePair ResonanceSuppressor::Impl::cutsOf(DoublePair prominences, DoublePair sensitivities) const
{
    const double margin = 0.9 * settings.selectivity + 3.0;
    return (prominences + sensitivities - DoublePair::all(margin)) * DoublePair::all(0.5)
           * DoublePair::all(double(settings.strength)) / DoublePair::all(10.0);
}

double ResonanceSuppressor::Impl::cutOf(float peakProminence, float sensitivity) const
{
    return cutsOf(DoublePair::all(double(peakProminence)), DoublePair::all(double(sensitivity))).lane0();
}

bool ResonanceSuppressor::Impl::inPlace(const ResonanceBand &band, double frequency, double q) const
{
    const double there = band.frequency;
    const bool kept = bool(int(there > 0.0) & int(std::fabs(q - band.q) < 0.03));
    return bool(int(kept) & int(withinHundredthOctave(frequency, there)));
}

void ResonanceSuppressor::Impl::move(ResonanceBand &band, double frequency, double q)
{
    band.notch.redesign(resonanceNotch(frequency, q, rate));
    const std::size_t index = std::size_t(&band - bands.data());
    // The current response, if worked out, is the previous one now (moved there when a reader needs it, if
    // the band has not moved again by then); the new one waits for a reader.
    responseBeforeInNow[index] = responseNowReady[index];
    responseBeforeReady[index] = responseNowReady[index];
    responseNowReady[index] = false;
    glides.crossfade[index] = band.frequency > 0.0f ? 0.0f : 1.0f;
    band.frequency = float(frequency);
    band.q = float(q);
}

void ResonanceSuppressor::Impl::place(ResonanceBand &band, double frequency, double q)
{
    if (!inPlace(band, frequency, q)) // no crossfade for a notch that did not move
        move(band, frequency, q);
}

void ResonanceSuppressor::Impl::addMagnitudes(ChannelPass pass, double scale, int bins)
{
    // The float copy the maxima search reads is written in the same pass. Of two channels in double, the first
    // keeps its powers and the second takes the square roots of the larger; two channels in float share one
    // complex transform (analyse), so a float transform here is of one channel.
    float *floats = maximaFloats.data() + kMaximaPad;
    if (size >= kFloatTransformSize) {
        floatFft.forward(floatFrame.data(), floatSpectrum.data());
        spectrumRows.firstFloatMagnitudesCopied(floatSpectrum.data(), magnitude.data(), floats, bins, scale);
        return;
    }
    fft.forward(frame.data(), spectrum.data());
    if (pass == ChannelPass::Only)
        spectrumRows.firstMagnitudesCopied(spectrum.data(), magnitude.data(), floats, bins, scale);
    else if (pass == ChannelPass::First)
        spectrumRows.powers(spectrum.data(), power.data(), bins);
    else
        spectrumRows.largerMagnitudes(spectrum.data(), power.data(), magnitude.data(), floats, bins, scale);
}

void ResonanceSuppressor::Impl::analyse()
{
    // Bin 0 is never written (nor read); one channel writes the others, or two their larger.
    RingEnergy energy;
    const double scale = 4.0 / size; // a sine of amplitude A reads A through the Hann window
    // The automatic analysis reads the bins its search reaches and the display's, the nodes any bin.
    const int bins = settings.mode == 1 ? size / 2 : automaticBins;
    const auto analyseChannel = [this, &energy, scale, bins](RingChannel channel, ChannelPass pass) {
        // A float transform's frame is windowed in float straight away.
        if (size < kFloatTransformSize)
            spectrumRows.window(rings[0].data(), rings[1].data(), channel, writeIndex, size, window.data(),
                                frame.data(), energy);
        else
            spectrumRows.floatWindow(rings[0].data(), rings[1].data(), channel, writeIndex, size,
                                     floatWindow.data(), floatFrame.data(), energy);
        addMagnitudes(pass, scale, bins);
    };
    switch (settings.stereo) {
    case 0:
        // A mono source on both channels (or one of them inverted) has one magnitude spectrum: a second
        // transform would only repeat the first, bit for bit. The right's energy, the same squares, still counts.
        if (sameRun == size || oppositeRun == size) {
            analyseChannel(RingChannel::Left, ChannelPass::Only);
            energy = {2.0 * energy.even, 2.0 * energy.odd, 2.0 * energy.rest};
        } else if (size >= kFloatTransformSize) {
            // Both channels in one complex transform (the left in its real parts, the right in its imaginary
            // ones), their larger magnitudes taken in one pass over it.
            spectrumRows.floatPairWindow(rings[0].data(), rings[1].data(), writeIndex, size, floatWindow.data(),
                                         pairFrame.data(), energy);
            pairFft.forward(pairFrame.data(), pairSpectrum.data());
            spectrumRows.floatPairMagnitudes(pairSpectrum.data(), size, magnitude.data(),
                                             maximaFloats.data() + kMaximaPad, bins, scale);
        } else {
            analyseChannel(RingChannel::Left, ChannelPass::First);
            analyseChannel(RingChannel::Right, ChannelPass::Second);
        }
        break;
    case 1: analyseChannel(RingChannel::Left, ChannelPass::Only); break;
    case 2: analyseChannel(RingChannel::Right, ChannelPass::Only); break;
    default: analyseChannel(RingChannel::Mid, ChannelPass::Only); break;
    }

    telemetry.analyzing = energy.total() / size > 1e-8;
    telemetry.externalSidechainActive = settings.sidechain && telemetry.analyzing;
    telemetry.harmonicGuard = false;
    harmonicF0 = 0.0;
    glides.target.fill(0.0f);

    const float *bandCuts = nullptr;
    if (telemetry.analyzing && settings.strength > 0.0f) {
        const double cap = 1.2 * settings.strength;
        if (settings.mode == 1)
            analyseNodes(cap);
        else
            bandCuts = analyseAutomatic(cap);
    }
    publish(bandCuts);
}

int ResonanceSuppressor::Impl::searchHigh() const
{
    return std::min(size / 2 - 2, int(std::floor(std::min(0.45 * rate, 18000.0) * size / rate)));
}

void ResonanceSuppressor::Impl::analyseNodes(double cap)
{
    const double loudest = *std::max_element(magnitude.begin() + 1, magnitude.end());
    for (std::uint64_t k = 0; k < settings.nodeCount; ++k) {
        const ResonanceNode &node = settings.nodes[k];
        if (!node.enabled)
            continue;
        long bin = std::min(std::lroundf(float(size) * node.frequencyHz / float(rate)), long(size / 2 - 2));
        if (bin <= 0)
            bin = 1;
        const double here = magnitude[std::size_t(bin)];
        // Bin 0 (infinity) stands for the 0 below bin 1.
        if ((bin > 1 && magnitude[std::size_t(bin - 1)] > here) || magnitude[std::size_t(bin + 1)] > here
            || here < 0.001 * loudest)
            continue; // the node acts only on a peak exactly at its place
        const double u = cutOf(prominence(int(bin)), node.sensitivityDb);
        place(bands[k], node.frequencyHz, node.q);
        glides.target[k] = u < 0.0 ? 0.0f : float(1.0 - std::pow(10.0, -std::min(cap, u) / 20.0));
    }
}

const float *ResonanceSuppressor::Impl::analyseAutomatic(double cap)
{
    const int low = searchLow, high = searchHighest;

    // First the maxima that may stand out; then their prominence ratios, and only those that do stand out go on
    // to their levels and prominences, each a row of logarithms.
    const MaximaRows rows{magnitude.data(), magnitude.data(), neighbourCount.data(), size / 2,
                          maximaFloats.data() + kMaximaPad, true, fewestBelow.data()};
    int count = maxima(rows, low, high, candidateBin.data());
    medianRow(magnitude.data(), neighbourCount.data(), candidateBin.data(), count, candidateMedian.data());
    // The levels and the prominences as one row of logarithms (the magnitudes, then the prominence ratios), taken
    // for every maximum left: nearly all of them stand out.
    // Two at a time, so that the divisions overlap (the larger of two values is the same in either form). The
    // rows are held in locals: the vector stores may alias anything, which would reload every row's start.
    const double *magnitudes = magnitude.data(), *medians = candidateMedian.data();
    const int *bins = candidateBin.data();
    double *values = candidateValue.data();
    int c = 0;
    const DoublePair floor = DoublePair::all(1e-12), medianFloor = DoublePair::all(1e-7);
    for (; c + 1 < count; c += 2) {
        const DoublePair here = DoublePair::of(magnitudes[bins[c]], magnitudes[bins[c + 1]]);
        max(here, floor).store(values + c);
        max(here / max(DoublePair::load(medians + c), medianFloor), floor).store(values + count + c);
    }
    for (; c < count; ++c) {
        const double here = magnitudes[bins[c]];
        values[c] = std::max(1e-12, here);
        values[count + c] = ratioOf(here, medians[c]);
    }
    // The bands' cuts after them, one row saving a call: the depths change only between analyses.
    bandCutValues(values + 2 * count);
    const float *levels = candidateLevel.data();
    decibelRow(values, candidateLevel.data(), 2 * count + 8, 20.0);
    const float *bandCuts = levels + 2 * count; // the compaction below writes before them
    // The peaks: the maxima not below -70 dB that stand out by 4 dB. Compacted without a branch on the data:
    // each entry is written at the next place and that place kept only when the entry stays. The first that fit
    // go straight to the list, any more to the candidate rows' places (in place: never ahead of the reading).
    // A prominence ratio below 1.58 is below 3.97 dB, so the 4 dB test alone sorts the ratios out too.
    int loud = 0;
    for (int c = 0; c < count; ++c) {
        const float level = levels[c], prominence = levels[count + c];
        if (loud < int(peaks.size())) [[likely]] {
            peaks[std::size_t(loud)] = {double(bins[c]), level, prominence};
        } else {
            candidateBin[std::size_t(loud)] = bins[c];
            candidateLevel[std::size_t(loud)] = level;
            candidateProminence[std::size_t(loud)] = prominence;
        }
        loud += int(prominence >= 4.0f) & int(!(level < -70.0f));
    }

    listPeaks(loud);
    interpolatePeaks();
    findFundamental();
    giveBands(cap);
    return bandCuts;
}

// The peaks, the loudest kept when they are more than the list holds: the first that fit are in the list
// already, the others (bins, levels and prominences) at their places in the candidate rows.
void ResonanceSuppressor::Impl::listPeaks(int loud)
{
    // A full list's quietest entry (the first of equals) is looked up again only after it was replaced. Peaks
    // hold their bin until the list is final.
    peakCount = std::min(loud, int(peaks.size()));
    if (loud <= peakCount)
        return;
    alignas(32) std::array<float, 64> levels; // the peaks' levels, for the quietest's look-up
    static_assert(levels.size() == std::tuple_size_v<decltype(peaks)>);
    for (std::size_t at = 0; at < levels.size(); ++at)
        levels[at] = peaks[at].level;
    std::size_t quietest = std::size_t(peakRows.quietestPlace(levels.data()));
    for (int c = peakCount; c < loud; ++c) {
        const float level = candidateLevel[std::size_t(c)];
        if (!(level > levels[quietest]))
            continue;
        peaks[quietest] = {double(candidateBin[std::size_t(c)]), level, candidateProminence[std::size_t(c)]};
        levels[quietest] = level;
        quietest = std::size_t(peakRows.quietestPlace(levels.data()));
    }
}

void ResonanceSuppressor::Impl::interpolatePeaks()
{
    // Each kept peak's frequency, interpolated on the logarithms of its bin and neighbours, taken in one row: the
    // bins below the peaks, the peaks', then those above, so that two peaks' values are loaded as pairs.
    std::array<double, 3 * 64> around, logs;
    std::array<int, 64> bins; // read once
    const int n = peakCount;
    for (int j = 0; j < n; ++j) {
        const int i = int(peaks[std::size_t(j)].frequency);
        bins[std::size_t(j)] = i;
        for (int d = 0; d < 3; ++d)
            around[std::size_t(d * n + j)] = std::max(1e-12, magnitude[std::size_t(i - 1 + d)]);
    }
    spectrumRows.naturalLogs(around.data(), logs.data(), 3 * n);
    const double inverseSize = 1.0 / size; // exact, the size being a power of two: a product gives the quotient
    // The frequencies also in ascending order, for the harmonic scores: bins two or more apart keep their order
    // through the interpolation (by at most half a bin). The list is in bin order unless a full list took a
    // louder peak in a quieter one's place; then they are read back by bin from a bit per bin.
    bool ascending = true;
    const auto place = [&](int j, int i, double frequency) {
        peaks[std::size_t(j)].frequency = frequency;
        peakFrequency[std::size_t(j)] = frequency;
        ascending &= j == 0 || i > bins[std::size_t(j - 1)];
    };
    // Two peaks at a time, so that their divisions overlap; a lane whose curve is not below -1e-12 divides in
    // vain (perhaps 0 by 0) and takes 0. Clamping to ±0.5 is the larger with -0.5, then the smaller with 0.5.
    const DoublePair two = DoublePair::all(2.0), half = DoublePair::all(0.5), flat = DoublePair::all(-1e-12);
    const DoublePair scale = DoublePair::all(double(rate)), inverse = DoublePair::all(inverseSize);
    int j = 0;
    for (; j + 1 < n; j += 2) {
        const int i0 = bins[std::size_t(j)], i1 = bins[std::size_t(j + 1)];
        const DoublePair a = DoublePair::load(logs.data() + j), b = DoublePair::load(logs.data() + n + j);
        const DoublePair c = DoublePair::load(logs.data() + 2 * n + j);
        const DoublePair curve = a - two * b + c;
        const int curved = lessMask(curve, flat);
        const DoublePair shift = min(max(half * (a - c) / curve, DoublePair::all(-0.5)), half);
        const DoublePair delta = DoublePair::of(curved & 1 ? shift.lane0() : 0.0, curved & 2 ? shift.lane1() : 0.0);
        const DoublePair frequency = (DoublePair::of(double(i0), double(i1)) + delta) * scale * inverse;
        place(j, i0, frequency.lane0());
        place(j + 1, i1, frequency.lane1());
    }
    if (j < n) {
        const int i = bins[std::size_t(j)];
        const double a = logs[std::size_t(j)], b = logs[std::size_t(n + j)], c = logs[std::size_t(2 * n + j)];
        const double curve = a - 2.0 * b + c;
        const double delta = curve < -1e-12 ? std::clamp(0.5 * (a - c) / curve, -0.5, 0.5) : 0.0;
        place(j, i, (i + delta) * rate * inverseSize);
    }
    if (ascending)
        return;
    std::array<std::uint64_t, kBinWords> present{};
    for (int j = 0; j < peakCount; ++j) {
        const int i = bins[std::size_t(j)];
        frequencyAtBin[std::size_t(i)] = peaks[std::size_t(j)].frequency;
        present[std::size_t(i >> 6)] |= std::uint64_t(1) << (i & 63);
    }
    int sorted = 0;
    for (int word = 0; word < size / 128; ++word)
        for (std::uint64_t bits = present[std::size_t(word)]; bits != 0; bits &= bits - 1)
            peakFrequency[std::size_t(sorted++)] = frequencyAtBin[std::size_t(64 * word + std::countr_zero(bits))];
}

void ResonanceSuppressor::Impl::findFundamental()
{
    // The fundamental whose harmonics hold the most peaks, the first of equals in the order the candidates
    // come: peak by peak, each divided by 1 to 8 while the quotient lies within 80 to 800 Hz. The candidates
    // are scored in one row, side by side, in the order they came: at the usual few dozen, putting close ones
    // together (so that a group of low ones skips the peaks far above them) costs more than it saves.
    int candidates = 0;
    for (int j = 0; j < peakCount; ++j) {
        // Above 6400 Hz every quotient, the eighth exactly, lies above 800 Hz, and below 80 Hz every one below 80.
        const double frequency = peaks[std::size_t(j)].frequency;
        if (frequency > 6400.0 || frequency < 80.0)
            continue;
        // The eight quotients, each the division itself, in four paired divisions, with whether each is kept:
        // those with 80k <= f <= 800k (exact products). Every divisor's quotient and tolerance are written at
        // the next place, the place taken only when it is kept, so that no branch waits on which are.
        alignas(16) std::array<double, 8> quotients;
        unsigned kept = 0;
        const DoublePair f = DoublePair::all(frequency);
        for (int k = 0; k < 8; k += 2) {
            const DoublePair divisors = DoublePair::of(double(k + 1), double(k + 2));
            const DoublePair q = f / divisors;
            q.store(quotients.data() + k);
            const int out = lessMask(DoublePair::all(800.0) * divisors, f) | lessMask(f, DoublePair::all(80.0) * divisors);
            kept |= unsigned(~out & 3) << k;
        }
        for (int k = 0; k < 8; ++k) {
            fundamental[std::size_t(candidates)] = quotients[std::size_t(k)];
            fundamentalTolerance[std::size_t(candidates)] = harmonicTolerance(quotients[std::size_t(k)], rate, size);
            candidates += int(kept >> k) & 1;
        }
    }
    peakRows.harmonicScores(peakFrequency.data(), peakCount, fundamental.data(), fundamentalTolerance.data(),
                            candidates, fundamentalScore.data());
    // The highest score, the first of equals: one rank per candidate (score above, the earlier place
    // higher below, candidates being fewer than 1024). Ranks differ, so the largest alone names the place
    // the fundamental came from; it is found in four rows that do not wait on one another.
    const auto rank = [&](int at) { return fundamentalScore[std::size_t(at)] * 1024 + (1023 - at); };
    std::array<int, 4> best{-1, -1, -1, -1};
    int at = 0;
    for (; at + 3 < candidates; at += 4)
        for (int r = 0; r < 4; ++r)
            best[std::size_t(r)] = std::max(best[std::size_t(r)], rank(at + r));
    for (; at < candidates; ++at)
        best[0] = std::max(best[0], rank(at));
    const int bestRank = std::max(std::max(best[0], best[1]), std::max(best[2], best[3]));
    telemetry.harmonicGuard = bestRank >= 4 * 1024;
    harmonicF0 = telemetry.harmonicGuard ? fundamental[std::size_t(1023 - (bestRank & 1023))] : 0.0;
}

// What one analysis's band choice keeps fixed: the cut's terms, the harmonic guard's, and each band's bounds.
// A band's frequency changes only when it is given a peak, and a band given is not weighed again in that
// analysis, so the bounds taken before the first choice serve every later one.
struct ResonanceSuppressor::Impl::BandRound {
    double q, cap;
    bool guard;
    double f0, inverseF0, tolerance, spared;
    // The bounds of 0.08 octaves (kNearLow, kNearHigh) as products with each band's frequency (0 for a band
    // never placed, which no positive frequency lies between).
    alignas(16) std::array<double, 8> low, high;
    unsigned given = 0; // a bit per band
    int givenCount = 0;
    unsigned moved = 0; // the bands given a new notch, designed once the choice is over
    std::array<double, 8> movedFrequency;
    // Each given band's cut, its target taken in one row once the choice is over (the others' lanes idle).
    std::array<double, 8> cut{1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};

    bool nearHarmonic(double f) const { return parv::effects::nearHarmonic(f, f0, inverseF0, tolerance); }

    // The bands not yet given whose bounds hold f.
    unsigned nearBands(double f) const
    {
        const DoublePair x = DoublePair::all(f);
        unsigned inside = 0;
        for (int b = 0; b < 8; b += 2)
            inside |= unsigned(lessMask(DoublePair::load(low.data() + b), x) & lessMask(x, DoublePair::load(high.data() + b)))
                      << b;
        return inside & ~given;
    }
};

void ResonanceSuppressor::Impl::giveBands(double cap)
{
    // Loudest first, equals in list order, until eight bands are given. A cut rises with the sensitivity, so
    // a peak not cut at the highest a node can give (exactly 0 where no node bends it) is never cut: only the
    // others are ranked, eight at a time, which mostly ends the choice in one pass.
    // The cut's sign is its first factor's (the strength is positive here, and a positive factor is far above
    // the smallest double), so that factor alone is tested.
    const double highestSensitivity = nodesBend ? 24.0 : 0.0;
    const double margin = 0.9 * settings.selectivity + 3.0;
    std::array<std::uint8_t, 64> cuttable;
    int left = 0;
    for (int j = 0; j < peakCount; ++j) {
        cuttable[std::size_t(left)] = std::uint8_t(j);
        left += double(peaks[std::size_t(j)].prominence) + highestSensitivity - margin > 0.0 ? 1 : 0;
    }

    BandRound round;
    round.q = std::clamp(1.6 * settings.sharpness + 2.0, 3.0, 18.0);
    round.cap = cap;
    round.guard = telemetry.harmonicGuard;
    round.f0 = harmonicF0;
    round.inverseF0 = round.guard ? 1.0 / harmonicF0 : 0.0;
    round.tolerance = harmonicTolerance(harmonicF0, rate, size);
    round.spared = 0.1 * settings.strength;
    for (std::size_t b = 0; b < 8; ++b) {
        const double there = bands[b].frequency;
        round.low[b] = kNearLow * there;
        round.high[b] = kNearHigh * there;
    }
    while (round.givenCount < 8 && left > 0) {
        // The loudest eight left, in order: each inserted behind its equals, which came before it.
        std::array<std::uint8_t, 8> next;
        std::array<float, 8> nextLevel;
        int ranked = 0;
        for (int r = 0; r < left; ++r) {
            const std::uint8_t j = cuttable[std::size_t(r)];
            const float level = peaks[j].level;
            if (ranked == 8 && !(level > nextLevel[7]))
                continue;
            int at = ranked < 8 ? ranked++ : 7;
            for (; at > 0 && level > nextLevel[std::size_t(at - 1)]; --at) {
                nextLevel[std::size_t(at)] = nextLevel[std::size_t(at - 1)];
                next[std::size_t(at)] = next[std::size_t(at - 1)];
            }
            nextLevel[std::size_t(at)] = level;
            next[std::size_t(at)] = j;
        }
        // Their cuts, two divisions at a time (a lane past the last repeats it).
        std::array<double, 8> prominences, sensitivities, cuts;
        for (int r = 0; r < ranked; ++r) {
            const ResonancePeak &peak = peaks[next[std::size_t(r)]];
            prominences[std::size_t(r)] = double(peak.prominence);
            sensitivities[std::size_t(r)] = nodeSensitivity(peak.frequency);
        }
        if ((ranked & 1) != 0) {
            prominences[std::size_t(ranked)] = prominences[std::size_t(ranked - 1)];
            sensitivities[std::size_t(ranked)] = sensitivities[std::size_t(ranked - 1)];
        }
        for (int r = 0; r < ranked; r += 2)
            cutsOf(DoublePair::load(prominences.data() + r), DoublePair::load(sensitivities.data() + r))
                .store(cuts.data() + r);
        for (int r = 0; r < ranked && round.givenCount < 8; ++r)
            giveBand(peaks[next[std::size_t(r)]], cuts[std::size_t(r)], round);
        if (round.givenCount == 8 || ranked == left)
            break; // nothing left to rank
        // Those ranked are spent; the rest keep their order.
        std::array<bool, 64> spent{};
        for (int r = 0; r < ranked; ++r)
            spent[next[std::size_t(r)]] = true;
        int kept = 0;
        for (int r = 0; r < left; ++r) {
            cuttable[std::size_t(kept)] = cuttable[std::size_t(r)];
            kept += spent[cuttable[std::size_t(r)]] ? 0 : 1;
        }
        left = kept;
    }
    // 10^(-u/20) as an exponential, within a few units in the last place of the power and far cheaper; the
    // library's bits taken in one row rather than a call per band.
    std::array<float, 8> targets;
    bandTargetRow(round.cut.data(), targets.data(), 8);
    for (unsigned given = round.given; given != 0; given &= given - 1) {
        const int b = std::countr_zero(given);
        glides.target[std::size_t(b)] = targets[std::size_t(b)];
    }
    for (unsigned moved = round.moved; moved != 0; moved &= moved - 1) {
        const int b = std::countr_zero(moved);
        move(bands[std::size_t(b)], round.movedFrequency[std::size_t(b)], round.q);
    }
}

// The band for one peak, if it is cut at all: the closest band already near its frequency, else the lowest
// free one.
void ResonanceSuppressor::Impl::giveBand(const ResonancePeak &peak, double cut, BandRound &round)
{
    double u = std::min(std::max(0.0, cut), round.cap);
    if (u <= 0.0)
        return;
    // Spare the partials of a voice (u is at most the cap already). The choices below follow the signal, so
    // they are taken as selections; only the rare bands that need their distance branch.
    const bool spare = round.guard && round.nearHarmonic(peak.frequency);
    u = std::min(u, spare ? round.spared : round.cap);

    // Only the free, placed bands inside the bounds (mostly none or one) are weighed; a single one surely
    // close is the closest without its distance (its sure bounds taken only then).
    unsigned near = round.nearBands(peak.frequency);
    int chosen = std::countr_zero(near != 0 ? near : ~round.given);
    const double there = bands[std::size_t(chosen)].frequency;
    const bool surely = bool(int(kSurelyNearLow * there < peak.frequency) & int(peak.frequency < kSurelyNearHigh * there));
    if ((near != 0 && !surely) || (near & (near - 1)) != 0) [[unlikely]] {
        chosen = -1;
        double closest = 0.08;
        for (; near != 0; near &= near - 1) {
            const int b = std::countr_zero(near);
            const double distance = std::fabs(std::log2(peak.frequency / bands[std::size_t(b)].frequency));
            if (distance < closest) {
                closest = distance;
                chosen = b;
            }
        }
        if (chosen < 0)
            chosen = std::countr_zero(~round.given);
    }
    round.given |= 1u << chosen;
    ++round.givenCount;
    round.moved |= unsigned(!inPlace(bands[std::size_t(chosen)], peak.frequency, round.q)) << chosen;
    round.movedFrequency[std::size_t(chosen)] = peak.frequency;
    round.cut[std::size_t(chosen)] = u;
}

void ResonanceSuppressor::Impl::bandCutValues(double *values) const
{
    for (std::size_t b = 0; b < bands.size(); ++b)
        values[b] = std::max(0.000001, 1.0 - double(glides.depth[b]));
}

void ResonanceSuppressor::Impl::publish(const float *bandCuts)
{
    // Every logarithm here in rows: the band cuts through the library's decibels, the display spectrum below
    // through a close float one.
    std::array<float, 8> decibels;
    static_assert(decibels.size() == std::tuple_size_v<decltype(bands)>);
    if (bandCuts == nullptr) {
        std::array<double, 8> values;
        bandCutValues(values.data());
        decibelRow(values.data(), decibels.data(), int(bands.size()), 20.0);
        bandCuts = decibels.data();
    }
    publishedBandCut = 0.0f;
    for (std::size_t b = 0; b < bands.size(); ++b) {
        telemetry.bands[b] = {bands[b].frequency, bands[b].q, bandCuts[b]};
        publishedBandCut = std::min(publishedBandCut, bandCuts[b]);
    }
    publishedDepth = glides.depth;
    publishedCrossfade = glides.crossfade;
    curvePending = true;

    // The display alone reads the spectrum, so a close float logarithm serves.
    spectrumRows.display(magnitude.data(), axisBins.data(), axisBinCount, axisBinOf.data(), averageCoefficient,
                         peakFallDb, telemetry.spectrumDb.data(), telemetry.averageSpectrumDb.data(),
                         telemetry.peakSpectrumDb.data());
    if (settingsChanged)
        for (std::size_t k = 0; k < 128; ++k)
            telemetry.sensitivityDb[k] = nodeSensitivity(telemetry.frequencyHz[k]);

    settingsChanged = false;
}

void ResonanceSuppressor::Impl::completeTelemetry()
{
    if (!curvePending)
        return;
    curvePending = false;
    for (std::size_t b = 0; b < bands.size(); ++b) {
        if (publishedDepth[b] <= 0.0f)
            continue; // left out of the curve
        if (responseBeforeInNow[b]) {
            if (responseBeforeReady[b])
                responseBefore[b] = responseNow[b];
            responseBeforeInNow[b] = false;
        }
        if (!responseNowReady[b])
            respond(bands[b].notch.coefficients(), axisZ1, axisZ2, responseNow[b]), responseNowReady[b] = true;
        if (publishedCrossfade[b] < 1.0f && !responseBeforeReady[b])
            respond(bands[b].notch.previousCoefficients(), axisZ1, axisZ2, responseBefore[b]),
                responseBeforeReady[b] = true;
    }
    std::array<double, 128> values;
    std::array<float, 128> decibels;
    curve({&responseNow, &responseBefore, &publishedDepth, &publishedCrossfade}, values.data());
    for (double &magnitude2 : values)
        magnitude2 = std::max(1e-24, magnitude2);
    decibelRow(values.data(), decibels.data(), 128, 10.0);
    float deepest = publishedBandCut;
    for (std::size_t k = 0; k < 128; ++k) {
        const float reduction = std::min(0.0f, decibels[k]);
        telemetry.reductionCurveDb[k] = reduction;
        deepest = std::min(deepest, reduction);
    }
    telemetry.reductionDb = deepest;
}

} // namespace parv::effects
