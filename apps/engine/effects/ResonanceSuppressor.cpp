// The resonance suppressor's frame path: construction and configuration off or on the audio thread,
// then per frame the detector ring, eight cascaded dynamic notches, the stereo matrix and the output
// gains. Nothing here allocates after the constructor.

#include "effects/ResonanceSuppressorImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <numbers>
#include <stdexcept>

namespace parv::effects {

namespace {

constexpr std::array<int, 3> kBaseSize{512, 1024, 2048};

// NaN or infinite counts as 0; everything else is limited to -64..64.
float sanitise(float sample)
{
    return std::isfinite(sample) ? std::clamp(sample, -64.0f, 64.0f) : 0.0f;
}

// Smallest power of two not below 128 that holds base·rate/48000 points.
int windowSize(int rate, ResonanceQuality quality)
{
    // At 44100 Hz a base of 512 asks for 470.4 points and gets 512; at 96000 Hz a base of 2048
    // gets exactly 4096; at 8000 Hz a base of 512 asks for 85.3 and stays at the floor of 128.
    const double wanted = double(kBaseSize[std::size_t(quality)]) * rate / 48000.0;
    int n = 128;
    while (n < wanted)
        n *= 2;
    return n;
}

} // namespace

// The window size fixes the hop and the length of the rows, so it cannot change later. The
// initialisers rely on rate, size and hop being declared in that order.
ResonanceSuppressor::Impl::Impl(int sampleRate, ResonanceQuality q)
    : rate(sampleRate), size(windowSize(sampleRate, q)), hop(size / 4), quality(q),
      cascade(resonanceCascade(true)), decibelRow(parv::dsp::libraryDecibelRow(true)),
      spectrumRows(resonanceSpectrumRows(true)), peakRows(resonancePeakRows(true)), maxima(prominentMaxima(true)),
      medianRow(neighbourMedianRow(true)), curve(resonanceCurve(true)),
      respond(notchResponse(true))
{
    if (size >= kFloatTransformSize) {
        if (!floatFft.configure(std::size_t(size)))
            throw std::bad_alloc();
        // Complex floats of 8 bytes: 8 to a cache line, 512 to a page.
        floatTransformRows.assign(std::size_t(size + 2 * 512 + 8), {});
        std::complex<float> *base = floatTransformRows.data();
        // Bytes up to the next multiple of 64, divided by the element's 8: an address 16 past a
        // cache line moves 48 bytes, or 6 elements.
        base += (64 - std::uintptr_t(base) % 64) % 64 / sizeof(*base);
        floatFrame = {reinterpret_cast<float *>(base), std::size_t(size)};
        floatSpectrum = {base + size / 2 + 256, std::size_t(size / 2)};
        if (!pairFft.configure(std::size_t(size)))
            throw std::bad_alloc();
    } else if (!fft.configure(std::size_t(size))) {
        throw std::bad_alloc();
    }
    // Complex doubles of 16 bytes: 4 to a cache line, 256 to a page.
    transformRows.assign(std::size_t(3 * (size / 2) + 2 * 256 + 4), {});
    std::complex<double> *base = transformRows.data();
    base += (64 - std::uintptr_t(base) % 64) % 64 / sizeof(*base);
    window = {reinterpret_cast<double *>(base), std::size_t(size)};
    frame = {reinterpret_cast<double *>(base + size / 2 + 128), std::size_t(size)};
    spectrum = {base + 2 * (size / 2) + 128 + 64, std::size_t(size / 2)};
    // A Hann window in its periodic form, divided by size and not by size - 1: it is 0 at n = 0
    // and 1 at n = size / 2.
    for (int n = 0; n < size; ++n)
        window[std::size_t(n)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / size);
    const std::uintptr_t written = size < kFloatTransformSize ? std::uintptr_t(frame.data())
                                                              : std::uintptr_t(floatFrame.data());
    if (size >= kFloatTransformSize) {
        floatWindowRows.assign(std::size_t(size) + 4096 / sizeof(float), 0.0f);
        float *at = floatWindowRows.data();
        // Steps of 4 bytes get there within a page, which the 1024 spare floats allow for. A
        // difference below 0 wraps, but its remainder still holds because 4096 is a power of two.
        while ((std::uintptr_t(at) - std::uintptr_t(floatFrame.data())) % 4096 != 2048)
            ++at;
        floatWindow = {at, std::size_t(size)};
        for (int n = 0; n < size; ++n)
            floatWindow[std::size_t(n)] = float(window[std::size_t(n)]);
    }
    // With a hop of 32 the step is 128 bytes and the rings sit 64 bytes off; with 1024 it is 4096
    // and they sit 2048 off.
    const std::uintptr_t step = std::min<std::uintptr_t>(sizeof(float) * std::size_t(hop), 4096);
    ringRows.assign(std::size_t(2 * size) + 2 * 4096 / sizeof(float), 0.0f);
    float *start = ringRows.data();
    for (auto &ring : rings) {
        while ((std::uintptr_t(start) - written) % step != step / 2)
            ++start;
        ring = {start, std::size_t(size)};
        // A ring's bytes are a multiple of step, so the second ring follows directly on the first
        // and already has the right offset.
        start += size;
    }
    // Maxima lie two bins apart or more.
    // The levels' row holds the prominences' logarithms too until they are sorted out.
    // Both rows hold the bands' cuts after them (the analysis takes all in one row).
    candidateLevel.assign(std::size_t(2 * (size / 4 + 1) + 8), 0.0f);
    candidateProminence.assign(std::size_t(size / 4 + 1), 0.0f);
    candidateBin.assign(std::size_t(size / 2 + 8), 0); // and room for the search's unkept writes
    candidateValue.assign(std::size_t(2 * (size / 4 + 1) + 8), 0.0);
    candidateMedian.assign(std::size_t(size / 4 + 1), 0.0);
    padded.assign(std::size_t(size / 2 + 2 * kNeighbourPad), HUGE_VAL);
    magnitude = {padded.data() + kNeighbourPad, std::size_t(size / 2)};
    if (size < kFloatTransformSize)
        power.assign(std::size_t(size / 2), 0.0);
    maximaFloats.assign(std::size_t(size / 2 + 2 * kMaximaPad), HUGE_VALF);
    neighbourCount.assign(std::size_t(size / 2), 0);
    frequencyAtBin.assign(std::size_t(size / 2), 0.0);
    // Only neighbours in bins 1 to size / 2 - 1 count: at bin 2 an offset of 3 would add just the
    // upper one, bin 5.
    for (int bin = 0; bin < size / 2; ++bin)
        for (int offset : kNeighbourOffsets)
            neighbourCount[std::size_t(bin)] += std::uint8_t((bin - offset >= 1 ? 1 : 0) + (bin + offset < size / 2 ? 1 : 0));
    fewestBelow.assign(std::size_t(size / 2 + 8), 0);
    for (int bin = 0; bin < size / 2 + 8; ++bin)
        fewestBelow[std::size_t(bin)] = fewestBelowOf(neighbourCount[std::size_t(std::min(bin, size / 2 - 1))]);
    if (size >= kFloatTransformSize) {
        // The pair frame, written sample by sample beside the rings' loads, half a page from them; its spectrum
        // half a page from it. (The rings lie a whole number of pages apart.)
        pairRows.assign(std::size_t(2 * size + 256) + 4096 / sizeof(std::complex<float>), {});
        std::complex<float> *pairs = pairRows.data();
        while ((std::uintptr_t(rings[0].data()) - std::uintptr_t(pairs)) % 4096 != 2048)
            ++pairs;
        pairFrame = {pairs, std::size_t(size)};
        pairSpectrum = {pairs + size + 256, std::size_t(size)};
    }

    smoothing = float(1.0 - std::exp(-1.0 / (0.008 * rate)));
    rates.fadeStep = float(1.0 / (0.008 * rate));
    // Per hop, not per frame: at 48000 Hz with a hop of 256 the average covers about 0.021 of the
    // remaining distance and the held peak falls 0.064 dB, or 12 dB a second.
    averageCoefficient = float(1.0 - std::exp(-double(hop) / (0.25 * rate)));
    peakFallDb = float(12.0 * hop / rate);

    const float top = std::min(0.45f * float(rate), 20000.0f);
    for (int k = 0; k < 128; ++k) {
        const float f = 20.0f * std::pow(top / 20.0f, float(k) / 127.0f);
        telemetry.frequencyHz[std::size_t(k)] = f;
        // At 48000 Hz and 1024 points, 20 Hz rounds to the unused bin 0 and is raised to 1. Low
        // points often share a bin, so a bin is listed once and axisBinOf keeps its index.
        const int bin = std::clamp(int(std::lroundf(float(size) * f / float(rate))), 1, size / 2 - 1);
        if (axisBinCount == 0 || axisBins[std::size_t(axisBinCount - 1)] != bin) // bins rise with the axis
            axisBins[std::size_t(axisBinCount++)] = bin;
        axisBinOf[std::size_t(k)] = std::uint8_t(axisBinCount - 1);
        const double w = 2.0 * std::numbers::pi * f / rate;
        axisZ1[std::size_t(k)] = std::polar(1.0, -w);
        axisZ2[std::size_t(k)] = std::polar(1.0, -2.0 * w);
    }
    searchLow = std::max(2, int(std::ceil(80.0 * size / rate)));
    searchHighest = searchHigh();
    const int read = std::min(size / 2, std::max(maximaReadEnd(size / 2, searchHighest),
                                                 axisBins[std::size_t(axisBinCount - 1)] + 1));
    // Bins are written from 1 in steps of four: a read end of 10 needs bins 1 to 9, which become
    // 12 bins and an end of 13, unless half the window ends sooner.
    automaticBins = std::min(size / 2, 1 + (read + 2) / 4 * 4);
    settings.quality = q;
    // This must come before resetState, which copies the targets into the running values.
    setTargets();
    resetState();
}

// Derives rates and targets from settings but leaves the running gains, wet and matrix alone;
// processFrame glides them. Call it after settings change.
void ResonanceSuppressor::Impl::setTargets()
{
    nodesBend = false;
    for (std::uint64_t k = 0; k < settings.nodeCount; ++k)
        nodesBend |= settings.nodes[k].enabled && settings.nodes[k].sensitivityDb != 0.0f;
    rates.attack = float(1.0 - std::exp(-1.0 / (settings.attackMs * rate * 0.001)));
    rates.release = float(1.0 - std::exp(-1.0 / (settings.releaseMs * rate * 0.001)));
    const float g = std::pow(10.0f, settings.outputDb / 20.0f);
    // Balance only lowers the opposite side: at 0.25 the left keeps three quarters of the gain and
    // the right all of it. At 1 the left target is exactly 0.
    gainLeftTarget = settings.balance > 0.0f ? g * (1.0f - settings.balance) : g;
    gainRightTarget = settings.balance < 0.0f ? g * (1.0f + settings.balance) : g;
    wetTarget = settings.wet;
    // Rows follow the stereo mode's numeric value. The first two entries weigh the left and right
    // changes for the left output, the last two for the right.
    static constexpr std::array<std::array<float, 4>, 4> kMatrix{{
        {1.0f, 0.0f, 0.0f, 1.0f}, // both channels on their own
        {1.0f, 0.0f, 0.0f, 0.0f}, // left only
        {0.0f, 0.0f, 0.0f, 1.0f}, // right only
        {0.5f, 0.5f, 0.5f, 0.5f}, // linked: the mid's removal on both
    }};
    matrixTarget = kMatrix[std::size_t(settings.stereo)];
}

void ResonanceSuppressor::Impl::resetState()
{
    settingsChanged = true;
    for (auto &ring : rings)
        std::fill(ring.begin(), ring.end(), 0.0f);
    std::fill(frame.begin(), frame.end(), 0.0);
    // Bin 0 is left out because it holds the infinity that the padded row was filled with.
    std::fill(magnitude.begin() + 1, magnitude.end(), 0.0);
    std::fill(spectrum.begin(), spectrum.end(), std::complex<double>{});
    bands.fill(ResonanceBand{});
    glides = ResonanceGlides{};
    responseNowReady.fill(false);
    responseBeforeReady.fill(false);
    responseBeforeInNow.fill(false);
    writeIndex = 0;
    fill = 0;
    countdown = hop;
    sameRun = oppositeRun = size; // the rings hold zeros
    removedLeft = removedRight = 0.0f;
    wet = wetTarget;
    gainLeft = gainLeftTarget;
    gainRight = gainRightTarget;
    matrix = matrixTarget;
    harmonicF0 = 0.0;
    peakCount = 0;

    const auto axis = telemetry.frequencyHz;
    telemetry = ResonanceTelemetry{};
    telemetry.frequencyHz = axis;
    telemetry.spectrumDb.fill(-120.0f);
    telemetry.averageSpectrumDb.fill(-120.0f);
    telemetry.peakSpectrumDb.fill(-120.0f);
    publish();
}

// The input reaches the output undelayed, as the rings feed only the analysis. That runs before
// the cascade, so what it changes in the bands already counts for the same frame.
void ResonanceSuppressor::Impl::processFrame(float &left, float &right, float detectorLeft, float detectorRight)
{
    const float in[2] = {sanitise(left), sanitise(right)};
    telemetry.inputPeak = std::max(std::fabs(in[0]), std::fabs(in[1]));

    const bool external = settings.sidechain;
    const float detected[2] = {external ? sanitise(detectorLeft) : in[0],
                               external ? sanitise(detectorRight) : in[1]};
    rings[0][std::size_t(writeIndex)] = detected[0];
    rings[1][std::size_t(writeIndex)] = detected[1];
    // Zeros of either sign count as equal, as they give the same spectrum.
    sameRun = detected[0] == detected[1] ? std::min(size, sameRun + 1) : 0;
    // One mismatch drops a run to 0, and it is back at size only once that sample has been
    // overwritten in the ring.
    oppositeRun = detected[0] == -detected[1] ? std::min(size, oppositeRun + 1) : 0;
    writeIndex = writeIndex + 1 == size ? 0 : writeIndex + 1;
    fill = std::min(size, fill + 1);
    // The countdown runs from the reset, but an analysis waits for a full ring: with size 1024 and
    // hop 256, frames 256, 512 and 768 pass without one and frame 1024 brings the first.
    if (--countdown == 0) {
        countdown = hop;
        if (fill == size)
            analyse();
    }

    double x[2] = {in[0], in[1]};
    cascade(bands, glides, rates, x);

    for (std::size_t i = 0; i < 4; ++i)
        matrix[i] += smoothing * (matrixTarget[i] - matrix[i]);
    // The stereo matrix works on what the notches changed, not on the signal itself. When linked,
    // a change of -0.2 on the left alone becomes -0.1 on both sides.
    const float dLeft = float(x[0]) - in[0];
    const float dRight = float(x[1]) - in[1];
    const float rLeft = matrix[0] * dLeft + matrix[1] * dRight;
    const float rRight = matrix[2] * dLeft + matrix[3] * dRight;
    removedLeft = -rLeft;
    removedRight = -rRight;

    wet += smoothing * (wetTarget - wet);
    // A gain target of exactly 0 silences at once.
    gainLeft = gainLeftTarget == 0.0f ? 0.0f : gainLeft + smoothing * (gainLeftTarget - gainLeft);
    gainRight = gainRightTarget == 0.0f ? 0.0f : gainRight + smoothing * (gainRightTarget - gainRight);
    left = sanitise(gainLeft * (in[0] + wet * rLeft));
    right = sanitise(gainRight * (in[1] + wet * rRight));
    telemetry.outputPeak = std::max(std::fabs(left), std::fabs(right));
}

ResonanceSuppressor::ResonanceSuppressor(int sampleRate, ResonanceQuality quality)
{
    // The unsigned cast turns a negative quality into a large number, so one comparison covers
    // both ends. It must precede Impl, which indexes kBaseSize with the quality.
    if (sampleRate < 8000 || sampleRate > 96000 || std::uint32_t(quality) > 2)
        throw std::invalid_argument("invalid resonance rate or quality");
    impl_ = std::make_unique<Impl>(sampleRate, quality);
}

ResonanceSuppressor::~ResonanceSuppressor() = default;

// Another quality would need other row sizes, so it is refused. Accepted settings are stored
// before setTargets reads them, and the gains then glide to the new targets.
bool ResonanceSuppressor::configure(const ResonanceSettings &settings)
{
    if (!valid(settings, impl_->rate) || settings.quality != impl_->quality)
        return false;
    impl_->settings = settings;
    impl_->settingsChanged = true;
    impl_->setTargets();
    return true;
}

void ResonanceSuppressor::reset()
{
    impl_->resetState();
}

void ResonanceSuppressor::process(float &left, float &right)
{
    impl_->processFrame(left, right, 0.0f, 0.0f);
}

void ResonanceSuppressor::process(float &left, float &right, float detectorLeft, float detectorRight)
{
    impl_->processFrame(left, right, detectorLeft, detectorRight);
}

void ResonanceSuppressor::removed(float &left, float &right) const
{
    left = impl_->removedLeft;
    right = impl_->removedRight;
}

const ResonanceTelemetry &ResonanceSuppressor::telemetry() const
{
    impl_->completeTelemetry();
    return impl_->telemetry;
}

int ResonanceSuppressor::analysisWindowFrames() const
{
    return impl_->size;
}

int ResonanceSuppressor::hopFrames() const
{
    return impl_->hop;
}

int ResonanceSuppressor::tailFrames() const
{
    return 4 * impl_->rate;
}

ResonanceQuality ResonanceSuppressor::quality() const
{
    return impl_->quality;
}

} // namespace parv::effects
