#pragma once

// The pro chain's spectral de-esser: a high-pass whose corner follows the sibilance band found by a
// short-time spectrum (Hann 1024, every 256 frames), and a reduction that follows the ratio of the
// high-passed power to the rest, bounded by its own limit and by a per-frame budget.
// Construction allocates the spectrum and plans its transform; configure, reset and process run on the
// audio thread and never allocate.

#include "effects/pro/Biquad.h"

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace parv::dsp {
template <typename Sample> class RealFft;
}

namespace parv::pro {

struct DeesserSettings {
    bool enabled = true;
    float frequencyHz = 6000.0f;  // 2500..min(0.4 × rate, 12000)
    float spread = 3.0f;          // 0.5..4; the corner sits at frequency / 2^(spread / 4)
    float maxReductionDb = 6.0f;  // 0..6
    float strength = 0.5f;        // 0..1
};

class AdvancedDeesser {
public:
    // Finds the centroid of 2.5-12 kHz when that band's energy is spread rather than tonal.
    class Spectrum {
    public:
        static constexpr std::uint32_t kSize = 1024;
        static constexpr std::uint32_t kHop = 256;

        explicit Spectrum(int sampleRate);
        ~Spectrum();
        Spectrum(const Spectrum &) = delete;
        Spectrum &operator=(const Spectrum &) = delete;

        // Adds one frame; true when an analysis ran in this call.
        bool capture(float left, float right, int sampleRate);
        void reset();

        bool detected() const { return detected_; }
        float detectedHz() const { return detectedHz_; }

    private:
        void analyse(int sampleRate);
        // Adds half of one channel's band powers to power_; returns whether that channel is spread.
        bool accumulate(const std::array<float, kSize> &ring, int first, int last);

        std::unique_ptr<dsp::RealFft<double>> fft_;
        std::vector<double> input_;
        std::vector<std::complex<double>> output_;
        std::array<float, kSize> ringLeft_{};
        std::array<float, kSize> ringRight_{};
        std::array<float, kSize> window_{};
        std::array<double, kSize / 2 + 1> power_{};
        std::uint32_t writeIndex_ = 0;
        std::uint32_t filled_ = 0;
        std::uint32_t hopCounter_ = 0;
        bool detected_ = false;
        float detectedHz_ = 6000.0f;
    };

    static bool valid(const DeesserSettings &settings, int sampleRate);

    explicit AdvancedDeesser(int sampleRate);
    ~AdvancedDeesser();

    // False, with nothing changed, for an invalid record. Sets the corner from the settings; the
    // filter state and the tracking stay.
    bool configure(const DeesserSettings &settings);
    void reset();
    // One frame in place. Without a voice the target reduction is 0; budgetDb caps it (0..6).
    void process(float &left, float &right, bool voiceActive, float budgetDb);

    // The centre found by the last analysis while it detects sibilance, else 0.
    float detectedFrequencyHz() const;
    float reductionDb() const { return reductionDb_; }
    const std::array<float, 2> &removed() const { return removed_; }
    const DeesserSettings &settings() const { return settings_; }
    // The high-pass corner in force.
    double cornerHz() const { return cornerHz_; }

private:
    void setCorner(double trackedHz);

    std::int32_t sampleRate_;
    DeesserSettings settings_{};
    Biquad highPass_;
    double highPower_ = 0.0;
    double lowPower_ = 0.0;
    float reductionDb_ = 0.0f;
    std::array<float, 2> removed_{};
    Spectrum spectrum_;
    double cornerHz_ = 0.0;
    double powerCoefficient_;
    float attackCoefficient_;
    float releaseCoefficient_;
};

} // namespace parv::pro
