/*
 * Limits a stereo signal against peaks detected at the base rate, on an oversampled detection
 * path, or with the whole limiter running oversampled. setSampleRate allocates for the largest
 * factor, so updateSettings can switch between these without allocating. process applies the input
 * gain into the output buffers, derives a separate peak signal for the limiter, and then adds
 * output gain, dither and the bypass cross-fade. The latency computed in updateSettings is both
 * reported and given to the dry delay lines, which must agree for bypass to stay aligned. init has
 * to run before setSampleRate, because the buffers are sized from the block length it stores.
 */
#include "modules/LimiterModule.h"

#include "dsp/BlockOps.h"
#include "dsp/DelayLine.h"
#include "dsp/DspMath.h"
#include "dsp/Oversampler.h"
#include "dsp/ParameterSmoother.h"
#include "dsp/PeakLimiter.h"
#include "host/Module.h"
#include "modules/PortBinding.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace parv::lsp {

namespace {

using dsp::Oversampler;
using modules::Control;
using modules::Meter;

// Decides which of the two oversampler pairs does any work; updateSettings sets the other pair to
// a factor of 1.
enum class Oversampling { None, Sidechain, Full };

// updateSettings uses the port's item number directly as the row, so reordering rows changes what
// a stored setting selects.
struct OversamplingRow {
    Oversampling kind;
    uint32_t factor; // 0: the true-peak factor, 8 up to 48 kHz and 4 above (within 0.05 dB of the true peak)
    Oversampler::Quality quality;
};

// Rows in the order of the "ovs" items: None, Half x2..x8 (16/24 bit), Full x2..x8, True Peak.
// "Half" oversamples only the detection path; "Full" runs the whole limiter at the higher rate.
constexpr OversamplingRow kOversampling[] = {
    {Oversampling::None, 1, Oversampler::Quality::Low},
    {Oversampling::Sidechain, 2, Oversampler::Quality::Low}, {Oversampling::Sidechain, 2, Oversampler::Quality::High},
    {Oversampling::Sidechain, 3, Oversampler::Quality::Low}, {Oversampling::Sidechain, 3, Oversampler::Quality::High},
    {Oversampling::Sidechain, 4, Oversampler::Quality::Low}, {Oversampling::Sidechain, 4, Oversampler::Quality::High},
    {Oversampling::Sidechain, 6, Oversampler::Quality::Low}, {Oversampling::Sidechain, 6, Oversampler::Quality::High},
    {Oversampling::Sidechain, 8, Oversampler::Quality::Low}, {Oversampling::Sidechain, 8, Oversampler::Quality::High},
    {Oversampling::Full, 2, Oversampler::Quality::Low},      {Oversampling::Full, 2, Oversampler::Quality::High},
    {Oversampling::Full, 3, Oversampler::Quality::Low},      {Oversampling::Full, 3, Oversampler::Quality::High},
    {Oversampling::Full, 4, Oversampler::Quality::Low},      {Oversampling::Full, 4, Oversampler::Quality::High},
    {Oversampling::Full, 6, Oversampler::Quality::Low},      {Oversampling::Full, 6, Oversampler::Quality::High},
    {Oversampling::Full, 8, Oversampler::Quality::Low},      {Oversampling::Full, 8, Oversampler::Quality::High},
    {Oversampling::Sidechain, 0, Oversampler::Quality::Low}, {Oversampling::Sidechain, 0, Oversampler::Quality::High},
};

// Bits of the "dith" items; 0 is no dither.
constexpr uint32_t kDitherBits[] = {0, 7, 8, 11, 12, 15, 16, 23, 24};

// Shared by the input gain, output gain and bypass ramps.
constexpr float kRampMs = 20.0f;

class LimiterModule final : public Module {
public:
    bool init(ModuleHost&, const PortList& ports, uint32_t maxBlock) override
    {
        // Kept because the buffers are allocated later, in setSampleRate; process relies on blocks
        // no longer than this.
        maxBlock_ = maxBlock;
        for (uint32_t c = 0; c < 2; ++c) {
            in_[c] = modules::portOfRole(ports, kRoleAudioIn, c);
            out_[c] = modules::portOfRole(ports, kRoleAudioOut, c);
            if (!in_[c] || !out_[c])
                return false;
        }
        bypass_ = modules::bindControl(ports, "bypass", 0.0f);
        inGain_ = modules::bindControl(ports, "g_in", 1.0f);
        outGain_ = modules::bindControl(ports, "g_out", 1.0f);
        preamp_ = modules::bindControl(ports, "scp", 1.0f);
        alr_ = modules::bindControl(ports, "alr", 1.0f);
        alrAttack_ = modules::bindControl(ports, "alr_at", 5.0f);
        alrRelease_ = modules::bindControl(ports, "alr_rt", 50.0f);
        mode_ = modules::bindControl(ports, "mode", 0.0f);
        threshold_ = modules::bindControl(ports, "th", 1.0f);
        knee_ = modules::bindControl(ports, "knee", 1.0f);
        boost_ = modules::bindControl(ports, "boost", 1.0f);
        lookahead_ = modules::bindControl(ports, "lk", 5.0f);
        attack_ = modules::bindControl(ports, "at", 5.0f);
        release_ = modules::bindControl(ports, "rt", 5.0f);
        oversampling_ = modules::bindControl(ports, "ovs", 0.0f);
        dither_ = modules::bindControl(ports, "dith", 0.0f);
        link_ = modules::bindControl(ports, "slink", 100.0f);
        static const char* const inputs[2] = {"ilm_l", "ilm_r"};
        static const char* const outputs[2] = {"olm_l", "olm_r"};
        static const char* const sidechains[2] = {"sclm_l", "sclm_r"};
        static const char* const reductions[2] = {"grlm_l", "grlm_r"};
        for (int c = 0; c < 2; ++c) {
            inMeter_[c] = modules::bindMeter(ports, inputs[c]);
            outMeter_[c] = modules::bindMeter(ports, outputs[c]);
            scMeter_[c] = modules::bindMeter(ports, sidechains[c]);
            grMeter_[c] = modules::bindMeter(ports, reductions[c]);
        }
        return true;
    }

    bool setSampleRate(uint32_t rate) override
    {
        rate_ = rate;
        // A whole block at the highest factor, the most that the full-oversampling path writes.
        const size_t high = size_t(maxBlock_) * Oversampler::kMaxFactor;
        // Covers the longest look-ahead plus two half-lengths, the up and down filters of full
        // oversampling, with 8 samples to spare. Sidechain oversampling needs just one
        // half-length, so it fits as well.
        const uint32_t maxLatency =
            uint32_t(dsp::msToSamples(dsp::PeakLimiter::kMaxLookaheadMs, rate)) + 2 * Oversampler::halfLengthFor(Oversampler::Quality::High) + 8;
        try {
            // Prepared at the highest rate the limiter can be asked to run at; configure later
            // selects the actual one.
            if (!limiter_.prepare(double(rate) * Oversampler::kMaxFactor))
                return false;
            for (int c = 0; c < 2; ++c) {
                if (!detect_[c].prepare(Oversampler::kMaxFactor, Oversampler::Quality::High) ||
                    !signal_[c].prepare(Oversampler::kMaxFactor, Oversampler::Quality::High) ||
                    !align_[c].prepare(Oversampler::halfLengthFor(Oversampler::Quality::High)) ||
                    !dry_[c].prepare(maxLatency))
                    return false;
                work_[c].assign(high, 0.0f);
                ramp_.assign(maxBlock_, 0.0f);
                scratch_.assign(maxBlock_, 0.0f);
                peaks_[c].assign(high, 0.0f);
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (dsp::ParameterSmoother* s : {&inGainRamp_, &outGainRamp_, &bypassRamp_})
            s->setRamp(rate, kRampMs);
        // Makes the next updateSettings set up the oversamplers again and place the ramps at their
        // values without a glide.
        fresh_ = true;
        return true;
    }

    void updateSettings() override
    {
        // Values past the last item fall back to the last row instead of reading beyond the table.
        const uint32_t row = std::min<uint32_t>(oversampling_.index(), uint32_t(std::size(kOversampling)) - 1);
        const OversamplingRow& os = kOversampling[row];
        // A factor of 0 in the table is resolved from the sample rate: 48 kHz gets 8, 96 kHz gets
        // 4.
        uint32_t factor = os.factor ? os.factor : (rate_ > 48000 ? 4u : 8u);
        if (os.kind == Oversampling::None)
            factor = 1;
        // Restarting loses audio in flight, so it is done for a new row or after a rate change,
        // not for an ordinary parameter move.
        const bool reshaped = fresh_ || row != row_;
        row_ = row;
        kind_ = os.kind;
        factor_ = factor;
        if (reshaped) {
            // A new oversampling changes the rate the limiter runs at: start it afresh.
            for (int c = 0; c < 2; ++c) {
                // The pair not in use gets a factor of 1. The alignment delay is then taken from
                // the detection oversampler, so it has to follow this call.
                detect_[c].configure(kind_ == Oversampling::Sidechain ? factor : 1, os.quality);
                signal_[c].configure(kind_ == Oversampling::Full ? factor : 1, os.quality);
                align_[c].setDelay(detect_[c].halfLength());
                align_[c].reset();
            }
            limiter_.reset();
        }

        dsp::PeakLimiter::Settings s;
        // Twelve items pack three shapes of four styles: item 6 is shape 1, style 2.
        const uint32_t mode = std::min<uint32_t>(mode_.index(), 11);
        s.shape = dsp::PeakLimiter::Shape(mode / 4);
        s.style = dsp::PeakLimiter::Style(mode % 4);
        s.threshold = threshold_.get();
        s.knee = knee_.get();
        s.boost = boost_.on();
        s.attackMs = attack_.get();
        s.releaseMs = release_.get();
        // Whole base-rate samples of look-ahead, so the latency is exact at every oversampling.
        const uint32_t lookahead = uint32_t(dsp::msToSamples(std::clamp(lookahead_.get(), 0.0f, 20.0f), rate_));
        // The limiter counts in its own samples: 5 ms at 48 kHz is 240, which becomes 960 when the
        // whole limiter runs at four times the rate.
        s.lookaheadSamples = int32_t(lookahead * (kind_ == Oversampling::Full ? factor_ : 1));
        // The audio waits for the detection oversampler's delay inside the limiter.
        s.peakDelaySamples = kind_ == Oversampling::Sidechain ? detect_[0].halfLength() : 0;
        s.alr = alr_.on();
        s.alrAttackMs = alrAttack_.get();
        s.alrReleaseMs = alrRelease_.get();
        // Percent to a fraction: 100 becomes 1.
        s.stereoLink = link_.get() * 0.01f;
        const double limiterRate = double(rate_) * (kind_ == Oversampling::Full ? factor_ : 1);
        limiter_.configure(s, limiterRate);

        // Counted in base-rate samples. Detection filtering adds one half-length, while full
        // oversampling adds two, one on the way up and one on the way down.
        uint32_t latency = lookahead;
        if (kind_ == Oversampling::Sidechain)
            latency += detect_[0].halfLength();
        if (kind_ == Oversampling::Full)
            latency += 2 * signal_[0].halfLength();
        // The dry path waits exactly as long as the reported latency.
        for (dsp::DelayLine& d : dry_)
            d.setDelay(latency);
        setLatency(latency);

        const uint32_t bits = kDitherBits[std::min<uint32_t>(dither_.index(), uint32_t(std::size(kDitherBits)) - 1)];
        // One quantisation step for a signal in -1 to 1: 16 bits give 2^-15, about 0.0000305. Zero
        // bits give a step of 0, which process takes as dither off.
        ditherStep_ = bits ? std::ldexp(1.0f, -int(bits - 1)) : 0.0f;
        // Has no ramp, because it scales the peak signal and not the audio itself.
        preampGain_ = preamp_.get();

        // On a fresh start there is no earlier value to glide from, so the ramps take the settings
        // at once.
        if (fresh_) {
            inGainRamp_.snap(inGain_.get());
            outGainRamp_.snap(outGain_.get());
            bypassRamp_.snap(bypass_.on() ? 1.0f : 0.0f);
            fresh_ = false;
        } else {
            inGainRamp_.setTarget(inGain_.get());
            outGainRamp_.setTarget(outGain_.get());
            bypassRamp_.setTarget(bypass_.on() ? 1.0f : 0.0f);
        }
    }

    void process(uint32_t frames) override
    {
        dsp::ScopedFlushDenormals noDenormals;
        const float* in[2] = {in_[0]->buffer(), in_[1]->buffer()};
        float* out[2] = {out_[0]->buffer(), out_[1]->buffer()};
        float inPeak[2] = {0.0f, 0.0f}, scPeak[2] = {0.0f, 0.0f}, outPeak[2] = {0.0f, 0.0f};
        // Starts the gain-reduction reading over, so that minGain at the end covers this block.
        limiter_.clearMeters();
        float* ramp = ramp_.data();

        // The input gain, into the output buffers (the limiter works on its own copies).
        const bool inGliding = inGainRamp_.glide(ramp, frames);
        for (int c = 0; c < 2; ++c) {
            if (inGliding)
                dsp::multiply(in[c], ramp, out[c], frames);
            else
                dsp::scale(in[c], inGainRamp_.current(), out[c], frames);
            // Taken after the input gain, so the meter shows the level that enters the limiter.
            inPeak[c] = dsp::peak(out[c], frames);
        }

        if (kind_ == Oversampling::Full) {
            float* high[2] = {work_[0].data(), work_[1].data()};
            for (int c = 0; c < 2; ++c) {
                signal_[c].upsample(out[c], high[c], frames);
                // The preamp goes into a copy: it makes the limiter react more or less without
                // changing the level of the audio.
                dsp::scale(high[c], preampGain_, peaks_[c].data(), frames * factor_);
                dsp::magnitude(peaks_[c].data(), frames * factor_);
                scPeak[c] = dsp::peak(peaks_[c].data(), frames * factor_);
            }
            // Audio and peaks have to match sample for sample, so both are passed at the high rate
            // and with the multiplied length.
            limiter_.process(high[0], high[1], peaks_[0].data(), peaks_[1].data(), frames * factor_);
            for (int c = 0; c < 2; ++c)
                signal_[c].downsample(high[c], out[c], frames);
        } else {
            for (int c = 0; c < 2; ++c) {
                float* p = peaks_[c].data();
                if (kind_ == Oversampling::Sidechain) {
                    // The interpolated points between samples, and the sample itself where the
                    // interpolation filter does not pass it exactly (its band edge). The audio
                    // itself waits inside the limiter.
                    dsp::scale(out[c], preampGain_, p, frames);
                    // When the filter reproduces the original samples, its output already includes
                    // them and one pass is enough. p serves as both input and output here.
                    if (detect_[c].passesSamples())
                        detect_[c].upsamplePeaks(p, p, frames);
                    else {
                        // Otherwise the true samples are delayed to line up with the interpolated
                        // points, and framePeaks combines the two. The preamp is passed along
                        // because aligned comes from the audio before that gain, while up already
                        // contains it.
                        float* aligned = scratch_.data();
                        float* up = work_[c].data();
                        align_[c].process(out[c], aligned, frames);
                        detect_[c].upsamplePeaks(p, up, frames);
                        dsp::framePeaks(aligned, preampGain_, up, 1, p, frames);
                    }
                } else {
                    // Without oversampling the rectified samples themselves are the peaks.
                    dsp::scale(out[c], preampGain_, p, frames);
                    dsp::magnitude(p, frames);
                }
                scPeak[c] = dsp::peak(p, frames);
            }
            // Works in place on the output buffers, which already hold the signal with its input
            // gain.
            limiter_.process(out[0], out[1], peaks_[0].data(), peaks_[1].data(), frames);
        }

        // Output gain, dither, then the bypass's glide toward the input aligned with the output.
        const bool outGliding = outGainRamp_.glide(ramp, frames);
        for (int c = 0; c < 2; ++c) {
            float* y = out[c];
            if (outGliding)
                dsp::multiply(y, ramp, y, frames);
            else if (outGainRamp_.current() != 1.0f)
                dsp::scale(y, outGainRamp_.current(), y, frames);
        }
        // Added after the output gain, so that gain does not change the size of the noise, and
        // before the bypass, so a fully bypassed signal carries none. The difference of two
        // uniform values lies between -1 and 1 with its peak at 0, and separate draws keep the
        // channels' noise different.
        if (ditherStep_ > 0.0f)
            for (uint32_t i = 0; i < frames; ++i)
                for (int c = 0; c < 2; ++c)
                    out[c][i] += (random() - random()) * ditherStep_;
        const bool bypassGliding = bypassRamp_.glide(ramp, frames);
        const bool bypassHeard = bypassGliding || bypassRamp_.current() > 0.0f;
        for (int c = 0; c < 2; ++c) {
            // The limiter has finished with the peak signal, and this buffer holds at least one
            // block.
            float* dry = peaks_[c].data(); // free again
            // Without this write, turning bypass on would first play stale samples from the delay
            // line.
            if (!bypassHeard)
                dry_[c].write(in[c], frames); // only the history, for a bypass to come
            else {
                dry_[c].process(in[c], dry, frames);
                if (bypassGliding)
                    dsp::crossfade(out[c], dry, ramp, frames);
                else
                    dsp::crossfade(out[c], dry, bypassRamp_.current(), frames);
            }
            // Measured after the bypass, so it follows what actually leaves the module.
            outPeak[c] = dsp::peak(out[c], frames);
        }
        for (int c = 0; c < 2; ++c) {
            inMeter_[c].publish(inPeak[c]);
            outMeter_[c].publish(outPeak[c]);
            scMeter_[c].publish(scPeak[c]);
            grMeter_[c].publish(limiter_.minGain(c));
        }
    }

    // Clears signal memory and keeps the settings. Ramps finish at their targets, and the
    // reduction meters go to 1, meaning no reduction, since no block has run yet to update them.
    bool resetProcessing() override
    {
        limiter_.reset();
        for (int c = 0; c < 2; ++c) {
            detect_[c].reset();
            signal_[c].reset();
            align_[c].reset();
            dry_[c].reset();
        }
        inGainRamp_.snap(inGainRamp_.target());
        outGainRamp_.snap(outGainRamp_.target());
        bypassRamp_.snap(bypassRamp_.target());
        for (int c = 0; c < 2; ++c)
            grMeter_[c].publish(1.0f);
        return true;
    }

private:
    // Uniform in [0, 1): two of them make triangular dither.
    float random()
    {
        // Unsigned overflow wraps, which is the modulus this linear congruential generator depends
        // on. The top 24 bits fit a float exactly, so the largest result is 16777215 / 16777216
        // and 1 is not reached.
        seed_ = seed_ * 1664525u + 1013904223u;
        return float(seed_ >> 8) * (1.0f / 16777216.0f);
    }

    uint32_t maxBlock_ = 0;
    uint32_t rate_ = 48000;
    Port* in_[2] = {};
    Port* out_[2] = {};
    Control bypass_, inGain_, outGain_, preamp_, alr_, alrAttack_, alrRelease_, mode_, threshold_, knee_, boost_,
        lookahead_, attack_, release_, oversampling_, dither_, link_;
    Meter inMeter_[2], outMeter_[2], scMeter_[2], grMeter_[2];

    dsp::PeakLimiter limiter_;
    Oversampler detect_[2];   // sidechain-only oversampling
    Oversampler signal_[2];   // whole-signal oversampling
    dsp::DelayLine align_[2]; // the samples in step with the detection oversampler's points
    dsp::DelayLine dry_[2];   // the input aligned with the output, for bypass
    // Sized for a block at the highest factor. peaks_ holds the detection signal first and the dry
    // signal for the bypass afterwards.
    std::vector<float> work_[2], peaks_[2];
    std::vector<float> ramp_; // a gliding gain's values for one block
    std::vector<float> scratch_; // one block: the audio aligned with the detection path
    dsp::ParameterSmoother inGainRamp_, outGainRamp_, bypassRamp_;
    bool fresh_ = true;
    // The row of the previous update, compared to detect a change of oversampling.
    uint32_t row_ = 0;
    Oversampling kind_ = Oversampling::None;
    uint32_t factor_ = 1;
    float preampGain_ = 1.0f;
    float ditherStep_ = 0.0f;
    // One generator state for both channels, carried on from block to block so the noise does not
    // repeat with each block; a reset leaves it alone.
    uint32_t seed_ = 22222u;
};

} // namespace

std::unique_ptr<Module> createLimiterModule(const PluginMeta&) { return std::make_unique<LimiterModule>(); }

} // namespace parv::lsp
