/*
 * Implements a stereo compressor whose detector can hear its own input, its previous output or a
 * second pair of inputs. updateSettings turns the control ports into compressor settings, a
 * look-ahead and gain targets. process then prepares the input, forms the key signal, derives a
 * gain for each sample, applies it to the delayed input, and blends, bypasses and meters the
 * result. init has to come first because setSampleRate sizes the block buffers from the maximum
 * block stored there, and updateSettings in turn needs the adopted rate. The last compressed
 * sample of each channel is carried from block to block for feedback detection.
 */
#include "modules/CompressorModule.h"

#include "dsp/BlockOps.h"
#include "dsp/Compressor.h"
#include "dsp/DspMath.h"
#include "host/Mesh.h"
#include "modules/DetectorControls.h"
#include "modules/Lookahead.h"
#include "modules/StereoModule.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace parv::lsp {

namespace {

using dsp::Compressor;
using modules::Control;
using modules::Meter;

// "sct" items. The shared link bus of a plug-in host does not exist here, so "Link" reads silence.
enum class SidechainType : uint32_t { FeedForward, FeedBack, External, Link };

// The position in a table is the item number of "sct", and the two variants number their items
// differently: item 2 means Link here but External in kDuckTypes.
constexpr SidechainType kCompressorTypes[] = {SidechainType::FeedForward, SidechainType::FeedBack, SidechainType::Link};
constexpr SidechainType kDuckTypes[] = {SidechainType::FeedForward, SidechainType::FeedBack, SidechainType::External,
                                        SidechainType::Link};

// "sscs" items (stereo split): the sources of the left and of the right channel's compressor.
struct SplitSources {
    // left configures comp_[0] and right comp_[1]. Each compressor is handed both key channels, so
    // its source may come from the opposite side or from a mix of the two.
    Compressor::Source left, right;
};
constexpr SplitSources kSplitSources[] = {
    {Compressor::Source::Left, Compressor::Source::Right},    // Left/Right
    {Compressor::Source::Right, Compressor::Source::Left},    // Right/Left
    {Compressor::Source::Middle, Compressor::Source::Side},   // Mid/Side
    {Compressor::Source::Side, Compressor::Source::Middle},   // Side/Mid
    {Compressor::Source::Min, Compressor::Source::Min},       // Min
    {Compressor::Source::Max, Compressor::Source::Max},       // Max
};

constexpr float kRampMs = 20.0f;
// The delay lines are prepared for this length in setSampleRate, so a longer look-ahead needs this
// raised as well.
constexpr float kMaxLookaheadMs = 20.0f;

// The transfer curve's input levels: log-spaced from -72 dB to +24 dB.
constexpr float kCurveLowDb = -72.0f;
constexpr float kCurveHighDb = 24.0f;
constexpr const char* kCurvePorts[] = {"ccg", "ccg_l", "ccg_r"};

// Gains that glide when changed, in the order of the targets in updateSettings.
enum Ramp { InGain, OutGain, Makeup, DryGain, WetGain, Balance, Bypass, InToSc, ScToIn, RampCount };

// Holds two compressors but runs the second one only in stereo split; otherwise the first one's
// gain is applied to both channels.
class CompressorModule final : public modules::StereoModule<RampCount> {
public:
    // The flag is fixed for the object's life: it decides in init whether the sidechain inputs are
    // required, and in updateSettings which item table "sct" is read through.
    explicit CompressorModule(bool externalSidechain) : external_(externalSidechain) {}

    bool init(ModuleHost&, const PortList& ports, uint32_t maxBlock) override
    {
        maxBlock_ = maxBlock;
        if (!bindAudio(ports, external_ ? SidechainPorts::Required : SidechainPorts::Unused))
            return false;
        auto bind = [&](const char* id, float fallback) { return modules::bindControl(ports, id, fallback); };
        inGain_ = bind("g_in", 1.0f);
        outGain_ = bind("g_out", 1.0f);
        inToSc_ = bind("in2sc", 0.0f);
        scToIn_ = bind("sc2in", 0.0f);
        split_ = bind("ssplit", 0.0f);
        type_ = bind("sct", 0.0f);
        detectorControls_.detector = bind("scm", 1.0f);
        lookahead_ = bind("sla", 0.0f);
        listen_ = bind("scl", 0.0f);
        source_ = bind("scs", 0.0f);
        splitSource_ = bind("sscs", 0.0f);
        detectorControls_.reactivity = bind("scr", 10.0f);
        preamp_ = bind("scp", 1.0f);
        hpMode_ = bind("shpm", 0.0f);
        hpFreq_ = bind("shpf", 10.0f);
        lpMode_ = bind("slpm", 0.0f);
        lpFreq_ = bind("slpf", 20000.0f);
        law_ = bind("cm", 0.0f);
        // Levels travel as linear amplitudes, not decibels: 0.25119 is about -12 dB, the knee's
        // 0.50118 about -6 dB and the boost threshold's 0.000251 about -72 dB.
        threshold_ = bind("al", 0.25119f);
        detectorControls_.attack = bind("at", 20.0f);
        detectorControls_.releaseThreshold = bind("rrl", 0.0f);
        detectorControls_.release = bind("rt", 100.0f);
        detectorControls_.hold = bind("hold", 0.0f);
        ratio_ = bind("cr", 4.0f);
        knee_ = bind("kn", 0.50118f);
        boostThreshold_ = bind("bth", 0.000251f);
        boostAmount_ = bind("bsa", 1.99526f);
        makeup_ = bind("mk", 1.0f);
        dry_ = bind("cdr", 0.0f);
        wet_ = bind("cwt", 1.0f);
        balance_ = bind("cdw", 100.0f);
        // A curve port that is not in the list leaves its entry null, which publishCurves skips.
        for (size_t i = 0; i < std::size(kCurvePorts); ++i)
            if (const Port* p = ports.find(kCurvePorts[i]))
                curves_[i] = p->mesh();
        // The rows must stay in the order of the assignments below, which pick them by number; the
        // columns are left and right.
        static const char* const ids[7][2] = {{"rl_l", "rl_r"},   {"slm_l", "slm_r"}, {"clm_l", "clm_r"},
                                              {"elm_l", "elm_r"}, {"rlm_l", "rlm_r"}, {"ilm_l", "ilm_r"},
                                              {"olm_l", "olm_r"}};
        for (int c = 0; c < 2; ++c) {
            releaseMeter_[c] = modules::bindMeter(ports, ids[0][c]);
            scMeter_[c] = modules::bindMeter(ports, ids[1][c]);
            curveMeter_[c] = modules::bindMeter(ports, ids[2][c]);
            envMeter_[c] = modules::bindMeter(ports, ids[3][c]);
            gainMeter_[c] = modules::bindMeter(ports, ids[4][c]);
            inMeter_[c] = modules::bindMeter(ports, ids[5][c]);
            outMeter_[c] = modules::bindMeter(ports, ids[6][c]);
        }
        return true;
    }

    // Allocates everything process writes into, so that process itself needs no memory. It returns
    // false as soon as one part fails, and adopts the rate only after all the others have
    // succeeded.
    bool setSampleRate(uint32_t rate) override
    {
        for (Compressor& k : comp_)
            if (!k.prepare(rate))
                return false;
        if (!delays_.prepare(rate, kMaxLookaheadMs))
            return false;
        // Each buffer holds one full block, which limits process to maxBlock_ frames per call.
        try {
            for (std::vector<float>* v : {&input_[0], &input_[1], &key_[0], &key_[1], &delayed_[0], &delayed_[1],
                                          &gain_[0], &gain_[1], &scratch_})
                v->assign(maxBlock_, 0.0f);
            for (std::vector<float>& v : rampValues_)
                v.assign(maxBlock_, 0.0f);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return adoptRate(rate, kRampMs);
    }

    // Copies the control values into members and ramp targets; process works from these and reads
    // no control port itself, so one block runs on one consistent set of settings.
    void updateSettings() override
    {
        splitOn_ = split_.on();
        const uint32_t typeIndex = type_.index();
        if (external_)
            scType_ = kDuckTypes[std::min<uint32_t>(typeIndex, std::size(kDuckTypes) - 1)];
        else
            scType_ = kCompressorTypes[std::min<uint32_t>(typeIndex, std::size(kCompressorTypes) - 1)];
        listening_ = listen_.on();

        Compressor::Settings s;
        s.preamp = preamp_.get();
        s.highPassSlope = hpMode_.index();
        s.highPassHz = hpFreq_.get();
        s.lowPassSlope = lpMode_.index();
        s.lowPassHz = lpFreq_.get();
        detectorControls_.read(s);
        // Clamped before the cast, so an item number above 2 selects the last law instead of an
        // invalid enum value.
        s.law = dsp::GainCurve::Law(std::min<uint32_t>(law_.index(), 2));
        s.threshold = threshold_.get();
        s.ratio = ratio_.get();
        s.knee = knee_.get();
        s.boostThreshold = boostThreshold_.get();
        s.boostAmount = boostAmount_.get();
        lawInForce_ = s.law;
        if (splitOn_) {
            // The two compressors differ only in their source. An index above 5 is held at the
            // last row, Max.
            const SplitSources& pair = kSplitSources[std::min<uint32_t>(splitSource_.index(), 5)];
            s.source = pair.left;
            comp_[0].configure(s);
            s.source = pair.right;
            comp_[1].configure(s);
        } else {
            // The item number is cast straight to the enum, so the items of "scs" must stay in the
            // order of Compressor::Source.
            s.source = Compressor::Source(std::min<uint32_t>(source_.index(), 5));
            comp_[0].configure(s);
            comp_[1].configure(s);
        }
        // The release threshold is relative to the threshold: 0.25 x 0.5 gives a level of 0.125.
        // It is worked out here once and published with each block.
        releaseLevel_ = s.threshold * s.releaseThreshold;
        curve_ = dsp::GainCurve::make(s.law, s.threshold, s.ratio, s.knee, s.boostThreshold, s.boostAmount);
        curveMakeup_ = makeup_.get();
        curveDirty_ = true;

        // Look-ahead delays the output, so a change of it has to reach the host as a new latency.
        setLatency(delays_.set(lookahead_.get(), rate_));

        // The entries must follow the order of Ramp. Balance arrives in percent, so 75 becomes
        // 0.75, and anything outside 0 to 100 is clamped.
        const float targets[RampCount] = {inGain_.get(), outGain_.get(), makeup_.get(), dry_.get(), wet_.get(),
                                          std::clamp(balance_.get() * 0.01f, 0.0f, 1.0f), bypass_.on() ? 1.0f : 0.0f,
                                          inToSc_.get(), scToIn_.get()};
        retargetRamps(targets);
    }

    void process(uint32_t frames) override
    {
        dsp::ScopedFlushDenormals noDenormals;
        const auto [in, sc, out] = buffers();
        float inPeak[2] = {}, outPeak[2] = {};
        Compressor::Peaks readings[2];
        // Both start at unity, so a block whose gain never drops below 1 reports exactly 1 as its
        // low, and likewise for the high.
        float gainLow[2] = {1.0f, 1.0f}, gainHigh[2] = {1.0f, 1.0f};

        // Each gain's values for this block, or null where it holds still (its value is current()).
        const float* ramp[RampCount];
        // Each ramp advances once per block, ahead of the channel loops, so left and right follow
        // the same gain values and stay in step.
        for (int r = 0; r < RampCount; ++r)
            ramp[r] = ramps_[r].glide(rampValues_[r].data(), frames) ? rampValues_[r].data() : nullptr;
        // x and y may be the same buffer; the makeup and output gains are applied in place.
        auto gainInto = [&](int r, const float* x, float* y) {
            if (ramp[r])
                dsp::multiply(x, ramp[r], y, frames);
            else
                dsp::scale(x, ramps_[r].current(), y, frames);
        };
        // Adds to y instead of replacing it. A gain resting at zero is skipped, which leaves y as
        // it was.
        auto addGained = [&](int r, const float* x, float* y) {
            if (ramp[r])
                for (uint32_t i = 0; i < frames; ++i)
                    y[i] += x[i] * ramp[r][i];
            else if (const float g = ramps_[r].current(); g != 0.0f)
                for (uint32_t i = 0; i < frames; ++i)
                    y[i] += x[i] * g;
        };

        // The input, with the sidechain mixed in when asked.
        float* x[2] = {input_[0].data(), input_[1].data()};
        // The peak is taken after the input gain and the sidechain mix, so the input meter shows
        // the signal that goes on to be compressed.
        for (int c = 0; c < 2; ++c) {
            gainInto(InGain, in[c], x[c]);
            if (sc[c])
                addGained(ScToIn, sc[c], x[c]);
            inPeak[c] = dsp::peak(x[c], frames);
        }

        // The signal the compressor listens to.
        const float* s[2] = {x[0], x[1]};
        float* keyed[2] = {key_[0].data(), key_[1].data()};
        // The key is built in its own buffer because the sidechain input must not be altered. Link
        // starts from silence, so it hears only what "in2sc" adds. That addition uses x, which may
        // already contain the sidechain through "sc2in".
        if (scType_ == SidechainType::External || scType_ == SidechainType::Link) {
            for (int c = 0; c < 2; ++c) {
                if (scType_ == SidechainType::External && sc[c])
                    std::copy_n(sc[c], frames, keyed[c]);
                else
                    std::fill_n(keyed[c], frames, 0.0f);
                addGained(InToSc, x[c], keyed[c]);
                s[c] = keyed[c];
            }
        }

        // The gains act on this delayed copy, while feed-forward detection hears x without delay;
        // that is how the gain can start to move before a peak arrives.
        float* delayed[2] = {delayed_[0].data(), delayed_[1].data()};
        for (int c = 0; c < 2; ++c)
            delays_.wet[c].process(x[c], delayed[c], frames);

        // Gains. Feedback listens to the previous output sample, so it goes one sample at a time.
        float* gain[2] = {gain_[0].data(), splitOn_ ? gain_[1].data() : gain_[0].data()};
        // Without the split both gain pointers refer to one buffer, so both channels are turned
        // down equally and the stereo image does not shift.
        const int compressors = splitOn_ ? 2 : 1;
        if (scType_ == SidechainType::FeedBack) {
            for (uint32_t i = 0; i < frames; ++i) {
                // Records what the detector heard, so that listening can play it back after the
                // loop.
                keyed[0][i] = feedback_[0];
                keyed[1][i] = feedback_[1];
                for (int k = 0; k < compressors; ++k) {
                    // Both compressors must read feedback_ before it is overwritten further down,
                    // or the second would hear the current sample instead of the previous one.
                    gain[k][i] = comp_[k].process(feedback_[0], feedback_[1]);
                    readings[k].level = std::max(readings[k].level, comp_[k].level());
                    readings[k].envelope = std::max(readings[k].envelope, comp_[k].envelope());
                    readings[k].curve = std::max(readings[k].curve, comp_[k].envelope() * gain[k][i]);
                }
                // Makeup is part of the output that is fed back, so raising it also raises the
                // level the detector sees. With a delayed sample of 0.4, a gain of 0.5 and a
                // makeup of 2, the next detector input is 0.4.
                const float makeup = ramp[Makeup] ? ramp[Makeup][i] : ramps_[Makeup].current();
                for (int c = 0; c < 2; ++c)
                    feedback_[c] = delayed[c][i] * gain[c][i] * makeup;
            }
            s[0] = keyed[0];
            s[1] = keyed[1];
        } else {
            for (int k = 0; k < compressors; ++k)
                comp_[k].process(s[0], s[1], gain[k], scratch_.data(), frames, readings[k]);
        }
        // Only the first compressor ran, so its readings serve the right channel's meters too.
        if (!splitOn_)
            readings[1] = readings[0];

        for (int c = 0; c < 2; ++c) {
            gainLow[c] = dsp::minimum(gain[c], frames, 1.0f);
            gainHigh[c] = dsp::maximum(gain[c], frames, 1.0f);
            // scratch_ is used in turn: by the block detector above, then for the wet signal, then
            // for the untouched input. The wet signal must therefore be fully consumed before the
            // dry delay writes here.
            float* wet = scratch_.data();
            dsp::multiply(delayed[c], gain[c], wet, frames);
            gainInto(Makeup, wet, wet);
            // Kept in every mode, so switching to feedback detection continues from the real last
            // output instead of an old value.
            feedback_[c] = wet[frames - 1];
            float* y = out[c];
            // Listening replaces only the output. The delays, the gains and feedback_ keep
            // running, so leaving it resumes without a gap in their history.
            if (listening_) {
                std::copy_n(s[c], frames, y);
            } else {
                // delayed + (delayed x dry + wet x wet gain - delayed) x balance
                const float* d = delayed[c];
                const bool still = !ramp[DryGain] && !ramp[WetGain] && !ramp[Balance];
                // With none of the three gains gliding, the loop needs no choice per sample. As an
                // example, delayed 0.5, wet 0.25, dry gain 0, wet gain 1 and balance 0.5 give 0.5
                // + (0.25 - 0.5) x 0.5 = 0.375.
                if (still) {
                    const float dg = ramps_[DryGain].current(), wg = ramps_[WetGain].current();
                    const float b = ramps_[Balance].current();
                    for (uint32_t i = 0; i < frames; ++i)
                        y[i] = d[i] + (d[i] * dg + wet[i] * wg - d[i]) * b;
                } else {
                    for (uint32_t i = 0; i < frames; ++i) {
                        const float dg = ramp[DryGain] ? ramp[DryGain][i] : ramps_[DryGain].current();
                        const float wg = ramp[WetGain] ? ramp[WetGain][i] : ramps_[WetGain].current();
                        const float b = ramp[Balance] ? ramp[Balance][i] : ramps_[Balance].current();
                        y[i] = d[i] + (d[i] * dg + wet[i] * wg - d[i]) * b;
                    }
                }
            }
            // A steady gain of exactly 1 would change nothing, so the pass is skipped.
            if (ramp[OutGain] || ramps_[OutGain].current() != 1.0f)
                gainInto(OutGain, y, y);
            // The dry delay is fed in each block, bypassed or not, so its history is current when
            // a bypass fade begins.
            float* untouched = scratch_.data();
            delays_.dry[c].process(in[c], untouched, frames);
            if (ramp[Bypass])
                dsp::crossfade(y, untouched, ramp[Bypass], frames);
            else if (ramps_[Bypass].current() > 0.0f)
                dsp::crossfade(y, untouched, ramps_[Bypass].current(), frames);
            outPeak[c] = dsp::peak(y, frames);
        }
        // Runs after the audio work and only while a curve is still owed to a port.
        if (curveDirty_)
            publishCurves();
        for (int c = 0; c < 2; ++c) {
            inMeter_[c].publish(inPeak[c]);
            outMeter_[c].publish(outPeak[c]);
            scMeter_[c].publish(readings[c].level);
            envMeter_[c].publish(readings[c].envelope);
            curveMeter_[c].publish(readings[c].curve);
            // The block's largest deviation from unity: a reduction downward, a lift upward.
            gainMeter_[c].publish(lawInForce_ == dsp::GainCurve::Law::Downward ? gainLow[c] : gainHigh[c]);
            releaseMeter_[c].publish(releaseLevel_);
        }
    }

    // Clears the signal history but keeps the settings. The ramps jump to their targets, so
    // processing starts at the set gains and not in the middle of a glide.
    bool resetProcessing() override
    {
        for (int c = 0; c < 2; ++c) {
            comp_[c].reset();
            feedback_[c] = 0.0f;
            gainMeter_[c].publish(1.0f);
        }
        delays_.reset();
        settleRamps();
        return true;
    }

private:
    // The static curve of the settings in force (makeup included), into each curve port whose
    // last curve the host has taken; once per settings change.
    void publishCurves()
    {
        // Stays false only if no usable port was still full; otherwise the dirty flag survives and
        // the next block tries again.
        bool pending = false;
        for (MeshRecord* m : curves_) {
            // The mesh needs two rows, input and output level, and room for at least one point.
            if (!m || m->capacity < 2 || m->maxItems == 0)
                continue;
            // The host has not taken the last curve yet, so its data must not be overwritten.
            if (!m->isEmpty()) {
                pending = true;
                continue;
            }
            const uint32_t n = m->maxItems;
            for (uint32_t i = 0; i < n; ++i) {
                // The points are evenly spaced in decibels: with 97 items they lie 1 dB apart,
                // from -72 dB at item 0 to +24 dB at item 96. A single item would divide by zero,
                // hence the replacement by 1.
                const float db = kCurveLowDb + (kCurveHighDb - kCurveLowDb) * float(i) / float(n > 1 ? n - 1 : 1);
                const float x = dsp::dbToGain(db);
                m->data[0][i] = x;
                // curve_.gain gives a factor, not a level, so it is multiplied by the input level
                // to get the output level.
                m->data[1][i] = x * curve_.gain(x) * curveMakeup_;
            }
            m->publish(2, n);
        }
        curveDirty_ = pending;
    }

    const bool external_;
    uint32_t maxBlock_ = 0;
    Control inGain_, outGain_, inToSc_, scToIn_, split_, type_, lookahead_, listen_, source_, splitSource_, preamp_,
        hpMode_, hpFreq_, lpMode_, lpFreq_, law_, threshold_, ratio_, knee_, boostThreshold_, boostAmount_,
        makeup_, dry_, wet_, balance_;
    modules::DetectorControls detectorControls_;
    Meter releaseMeter_[2], scMeter_[2], curveMeter_[2], envMeter_[2], gainMeter_[2], inMeter_[2], outMeter_[2];

    Compressor comp_[2];
    modules::Lookahead delays_; // look-ahead of the compressed signal, and the untouched input aligned with it
    // The last compressed sample of each channel after makeup, but before the dry/wet blend,
    // output gain and bypass.
    float feedback_[2] = {};
    // Room for one block of: the input, the keyed sidechain, the delayed input, the gains, the
    // wet or untouched signal, and each gliding gain's values.
    std::vector<float> input_[2], key_[2], delayed_[2], gain_[2], scratch_;
    std::vector<float> rampValues_[RampCount];
    bool splitOn_ = false;
    bool listening_ = false;
    // Chooses which extreme of the gain is metered: the lowest for Downward, the highest for the
    // other laws.
    dsp::GainCurve::Law lawInForce_ = dsp::GainCurve::Law::Downward;
    SidechainType scType_ = SidechainType::FeedForward;
    float releaseLevel_ = 0.0f;
    MeshRecord* curves_[std::size(kCurvePorts)] = {};
    dsp::GainCurve curve_;
    // The makeup target taken at the last settings change, not the gliding value, so the drawn
    // curve shows where the gain will settle.
    float curveMakeup_ = 1.0f;
    bool curveDirty_ = true;
};

} // namespace

// The two factories differ only in the flag, which makes the sidechain inputs required for the
// second.
std::unique_ptr<Module> createCompressorModule(const PluginMeta&) { return std::make_unique<CompressorModule>(false); }
std::unique_ptr<Module> createDuckModule(const PluginMeta&) { return std::make_unique<CompressorModule>(true); }

} // namespace parv::lsp
