/*
 * Filters a stereo signal through up to eight bands, either as one flat cascade of recursive
 * sections or as a linear-phase FIR built from the same bands' magnitudes. updateSettings turns
 * port values into a target per band, and process moves the values in force toward those targets
 * in sub-blocks, redesigning bands as it goes. redesign, relayout and clearHistory together keep
 * the flat cascade, its filter history and the band offsets consistent, so a change to one has to
 * be checked against the other two. setSampleRate has to come before updateSettings, which sizes
 * its work from the prepared FIR and sets the delay of the dry path. Response curves are drawn at
 * the end of process from the targets, not from the gliding values.
 */
#include "modules/EqualizerModule.h"

#include "dsp/BlockOps.h"
#include "dsp/DspMath.h"
#include "dsp/DelayLine.h"
#include "dsp/EqualizerDesign.h"
#include "dsp/LinearPhaseFilter.h"
#include "dsp/ParameterSmoother.h"
#include "host/Mesh.h"
#include "modules/StereoModule.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

namespace parv::lsp {

namespace {

using dsp::EqBand;
using dsp::EqDesign;
using dsp::EqModel;
using dsp::EqType;
using modules::Control;
using modules::Meter;

constexpr uint32_t kBands = 8;
// Frequency, gain and quality glide in steps of this many frames, each step redesigning the band.
constexpr uint32_t kSubBlock = 32;
// Share of the remaining distance a glide covers per sub-block (about 10 ms to 90 % at 48 kHz).
constexpr double kGlideStep = 0.3;
// Passed to adoptRate for the gain and bypass ramps; band parameters glide by kGlideStep instead.
constexpr float kRampMs = 20.0f;
// The response curves span 10 Hz to 24 kHz (or Nyquist), log-spaced.
constexpr double kCurveLowHz = 10.0;
constexpr double kCurveHighHz = 24000.0;
constexpr const char* kBandCurvePorts[kBands] = {"agf_0", "agf_1", "agf_2", "agf_3",
                                                 "agf_4", "agf_5", "agf_6", "agf_7"};
// Both ports receive the same overall response.
constexpr const char* kTotalCurvePorts[] = {"ag", "fg"};

// One band: the settings read from its ports, the values in force (gliding toward the settings),
// its design and the history of its sections per channel.
struct BandState {
    Control type, model, slope, solo, mute, hz, width, gain, q;
    Meter visible;

    // Frequency here already includes the shift and the note quantisation.
    EqBand target;  // what the ports ask for
    EqBand current; // what the design was made for
    // False for a band that is Off, muted, or left out by another band's solo; its design then has
    // zero sections.
    bool active = false;
    EqDesign design;
    // Stale while layoutDirty_ is set, until relayout has run.
    uint32_t offset = 0; // first of its sections in the module's flat cascade
};

// Worst case of all bands at their largest section count, so relayout cannot run past the fixed
// arrays.
constexpr uint32_t kMaxFlat = kBands * EqDesign::kMaxSections;

// Nearest equal-tempered note (A4 = 440 Hz).
double quantiseToNote(double hz)
{
    // Counts semitones from A4, rounds and converts back: 1000 Hz is 14.21 semitones up, rounds to
    // 14 and gives about 987.8 Hz.
    return 440.0 * std::exp2(std::round(12.0 * std::log2(hz / 440.0)) / 12.0);
}

// The tolerance is relative, so it suits Hz and linear gain alike; two zeros also count as near
// because the comparison includes equality.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(std::fabs(a), std::fabs(b)); }

// One step of a glide in the log domain (frequency, gain) or the linear one (quality).
double glideLog(double from, double to)
{
    // Returning the target itself ends the glide, since glide() tests for exact equality. A zero
    // or negative value has no logarithm, so a gain of 0 is reached in one jump.
    if (near(from, to) || from <= 0.0 || to <= 0.0)
        return to;
    // Equal steps in ratio: from 1000 Hz toward 2000 Hz the first step gives 1000 * 2^0.3, about
    // 1231 Hz.
    return from * std::pow(to / from, kGlideStep);
}
// Quality may be 0, which rules out the log form. From 0 to 1 the steps are 0.3, 0.51, 0.657 and
// so on, until the rest is under 1e-4 and the target is taken exactly.
double glideLinear(double from, double to) { return std::fabs(from - to) < 1e-4 ? to : from + (to - from) * kGlideStep; }

// Indexes ramps_, and the targets array in updateSettings lists its values in this same order;
// change both together.
enum Ramp { InGain, OutGainLeft, OutGainRight, Bypass, RampCount };

class EqualizerModule final : public modules::StereoModule<RampCount> {
public:
    bool init(ModuleHost&, const PortList& ports, uint32_t) override
    {
        if (!bindAudio(ports, SidechainPorts::Unused))
            return false;
        auto bind = [&](const char* id, float fallback) { return modules::bindControl(ports, id, fallback); };
        mode_ = bind("mode", 0.0f);
        inGain_ = bind("g_in", 1.0f);
        outGain_ = bind("g_out", 1.0f);
        shift_ = bind("shift", 1.0f);
        balance_ = bind("bal", 0.0f);
        semitones_ = bind("frqs", 0.0f);
        quantise_ = bind("quant", 0.0f);
        inspectOn_ = bind("insp_on", 0.0f);
        inspectId_ = bind("insp_id", -1.0f);
        inspectRange_ = bind("insp_r", 1.0f);
        inMeter_[0] = modules::bindMeter(ports, "iml");
        inMeter_[1] = modules::bindMeter(ports, "imr");
        outMeter_[0] = modules::bindMeter(ports, "sml");
        outMeter_[1] = modules::bindMeter(ports, "smr");
        // One buffer serves all the band identifiers, so a name in it lasts only until the next
        // snprintf.
        char id[16];
        for (uint32_t b = 0; b < kBands; ++b) {
            BandState& s = bands_[b];
            auto bandControl = [&](const char* prefix, float fallback) {
                std::snprintf(id, sizeof id, "%s_%u", prefix, b);
                return bind(id, fallback);
            };
            s.type = bandControl("ft", 0.0f);
            s.model = bandControl("fm", 0.0f);
            s.slope = bandControl("s", 0.0f);
            s.solo = bandControl("xs", 0.0f);
            s.mute = bandControl("xm", 0.0f);
            s.hz = bandControl("f", 1000.0f);
            s.width = bandControl("w", 4.0f);
            s.gain = bandControl("g", 1.0f);
            s.q = bandControl("q", 0.0f);
            std::snprintf(id, sizeof id, "fv_%u", b);
            s.visible = modules::bindMeter(ports, id);
            // A missing curve port leaves a null pointer, which publishCurves skips.
            if (const Port* p = ports.find(kBandCurvePorts[b]))
                bandCurves_[b] = p->mesh();
        }
        for (size_t i = 0; i < std::size(kTotalCurvePorts); ++i)
            if (const Port* p = ports.find(kTotalCurvePorts[i]))
                totalCurves_[i] = p->mesh();
        return true;
    }

    bool setSampleRate(uint32_t rate) override
    {
        // FIR, FFT and SPM: a linear-phase kernel of about 85 ms, whatever the rate.
        const uint32_t kernel = rate <= 50000 ? 4096 : rate <= 100000 ? 8192 : 16384;
        if (!fir_.prepare(kernel))
            return false;
        // The dry path must be able to wait as long as the FIR does, or bypass would cross-fade
        // two misaligned signals.
        for (dsp::DelayLine& d : dry_)
            if (!d.prepare(fir_.latency() + 1))
                return false;
        try {
            // One value per bin from 0 Hz to Nyquist inclusive, 2049 for a kernel of 4096.
            // updateSettings fills the same count without allocating.
            firMagnitude_.assign(kernel / 2 + 1, 1.0f);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return adoptRate(rate, kRampMs);
    }

    void updateSettings() override
    {
        // Solo on a band that is Off does not count, otherwise it would silence all the others
        // while adding nothing itself.
        bool anySolo = false;
        for (const BandState& s : bands_)
            anySolo = anySolo || (s.solo.on() && s.type.index() != 0);
        // Semitones to a frequency ratio: 12 gives 2.0, -12 gives 0.5.
        const double shift = std::exp2(double(semitones_.get()) / 12.0);
        const bool quantise = quantise_.on();
        for (BandState& s : bands_) {
            EqBand t;
            // The upper clamp keeps an out-of-range port value from becoming an enum value with no
            // meaning.
            t.type = EqType(std::min<uint32_t>(s.type.index(), uint32_t(EqType::Count) - 1));
            t.model = EqModel(std::min<uint32_t>(s.model.index(), uint32_t(EqModel::Count) - 1));
            // Port items 0 to 3 become slopes 1 to 4.
            t.slope = std::min<uint32_t>(s.slope.index(), 3) + 1;
            double hz = double(s.hz.get()) * shift;
            // Quantising comes after the shift, so a fractional shift still lands on a note.
            if (quantise)
                hz = quantiseToNote(hz);
            t.hz = hz;
            t.octaves = s.width.get();
            t.gain = s.gain.get();
            t.q = s.q.get();
            // Mute wins over solo: a band with both set is silent.
            const bool silenced = s.mute.on() || (anySolo && !s.solo.on());
            const bool active = t.type != EqType::Off && !silenced;
            // Type, model and slope change the shape at once; frequency, gain and quality glide.
            const bool reshaped = fresh_ || active != s.active || t.type != s.current.type ||
                                  t.model != s.current.model || t.slope != s.current.slope ||
                                  !near(t.octaves, s.current.octaves);
            s.target = t;
            // The order matters: redesign reads current and active, and clearHistory needs the
            // section count that redesign leaves. Old history belongs to a different filter shape,
            // so it is dropped rather than fed to the new coefficients.
            if (reshaped) {
                s.current = t;
                s.active = active;
                redesign(s);
                clearHistory(s);
            }
            // Depends on the type alone, so a muted band, or one left out by a solo, is still
            // reported as visible.
            s.visible.publish(t.type != EqType::Off ? 1.0f : 0.0f);
        }

        if (layoutDirty_)
            relayout();

        // The fallback of -1 selects no band. The range check has to come before bands_ is
        // indexed.
        const int inspected = int(std::lround(inspectId_.get()));
        inspecting_ = inspectOn_.on() && inspected >= 0 && inspected < int(kBands) &&
                      bands_[inspected].target.type != EqType::Off;
        if (inspecting_) {
            // The probe is a band-pass around the band's target frequency, whatever the band's own
            // type, gain or mute state; its width comes from the inspection range, held to 0.1 to
            // 4 octaves.
            EqBand probe;
            probe.type = EqType::Bandpass;
            probe.model = EqModel::BwcBt;
            probe.slope = 2;
            probe.hz = bands_[inspected].target.hz;
            probe.octaves = std::clamp(inspectRange_.get(), 0.1f, 4.0f);
            dsp::designBand(probe, rate_, inspector_);
        }

        // The linear-phase modes take the IIR bands' magnitude.
        const bool linearPhase = mode_.index() != 0;
        if (linearPhase) {
            const uint32_t bins = fir_.kernelSize() / 2 + 1;
            std::fill(firMagnitude_.begin(), firMagnitude_.end(), 1.0f);
            for (const BandState& s : bands_) {
                if (!s.active)
                    continue;
                // Uses the target, so the FIR does not follow the glides. Bin k lies at k * rate /
                // kernel, 11.7 Hz apart for 4096 at 48 kHz, and band magnitudes multiply just as
                // sections in series would.
                dsp::designBand(s.target, rate_, curveDesign_);
                for (uint32_t k = 0; k < bins; ++k)
                    firMagnitude_[k] *= float(dsp::designMagnitude(
                        curveDesign_, double(k) * rate_ / double(fir_.kernelSize()), rate_));
            }
            fir_.setMagnitude(firMagnitude_.data());
        }
        // Switching mode changes the dry delay, so old samples in either path would come out at
        // the wrong time. Within one mode the history is kept, and a settings change does not
        // interrupt the sound.
        if (linearPhase != linearPhase_ || fresh_) {
            fir_.reset();
            for (dsp::DelayLine& d : dry_) {
                d.reset();
                d.setDelay(linearPhase ? fir_.latency() : 0);
            }
        }
        linearPhase_ = linearPhase;
        setLatency(linearPhase ? fir_.latency() : 0);

        // Balance only attenuates the opposite side: +50 gives 0.5 on the left and 1 on the right,
        // and -100 silences the right.
        const float bal = std::clamp(balance_.get(), -100.0f, 100.0f) * 0.01f;
        const float targets[RampCount] = {inGain_.get(), outGain_.get() * shift_.get() * (bal > 0.0f ? 1.0f - bal : 1.0f),
                                          outGain_.get() * shift_.get() * (bal < 0.0f ? 1.0f + bal : 1.0f),
                                          bypass_.on() ? 1.0f : 0.0f};
        retargetRamps(targets);
        curvesDirty_ = true;
    }

    void process(uint32_t frames) override
    {
        dsp::ScopedFlushDenormals noDenormals;
        float inPeak[2] = {}, outPeak[2] = {};
        // A block of 100 frames runs as 32, 32, 32 and 4; the short last piece still takes a whole
        // glide step.
        for (uint32_t at = 0; at < frames; at += kSubBlock) {
            const uint32_t n = std::min(kSubBlock, frames - at);
            glide();
            // A glide can change a band's section count, and the cascade must be repacked before
            // it runs.
            if (layoutDirty_)
                relayout();
            float work[2][kSubBlock];
            const float* in[2] = {in_[0]->buffer() + at, in_[1]->buffer() + at};
            float inGain[kSubBlock];
            // A copy, so that both channels start at the same point; advanceRamps moves the real
            // ramp once both are done.
            dsp::ParameterSmoother walk = ramps_[InGain]; // each channel walks the same ramp
            const bool inGliding = walk.glide(inGain, n);
            for (uint32_t c = 0; c < 2; ++c) {
                // Measured before the input gain.
                inPeak[c] = std::max(inPeak[c], dsp::peak(in[c], n));
                // Inspection replaces the input gain and all the bands with the probe filter;
                // output gain, balance and bypass still follow in finish.
                if (inspecting_) {
                    std::copy(in[c], in[c] + n, work[c]);
                    dsp::runCascade(inspector_.sections, inspector_.count, inspectorZ_[c], work[c], n);
                } else if (inGliding) {
                    dsp::multiply(in[c], inGain, work[c], n);
                } else {
                    dsp::scale(in[c], walk.current(), work[c], n);
                }
            }
            if (!inspecting_ && linearPhase_)
                fir_.process(work[0], work[1], n);
            else if (!inspecting_)
                dsp::runCascadeStereo(flat_, flatCount_, flatZ_[0], flatZ_[1], work[0], work[1], n);
            for (uint32_t c = 0; c < 2; ++c) {
                // The untouched input, aligned with the output for bypass.
                float dry[kSubBlock];
                // Runs in both modes, with a delay of 0 for the recursive one, and reads the input
                // before finish writes the same channel's output.
                dry_[c].process(in[c], dry, n);
                finish(c, dry, work[c], out_[c]->buffer() + at, n, outPeak[c]);
            }
            // Once per sub-block and after both channels, matching the n values their copies
            // consumed.
            advanceRamps(n);
        }
        for (uint32_t c = 0; c < 2; ++c) {
            inMeter_[c].publish(inPeak[c]);
            outMeter_[c].publish(outPeak[c]);
        }
        if (curvesDirty_)
            publishCurves();
    }

    // Drops all signal memory but keeps the settings: bands jump to their targets and ramps to
    // their ends, so nothing glides in from before the reset.
    bool resetProcessing() override
    {
        for (BandState& s : bands_) {
            s.current = s.target;
            redesign(s);
            clearHistory(s);
        }
        for (auto& channel : inspectorZ_)
            for (auto& z : channel)
                z[0] = z[1] = 0.0;
        settleRamps();
        fir_.reset();
        for (dsp::DelayLine& d : dry_)
            d.reset();
        return true;
    }

private:
    // Output gain (with balance) and the bypass cross-fade to the input.
    void finish(uint32_t c, const float* in, const float* work, float* out, uint32_t n, float& peak)
    {
        // Reused for both ramps; the gain values are spent before the bypass ramp overwrites them.
        float values[kSubBlock];
        dsp::ParameterSmoother gain = ramps_[c == 0 ? OutGainLeft : OutGainRight];
        if (gain.glide(values, n))
            dsp::multiply(work, values, out, n);
        else
            dsp::scale(work, gain.current(), out, n);
        // Cross-fading after the output gain leaves the bypassed input free of gain and balance.
        // The peak below is taken last, so the meter shows what is heard.
        dsp::ParameterSmoother bypass = ramps_[Bypass];
        if (bypass.glide(values, n))
            dsp::crossfade(out, in, values, n);
        else if (bypass.current() > 0.0f)
            dsp::crossfade(out, in, bypass.current(), n);
        peak = std::max(peak, dsp::peak(out, n));
    }

    void advanceRamps(uint32_t n)
    {
        // Stops early once a ramp has arrived, so a steady ramp costs one test.
        for (dsp::ParameterSmoother& s : ramps_)
            for (uint32_t i = 0; i < n && s.ramping(); ++i)
                s.next();
    }

    void glide()
    {
        for (BandState& s : bands_) {
            // A silenced band needs no glide: when it comes back, updateSettings sees the change
            // of active and sets current to the target at once.
            if (!s.active)
                continue;
            EqBand& c = s.current;
            const EqBand& t = s.target;
            if (c.hz == t.hz && c.gain == t.gain && c.q == t.q)
                continue;
            c.hz = glideLog(c.hz, t.hz);
            c.gain = glideLog(c.gain, t.gain);
            c.q = glideLinear(c.q, t.q);
            redesign(s);
        }
    }

    // A new design of the band's current values; its sections keep their place in the flat cascade
    // while only coefficients change (glides), and relayout() places them when counts change.
    void redesign(BandState& s)
    {
        // An equal count means the band still fits its slot, so coefficients are replaced in place
        // and the history carries on. If another band has already marked the layout dirty, this
        // write may be to an old offset, but relayout copies the sections again from each design.
        const uint32_t before = s.design.count;
        if (s.active)
            dsp::designBand(s.current, rate_, s.design);
        else
            s.design.count = 0;
        if (s.design.count == before)
            std::copy(s.design.sections, s.design.sections + s.design.count, flat_ + s.offset);
        else
            layoutDirty_ = true;
    }

    // Packs every band's sections into the flat cascade in band order, carrying each band's
    // history along.
    void relayout()
    {
        // Built aside because old and new slots can overlap when bands move. Section counts of 2,
        // 1 and 3 give offsets 0, 2 and 3 and a total of 6.
        double moved[2][kMaxFlat][2];
        uint32_t at = 0;
        for (BandState& s : bands_) {
            const uint32_t count = s.design.count;
            for (uint32_t c = 0; c < 2; ++c)
                for (uint32_t k = 0; k < count; ++k) {
                    // Keeps the read within the part of flatZ_ that was in use under the old
                    // layout; sections beyond it start from zero.
                    const bool had = s.offset + k < flatCount_;
                    moved[c][at + k][0] = had ? flatZ_[c][s.offset + k][0] : 0.0;
                    moved[c][at + k][1] = had ? flatZ_[c][s.offset + k][1] : 0.0;
                }
            std::copy(s.design.sections, s.design.sections + count, flat_ + at);
            // Replaced only after the old offset has served to fetch this band's history.
            s.offset = at;
            at += count;
        }
        // Two state values per section, hence 2 * at doubles for each channel.
        for (uint32_t c = 0; c < 2; ++c)
            std::copy(&moved[c][0][0], &moved[c][0][0] + 2 * at, &flatZ_[c][0][0]);
        flatCount_ = at;
        layoutDirty_ = false;
    }

    void clearHistory(BandState& s)
    {
        // The offset must be current first, or the zeros would land on another band's history.
        if (layoutDirty_)
            relayout();
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t k = 0; k < s.design.count; ++k)
                flatZ_[c][s.offset + k][0] = flatZ_[c][s.offset + k][1] = 0.0;
    }

    // Responses of the settings (not of a glide in progress) into every curve port the host has
    // emptied; once per settings change, silence or not. A band's own curve ignores solo and mute.
    void publishCurves()
    {
        bool pending = false;
        // Needs two rows, Hz and gain, and at least two points, since the spacing divides by n -
        // 1. A port the host has not emptied yet keeps the curves dirty for the next process call;
        // an unusable one does not.
        auto ready = [&](MeshRecord* m) {
            if (!m || m->capacity < 2 || m->maxItems < 2)
                return false;
            if (!m->isEmpty())
                pending = true;
            return m->isEmpty();
        };
        auto frequencies = [&](MeshRecord* m) {
            const double high = std::min(kCurveHighHz, rate_ * 0.5);
            const uint32_t n = m->maxItems;
            for (uint32_t i = 0; i < n; ++i) {
                // Evenly spaced in ratio: three points at 48 kHz would be 10, about 490 and 24000
                // Hz. The upper end drops to Nyquist at lower rates.
                m->data[0][i] = float(kCurveLowHz * std::pow(high / kCurveLowHz, double(i) / double(n - 1)));
                // Starts at unity because multiply builds the curve up as a product over bands.
                m->data[1][i] = 1.0f;
            }
        };
        auto multiply = [&](MeshRecord* m, const EqBand& band) {
            dsp::designBand(band, rate_, curveDesign_);
            for (uint32_t i = 0; i < m->maxItems; ++i)
                m->data[1][i] *= float(dsp::designMagnitude(curveDesign_, m->data[0][i], rate_));
        };
        for (MeshRecord* m : totalCurves_) {
            if (!ready(m))
                continue;
            frequencies(m);
            for (const BandState& s : bands_)
                if (s.active)
                    multiply(m, s.target);
            m->publish(2, m->maxItems);
        }
        for (uint32_t b = 0; b < kBands; ++b) {
            MeshRecord* m = bandCurves_[b];
            if (!ready(m))
                continue;
            frequencies(m);
            multiply(m, bands_[b].target);
            m->publish(2, m->maxItems);
        }
        curvesDirty_ = pending;
    }

    Control mode_, inGain_, outGain_, shift_, balance_, semitones_, quantise_, inspectOn_, inspectId_, inspectRange_;
    Meter inMeter_[2], outMeter_[2];
    BandState bands_[kBands];
    bool inspecting_ = false;
    EqDesign inspector_;
    double inspectorZ_[2][EqDesign::kMaxSections][2] = {};
    // Starts true, so the first process call already draws the curves.
    bool curvesDirty_ = true;
    MeshRecord* bandCurves_[kBands] = {};
    MeshRecord* totalCurves_[std::size(kTotalCurvePorts)] = {};
    // Scratch shared by updateSettings and publishCurves; neither relies on what the other left in
    // it.
    EqDesign curveDesign_;
    dsp::LinearPhaseFilter fir_;
    dsp::DelayLine dry_[2];
    std::vector<float> firMagnitude_;
    bool linearPhase_ = false;
    dsp::Section flat_[kMaxFlat];
    // Indexed by channel, then section, then the section's two state values.
    double flatZ_[2][kMaxFlat][2] = {};
    uint32_t flatCount_ = 0;
    bool layoutDirty_ = false;
};

} // namespace

std::unique_ptr<Module> createEqualizerModule(const PluginMeta&) { return std::make_unique<EqualizerModule>(); }

} // namespace parv::lsp
