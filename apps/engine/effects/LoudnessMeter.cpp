// The loudness meter. prepare runs on a control thread and allocates; feed and reset run on the one
// measuring thread (the producer thread for graph mixes): fixed arrays, no allocation, no lock.
// The measurement follows libebur128 step by step (its K-weighting per rate, 400 ms gating blocks every
// 100 ms into a 1000-bin histogram, short-term blocks every second into a second one, its 49-tap true-peak
// interpolator), so that its readings agree with the library's histogram mode; the state is our own
// so that it can be cleared in place and read on a 10 ms grid.

#include "effects/LoudnessMeter.h"
#include "effects/TruePeakScan.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

namespace parv {

namespace {

constexpr int kRingHops = 300;         // 3 s of 10 ms hops
constexpr int kMomentaryHops = 40;     // 400 ms
constexpr int kGatingEveryHops = 10;   // a gating block every 100 ms
constexpr int kShortTermEveryHops = 100; // a range block and a new range every second
constexpr std::uint64_t kStableHops = 6000; // 60 s
constexpr float kMaxMagnitude = 8.0f;
constexpr double kRelativeGate = 0.1;  // -10 LU below the ungated mean
constexpr double kRangeGate = 0.01;    // -20 LU below the mean short-term energy
constexpr int kBins = 1000;
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// Histogram bin energies and boundaries (0.1 LU bins from -70 LUFS), shared by every meter.
struct HistogramConstants {
    double energies[kBins];
    double boundaries[kBins + 1];
};

// Written once under the thread-safe static initialisation, read only afterwards.
const HistogramConstants &histogramConstants()
{
    static const HistogramConstants constants = [] {
        HistogramConstants c{};
        for (int i = 0; i < kBins; ++i)
            c.energies[i] = std::pow(10.0, (i / 10.0 - 69.95 + 0.691) / 10.0);
        for (int i = 0; i <= kBins; ++i)
            c.boundaries[i] = std::pow(10.0, (i / 10.0 - 70.0 + 0.691) / 10.0);
        return c;
    }();
    return constants;
}

double energyToLufs(double energy)
{
    return energy > 0.0 ? 10.0 * std::log10(energy) - 0.691 : kMinusInfinity;
}

// Bin i holds energies from boundary i up to boundary i + 1; at or above boundary 1000 goes to bin 999.
int findBin(double energy, const HistogramConstants &c)
{
    int low = 0, high = kBins;
    while (high - low != 1) {
        const int mid = (low + high) / 2;
        if (energy >= c.boundaries[mid])
            low = mid;
        else
            high = mid;
    }
    return low;
}

// First bin whose energy lies at or above the gate.
int firstBinAbove(double gate, const HistogramConstants &c)
{
    if (gate < c.boundaries[0])
        return 0;
    const int bin = findBin(gate, c);
    return gate > c.energies[bin] ? bin + 1 : bin;
}

struct BinSum {
    double energy = 0.0;
    std::uint64_t count = 0;
};

BinSum sumBins(const std::uint64_t *histogram, int from, const HistogramConstants &c)
{
    BinSum sum;
    for (int i = from; i < kBins; ++i) {
        sum.energy += double(histogram[i]) * c.energies[i];
        sum.count += histogram[i];
    }
    return sum;
}

double gatedLoudness(const std::uint64_t *histogram, const HistogramConstants &c)
{
    const BinSum all = sumBins(histogram, 0, c);
    if (all.count == 0)
        return kMinusInfinity;
    const BinSum gated = sumBins(histogram, firstBinAbove(all.energy / double(all.count) * kRelativeGate, c), c);
    return gated.count == 0 ? kMinusInfinity : energyToLufs(gated.energy / double(gated.count));
}

// The spread between the 10th and 95th percentiles of the gated short-term loudness.
double loudnessRange(const std::uint64_t *histogram, const HistogramConstants &c)
{
    const BinSum all = sumBins(histogram, 0, c);
    if (all.count == 0)
        return 0.0;
    const int start = firstBinAbove(all.energy / double(all.count) * kRangeGate, c);
    const std::uint64_t size = sumBins(histogram, start, c).count;
    if (size == 0)
        return 0.0;
    const auto low = std::uint64_t(double(size - 1) * 0.1 + 0.5);
    const auto high = std::uint64_t(double(size - 1) * 0.95 + 0.5);
    int j = start;
    std::uint64_t seen = 0;
    while (seen <= low)
        seen += histogram[j++];
    const double lowEnergy = c.energies[j - 1];
    while (seen <= high)
        seen += histogram[j++];
    return energyToLufs(c.energies[j - 1]) - energyToLufs(lowEnergy);
}

// The BS.1770 K-weighting (head shelf, then the RLB high-pass) designed for the rate as one
// fourth-order direct-form filter, as libebur128 designs it.
struct KWeighting {
    double b[5];
    double a[5];
};

KWeighting designKWeighting(double rate)
{
    double shelfB[3], shelfA[3];
    {
        const double f0 = 1681.974450955533, gainDb = 3.999843853973347, q = 0.7071752369554196;
        const double k = std::tan(std::numbers::pi * f0 / rate);
        const double vh = std::pow(10.0, gainDb / 20.0);
        const double vb = std::pow(vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        shelfB[0] = (vh + vb * k / q + k * k) / a0;
        shelfB[1] = 2.0 * (k * k - vh) / a0;
        shelfB[2] = (vh - vb * k / q + k * k) / a0;
        shelfA[0] = 1.0;
        shelfA[1] = 2.0 * (k * k - 1.0) / a0;
        shelfA[2] = (1.0 - k / q + k * k) / a0;
    }
    const double highB[3] = {1.0, -2.0, 1.0};
    double highA[3];
    {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan(std::numbers::pi * f0 / rate);
        const double a0 = 1.0 + k / q + k * k;
        highA[0] = 1.0;
        highA[1] = 2.0 * (k * k - 1.0) / a0;
        highA[2] = (1.0 - k / q + k * k) / a0;
    }
    KWeighting w{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            w.b[i + j] += shelfB[i] * highB[j];
            w.a[i + j] += shelfA[i] * highA[j];
        }
    }
    return w;
}

// Two doubles side by side: left and right.
using Pair = truepeak::Pair;

} // namespace

struct LoudnessMeter::Impl {
    // Fixed at preparation.
    int rate = 0;
    std::size_t maxBlockFrames = 0;
    int hopFrames = 0;
    KWeighting weighting{};
    truepeak::Design truePeakDesign{};
    truepeak::Scan truePeakScan = truepeak::scanPlain;
    const HistogramConstants *constants = nullptr;

    // Measuring state, cleared by reset.
    double filter[2][5] = {}; // K-weighting history per channel, [1] the newest ([0] unused)
    truepeak::History history; // exact doubles of the samples
    int hopFill = 0;
    int hopIndex = 0;
    std::uint64_t hops = 0;
    double hopEnergy = 0.0;
    double ring[kRingHops] = {};
    std::uint64_t blockHistogram[kBins] = {};
    std::uint64_t shortTermHistogram[kBins] = {};
    std::uint64_t shortTermBlocks = 0;
    double samplePeak[2] = {};
    double truePeak[2] = {};
    Snapshot snapshot;

    void clear();
    void measure(const float *samples, int frames);
    void finishHop();
};

void LoudnessMeter::Impl::clear()
{
    for (auto &f : filter)
        std::fill(std::begin(f), std::end(f), 0.0);
    history = truepeak::History{};
    hopFill = 0;
    hopIndex = 0;
    hops = 0;
    hopEnergy = 0.0;
    std::fill(std::begin(ring), std::end(ring), 0.0);
    std::fill(std::begin(blockHistogram), std::end(blockHistogram), 0);
    std::fill(std::begin(shortTermHistogram), std::end(shortTermHistogram), 0);
    shortTermBlocks = 0;
    samplePeak[0] = samplePeak[1] = 0.0;
    truePeak[0] = truePeak[1] = 0.0;
    snapshot = Snapshot{};
}

// One piece within a hop: K-weighted energy, sample and true peaks, sample by sample in a fixed
// order so that any split of the signal into blocks gives identical readings. Both channels run side by
// side in one two-double vector (left, right), each lane doing the scalar arithmetic in its order.
void LoudnessMeter::Impl::measure(const float *samples, int frames)
{
    const KWeighting &w = weighting;
    double energy = hopEnergy;
    Pair v1 = {filter[0][1], filter[1][1]}, v2 = {filter[0][2], filter[1][2]};
    Pair v3 = {filter[0][3], filter[1][3]}, v4 = {filter[0][4], filter[1][4]};
    Pair peak = {samplePeak[0], samplePeak[1]};
    for (int i = 0; i < frames; ++i) {
        const float *frame = samples + 2 * i;
        const Pair x = {double(frame[0]), double(frame[1])};
        const Pair v0 = x - w.a[1] * v1 - w.a[2] * v2 - w.a[3] * v3 - w.a[4] * v4;
        const Pair y = w.b[0] * v0 + w.b[1] * v1 + w.b[2] * v2 + w.b[3] * v3 + w.b[4] * v4;
        v4 = v3;
        v3 = v2;
        v2 = v1;
        v1 = v0;
        energy += y[0] * y[0];
        energy += y[1] * y[1];
        const Pair magnitude = {double(std::fabs(frame[0])), double(std::fabs(frame[1]))};
        peak = peak < magnitude ? magnitude : peak;
    }
    truePeakScan(truePeakDesign, history, samples, frames, truePeak);
    for (int c = 0; c < 2; ++c) {
        filter[c][1] = v1[c];
        filter[c][2] = v2[c];
        filter[c][3] = v3[c];
        filter[c][4] = v4[c];
        samplePeak[c] = peak[c];
    }
    hopEnergy = energy;
}

void LoudnessMeter::Impl::finishHop()
{
    const HistogramConstants &c = *constants;
    ring[hopIndex] = hopEnergy;
    hopIndex = (hopIndex + 1) % kRingHops;
    hopEnergy = 0.0;
    hopFill = 0;
    ++hops;
    // Long silence decays the filter history into denormals; nothing audible lives there.
    for (auto &f : filter) {
        for (double &v : f)
            v = std::fabs(v) < std::numeric_limits<double>::min() ? 0.0 : v;
    }

    Snapshot &s = snapshot;
    s.momentaryReady = hops >= kMomentaryHops;
    s.shortTermReady = hops >= kRingHops;
    s.momentaryLufs = kMinusInfinity;
    s.shortTermLufs = kMinusInfinity;
    if (s.momentaryReady) {
        double e40 = 0.0, e300 = 0.0;
        for (int k = 1; k <= kRingHops; ++k) {
            e300 += ring[(hopIndex - k + kRingHops) % kRingHops];
            if (k == kMomentaryHops)
                e40 = e300;
        }
        const double momentary = e40 / (double(kMomentaryHops) * hopFrames);
        s.momentaryLufs = energyToLufs(momentary);
        s.maxMomentaryLufs = std::max(s.maxMomentaryLufs, s.momentaryLufs);
        if (hops % kGatingEveryHops == 0 && momentary >= c.boundaries[0])
            ++blockHistogram[findBin(momentary, c)];
        if (s.shortTermReady) {
            const double shortTerm = e300 / (double(kRingHops) * hopFrames);
            s.shortTermLufs = energyToLufs(shortTerm);
            s.maxShortTermLufs = std::max(s.maxShortTermLufs, s.shortTermLufs);
            if (hops % kShortTermEveryHops == 0 && shortTerm >= c.boundaries[0]) {
                ++shortTermHistogram[findBin(shortTerm, c)];
                ++shortTermBlocks;
            }
        }
    }
    if (hops % kGatingEveryHops == 0) {
        s.integratedLufs = gatedLoudness(blockHistogram, c);
        s.integratedReady = std::isfinite(s.integratedLufs);
    }
    if (hops % kShortTermEveryHops == 0)
        s.loudnessRangeLu = loudnessRange(shortTermHistogram, c);
    s.lraReady = shortTermBlocks > 0;
    s.lraStable = s.lraReady && hops >= kStableHops;
}

std::unique_ptr<LoudnessMeter> LoudnessMeter::prepare(int sampleRate, std::size_t maxBlockFrames, Error *error)
{
    const auto fail = [error](Error e) {
        if (error)
            *error = e;
        return std::unique_ptr<LoudnessMeter>();
    };
    if (error)
        *error = Error::None;
    if (sampleRate != 44100 && sampleRate != 48000 && sampleRate != 96000)
        return fail(Error::UnsupportedRate);
    if (maxBlockFrames < 1 || maxBlockFrames > 65536)
        return fail(Error::BlockSize);
    const HistogramConstants &constants = histogramConstants();
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
    if (!impl)
        return fail(Error::Resources);
    impl->rate = sampleRate;
    impl->maxBlockFrames = maxBlockFrames;
    impl->hopFrames = sampleRate / 100;
    impl->weighting = designKWeighting(sampleRate);
    impl->truePeakDesign = truepeak::design(sampleRate);
    impl->truePeakScan = truepeak::chooseScan(impl->truePeakDesign);
    impl->constants = &constants;
    std::unique_ptr<LoudnessMeter> meter(new (std::nothrow) LoudnessMeter(std::move(impl)));
    if (!meter)
        return fail(Error::Resources);
    return meter;
}

LoudnessMeter::LoudnessMeter(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}
LoudnessMeter::~LoudnessMeter() = default;
LoudnessMeter::LoudnessMeter(LoudnessMeter &&) noexcept = default;
LoudnessMeter &LoudnessMeter::operator=(LoudnessMeter &&) noexcept = default;

bool LoudnessMeter::feed(const float *interleaved, std::size_t frames)
{
    if (frames == 0)
        return true;
    if (!interleaved || frames > d->maxBlockFrames
        || frames > std::numeric_limits<std::uint64_t>::max() - d->snapshot.frames)
        return false;
    for (std::size_t i = 0; i < 2 * frames; ++i) {
        if (!(std::fabs(interleaved[i]) <= kMaxMagnitude)) // NaN fails too
            return false;
    }
    std::size_t done = 0;
    while (done < frames) {
        const int piece = int(std::min<std::size_t>(std::size_t(d->hopFrames - d->hopFill), frames - done));
        d->measure(interleaved + 2 * done, piece);
        done += std::size_t(piece);
        d->hopFill += piece;
        if (d->hopFill == d->hopFrames)
            d->finishHop();
    }
    Snapshot &s = d->snapshot;
    s.frames += frames;
    for (int c = 0; c < 2; ++c) {
        s.samplePeak[c] = d->samplePeak[c];
        s.truePeak[c] = std::max(d->truePeak[c], d->samplePeak[c]);
    }
    return true;
}

LoudnessMeter::Snapshot LoudnessMeter::snapshot() const
{
    return d->snapshot;
}

void LoudnessMeter::reset()
{
    d->clear();
}

int LoudnessMeter::sampleRate() const
{
    return d->rate;
}

std::size_t LoudnessMeter::maxBlockFrames() const
{
    return d->maxBlockFrames;
}

} // namespace parv
