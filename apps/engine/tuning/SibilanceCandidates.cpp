// Sibilance candidates of a take. Off-line, the proposal builder's thread.

#include "tuning/SibilanceCandidates.h"

#include "tuning/Wipe.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace parv::effects_session {

namespace {

// Sorts a take into 20 ms windows and gathers neighbouring sibilant-like ones into events. push
// fills a window and sums its input and band power; a full window goes to analyze. Environment
// windows come first and set the reference level, then voice windows are tested in turn for
// loudness, band share and spectral shape. A window that passes extends the current run, and one
// that fails ends it through closeRun, which keeps or rejects the run by length. finish closes the
// last run and must follow the last push.
constexpr double kNoPower = 1e-16;
// Keeps the logarithm of an empty bin finite, so one zero does not drag the whole geometric mean
// to 0.
constexpr double kLogFloor = 1e-20;
// The last bin below half the sample rate, and the last index of bins_.
constexpr std::uint32_t kUsableBins = 511;

} // namespace

SibilanceCandidates::SibilanceCandidates(float centreHz, float bandwidthOctaves)
{
    if (!std::isfinite(centreHz) || !(centreHz > 0.0f) || !std::isfinite(bandwidthOctaves)
        || !(bandwidthOctaves > 0.0f))
        throw std::invalid_argument("invalid sibilance analysis band");
    // Half the bandwidth lies on either side of the centre. 6000 Hz and one octave give about 4243
    // to 8485 Hz, which at 46.875 Hz per bin is bins 91 to 181.
    const double h = std::exp2(double(bandwidthOctaves) / 2.0);
    const double perBin = double(kFftSize) / 48000.0;
    const double first = std::ceil(double(centreHz) / h * perBin);
    const double last = std::floor(double(centreHz) * h * perBin);
    firstBin_ = std::uint32_t(std::clamp(first, 1.0, double(kUsableBins)));
    // A band narrower than the bin spacing can end below its first bin; it is widened to that one
    // bin. Such a band has fewer than kMinimumBins, so none of its windows qualifies.
    lastBin_ = std::uint32_t(std::clamp(std::max(last, double(firstBin_)), 1.0, double(kUsableBins)));
    for (std::uint32_t i = 0; i < kWindow; ++i)
        window_[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(kWindow - 1));
    fft_.configure(kFftSize);
}

SibilanceCandidates::~SibilanceCandidates()
{
    // The windows and the transform buffers hold captured voice.
    engine::tuning::wipe(left_.data(), left_.size());
    engine::tuning::wipe(right_.data(), right_.size());
    // An array of std::complex<double> may be read as pairs of doubles, hence twice the count.
    engine::tuning::wipe(reinterpret_cast<double *>(fftIn_.data()), 2 * fftIn_.size());
    engine::tuning::wipe(reinterpret_cast<double *>(fftOut_.data()), 2 * fftOut_.size());
    engine::tuning::wipe(bins_.data(), bins_.size());
    engine::tuning::wipe(window_.data(), window_.size());
}

// The checks that throw come before any change, so a refused frame leaves the analysis as it was.
void SibilanceCandidates::push(float inputLeft, float inputRight, float bandLeft, float bandRight, bool environment)
{
    if (finished_)
        throw std::logic_error("analysis already finished");
    if (!std::isfinite(inputLeft) || !std::isfinite(inputRight) || !std::isfinite(bandLeft)
        || !std::isfinite(bandRight))
        throw std::invalid_argument("nonfinite analysis input");
    if (pushed_ && environment && !environment_)
        throw std::logic_error("environment cannot follow voice");
    // Only the step from environment to voice gets here. Restarting the window puts the first
    // voice frame at sample 0, the origin of the event positions.
    if (pushed_ && environment != environment_) {
        // The unfinished environment window is dropped.
        result_.partialSamples += fill_;
        fill_ = 0;
        inputPower_ = bandPower_ = 0.0;
    }
    pushed_ = true;
    environment_ = environment;
    left_[fill_] = inputLeft;
    right_[fill_] = inputRight;
    // The louder channel counts in each frame, so a voice present on one side measures the same as
    // one on both.
    inputPower_ += std::max(double(inputLeft) * inputLeft, double(inputRight) * inputRight);
    bandPower_ += std::max(double(bandLeft) * bandLeft, double(bandRight) * bandRight);
    if (++fill_ == kWindow) {
        analyze();
        fill_ = 0;
        inputPower_ = bandPower_ = 0.0;
    }
}

// Adds to bins_ and does not clear it, so analyze can sum both channels. The 960 windowed samples
// are padded with zeros to 1024.
void SibilanceCandidates::binPowers(const std::array<double, kWindow> &samples)
{
    for (std::uint32_t i = 0; i < kFftSize; ++i)
        fftIn_[i] = i < kWindow ? samples[i] * window_[i] : 0.0;
    fft_.forward(fftIn_.data(), fftOut_.data());
    for (std::uint32_t k = firstBin_; k <= lastBin_; ++k) {
        const double re = fftOut_[k].real(), im = fftOut_[k].imag();
        // Infinity beside a NaN would sum to NaN; it is counted as infinite power instead.
        bins_[k] += (std::isinf(re) || std::isinf(im)) ? HUGE_VAL : re * re + im * im;
    }
}

void SibilanceCandidates::analyze()
{
    if (environment_) {
        ++result_.environmentWindows;
        environmentSum_ += bandPower_ / kWindow;
        result_.environmentBandPower = environmentSum_ / result_.environmentWindows;
        return;
    }
    const std::uint32_t n = result_.voiceWindows++;
    std::fill(bins_.begin(), bins_.end(), 0.0);
    binPowers(left_);
    binPowers(right_);

    double total = 0.0, logSum = 0.0, best = 0.0;
    std::uint32_t peak = firstBin_;
    for (std::uint32_t k = firstBin_; k <= lastBin_; ++k) {
        total += bins_[k];
        logSum += std::log(std::max(kLogFloor, bins_[k]));
        if (bins_[k] > best) {
            best = bins_[k];
            peak = k;
        }
    }
    const double count = double(lastBin_ - firstBin_ + 1);
    double concentration = 0.0;
    // The share of power within two bins of the peak, which is high for a tone. The test on peak
    // stops the unsigned subtraction from wrapping at bin 1.
    for (std::uint32_t k = std::max(firstBin_, peak >= 2 ? peak - 2 : 0); k <= std::min(peak + 2, lastBin_); ++k)
        concentration += bins_[k];
    // Geometric mean over arithmetic mean: 1 for equal bins, near 0 for a lone peak. Powers 16, 1,
    // 1, 1 give 2 / 4.75, about 0.42.
    const double flatness = total > kNoPower ? std::min(1.0, std::exp(logSum / count) / (total / count)) : 0.0;
    const double fraction = inputPower_ > kNoPower ? std::clamp(bandPower_ / inputPower_, 0.0, 1.0) : 0.0;
    // Without 30 environment windows, 0.6 s, there is no usable reference and voice windows count
    // as noise floor.
    const bool loud = result_.environmentWindows >= kEnvironmentWindows
                      && bandPower_ / kWindow > std::max(result_.environmentBandPower * kBandMargin, kLoudFloor);
    const bool shaped = total > kNoPower && count >= kMinimumBins && flatness >= kMinimumFlatness
                        && concentration / total < kMaximumConcentration;

    // The first failed test picks the counter, so a voice window lands in exactly one of the four.
    if (!loud) {
        ++result_.noiseFloorWindows;
        closeRun();
    } else if (fraction < kMinimumBandFraction) {
        ++result_.lowBandWindows;
        closeRun();
    } else if (!shaped) {
        ++result_.tonalWindows;
        closeRun();
    } else {
        ++result_.qualifiedWindows;
        if (run_.length == 0)
            run_.firstSample = kWindow * n;
        ++run_.length;
        // Windows 3 to 5 give samples 2880 to 5760, the end exclusive.
        run_.endSample = kWindow * n + kWindow;
        run_.maximumBandFraction = std::max(run_.maximumBandFraction, fraction);
        run_.minimumFlatness = std::min(run_.minimumFlatness, flatness);
    }
}

// A run of 2 to 25 windows becomes an event; 1 or more than 25 is only counted, and 0 does
// nothing. The run is cleared in every case.
void SibilanceCandidates::closeRun()
{
    if (run_.length >= kShortestRun && run_.length <= kLongestRun)
        result_.events.push_back({run_.firstSample, run_.endSample, run_.maximumBandFraction, run_.minimumFlatness});
    else if (run_.length > kLongestRun)
        ++result_.rejectedLongRuns;
    else if (run_.length == 1)
        ++result_.rejectedShortRuns;
    run_ = Run{};
}

const SibilanceCandidates::Result &SibilanceCandidates::finish()
{
    if (!finished_) {
        closeRun();
        // Frames of a last, unfilled window are counted here but not analysed.
        result_.partialSamples += fill_;
        finished_ = true;
    }
    return result_;
}

} // namespace parv::effects_session
