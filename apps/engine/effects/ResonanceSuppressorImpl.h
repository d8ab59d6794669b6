#pragma once

// State of the resonance suppressor, shared by its frame path (ResonanceSuppressor.cpp, the notches in
// ResonanceCascade.cpp) and its analysis (ResonanceAnalysis.cpp, the display curve in ResonanceCurve.cpp).
// Everything is sized in the constructor; the audio thread only computes in it.

#include "effects/ResonanceCascade.h"
#include "effects/ResonanceCurve.h"
#include "effects/ResonanceMaxima.h"
#include "effects/ResonancePeakRows.h"
#include "effects/ResonanceSpectrum.h"
#include "effects/ResonanceSuppressor.h"

#include <parv/dsp/ComplexFft.h>
#include <parv/dsp/DoublePair.h>
#include <parv/dsp/LibraryDecibels.h>
#include <parv/dsp/RealFft.h>

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

namespace parv::effects {

// One spectral peak found by the automatic analysis.
struct ResonancePeak {
    double frequency = 0.0;
    float level = 0.0f; // dB
    float prominence = 0.0f; // dB
};

struct ResonanceSuppressor::Impl {
    Impl(int sampleRate, ResonanceQuality quality);
    Impl(const Impl &) = delete; // magnitude points into padded
    Impl &operator=(const Impl &) = delete;

    // Frame path.
    void processFrame(float &left, float &right, float detectorLeft, float detectorRight);
    void setTargets();
    void resetState();

    // Analysis, once per hop after the ring first fills.
    void analyse();
    void analyseNodes(double cap);
    // The bands' cuts in dB, taken in the row of the candidates' logarithms.
    const float *analyseAutomatic(double cap);
    double prominenceRatio(int bin) const; // the bin's magnitude over its neighbours' median
    float prominence(int bin) const;
    void listPeaks(int loud);
    void interpolatePeaks();
    void findFundamental(); // the harmonic guard's fundamental
    // The frame's (at kFloatTransformSize and above the float frame's) magnitudes times scale written to
    // magnitude, bins 1 to bins - 1: one channel's, or of two the first's powers kept and then the larger
    // magnitudes.
    enum class ChannelPass { Only, First, Second };
    void addMagnitudes(ChannelPass pass, double scale, int bins);
    int searchHigh() const; // the highest bin the automatic analysis searches
    void giveBands(double cap);
    struct BandRound;
    void giveBand(const ResonancePeak &peak, double cut, BandRound &round); // cut: cutOf the peak
    float nodeSensitivity(double frequency) const;
    double cutOf(float peakProminence, float sensitivity) const;
    parv::dsp::DoublePair cutsOf(parv::dsp::DoublePair prominences, parv::dsp::DoublePair sensitivities) const;
    // A band stays where it is for a peak within a hundredth of an octave at the same quality; else it moves.
    bool inPlace(const ResonanceBand &band, double frequency, double q) const;
    void move(ResonanceBand &band, double frequency, double q);
    void place(ResonanceBand &band, double frequency, double q);
    void bandCutValues(double *values) const; // what the bands' cuts are the decibels of
    void publish(const float *bandCuts = nullptr); // the cuts if taken already
    void completeTelemetry();

    int rate;
    int size; // analysis window N
    int hop;
    ResonanceQuality quality;
    int writeIndex = 0;
    int fill = 0;
    int countdown = 0;
    // Frames in a row, up to the window's size, in which the right detector sample was the left's, or the
    // left's negation: at the window's size one transform serves both channels.
    int sameRun = 0, oppositeRun = 0;

    // Windows of 512 points and more are transformed in float, and their magnitudes taken in float: with the
    // window rounding its products to float, that costs less than the double transform; the magnitudes move by
    // about 1e-7 of their size.
    static constexpr int kFloatTransformSize = 512;
    parv::dsp::RealFft<double> fft;
    parv::dsp::RealFft<float> floatFft;
    // The window, the frame and its spectrum in one block, from a cache line, a half and a quarter page apart:
    // rows allocated one after another sat 16 bytes apart modulo a page, so that a store to one row and a
    // load from another looked alike to the processor. Likewise the float frame and its spectrum.
    std::vector<std::complex<double>> transformRows;
    std::vector<std::complex<float>> floatTransformRows;
    std::span<float> floatFrame;
    std::span<std::complex<float>> floatSpectrum;
    // The detector rings, in one block: each placed half a run's step (the hop's bytes, at most a page) from
    // the frame modulo that step, so that a window run's loads, which start at a multiple of the hop, never seem
    // to the processor to hit the frame's stores of a few samples before (4K aliasing), which they would wait for.
    // The detector's samples are floats, held as they are.
    std::vector<float> ringRows;
    std::array<std::span<float>, 2> rings;
    std::span<double> window;
    // The window rounded to float, for a float transform's frame; half a page from the frame it is read beside.
    std::vector<float> floatWindowRows;
    std::span<float> floatWindow;
    std::span<double> frame;
    // N/2 bins, bin 0 unused (infinity: it is padded's), living in padded so that the medians read the bins
    // where the magnitude rows wrote them.
    std::span<double> magnitude;
    std::vector<double> power; // the first of two channels' powers, bin 0 unused (a double transform)
    std::span<std::complex<double>> spectrum;

    ResonanceSettings settings;
    ResonanceTelemetry telemetry;
    bool settingsChanged = true;
    bool nodesBend = false; // some node in use is enabled with a sensitivity other than 0

    std::array<ResonanceBand, 8> bands{};
    ResonanceGlides glides;
    ResonanceRates rates; // attack, release and the 8 ms crossfade
    // The widest forms the processor runs, chosen at construction.
    ResonanceCascade cascade;
    parv::dsp::DecibelRow decibelRow;
    ResonanceSpectrumRows spectrumRows;
    ResonancePeakRows peakRows;
    ProminentMaxima maxima;
    NeighbourMedians medianRow;
    ResonanceCurve curve;
    NotchResponse respond;
    std::array<float, 4> matrix{}, matrixTarget{};
    float smoothing; // the 8 ms one-pole coefficient
    float wet = 1.0f, wetTarget = 1.0f;
    float gainLeft = 1.0f, gainLeftTarget = 1.0f;
    float gainRight = 1.0f, gainRightTarget = 1.0f;
    float removedLeft = 0.0f, removedRight = 0.0f;

    // Peaks of one analysis: a fixed list, so nothing allocates.
    std::array<ResonancePeak, 64> peaks{};
    int peakCount = 0;
    // The maxima an analysis weighs, with their neighbours' medians, their magnitudes then prominence ratios
    // (one row for the logarithms) and their decibels.
    std::vector<int> candidateBin;
    std::vector<double> candidateValue, candidateMedian;
    // The magnitudes (those the medians read), between rows of infinity as wide as the farthest neighbour a
    // prominence weighs, and each bin's count of neighbours within the spectrum.
    static constexpr int kNeighbourPad = 17;
    std::vector<double> padded;
    std::vector<std::uint8_t> neighbourCount;
    // Per bin, the count of neighbours below its bar that leaves a maximum out (MaximaRows::fewer).
    std::vector<std::int32_t> fewestBelow;
    // The automatic analysis's search bounds, and the bins its magnitude rows write: those the search, the
    // medians and the display read, rounded up to the rows' steps of four (the few more are never read).
    int searchLow = 2, searchHighest = 2, automaticBins = 1;
    // The maxima search's float copy, written by the magnitude rows, kMaximaPad of infinity either side.
    std::vector<float> maximaFloats;
    std::vector<float> candidateLevel, candidateProminence;
    double harmonicF0 = 0.0;
    // Each kept peak's frequency at its bin, read back in bin order through a bit per bin (a window of up to
    // 4096 points, as 96 kHz at the highest quality takes).
    static constexpr int kBinWords = 32;
    std::vector<double> frequencyAtBin;
    // The kept peaks' frequencies (ascending), and the candidate fundamentals (up to 8 a peak) with their tolerances and
    // harmonic scores.
    std::array<double, 64> peakFrequency{};
    std::array<double, 64 * 8> fundamental{}, fundamentalTolerance{};
    std::array<int, 64 * 8> fundamentalScore{};

    // Display: the spectrum bins the axis reads, in ascending order, and which of them each point reads;
    // e^(-jω), e^(-2jω) at each point.
    std::array<int, 128> axisBins{};
    int axisBinCount = 0;
    std::array<std::uint8_t, 128> axisBinOf{};
    AxisResponse axisZ1{}, axisZ2{};
    // Each band's notch responses there, for its current and previous coefficients (lanes 0 and 2 of its
    // notch): worked out when the curve needs them, kept until the band moves again.
    std::array<AxisResponse, 8> responseNow{}, responseBefore{};
    std::array<bool, 8> responseNowReady{}, responseBeforeReady{};
    // A band moved since its current response was worked out: that response is its previous one, still in
    // responseNow until the curve next needs it (copying 2 KiB at each move would cost the analysis).
    std::array<bool, 8> responseBeforeInNow{};
    // The reduction curve, and the deepest cut that includes it, are completed when the telemetry is read:
    // from the responses, which change only in an analysis, and the depths and crossfades as published.
    std::array<float, 8> publishedDepth{}, publishedCrossfade{};
    float publishedBandCut = 0.0f; // the deepest band cut then
    bool curvePending = false;
    float averageCoefficient; // running average per hop
    float peakFallDb;         // peak-hold fall per hop

    // Two channels in float go through one complex transform, the left in the real parts, the right in the
    // imaginary ones; frame and spectrum half a page apart.
    parv::dsp::FloatComplexFft pairFft;
    std::vector<std::complex<float>> pairRows;
    std::span<std::complex<float>> pairFrame, pairSpectrum;
};

} // namespace parv::effects
