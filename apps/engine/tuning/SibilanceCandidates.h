#pragma once

// How often a de-esser's detection band carries loud, noise-like, broadband bursts over a take: the
// spectral shape of sibilants, measured and never acted on. Off-line, on the proposal builder's thread.
// Construction allocates the FFT plan; push allocates only when an event is appended. Misuse throws.

#include <parv/dsp/ComplexFft.h>

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

namespace parv::effects_session {

class SibilanceCandidates {
public:
    static constexpr std::uint32_t kWindow = 960; // 20 ms, no overlap
    static constexpr std::uint32_t kFftSize = 1024;
    static constexpr std::uint32_t kEnvironmentWindows = 30;
    static constexpr double kBandMargin = 6.3095734448; // 8 dB
    static constexpr double kLoudFloor = 1e-10;
    static constexpr double kMinimumBandFraction = 0.25;
    static constexpr std::uint32_t kMinimumBins = 8;
    static constexpr double kMinimumFlatness = 0.2;
    static constexpr double kMaximumConcentration = 0.65;
    static constexpr std::uint32_t kShortestRun = 2;  // 40 ms
    static constexpr std::uint32_t kLongestRun = 25;  // 500 ms

    struct Event {
        std::uint32_t firstSample = 0;
        std::uint32_t endSample = 0; // exclusive
        double maximumBandFraction = 0.0;
        double minimumFlatness = 1.0;
    };

    struct Result {
        std::uint32_t environmentWindows = 0;
        std::uint32_t voiceWindows = 0;
        std::uint32_t qualifiedWindows = 0;
        std::uint32_t tonalWindows = 0;
        std::uint32_t noiseFloorWindows = 0;
        std::uint32_t lowBandWindows = 0;
        std::uint32_t rejectedShortRuns = 0;
        std::uint32_t rejectedLongRuns = 0;
        std::uint32_t partialSamples = 0;
        double environmentBandPower = 0.0;
        std::vector<Event> events;
    };

    // Throws std::invalid_argument "invalid sibilance analysis band" for a centre or bandwidth that is not
    // a finite positive number.
    SibilanceCandidates(float centreHz, float bandwidthOctaves);
    ~SibilanceCandidates();
    SibilanceCandidates(const SibilanceCandidates &) = delete;
    SibilanceCandidates &operator=(const SibilanceCandidates &) = delete;

    // One frame of the de-esser's input and its detection band. Throws std::logic_error "analysis already
    // finished" or "environment cannot follow voice", std::invalid_argument "nonfinite analysis input".
    void push(float inputLeft, float inputRight, float bandLeft, float bandRight, bool environment);
    // Closes the analysis once; later calls return the same record.
    const Result &finish();

    std::uint32_t firstBin() const { return firstBin_; }
    std::uint32_t lastBin() const { return lastBin_; }

private:
    struct Run {
        std::uint32_t length = 0;
        std::uint32_t firstSample = 0;
        std::uint32_t endSample = 0;
        double maximumBandFraction = 0.0;
        double minimumFlatness = 1.0;
    };

    void analyze();
    void closeRun();
    void binPowers(const std::array<double, kWindow> &samples);

    std::uint32_t firstBin_ = 1;
    std::uint32_t lastBin_ = 1;
    std::array<double, kWindow> left_{};
    std::array<double, kWindow> right_{};
    std::uint32_t fill_ = 0;
    double inputPower_ = 0.0;
    double bandPower_ = 0.0;
    bool pushed_ = false;
    bool environment_ = true;
    bool finished_ = false;
    Run run_;
    double environmentSum_ = 0.0;
    std::array<double, kWindow> window_{};
    parv::dsp::ComplexFft fft_;
    std::array<std::complex<double>, kFftSize> fftIn_{};
    std::array<std::complex<double>, kFftSize> fftOut_{};
    std::array<double, kFftSize / 2> bins_{};
    Result result_;
};

} // namespace parv::effects_session
