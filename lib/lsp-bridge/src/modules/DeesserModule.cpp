/*
 * Turns down a stereo signal, or only its band above a split frequency, when a filtered key signal
 * exceeds a threshold. updateSettings designs the detection and split filters, configures the
 * compressors and sets the gain targets, for which the rate from setSampleRate must already be in
 * force. process works in short chunks: it mixes the input and key, filters the key down to one
 * mono signal per detector, derives the gains, applies them to the delayed signal and blends in
 * the dry and bypassed parts. Filter memories, delays and compressor states carry over between
 * chunks and blocks until resetProcessing clears them.
 */
#include "modules/DeesserModule.h"

#include "dsp/Compressor.h"
#include "dsp/DspMath.h"
#include "dsp/EqualizerDesign.h"
#include "dsp/ParameterSmoother.h"
#include "host/Mesh.h"
#include "modules/DetectorControls.h"
#include "modules/Lookahead.h"
#include "modules/StereoModule.h"

#include <algorithm>
#include <cmath>

namespace parv::lsp {

namespace {

using dsp::Compressor;
using dsp::Section;
using modules::Control;
using modules::Meter;

// "sct" items. No link bus exists here: "Link" reads the sidechain given with the block.
enum class SidechainType : uint32_t { Internal, External, Link };

// "scsl" / "scsr" items, in the compressor's source terms.
constexpr Compressor::Source kChannelSources[] = {Compressor::Source::Left,   Compressor::Source::Right,
                                                  Compressor::Source::Middle, Compressor::Source::Side,
                                                  Compressor::Source::Min,    Compressor::Source::Max};

constexpr float kRampMs = 20.0f;
constexpr float kMaxLookaheadMs = 20.0f;
// An upper bound for designDetection, where each slope is capped at 4 sections and each peak adds
// one; more filters need a larger value, since Cascade::add drops what does not fit.
constexpr uint32_t kMaxDetectSections = 10; // 4 high-pass, 4 low-pass, 2 peaks
// The steepest split uses two Butterworth sections twice, which fills all four.
constexpr uint32_t kMaxSplitSections = 4;
// The transfer curve's input levels: log-spaced from -72 dB to +24 dB.
constexpr float kCurveLowDb = -72.0f;
constexpr float kCurveHighDb = 24.0f;
constexpr double kFilterCurveLowHz = 10.0;
constexpr double kFilterCurveHighHz = 24000.0;

// Mono sidechain value of a source.
float pick(Compressor::Source source, float l, float r)
{
    // For l = 0.5 and r = -0.2 the results are Middle 0.15, Side 0.35, Min -0.2 and Max 0.5. Min
    // and Max compare magnitudes but return the signed sample, so the waveform stays usable for
    // filtering.
    switch (source) {
    case Compressor::Source::Middle: return (l + r) * 0.5f;
    case Compressor::Source::Side: return (l - r) * 0.5f;
    case Compressor::Source::Left: return l;
    case Compressor::Source::Right: return r;
    case Compressor::Source::Min: return std::fabs(l) < std::fabs(r) ? l : r;
    default: return std::fabs(l) > std::fabs(r) ? l : r;
    }
}

// Section k (from 1) of a Butterworth of order 2n.
double butterworthQuality(uint32_t k, uint32_t n) { return 1.0 / (2.0 * std::sin((2.0 * k - 1.0) * M_PI / (4.0 * n))); }

// A fixed-size list of filter sections run one after the other. Having no heap storage, it can be
// built on the stack and copied while audio is running.
struct Cascade {
    Section sections[kMaxDetectSections];
    uint32_t count = 0;
    void add(const Section& s)
    {
        if (count < kMaxDetectSections)
            sections[count++] = s;
    }
};

// The order matters beyond the target list: process advances the first three directly and treats
// everything from OutGain onward as one range.
enum Ramp { InGain, LinkToIn, LinkToSc, OutGain, Makeup, DryGain, WetGain, Balance, Bypass, RampCount };

// Detection and reduction are separate: the compressors only supply gains from the filtered key,
// while the audio takes its own path through the look-ahead and the split.
class DeesserModule final : public modules::StereoModule<RampCount> {
public:
    // The maximum block size is not needed, because process keeps its working buffers on the stack
    // in chunks of fixed size.
    bool init(ModuleHost&, const PortList& ports, uint32_t) override
    {
        if (!bindAudio(ports, SidechainPorts::Optional))
            return false;
        auto bind = [&](const char* id, float fallback) { return modules::bindControl(ports, id, fallback); };
        inGain_ = bind("g_in", 1.0f);
        outGain_ = bind("g_out", 1.0f);
        linkToIn_ = bind("lk2in", 0.0f);
        linkToSc_ = bind("lk2sc", 0.0f);
        mode_ = bind("mode", 1.0f);
        inspect_ = bind("inspect", 0.0f);
        // Either "extsc" or a "sct" item other than Internal switches to the sidechain input; see
        // updateSettings.
        extSc_ = bind("extsc", 0.0f);
        scType_ = bind("sct", 0.0f);
        detectorControls_.detector = bind("scm", 1.0f);
        lookahead_ = bind("sla", 0.0f);
        listen_ = bind("scl", 0.0f);
        stereoSplit_ = bind("ssplit", 0.0f);
        source_ = bind("scs", 0.0f);
        leftSource_ = bind("scsl", 0.0f);
        rightSource_ = bind("scsr", 1.0f);
        detectorControls_.reactivity = bind("scr", 10.0f);
        preamp_ = bind("scp", 1.0f);
        hpSlope_ = bind("hpf_s", 2.0f);
        hpHz_ = bind("hpf_f", 5000.0f);
        hpQ_ = bind("hpf_q", 0.707f);
        lpSlope_ = bind("lpf_s", 0.0f);
        lpHz_ = bind("lpf_f", 12000.0f);
        lpQ_ = bind("lpf_q", 0.707f);
        for (int k = 0; k < 2; ++k) {
            const char* ids[2][4] = {{"pk1_on", "pk1_f", "pk1_g", "pk1_q"}, {"pk2_on", "pk2_f", "pk2_g", "pk2_q"}};
            peakOn_[k] = bind(ids[k][0], 0.0f);
            peakHz_[k] = bind(ids[k][1], 7000.0f);
            peakGain_[k] = bind(ids[k][2], 1.0f);
            peakQ_[k] = bind(ids[k][3], 1.0f);
        }
        splitSlope_ = bind("slope", 1.0f);
        splitHz_ = bind("split", 4000.0f);
        splitLink_ = bind("xlink", 1.0f);
        // A linear amplitude like the other levels: 0.125893 is about -18 dB.
        threshold_ = bind("thresh", 0.125893f);
        detectorControls_.attack = bind("att", 1.0f);
        detectorControls_.releaseThreshold = bind("rrl", 0.0f);
        detectorControls_.release = bind("rel", 50.0f);
        detectorControls_.hold = bind("hold", 0.0f);
        ratio_ = bind("ratio", 4.0f);
        knee_ = bind("knee", 0.50118f);
        makeup_ = bind("mk", 1.0f);
        dry_ = bind("cdr", 0.0f);
        wet_ = bind("cwt", 1.0f);
        balance_ = bind("cdw", 100.0f);
        static const char* const meters[3][2] = {{"rlm_l", "rlm_r"}, {"ilm_l", "ilm_r"}, {"olm_l", "olm_r"}};
        for (int c = 0; c < 2; ++c) {
            gainMeter_[c] = modules::bindMeter(ports, meters[0][c]);
            inMeter_[c] = modules::bindMeter(ports, meters[1][c]);
            outMeter_[c] = modules::bindMeter(ports, meters[2][c]);
        }
        // The curve ports may be absent; their pointers then stay null and publishCurves passes
        // over them.
        if (const Port* p = ports.find("curve"))
            curve_ = p->mesh();
        if (const Port* p = ports.find("fg"))
            filterCurve_ = p->mesh();
        return true;
    }

    bool setSampleRate(uint32_t rate) override
    {
        for (Compressor& k : comp_)
            if (!k.prepare(rate))
                return false;
        // The && stops at the first failure, so the rate is adopted only once the compressors and
        // delays are ready for it.
        return delays_.prepare(rate, kMaxLookaheadMs) && adoptRate(rate, kRampMs);
    }

    void updateSettings() override
    {
        // External and Link are treated alike, since both read the sidechain given with the block.
        const bool external = extSc_.on() || scType_.index() != uint32_t(SidechainType::Internal);
        useSidechain_ = external;
        split_ = mode_.index() == 1;
        listening_ = listen_.on();
        inspecting_ = inspect_.on();
        stereo_ = stereoSplit_.on();
        if (stereo_) {
            // The per-channel ports number their sources by kChannelSources, while "scs" below is
            // cast straight to the enum and so must follow the enum's own order.
            sources_[0] = kChannelSources[std::min<uint32_t>(leftSource_.index(), 5)];
            sources_[1] = kChannelSources[std::min<uint32_t>(rightSource_.index(), 5)];
        } else {
            sources_[0] = sources_[1] = Compressor::Source(std::min<uint32_t>(source_.index(), 5));
        }
        preamp_value_ = preamp_.get();

        Compressor::Settings s;
        // process passes the key as the left input and 0 as the right, so any source that mixes
        // the two would change its level.
        s.source = Compressor::Source::Left; // the module feeds the filtered mono sidechain
        detectorControls_.read(s);
        s.threshold = threshold_.get();
        s.ratio = ratio_.get();
        s.knee = knee_.get();
        for (Compressor& k : comp_)
            k.configure(s);
        curveLaw_ = dsp::GainCurve::make(dsp::GainCurve::Law::Downward, s.threshold, s.ratio, s.knee, 0.0f, 1.0f);

        // Both designs read the control ports and rate_, and designSplit uses the high-pass
        // frequency when the two are linked.
        designDetection();
        designSplit();

        setLatency(delays_.set(lookahead_.get(), rate_));

        // In the order of Ramp.
        const float targets[RampCount] = {inGain_.get(), linkToIn_.get(), linkToSc_.get(), outGain_.get(), makeup_.get(),
                                          dry_.get(), wet_.get(), std::clamp(balance_.get() * 0.01f, 0.0f, 1.0f),
                                          bypass_.on() ? 1.0f : 0.0f};
        retargetRamps(targets);
        curvesDirty_ = true;
    }

    void process(uint32_t frames) override
    {
        // Decaying filter and envelope tails would otherwise reach denormal values, which are slow
        // to compute on many processors.
        dsp::ScopedFlushDenormals noDenormals;
        const auto [in, sc, out] = buffers();
        float inPeak[2] = {}, outPeak[2] = {}, gainLow[2] = {1.0f, 1.0f};

        // The last chunk may be shorter: 150 frames run as 64, 64 and 22.
        for (uint32_t at = 0; at < frames; at += kChunk) {
            const uint32_t n = std::min(kChunk, frames - at);
            // Input with gain and link mix, and the raw sidechain pair.
            float x[2][kChunk], side[2][kChunk];
            for (uint32_t i = 0; i < n; ++i) {
                // These three ramps advance once per frame, outside the channel loop, so both
                // channels get the same gain.
                const float inGain = ramps_[InGain].next();
                const float linkToIn = ramps_[LinkToIn].next();
                const float linkToSc = ramps_[LinkToSc].next();
                for (int c = 0; c < 2; ++c) {
                    // A missing sidechain channel reads as silence, so external detection then
                    // hears nothing and the link mixes add nothing.
                    const float ext = sc[c] ? sc[c][at + i] : 0.0f;
                    x[c][i] = in[c][at + i] * inGain + ext * linkToIn;
                    // In external mode the key is the sidechain alone and the "lk2sc" gain has no
                    // effect; in internal mode it is the input after its gain, plus the linked
                    // share.
                    side[c][i] = useSidechain_ ? ext : x[c][i] + ext * linkToSc;
                }
            }
            // Detection: one filtered mono sidechain per compressor.
            float detect[2][kChunk];
            // Without stereo split only detector 0 runs, and its gain is copied to the right
            // channel below so both sides are reduced equally.
            const int detectors = stereo_ ? 2 : 1;
            for (int d = 0; d < detectors; ++d) {
                for (uint32_t i = 0; i < n; ++i)
                    detect[d][i] = pick(sources_[d], side[0][i], side[1][i]) * preamp_value_;
                // Filters in place with a memory per detector, not per audio channel; from here on
                // detect holds what the compressor hears and what listening plays.
                dsp::runCascade(detection_.sections, detection_.count, detectZ_[d], detect[d], n);
            }
            float gain[2][kChunk];
            for (int d = 0; d < detectors; ++d)
                for (uint32_t i = 0; i < n; ++i)
                    gain[d][i] = comp_[d].process(detect[d][i], 0.0f);
            if (!stereo_)
                std::copy(gain[0], gain[0] + n, gain[1]);

            for (int c = 0; c < 2; ++c) {
                float delayed[kChunk], high[kChunk];
                for (uint32_t i = 0; i < n; ++i) {
                    inPeak[c] = std::max(inPeak[c], std::fabs(x[c][i]));
                    // Only the audio is delayed. The key was taken from the undelayed input, so
                    // the gain can fall before the sibilant arrives.
                    delayed[i] = delays_.wet[c].process(x[c][i]);
                    // Tracked before makeup is applied, so the gain meter shows the reduction
                    // alone.
                    gainLow[c] = std::min(gainLow[c], gain[c][i]);
                }
                if (split_) {
                    // Low band untouched, high band reduced: out = LP + g·(±HP).
                    std::copy(delayed, delayed + n, high);
                    // The full signal has to be copied to high first, because the low-pass then
                    // overwrites delayed, which holds just the low band from here on.
                    dsp::runCascade(splitHigh_, splitCount_, highZ_[c], high, n);
                    dsp::runCascade(splitLow_, splitCount_, lowZ_[c], delayed, n);
                }
                // Each channel runs its own copy of the ramps from the same starting point.
                // Advancing ramps_ directly would give the right channel the values that follow
                // the left one's and make the glides run at twice the speed.
                dsp::ParameterSmoother ramps[RampCount];
                std::copy(std::begin(ramps_), std::end(ramps_), ramps);
                for (uint32_t i = 0; i < n; ++i) {
                    const float outGain = ramps[OutGain].next();
                    const float makeup = ramps[Makeup].next();
                    const float dryGain = ramps[DryGain].next();
                    const float wetGain = ramps[WetGain].next();
                    const float balance = ramps[Balance].next();
                    const float bypass = ramps[Bypass].next();
                    const float g = gain[c][i] * makeup;
                    float y;
                    if (listening_) {
                        y = detect[stereo_ ? c : 0][i];
                    } else if (split_) {
                        // The sign has to be applied before the bands are summed, and also for
                        // inspection, so that the band is heard as it enters the mix.
                        const float h = high[i] * splitSign_;
                        if (inspecting_) {
                            y = h;
                        } else {
                            // The dry part is the sum of both bands rather than the delayed input,
                            // so dry and wet share the split's phase shift and do not comb when
                            // blended. With low 0.3, h 0.2 and g 0.5, whole is 0.5 and wet 0.4; at
                            // dry gain 0, wet gain 1 and balance 0.5 the result is 0.45.
                            const float whole = delayed[i] + h;
                            const float wet = delayed[i] + h * g;
                            y = whole + (whole * dryGain + wet * wetGain - whole) * balance;
                        }
                    } else if (inspecting_) {
                        // Without a split there is no high band to inspect, so the filtered key is
                        // played instead.
                        y = detect[stereo_ ? c : 0][i];
                    } else {
                        // Wideband mode: the gain acts on the entire delayed signal, with the same
                        // blend as above.
                        const float wet = delayed[i] * g;
                        y = delayed[i] + (delayed[i] * dryGain + wet * wetGain - delayed[i]) * balance;
                    }
                    y *= outGain;
                    // Fed for each sample even when not bypassed, so the delay holds the right
                    // history when a bypass fade starts.
                    const float untouched = delays_.dry[c].process(in[c][at + i]);
                    if (bypass > 0.0f)
                        y += (untouched - y) * bypass;
                    out[c][at + i] = y;
                    outPeak[c] = std::max(outPeak[c], std::fabs(y));
                }
            }
            // Brings the shared ramps to where the copies ended, ready for the next chunk. The
            // first three are left out because they already advanced in the input loop, and a ramp
            // that has arrived needs no more steps.
            for (int r = OutGain; r < RampCount; ++r)
                for (uint32_t i = 0; i < n && ramps_[r].ramping(); ++i)
                    ramps_[r].next();
        }
        for (int c = 0; c < 2; ++c) {
            inMeter_[c].publish(inPeak[c]);
            outMeter_[c].publish(outPeak[c]);
            gainMeter_[c].publish(gainLow[c]);
        }
        if (curvesDirty_)
            publishCurves();
    }

    // Drops all signal history and ends the glides at their targets; designs and settings remain
    // in force.
    bool resetProcessing() override
    {
        for (int c = 0; c < 2; ++c) {
            comp_[c].reset();
            gainMeter_[c].publish(1.0f);
        }
        delays_.reset();
        clearFilters();
        settleRamps();
        return true;
    }

private:
    // Sets the size of the stack buffers in process, so raising it costs stack space on the
    // processing thread.
    static constexpr uint32_t kChunk = 64;

    void designDetection()
    {
        // Built aside and compared with the one in use, so detection_ is replaced only if a
        // coefficient or the number of sections has changed.
        Cascade d;
        // Slope n is a Butterworth of order 2n whose qualities the port scales (0.707 is flat).
        const uint32_t hp = std::min<uint32_t>(hpSlope_.index(), 4), lp = std::min<uint32_t>(lpSlope_.index(), 4);
        // At slope 1 the Butterworth quality is 0.7071, and a port value of 0.707 times the square
        // root of 2 is almost 1, so the section keeps it. Slope 0 adds no section and leaves the
        // filter out.
        for (uint32_t k = 1; k <= hp; ++k)
            d.add(dsp::highPassSection(hpHz_.get(), butterworthQuality(k, hp) * hpQ_.get() * M_SQRT2, rate_));
        for (uint32_t k = 1; k <= lp; ++k)
            d.add(dsp::lowPassSection(lpHz_.get(), butterworthQuality(k, lp) * lpQ_.get() * M_SQRT2, rate_));
        for (int k = 0; k < 2; ++k)
            if (peakOn_[k].on())
                d.add(dsp::peakSection(peakHz_[k].get(), peakGain_[k].get(), peakQ_[k].get(), rate_));
        const bool same = d.count == detection_.count &&
                          std::equal(d.sections, d.sections + d.count, detection_.sections, [](const Section& a, const Section& b) {
                              return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
                          });
        if (same)
            return;
        // With another number of sections the memories no longer belong to the filters at their
        // positions, so they are cleared. When only coefficients move they are kept, which lets a
        // frequency be swept without restarting the filter.
        if (d.count != detection_.count)
            for (auto& channel : detectZ_)
                for (auto& z : channel)
                    z[0] = z[1] = 0.0;
        detection_ = d;
    }

    // Linkwitz-Riley split at the split frequency (or the high-pass's when linked): LR2 is two
    // first-order sections per band with the high band inverted, LR4 and LR8 square a Butterworth.
    void designSplit()
    {
        const double hz = splitLink_.on() ? hpHz_.get() : splitHz_.get();
        const uint32_t slope = std::min<uint32_t>(splitSlope_.index(), 2);
        uint32_t count = 0;
        if (slope == 0) {
            for (int k = 0; k < 2; ++k) {
                splitLow_[count] = dsp::firstOrderSection(false, hz, rate_);
                splitHigh_[count++] = dsp::firstOrderSection(true, hz, rate_);
            }
            // At the split frequency the two second-order bands are in opposite phase and would
            // cancel if added; inverting the high band makes the sum flat.
            splitSign_ = -1.0f;
        } else {
            const double lr4[] = {M_SQRT1_2};
            // The qualities of the two sections of a fourth-order Butterworth, the same values
            // that butterworthQuality gives for n = 2.
            const double lr8[] = {0.5411961001461970, 1.3065629648763766};
            const double* qs = slope == 1 ? lr4 : lr8;
            const uint32_t m = slope == 1 ? 1 : 2;
            // Running the same Butterworth twice squares its response, so each band is 6 dB down
            // at the split frequency and the in-phase sum is flat there. This yields two sections
            // for slope 1 and four for slope 2.
            for (int twice = 0; twice < 2; ++twice)
                for (uint32_t k = 0; k < m; ++k) {
                    splitLow_[count] = dsp::lowPassSection(hz, qs[k], rate_);
                    splitHigh_[count++] = dsp::highPassSection(hz, qs[k], rate_);
                }
            splitSign_ = 1.0f;
        }
        // Must be compared before splitCount_ is updated. Slopes 0 and 1 both have two sections,
        // so a change between them keeps the memories.
        if (count != splitCount_)
            clearSplit();
        splitCount_ = count;
    }

    // Clears the detection memories of both detectors, including one that is idle because the
    // stereo split is off.
    void clearFilters()
    {
        for (auto& channel : detectZ_)
            for (auto& z : channel)
                z[0] = z[1] = 0.0;
        clearSplit();
    }

    // Clears all the slots, not just the first splitCount_, so sections added by a later, steeper
    // slope start from zero.
    void clearSplit()
    {
        for (int c = 0; c < 2; ++c)
            for (uint32_t k = 0; k < kMaxSplitSections; ++k)
                lowZ_[c][k][0] = lowZ_[c][k][1] = highZ_[c][k][0] = highZ_[c][k][1] = 0.0;
    }

    // The static curve (makeup included) and the detection filter's response, into each curve port
    // the host has emptied; once per settings change.
    void publishCurves()
    {
        // Each port is handled on its own: one that is still full is left untouched and keeps the
        // dirty flag set, so the next block tries again.
        bool pending = false;
        // Two rows are needed, and more than one point because the spacing divides by n - 1.
        if (curve_ && curve_->capacity >= 2 && curve_->maxItems > 1) {
            if (curve_->isEmpty()) {
                const uint32_t n = curve_->maxItems;
                const float makeup = makeup_.get();
                for (uint32_t i = 0; i < n; ++i) {
                    const float x = dsp::dbToGain(kCurveLowDb + (kCurveHighDb - kCurveLowDb) * float(i) / float(n - 1));
                    curve_->data[0][i] = x;
                    // The law returns a gain factor, so the input level is multiplied in to plot
                    // output against input.
                    curve_->data[1][i] = x * curveLaw_.gain(x) * makeup;
                }
                curve_->publish(2, n);
            } else {
                pending = true;
            }
        }
        if (filterCurve_ && filterCurve_->capacity >= 2 && filterCurve_->maxItems > 1) {
            if (filterCurve_->isEmpty()) {
                // Wraps the detection sections in the type designMagnitude expects; the count is
                // limited to what that type can hold.
                dsp::EqDesign design;
                design.count = std::min(detection_.count, dsp::EqDesign::kMaxSections);
                std::copy(detection_.sections, detection_.sections + design.count, design.sections);
                const uint32_t n = filterCurve_->maxItems;
                // The plot must not go past half the sample rate: at 44100 Hz it ends at 22050 Hz
                // instead of 24000.
                const double high = std::min(kFilterCurveHighHz, rate_ * 0.5);
                for (uint32_t i = 0; i < n; ++i) {
                    // Equal steps in ratio, not in Hz: with three points at 48 kHz they lie at 10,
                    // about 490 and 24000 Hz.
                    const double hz = kFilterCurveLowHz * std::pow(high / kFilterCurveLowHz, double(i) / double(n - 1));
                    filterCurve_->data[0][i] = float(hz);
                    // The preamp is included because the detector hears the key after it.
                    filterCurve_->data[1][i] = float(dsp::designMagnitude(design, hz, rate_) * preamp_value_);
                }
                filterCurve_->publish(2, n);
            } else {
                pending = true;
            }
        }
        curvesDirty_ = pending;
    }

    Control inGain_, outGain_, linkToIn_, linkToSc_, mode_, inspect_, extSc_, scType_, lookahead_, listen_,
        stereoSplit_, source_, leftSource_, rightSource_, preamp_, hpSlope_, hpHz_, hpQ_, lpSlope_, lpHz_, lpQ_,
        peakOn_[2], peakHz_[2], peakGain_[2], peakQ_[2], splitSlope_, splitHz_, splitLink_, threshold_, ratio_, knee_,
        makeup_, dry_, wet_, balance_;
    modules::DetectorControls detectorControls_;
    Meter gainMeter_[2], inMeter_[2], outMeter_[2];

    Compressor comp_[2];
    modules::Lookahead delays_;
    bool useSidechain_ = false, split_ = true, listening_ = false, inspecting_ = false, stereo_ = false;
    Compressor::Source sources_[2] = {Compressor::Source::Middle, Compressor::Source::Middle};
    // A plain factor applied to the key without a glide, unlike the gains in Ramp.
    float preamp_value_ = 1.0f;
    Cascade detection_;
    // Two values per section, indexed by detector and then by position in detection_; they are
    // only meaningful for the section count they were run with.
    double detectZ_[2][kMaxDetectSections][2] = {};
    Section splitLow_[kMaxSplitSections], splitHigh_[kMaxSplitSections];
    // Zero until the first designSplit, so the cascades in process have nothing to run before
    // updateSettings has been called.
    uint32_t splitCount_ = 0;
    // Applied to the high band before summing: -1 for the first-order split, +1 for the steeper
    // ones.
    float splitSign_ = 1.0f;
    double lowZ_[2][kMaxSplitSections][2] = {}, highZ_[2][kMaxSplitSections][2] = {};
    dsp::GainCurve curveLaw_;
    MeshRecord* curve_ = nullptr;
    MeshRecord* filterCurve_ = nullptr;
    bool curvesDirty_ = true;
};

} // namespace

std::unique_ptr<Module> createDeesserModule(const PluginMeta&) { return std::make_unique<DeesserModule>(); }

} // namespace parv::lsp
