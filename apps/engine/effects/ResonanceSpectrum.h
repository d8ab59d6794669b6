#pragma once

// The per-sample and per-bin rows of the resonance suppressor's analysis: one detector channel windowed
// oldest sample first with its energy, and the magnitudes of its spectrum. Audio thread; pure, no
// allocation. The rows have a plain form and, on processors with AVX, a wider one; both give the same bits.

#include <complex>
#include <cstdint>

namespace parv::effects {

// The squares of the analysed samples, always summed in one order (over each ring run, four running pairs of
// sums through its blocks of eight samples, folded into two running sums over alternate samples for the rest,
// the odd one out of a run in a third), so that the energy, and the decision it makes, does not depend on how
// wide the rows run.
struct RingEnergy {
    double even = 0.0, odd = 0.0, rest = 0.0;
    double total() const { return rest + (even + odd); }
};

// Which signal of the two rings an analysis takes.
enum class RingChannel { Left, Right, Mid };

// The rings hold the detector's float samples. The ring (from its oldest sample, at writeIndex) of `channel`
// times the window into frame, its squares added to energy, all in double.
using WindowRing = void (*)(const float *left, const float *right, RingChannel channel, int writeIndex, int size,
                            const double *window, double *frame, RingEnergy &energy);
// The same for a float transform, in float: each sample (for the mid, the half sum in float) times the window
// rounded to float, the product a float's. The squares of those samples are still summed in double: in float a
// quiet signal's would be subnormal, which the processor works slowly.
using FloatWindowRing = void (*)(const float *left, const float *right, RingChannel channel, int writeIndex,
                                 int size, const float *window, float *frame, RingEnergy &energy);

// magnitude[k] = max(magnitude[k], |spectrum[k]|·scale) for bins 1 to bins - 1 (bin 0 untouched); the first
// of an analysis's rows writes magnitude[k] = |spectrum[k]|·scale, as the larger with 0 would be.
using MagnitudeRow = void (*)(const std::complex<double> *spectrum, double *magnitude, int bins, double scale);
// The same from a float spectrum, taken in float (the transform's own precision): each bin's power re² + im², its
// root and the product with float(scale) rounded to float, then widened.
using FloatMagnitudeRow = void (*)(const std::complex<float> *spectrum, double *magnitude, int bins, double scale);
// The first row also writing each bin's magnitude rounded to float to floats[k] (the maxima search's copy), so
// that the spectrum is passed over once.
using MagnitudeCopyRow = void (*)(const std::complex<double> *spectrum, double *magnitude, float *floats, int bins,
                                  double scale);
using FloatMagnitudeCopyRow = void (*)(const std::complex<float> *spectrum, double *magnitude, float *floats,
                                       int bins, double scale);
// For two channels: the first writes its powers |spectrum[k]|² (bins 1 to bins - 1), and the second writes
// magnitude[k] = sqrt(larger of its power and power[k])·scale, with floats[k] as above. Those are the bits of
// the larger of the two channels' magnitudes (sqrt and a positive scale keep order), for one square root a bin.
using PowerRow = void (*)(const std::complex<double> *spectrum, double *power, int bins);
using LargerMagnitudeRow = void (*)(const std::complex<double> *spectrum, const double *power, double *magnitude,
                                    float *floats, int bins, double scale);

// Two channels in one complex transform: both rings (from their oldest samples) times the float window as
// FloatWindowRing takes them, the left's as the real parts of pair and the right's as the imaginary ones. The
// left's squares are summed on from energy and the right's from zero, each in RingEnergy's order, and the right's
// sums then added to energy's.
using FloatPairWindowRing = void (*)(const float *left, const float *right, int writeIndex, int size,
                                     const float *window, std::complex<float> *pair, RingEnergy &energy);
// From that transform (size points): magnitude[k] = the larger of the two channels' magnitudes times scale, for
// bins 1 to bins - 1, taken in float and rounded to float (floats[k]), then widened.
using FloatPairMagnitudeRow = void (*)(const std::complex<float> *transform, int size, double *magnitude,
                                       float *floats, int bins, double scale);

// True when the right ring holds exactly the left, or exactly the left negated, sample for sample (zeros of
// either sign being equal): then both have the same magnitude spectrum, bit for bit, and one transform serves
// both. Then the right's squares are added to energy as WindowRing adds them; otherwise energy is untouched.
using SameSource = bool (*)(const float *left, const float *right, int writeIndex, int size, RingEnergy &energy);

// out[i] = ln x[i] for positive, normal, finite x (the magnitudes, floored at 1e-12), within about 1e-15 of
// its size.
using NaturalLogRow = void (*)(const double *x, double *out, int count);

// The display's spectrum of one analysis from the magnitudes: the close float decibels (displayDecibels) of
// each bin the axis reads, axisBins[0 .. axisBinCount), given to the 128 points (point k reads bin
// axisBins[axisBinOf[k]]) clamped to -120..12 dB, the running average moved toward them by toAverage, and the
// peak hold fallen by fall dB or raised to them.
using DisplayRow = void (*)(const double *magnitude, const int *axisBins, int axisBinCount,
                            const std::uint8_t *axisBinOf, float toAverage, float fall, float *spectrumDb,
                            float *averageDb, float *peakDb);

struct ResonanceSpectrumRows {
    WindowRing window;
    FloatWindowRing floatWindow;
    MagnitudeRow magnitudes;
    MagnitudeRow firstMagnitudes;
    FloatMagnitudeRow floatMagnitudes;
    FloatMagnitudeRow firstFloatMagnitudes;
    MagnitudeCopyRow firstMagnitudesCopied;
    FloatMagnitudeCopyRow firstFloatMagnitudesCopied;
    PowerRow powers;
    LargerMagnitudeRow largerMagnitudes;
    FloatPairWindowRing floatPairWindow;
    FloatPairMagnitudeRow floatPairMagnitudes;
    SameSource sameSource;
    NaturalLogRow naturalLogs;
    DisplayRow display;
};

// The AVX forms when `wide` is asked and the processor runs AVX (the logarithm and display rows: AVX2), else the
// plain ones. Asked off the audio thread (the answer reads the processor's features).
ResonanceSpectrumRows resonanceSpectrumRows(bool wide);

} // namespace parv::effects
