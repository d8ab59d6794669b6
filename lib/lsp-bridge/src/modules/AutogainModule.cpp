/*
 * Steers a stereo signal towards a target loudness with one gain shared by both channels. In steps
 * of up to 32 frames, process measures the control signal and the input, lets decide() move the
 * gain in dB, and multiplies the delayed input by a straight line from the old gain to the new
 * one. The output is measured afterwards, for the meters only. updateSettings turns the controls
 * into the targets and per-step rates that decide() reads; it depends on rate_, so setSampleRate
 * has to come first.
 */
#include "modules/AutogainModule.h"

#include "dsp/DspMath.h"
#include "dsp/LoudnessWeighting.h"
#include "dsp/ParameterSmoother.h"
#include "dsp/SlidingMean.h"
#include "modules/Lookahead.h"
#include "modules/StereoModule.h"

#include <algorithm>
#include <cmath>

namespace parv::lsp {

namespace {

using modules::Control;
using modules::Meter;

// "scmode" items. No link bus exists here: the link modes read the sidechain given with the block.
enum class ScMode : uint32_t { Internal, ControlLink, MatchLink };

// "vgrow_*" / "vfall_*" items in dB.
constexpr float kAmountsDb[] = {0.25f, 0.5f, 1.0f, 2.0f, 3.0f, 6.0f, 9.0f, 12.0f};

constexpr float kMaxLookaheadMs = 20.0f;
constexpr float kMaxLongMs = 2000.0f;
constexpr float kMaxShortMs = 100.0f;
constexpr float kRampMs = 20.0f;
// The gain is decided every this many frames and interpolated between decisions.
constexpr uint32_t kStep = 32;
// Bounds the gain in both directions; 60 dB is a factor of 1000.
constexpr float kGainLimitDb = 60.0f;

// BS.1770 loudness of a mean square summed over the channels.
float lufs(double meanSquare) { return meanSquare > 1e-20 ? float(-0.691 + 10.0 * std::log10(meanSquare)) : -200.0f; }

// One loudness measurement of a stereo signal: weighting, then the long and short windows.
struct LoudnessPath {
    dsp::Section sections[dsp::kMaxWeightingSections];
    uint32_t count = 0;
    // Filter memory by channel, then section. It carries over from step to step, so cutting a
    // block into steps does not disturb the weighting.
    double z[2][dsp::kMaxWeightingSections][2] = {};
    dsp::SlidingMean longMean, shortMean;

    bool prepare(uint32_t rate)
    {
        // Prepared for the longest windows: 2000 ms at 48 kHz is 96000 samples, plus one.
        return longMean.prepare(uint32_t(dsp::msToSamples(kMaxLongMs, rate)) + 1) &&
               shortMean.prepare(uint32_t(dsp::msToSamples(kMaxShortMs, rate)) + 1);
    }
    void clear()
    {
        for (auto& channel : z)
            for (auto& s : channel)
                s[0] = s[1] = 0.0;
        longMean.reset();
        shortMean.reset();
    }
    // Weights a copy of both channels and pushes the summed squares.
    void measure(const float* l, const float* r, float gain, uint32_t n)
    {
        // Room for one step, so n must not exceed kStep. The cascade filters in place, and the
        // caller still needs l and r unweighted.
        float wl[kStep], wr[kStep];
        for (uint32_t i = 0; i < n; ++i) {
            wl[i] = l[i] * gain;
            wr[i] = r[i] * gain;
        }
        dsp::runCascade(sections, count, z[0], wl, n);
        dsp::runCascade(sections, count, z[1], wr, n);
        for (uint32_t i = 0; i < n; ++i) {
            // The channel powers are added, not averaged: a steady weighted 0.1 in both gives
            // 0.02, which lufs() turns into about -17.7.
            const float p = wl[i] * wl[i] + wr[i] * wr[i];
            longMean.push(p);
            shortMean.push(p);
        }
    }
    float longLufs() const { return lufs(longMean.mean()); }
    float shortLufs() const { return lufs(shortMean.mean()); }
};

enum Ramp { Bypass, RampCount };

class AutogainModule final : public modules::StereoModule<RampCount> {
public:
    // The block size is ignored because the working buffers hold one step, whatever the length of
    // the block.
    bool init(ModuleHost&, const PortList& ports, uint32_t) override
    {
        if (!bindAudio(ports, SidechainPorts::Optional))
            return false;
        auto bind = [&](const char* id, float fallback) { return modules::bindControl(ports, id, fallback); };
        scMode_ = bind("scmode", 0.0f);
        preamp_ = bind("preamp", 1.0f);
        lookahead_ = bind("lkahead", 0.0f);
        weight_ = bind("weight", 5.0f);
        longMs_ = bind("lperiod", 400.0f);
        shortMs_ = bind("speriod", 35.0f);
        level_ = bind("level", -23.0f);
        drift_ = bind("drift", 9.0f);
        silence_ = bind("silence", -60.0f);
        maxOn_ = bind("max_on", 0.0f);
        maxAmp_ = bind("max_amp", 30.0f);
        quick_ = bind("qamp", 0.0f);
        growLong_ = bind("vgrow_l", 3.0f);
        growLongMs_ = bind("tgrow_l", 2000.0f);
        fallLong_ = bind("vfall_l", 3.0f);
        fallLongMs_ = bind("tfall_l", 2000.0f);
        growShort_ = bind("vgrow_s", 4.0f);
        growShortMs_ = bind("tgrow_s", 200.0f);
        fallShort_ = bind("vfall_s", 4.0f);
        fallShortMs_ = bind("tfall_s", 200.0f);
        // The order must match the readings array in process(), which fills these meters by index.
        const char* meters[] = {"m_sc_l", "m_sc_s", "m_in_l", "m_in_s", "m_out_l", "m_out_s"};
        for (int i = 0; i < 6; ++i)
            loudnessMeter_[i] = modules::bindMeter(ports, meters[i]);
        gainMeter_ = modules::bindMeter(ports, "m_g");
        return true;
    }

    bool setSampleRate(uint32_t rate) override
    {
        if (!delays_.prepare(rate, kMaxLookaheadMs))
            return false;
        for (LoudnessPath& p : paths_)
            if (!p.prepare(rate))
                return false;
        return adoptRate(rate, kRampMs);
    }

    void updateSettings() override
    {
        // Limited to the last item, so that the cast cannot yield a mode outside the enum.
        mode_ = ScMode(std::min<uint32_t>(scMode_.index(), 2));
        preampGain_ = preamp_.get();
        const auto weighting = dsp::Weighting(std::min<uint32_t>(weight_.index(), uint32_t(dsp::Weighting::Count) - 1));
        const uint32_t longWindow = uint32_t(std::max(dsp::msToSamples(longMs_.get(), rate_), 1));
        const uint32_t shortWindow = uint32_t(std::max(dsp::msToSamples(shortMs_.get(), rate_), 1));
        for (LoudnessPath& p : paths_) {
            const uint32_t before = p.count;
            p.count = dsp::designWeighting(weighting, rate_, p.sections);
            // Old filter memory does not fit a new curve or section count, so it is cleared. Other
            // setting changes leave it alone and the measurement runs on undisturbed.
            if (p.count != before || weighting != weighting_)
                for (auto& channel : p.z)
                    for (auto& s : channel)
                        s[0] = s[1] = 0.0;
            p.longMean.setWindow(longWindow);
            p.shortMean.setWindow(shortWindow);
        }
        // Stored after the loop, so that every path is compared with the previous weighting.
        weighting_ = weighting;
        targetDb_ = level_.get();
        driftDb_ = drift_.get();
        silenceDb_ = silence_.get();
        maxOn_value_ = maxOn_.on();
        maxAmpDb_ = maxAmp_.get();
        quickOn_ = quick_.on();
        // Rates in dB per decision step.
        const double stepMs = 1000.0 * kStep / double(rate_);
        // For example, item 3 (2 dB) over 2000 ms at 48 kHz: a step lasts 0.667 ms, which gives
        // about 0.00067 dB per step, or 1 dB per second. The floor of 1 ms keeps the division
        // finite.
        auto rate = [&](const Control& amount, const Control& ms) {
            return float(kAmountsDb[std::min<uint32_t>(amount.index(), 7)] * stepMs / std::max(ms.get(), 1.0f));
        };
        growLongStep_ = rate(growLong_, growLongMs_);
        fallLongStep_ = rate(fallLong_, fallLongMs_);
        growShortStep_ = rate(growShort_, growShortMs_);
        fallShortStep_ = rate(fallShort_, fallShortMs_);

        // Only the audio is delayed, not the measurement, so the gain can start moving before the
        // sound that caused it comes out.
        setLatency(delays_.set(lookahead_.get(), rate_));
        retargetRamps({bypass_.on() ? 1.0f : 0.0f});
    }

    void process(uint32_t frames) override
    {
        dsp::ScopedFlushDenormals noDenormals;
        const auto [in, sidechain, out] = buffers();
        // Both sidechain channels must be present; otherwise the input stands in for them. In
        // match mode the target is then the input's own loudness after the preamp.
        const bool linked = mode_ != ScMode::Internal && sidechain[0] && sidechain[1];
        const float* sc[2] = {linked ? sidechain[0] : in[0], linked ? sidechain[1] : in[1]};

        for (uint32_t at = 0; at < frames; at += kStep) {
            const uint32_t n = std::min(kStep, frames - at);
            paths_[Sidechain].measure(sc[0] + at, sc[1] + at, preampGain_, n);
            paths_[Input].measure(in[0] + at, in[1] + at, 1.0f, n);
            // Comes after both measurements, so the decision already includes the frames it will
            // be applied to.
            decide();
            // The gain moves linearly from the last decision to this one over the step.
            const float from = gain_, to = dsp::dbToGain(gainDb_);
            // With i + 1 below, the last frame lands on the new gain and the next step continues
            // from there: 1.0 to 1.32 over 32 frames runs 1.01, 1.02 and so on up to 1.32.
            const float slope = (to - from) / float(n);
            float outL[kStep], outR[kStep];
            for (int c = 0; c < 2; ++c) {
                float* o = c == 0 ? outL : outR;
                // Each channel works on a copy, so both get the same fade; the member itself is
                // advanced once, after the channel loop.
                dsp::ParameterSmoother bypass = ramps_[Bypass];
                for (uint32_t i = 0; i < n; ++i) {
                    const float y = delays_.wet[c].process(in[c][at + i]) * (from + slope * float(i + 1));
                    // Both delays are fed on every frame regardless of bypass, so neither has a
                    // gap in its history when a fade begins.
                    const float dry = delays_.dry[c].process(in[c][at + i]);
                    const float b = bypass.next();
                    o[i] = y + (dry - y) * b;
                    out[c][at + i] = o[i];
                }
            }
            for (uint32_t i = 0; i < n && ramps_[Bypass].ramping(); ++i)
                ramps_[Bypass].next();
            gain_ = to;
            // Measured after the bypass mix, so these meters follow what is really sent out.
            paths_[Output].measure(outL, outR, 1.0f, n);
        }
        const float readings[6] = {paths_[Sidechain].longLufs(), paths_[Sidechain].shortLufs(),
                                   paths_[Input].longLufs(),     paths_[Input].shortLufs(),
                                   paths_[Output].longLufs(),    paths_[Output].shortLufs()};
        // lufs() returns -200 for silence, which is shown as exactly 0; other readings become
        // linear, -23 giving about 0.071.
        for (int i = 0; i < 6; ++i)
            loudnessMeter_[i].publish(readings[i] <= -199.0f ? 0.0f : dsp::dbToGain(readings[i]));
        gainMeter_.publish(gain_);
    }

    bool resetProcessing() override
    {
        for (LoudnessPath& p : paths_)
            p.clear();
        delays_.reset();
        // Both forms of the gain go back to unity together; resetting only the decided one would
        // make the next step slide from the old gain.
        gainDb_ = 0.0f;
        gain_ = 1.0f;
        for (Meter& m : loudnessMeter_)
            m.publish(0.0f);
        gainMeter_.publish(1.0f);
        settleRamps();
        return true;
    }

private:
    // One decision of the gain from the loudness measured so far.
    void decide()
    {
        const LoudnessPath& control = paths_[Sidechain];
        // In match mode the input is what gets measured and the control signal supplies the
        // target; in the other modes the control signal is measured against the fixed level.
        const float measuredLong = mode_ == ScMode::MatchLink ? paths_[Input].longLufs() : control.longLufs();
        const float measuredShort = mode_ == ScMode::MatchLink ? paths_[Input].shortLufs() : control.shortLufs();
        const float target = mode_ == ScMode::MatchLink ? control.longLufs() : targetDb_;
        // Silence holds the gain (in match mode, silence on either side).
        const bool silent = measuredLong < silenceDb_ || (mode_ == ScMode::MatchLink && target < silenceDb_);
        // Without the hold, a pause would let the gain climb to its ceiling and the next sound
        // would come in far too loud.
        if (!silent) {
            // The measurements precede the gain, so the gain is added to predict the output:
            // target -23, measured -30 and gain 4 leave a deviation of 3 dB still to grow.
            const float shortDeviation = target - (measuredShort + gainDb_);
            const float longDeviation = target - (measuredLong + gainDb_);
            // Sudden loudness is handled first: with target -23 and drift 9, a predicted
            // short-term level above -14 falls at the short rate whatever the long window says.
            // Quick growth below -32 needs its switch. Otherwise the long window decides, with its
            // step cut to the remaining deviation so that it does not overshoot.
            if (shortDeviation < -driftDb_)
                gainDb_ -= fallShortStep_;
            else if (quickOn_ && shortDeviation > driftDb_)
                gainDb_ += growShortStep_;
            else if (longDeviation > 0.0f)
                gainDb_ += std::min(growLongStep_, longDeviation);
            else
                gainDb_ -= std::min(fallLongStep_, -longDeviation);
        }
        // Applied during silence too, so a lowered maximum takes hold at the next decision.
        const float ceiling = maxOn_value_ ? std::min(maxAmpDb_, kGainLimitDb) : kGainLimitDb;
        gainDb_ = std::clamp(gainDb_, -kGainLimitDb, ceiling);
    }

    Control scMode_, preamp_, lookahead_, weight_, longMs_, shortMs_, level_, drift_, silence_, maxOn_, maxAmp_,
        quick_, growLong_, growLongMs_, fallLong_, fallLongMs_, growShort_, growShortMs_, fallShort_, fallShortMs_;
    Meter loudnessMeter_[6], gainMeter_;

    // Sidechain holds the control signal, which is the input after the preamp when no sidechain is
    // used.
    enum Path { Sidechain, Input, Output, PathCount };
    LoudnessPath paths_[PathCount];
    modules::Lookahead delays_;
    ScMode mode_ = ScMode::Internal;
    dsp::Weighting weighting_ = dsp::Weighting::K;
    float preampGain_ = 1.0f;
    float targetDb_ = -23.0f, driftDb_ = 9.0f, silenceDb_ = -60.0f, maxAmpDb_ = 30.0f;
    bool maxOn_value_ = false, quickOn_ = false;
    float growLongStep_ = 0.0f, fallLongStep_ = 0.0f, growShortStep_ = 0.0f, fallShortStep_ = 0.0f;
    float gainDb_ = 0.0f; // the decided gain
    float gain_ = 1.0f;   // the gain in force at the end of the last step
};

} // namespace

std::unique_ptr<Module> createAutogainModule(const PluginMeta&) { return std::make_unique<AutogainModule>(); }

} // namespace parv::lsp
