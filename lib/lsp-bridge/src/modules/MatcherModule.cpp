#include "modules/MatcherModule.h"

#include "dsp/BlockOps.h"
#include "dsp/CacheAligned.h"
#include "dsp/CurveRows.h"
#include "dsp/DelayLine.h"
#include "dsp/DspMath.h"
#include "dsp/SpectralPasses.h"
#include "dsp/SpectralProfile.h"
#include "host/Mesh.h"
#include "host/PathRequest.h"
#include "host/ProfileChecks.h"
#include "host/ProfileStore.h"
#include "host/TaskExecutor.h"
#include "modules/ReferenceFileTask.h"
#include "modules/StereoModule.h"
#include "parv_lsp.h"

#include <parv/dsp/ComplexFft.h>
#include <parv/dsp/FloatQuad.h>
#include <parv/dsp/RealFft.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace parv::lsp {

namespace {

using dsp::SpectralProfile;
using parv::dsp::FloatQuad;
using modules::Control;
using modules::FileStatus;
using modules::Meter;

constexpr uint32_t kMinRank = SpectralProfile::kMinRank;
constexpr uint32_t kMaxRank = SpectralProfile::kMaxRank;
constexpr uint32_t kRanks = kMaxRank - kMinRank + 1;
constexpr uint32_t kMaxSize = 1u << kMaxRank;
constexpr uint32_t kMaxBins = SpectralProfile::kMaxBins;
constexpr uint32_t kBands = 10;
constexpr uint32_t kRetired = 4;
constexpr float kRampMs = 20.0f;

enum Slot : uint32_t { Learned = 0, Captured = 1, FromFile = 2, SlotCount = 3 };
// "in_src" and "ref_src" items.
enum class InputSource : uint32_t { Static, Capture, Sidechain };
enum class ReferenceSource : uint32_t { Static, Capture, File, Sidechain };

float bitsToFloat(uint32_t b)
{
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}
uint32_t floatToBits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

enum Ramp { InGain, OutGain, Bypass, RampCount };

class MatcherModule final : public modules::StereoModule<RampCount>, public ProfileStore {
public:
    ~MatcherModule() override { destroy(); }

    bool init(ModuleHost& host, const PortList& ports, uint32_t) override
    {
        host_ = &host;
        if (!bindAudio(ports, SidechainPorts::Optional))
            return false;
        auto bind = [&](const char* id, float fallback) { return modules::bindControl(ports, id, fallback); };
        inGain_ = bind("g_in", 1.0f);
        outGain_ = bind("g_out", 1.0f);
        inSource_ = bind("in_src", 0.0f);
        refSource_ = bind("ref_src", 0.0f);
        blend_ = bind("blend", 100.0f);
        learn_ = bind("profile", 0.0f);
        capture_ = bind("capture", 0.0f);
        track_ = bind("track", 1.0f);
        limit_ = bind("limit", 0.0f);
        match_ = bind("match", 0.0f);
        fftSize_ = bind("fft_sz", 4.0f);
        clear_ = bind("clear", 0.0f);
        inReactivity_ = bind("rct_in", 1000.0f);
        scReactivity_ = bind("rct_sc", 1000.0f);
        matchReactivity_ = bind("rct_m", 1000.0f);
        headCut_ = bind("hc", 0.0f);
        tailCut_ = bind("tc", 0.0f);
        captureTime_ = bind("cap_t", 10.0f);
        captureAuto_ = bind("cap_a", 1.0f);
        lowHz_ = bind("mlo", 20.0f);
        highHz_ = bind("mhi", 20000.0f);
        maxAmp_ = bind("mamp", 24.0f);
        maxRed_ = bind("mred", -24.0f);
        smoothing_ = bind("msm", 0.333f);
        tilt_ = bind("mtilt", 0.0f);
        link_ = bind("mlink", 1.0f);
        char id[16];
        for (uint32_t b = 0; b < kBands; ++b) {
            auto band = [&](const char* prefix, float fallback) {
                std::snprintf(id, sizeof id, "%s_%u", prefix, b + 1);
                return bind(id, fallback);
            };
            amp_[b] = band("amp", 12.0f);
            red_[b] = band("red", -12.0f);
            enabled_[b] = band("be", 1.0f);
            trim_[b] = band("bg", 0.0f);
            bandSmoothing_[b] = band("bsm", 50.0f);
            if (b + 1 < kBands)
                split_[b] = band("bf", 1000.0f);
        }
        fileStatus_ = modules::bindMeter(ports, "fstat");
        fileLength_ = modules::bindMeter(ports, "flen");
        fileReady_ = modules::bindMeter(ports, "fprdy");
        inputReady_ = modules::bindMeter(ports, "ipr");
        captureReady_ = modules::bindMeter(ports, "cpr");
        inMeter_[0] = modules::bindMeter(ports, "ilm_l");
        inMeter_[1] = modules::bindMeter(ports, "ilm_r");
        outMeter_[0] = modules::bindMeter(ports, "olm_l");
        outMeter_[1] = modules::bindMeter(ports, "olm_r");
        if (const Port* p = ports.find("file"))
            path_ = p->path();
        if (const Port* p = ports.find("curve"))
            curveMesh_ = p->mesh();
        if (const Port* p = ports.find("pmesh"))
            profileMesh_ = p->mesh();
        return true;
    }

    bool setSampleRate(uint32_t rate) override
    {
        try {
            for (uint32_t r = 0; r < kRanks; ++r)
                if (!plans_[r].configure(size_t(1) << (kMinRank + r)) || !pairPlans_[r].configure(size_t(1) << (kMinRank + r)))
                    return false;
            pairFrame_.assign(2 * kMaxSize, 0.0f);
            pairSpectrum_.assign(kMaxSize, {});
            window_.assign(kMaxSize, 0.0f);
            frame_.assign(kMaxSize, 0.0f);
            spectrum_.assign(kMaxSize / 2, {});
            scratch_.assign(kMaxBins, 0.0f);
            pairPower_.assign(kMaxBins, 0.0f);
            raw_.assign(kMaxBins, 0.0);
            prefix_.assign(kPrefixAt + kMaxBins + 1, 0.0);
            span_.assign(kMaxBins, 0);
            spanShare_.assign(kMaxBins, 0.0);
            tilted_.assign(kMaxBins, 0.0);
            for (uint32_t c = 0; c < 2; ++c) {
                inFrame_[c].assign(kMaxSize, 0.0f);
                outAcc_[c].assign(kMaxSize, 0.0f);
                liveIn_[c].assign(kMaxBins, 0.0f);
                liveSc_[c].assign(kMaxBins, 0.0f);
                learnAcc_[c].assign(kMaxBins, 0.0);
                captureAcc_[c].assign(kMaxBins, 0.0);
                gain_[c].assign(kMaxBins, 1.0f);
                target_[c].assign(kMaxBins, 1.0f);
                if (!dry_[c].prepare(kMaxSize + 1))
                    return false;
            }
            for (auto& pool : pool_)
                for (auto& p : pool)
                    p = std::make_unique<SpectralProfile>();
            gainsAgree_ = true;
            secondMirrors_ = 0;
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!adoptRate(rate, kRampMs))
            return false;
        passes_ = &dsp::bestSpectralPasses();
        // The curves' frequency grid, once per rate rather than per point of every published curve.
        try {
            for (auto [mesh, grid] : {std::pair{curveMesh_, &curveGrid_}, std::pair{profileMesh_, &profileGrid_}}) {
                grid->clear();
                for (uint32_t i = 0; mesh && mesh->maxItems >= 2 && i < mesh->maxItems; ++i)
                    grid->push_back(gridHz(i, mesh->maxItems));
            }
            curveBins_.assign(curveGrid_.size(), 0);
            for (auto& row : profileRows_)
                row.assign(profileGrid_.size(), 0.0f);
            profileBins_.assign(profileGrid_.size(), 0);
            for (auto [grid, hz] : {std::pair{&curveGrid_, &curveHz_}, std::pair{&profileGrid_, &profileHz_}}) {
                hz->assign(grid->size(), 0.0f);
                for (size_t i = 0; i < grid->size(); ++i)
                    (*hz)[i] = float((*grid)[i]);
            }
            fillGridBins();
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    void destroy() override
    {
        for (uint32_t s = 0; s < SlotCount; ++s) {
            if (!isPool(s, current_[s]))
                delete current_[s];
            current_[s] = nullptr;
            delete pending_[s].exchange(nullptr, std::memory_order_acquire);
        }
        freeRetired();
        delete fileTask_.profile;
        fileTask_.profile = nullptr;
    }

    ProfileStore* profiles() override { return this; }

    void updateSettings() override
    {
        const uint32_t rank = kMinRank + std::min<uint32_t>(fftSize_.index(), kRanks - 1);
        if (rank != rank_ || fresh_)
            changeRank(rank);
        inputSource_ = InputSource(std::min<uint32_t>(inSource_.index(), 2));
        referenceSource_ = ReferenceSource(std::min<uint32_t>(refSource_.index(), 3));
        tracking_ = track_.on();
        const bool learning = learn_.on();
        if (learning_ && !learning)
            finishLearning(learnAcc_, learnFrames_, learnPower_, learnSamples_, Learned);
        if (learning && !learning_)
            clearAccumulator(learnAcc_, learnFrames_, learnPower_, learnSamples_);
        learning_ = learning;
        const bool capturing = capture_.on();
        if (capturing_ && !capturing && captureFrames_ > 0)
            finishLearning(captureAcc_, captureFrames_, capturePower_, captureSamples_, Captured);
        if (capturing && !capturing_) {
            clearAccumulator(captureAcc_, captureFrames_, capturePower_, captureSamples_);
            captureDone_ = false;
        }
        capturing_ = capturing;
        if (clear_.on())
            for (uint32_t c = 0; c < 2; ++c) {
                std::fill(liveIn_[c].begin(), liveIn_[c].end(), 0.0f);
                std::fill(liveSc_[c].begin(), liveSc_[c].end(), 0.0f);
            }
        if (match_.on())
            snapCurve_ = true;
        // Per bin: its band and the tilt's shape (dB per dB of tilt).
        {
            const uint32_t n = 1u << rank_;
            const double binHz = double(rate_) / double(n);
            std::fill(bandStart_, bandStart_ + kBands + 1, n / 2 + 1);
            for (uint32_t k = n / 2 + 1; k-- > 0;) {
                const double hz = std::max(double(k) * binHz, binHz);
                binBand_[k] = uint8_t(bandOf(hz));
                for (uint32_t b = 0; b <= binBand_[k]; ++b)
                    bandStart_[b] = k;
                tiltShape_[k] = float(std::log2(hz / 1000.0) / 10.0);
            }
            tiltBins_ = 0; // the tilt's shares are made again
        }
        curveDirty_ = true;
        profilesChanged();
        const float targets[RampCount] = {inGain_.get(), outGain_.get(), bypass_.on() ? 1.0f : 0.0f};
        if (fresh_)
            snapCurve_ = true;
        retargetRamps(targets);
    }

    void process(uint32_t frames) override
    {
        dsp::ScopedFlushDenormals noDenormals;
        takeOverProfiles();
        serviceFile();
        const uint32_t n = 1u << rank_, hop = n / 4;
        const auto [in, sc, out] = buffers();
        float inPeak[2] = {}, outPeak[2] = {};
        // Runs of frames up to the next hop, each ramp's values for the run first.
        for (uint32_t i = 0; i < frames;) {
            const uint32_t run = std::min({frames - i, hop - fill_, kRun});
            float* const values[RampCount] = {runInGain_, runOutGain_, runBypass_};
            bool gliding[RampCount];
            for (uint32_t r = 0; r < RampCount; ++r)
                if (!(gliding[r] = ramps_[r].glide(values[r], run)))
                    std::fill(values[r], values[r] + run, ramps_[r].current());
            // With the bypass settled off the dry path is not mixed in (y + (dry - y)·0 is y): only its
            // history moves on.
            const bool dry = gliding[Bypass] || ramps_[Bypass].current() != 0.0f;
            for (uint32_t c = 0; c < 2; ++c) {
                if (dry)
                    dry_[c].process(in[c] + i, runDry_, run);
                else
                    dry_[c].write(in[c] + i, run);
                runChannel(in[c] + i, inFrame_[c].data() + newest(n, hop) + fill_, outAcc_[c].data() + fill_, out[c] + i, run,
                           inPeak[c], outPeak[c], dry);
                if (sc[c])
                    std::copy(sc[c] + i, sc[c] + i + run, scFrame_[c] + fill_);
                else
                    std::fill(scFrame_[c] + fill_, scFrame_[c] + fill_ + run, 0.0f);
            }
            i += run;
            fill_ += run;
            if (fill_ == hop) {
                runHop(n, hop);
                fill_ = 0;
            }
        }
        for (uint32_t c = 0; c < 2; ++c) {
            inMeter_[c].publish(inPeak[c]);
            outMeter_[c].publish(outPeak[c]);
        }
        fileStatus_.publish(float(uint32_t(fileState_)));
        fileLength_.publish(fileMs_);
        fileReady_.publish(present(FromFile) ? 1.0f : 0.0f);
        inputReady_.publish(present(Learned) ? 1.0f : 0.0f);
        captureReady_.publish(present(Captured) ? 1.0f : 0.0f);
        if (curveMeshDirty_)
            publishCurve();
        if (profileMeshDirty_)
            publishProfiles();
    }

    bool resetProcessing() override
    {
        for (uint32_t c = 0; c < 2; ++c) {
            std::fill(inFrame_[c].begin(), inFrame_[c].end(), 0.0f);
            std::fill(outAcc_[c].begin(), outAcc_[c].end(), 0.0f);
            std::fill(liveIn_[c].begin(), liveIn_[c].end(), 0.0f);
            std::fill(liveSc_[c].begin(), liveSc_[c].end(), 0.0f);
            std::fill(std::begin(scHistory_[c]), std::end(scHistory_[c]), 0.0f);
            dry_[c].reset();
        }
        fill_ = 0;
        oldest_ = 0;
        scOldest_ = 0;
        clearAccumulator(learnAcc_, learnFrames_, learnPower_, learnSamples_);
        clearAccumulator(captureAcc_, captureFrames_, capturePower_, captureSamples_);
        settleRamps();
        curveDirty_ = true;
        snapCurve_ = true;
        return true;
    }

    // Caller's thread, not during process.
    uint32_t exportProfile(uint32_t slot, parv_lsp_profile_header& header, float* data, uint32_t capacity) const override
    {
        const SpectralProfile* p = slot < SlotCount ? current_[slot] : nullptr;
        if (!p || p->frames == 0 || p->rank < kMinRank || p->rank > kMaxRank)
            return 0;
        const uint32_t bins = p->binCount();
        const uint32_t count = p->channels * bins;
        header = {kProfileVersion, p->channels, p->rank, kProfileKindSpectrum, p->sampleRate, p->frames,
                  floatToBits(p->level), 0};
        if (data && capacity >= count)
            for (uint32_t c = 0; c < p->channels; ++c)
                std::copy(p->bins[c], p->bins[c] + bins, data + c * bins);
        return count;
    }

    bool importProfile(uint32_t slot, const parv_lsp_profile_header& header, const float* data) override
    {
        if (slot >= SlotCount)
            return false;
        freeRetired();
        auto* p = new (std::nothrow) SpectralProfile;
        if (!p)
            return false;
        p->channels = header.channels;
        p->rank = header.rank;
        p->sampleRate = header.sample_rate;
        p->frames = header.frames;
        p->level = bitsToFloat(header.level_bits);
        const uint32_t bins = p->binCount();
        for (uint32_t c = 0; c < p->channels; ++c)
            for (uint32_t k = 0; k < bins; ++k)
                p->bins[c][k] = data[c * bins + k] == 0.0f ? 0.0f : data[c * bins + k];
        // release: the profile is complete before the processing thread can take it.
        delete pending_[slot].exchange(p, std::memory_order_acq_rel);
        host_->requestSettingsUpdate();
        return true;
    }

private:
    bool present(uint32_t slot) const { return current_[slot] && current_[slot]->frames > 0; }
    bool isPool(uint32_t slot, const SpectralProfile* p) const
    {
        return p && slot < 2 && (p == pool_[slot][0].get() || p == pool_[slot][1].get());
    }

    // Profiles handed over by imports and the file task become current; the ones they replace
    // are retired for another thread to free.
    void takeOverProfiles()
    {
        for (uint32_t s = 0; s < SlotCount; ++s) {
            if (!pending_[s].load(std::memory_order_relaxed)) // relaxed: only a hint, the exchange decides
                continue;
            if (current_[s] && !isPool(s, current_[s]) && !hasRetireRoom())
                continue; // try again next block
            SpectralProfile* p = pending_[s].exchange(nullptr, std::memory_order_acquire);
            if (!p)
                continue;
            dsp::convertProfile(*p, rate_, rank_, scratch_.data());
            install(s, p);
        }
    }

    void install(uint32_t slot, SpectralProfile* p)
    {
        ++profileEpoch_;
        SpectralProfile* old = current_[slot];
        current_[slot] = p;
        if (old && old != p && !isPool(slot, old))
            retire(old);
        curveDirty_ = true;
        profilesChanged();
        snapCurve_ = true;
    }
    // Both rows of the profile mesh are made again at its next publication.
    void profilesChanged()
    {
        profileMeshDirty_ = true;
        profileRowStale_[0] = profileRowStale_[1] = true;
    }

    bool hasRetireRoom() const
    {
        for (const auto& r : retired_)
            if (!r.load(std::memory_order_relaxed)) // relaxed: only this thread fills entries
                return true;
        return false;
    }
    void retire(SpectralProfile* p)
    {
        for (auto& r : retired_) {
            SpectralProfile* expected = nullptr;
            // release: the freeing thread sees the profile as it was last written.
            if (r.compare_exchange_strong(expected, p, std::memory_order_release, std::memory_order_relaxed))
                return;
        }
    }
    void freeRetired()
    {
        for (auto& r : retired_)
            delete r.exchange(nullptr, std::memory_order_acquire);
    }

    // The file port's requests go to the task thread one at a time; its results come back here.
    void serviceFile()
    {
        if (fileTask_.completed()) {
            fileState_ = fileTask_.status;
            fileMs_ = fileTask_.lengthMs;
            if (SpectralProfile* p = fileTask_.profile) {
                if (current_[FromFile] && !hasRetireRoom())
                    return; // take it next block
                fileTask_.profile = nullptr;
                dsp::convertProfile(*p, rate_, rank_, scratch_.data());
                install(FromFile, p);
            } else if (current_[FromFile]) {
                // A failed file leaves no reference behind.
                if (!hasRetireRoom())
                    return;
                retire(current_[FromFile]);
                current_[FromFile] = nullptr;
                curveDirty_ = true;
                profilesChanged();
            }
            fileTask_.reset();
            if (path_)
                path_->commit();
        }
        if (path_ && fileTask_.idle() && path_->pending()) {
            std::memcpy(fileTask_.path, path_->path(), PathRequest::kMaxPath);
            fileTask_.sampleRate = rate_;
            fileTask_.rank = rank_;
            fileTask_.headCutMs = headCut_.get();
            fileTask_.retired = retired_;
            fileTask_.retiredCount = kRetired;
            fileTask_.tailCutMs = tailCut_.get();
            if (host_->executor().submit(fileTask_)) {
                path_->accept();
                fileState_ = FileStatus::Loading;
            }
        }
    }

    void changeRank(uint32_t rank)
    {
        ownSecondGains(); // the bins it stands for change
        // The sidechain's history in order again from its start, as a frame of the new size reads it.
        for (auto& h : scHistory_)
            std::rotate(h, h + scOldest_, h + (1u << rank_));
        scOldest_ = 0;
        ++profileEpoch_; // the profiles are converted in place
        rank_ = rank;
        const uint32_t n = 1u << rank;
        // Hann windows for analysis and synthesis at a quarter-frame hop sum to 1.5.
        for (uint32_t i = 0; i < n; ++i)
            window_[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n)));
        for (uint32_t s = 0; s < SlotCount; ++s)
            if (current_[s])
                dsp::convertProfile(*current_[s], rate_, rank_, scratch_.data());
        for (uint32_t c = 0; c < 2; ++c) {
            std::fill(inFrame_[c].begin(), inFrame_[c].end(), 0.0f);
            std::fill(outAcc_[c].begin(), outAcc_[c].end(), 0.0f);
            std::fill(liveIn_[c].begin(), liveIn_[c].end(), 0.0f);
            std::fill(liveSc_[c].begin(), liveSc_[c].end(), 0.0f);
            dry_[c].setDelay(n);
        }
        clearAccumulator(learnAcc_, learnFrames_, learnPower_, learnSamples_);
        clearAccumulator(captureAcc_, captureFrames_, capturePower_, captureSamples_);
        fill_ = 0;
        oldest_ = 0;
        setLatency(n);
        snapCurve_ = true;
        gainsAgree_ = false; // until the snap: the bins now reach past the ones compared
        fillGridBins();
        curveMeshDirty_ = true; // the curve's points fall on other bins
    }

    // gridBin of every point of each grid at the current rank.
    void fillGridBins()
    {
        for (auto [grid, bins] : {std::pair{&curveGrid_, &curveBins_}, std::pair{&profileGrid_, &profileBins_}})
            for (size_t i = 0; i < bins->size(); ++i)
                (*bins)[i] = gridBin((*grid)[i]);
    }

    static void clearAccumulator(std::vector<double> (&acc)[2], uint32_t& frames, double& power, uint64_t& samples)
    {
        for (auto& a : acc)
            std::fill(a.begin(), a.end(), 0.0);
        frames = 0;
        power = 0.0;
        samples = 0;
    }

    // The accumulated spectrum becomes the slot's profile, written into the pool entry that is
    // not current (no allocation).
    void finishLearning(std::vector<double> (&acc)[2], uint32_t& frames, double& power, uint64_t& samples, uint32_t slot)
    {
        if (frames == 0 || samples == 0 || !(power > 0.0))
            return;
        SpectralProfile* p = pool_[slot][0].get() == current_[slot] ? pool_[slot][1].get() : pool_[slot][0].get();
        p->sampleRate = rate_;
        p->rank = rank_;
        p->channels = 2;
        p->frames = frames;
        p->level = float(std::sqrt(power / (2.0 * double(samples))));
        const uint32_t bins = p->binCount();
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t k = 0; k < bins; ++k)
                p->bins[c][k] = float(acc[c][k] / frames);
        install(slot, p);
        clearAccumulator(acc, frames, power, samples);
    }

    // One short-time frame per channel: analysis, learning, tracking, the curve, and the
    // filtered frame added into the output.
    void runHop(uint32_t n, uint32_t hop)
    {
        const uint32_t bins = n / 2 + 1;
        parv::dsp::RealFft<float>& fft = plans_[rank_ - kMinRank];
        const double hopSeconds = double(hop) / double(rate_);
        const float inAlpha = float(1.0 - std::exp(-hopSeconds * 1000.0 / std::max(inReactivity_.get(), 1.0f)));
        const float scAlpha = float(1.0 - std::exp(-hopSeconds * 1000.0 / std::max(scReactivity_.get(), 1.0f)));
        const bool needSidechain =
            inputSource_ == InputSource::Sidechain || referenceSource_ == ReferenceSource::Sidechain;
        // Linked channels share one curve, so one complex transform each way serves both; learning and capture,
        // which sum each channel's exact powers, and the sidechain keep a transform per channel.
        const bool paired = link_.on() && !needSidechain && !learning_ && !(capturing_ && !captureDone_);
        for (uint32_t c = 0; c < 2 && paired; ++c) {
            if (c == 0) {
                const uint32_t wrap = n - oldest_;
                float* pair = pairFrame_.data();
                passes_->windowPairRow(inFrame_[0].data() + oldest_, inFrame_[1].data() + oldest_, window_.data(),
                                       pair, wrap);
                passes_->windowPairRow(inFrame_[0].data(), inFrame_[1].data(), window_.data() + wrap, pair + 2 * wrap,
                                       n - wrap);
                pairPlans_[rank_ - kMinRank].forward(reinterpret_cast<const std::complex<float>*>(pair),
                                                     pairSpectrum_.data());
            }
            // One read of the spectrum for both powers; the second channel's reaches its row after the curve.
            if (tracking_ && c == 0)
                passes_->bothPowersRow(reinterpret_cast<const float*>(pairSpectrum_.data()), liveIn_[0].data(),
                                       pairPower_.data(), n, inAlpha);
            if (tracking_ && c == 1)
                passes_->blendPowerRow(liveIn_[1].data(), pairPower_.data(), bins, inAlpha);
            if (c == 0 && (curveDirty_ || tracking_))
                computeCurves(n, hopSeconds);
        }
        if (paired) {
            // Unity gains give back the windowed frames themselves.
            float norm = 1.0f / 1.5f;
            if (!unity_[0]) {
                passes_->mirroredGainsRow(reinterpret_cast<float*>(pairSpectrum_.data()), gain_[0].data(), n);
                pairPlans_[rank_ - kMinRank].inverse(pairSpectrum_.data(),
                                                     reinterpret_cast<std::complex<float>*>(pairFrame_.data()));
                norm = 1.0f / (1.5f * float(n));
            }
            passes_->overlapAddPairRow(outAcc_[0].data(), outAcc_[1].data(), pairFrame_.data(), window_.data(), norm, n, hop);
        }
        for (uint32_t c = 0; c < 2 && !paired; ++c) {
            // Sidechain spectrum (only when a source reads it).
            if (needSidechain) {
                // The hop takes the place of the frame's oldest one in the ring.
                std::copy(scFrame_[c], scFrame_[c] + hop, scHistory_[c] + scOldest_);
                windowed(scHistory_[c], (scOldest_ + hop) & (n - 1), n);
                fft.forward(frame_.data(), spectrum_.data());
                accumulatePower(liveSc_[c].data(), bins, scAlpha);
            }
            windowed(inFrame_[c].data(), oldest_, n);
            fft.forward(frame_.data(), spectrum_.data());
            if (learning_ || (capturing_ && !captureDone_) || tracking_) {
                if (learning_ || (capturing_ && !captureDone_))
                    for (uint32_t k = 0; k < bins; ++k) {
                        const double p = powerOf(k, n);
                        if (learning_)
                            learnAcc_[c][k] += p;
                        if (capturing_ && !captureDone_)
                            captureAcc_[c][k] += p;
                    }
                if (tracking_)
                    accumulatePower(liveIn_[c].data(), bins, inAlpha);
                double energy = 0.0;
                if (learning_ || (capturing_ && !captureDone_))
                    for (uint32_t k = newest(n, hop); k < newest(n, hop) + hop; ++k)
                        energy += double(inFrame_[c][k]) * inFrame_[c][k];
                if (learning_) {
                    learnPower_ += energy;
                    learnSamples_ += hop;
                }
                if (capturing_ && !captureDone_) {
                    capturePower_ += energy;
                    captureSamples_ += hop;
                }
            }
            if (curveDirty_ || tracking_ || needSidechain) {
                if (c == 0)
                    computeCurves(n, hopSeconds);
            }
            // Filter: the gains applied to the frame's spectrum, back to time, windowed again. Unity gains
            // give back the windowed frame itself (size times it, unscaled), which is still in frame_.
            const uint32_t gc = link_.on() ? 0 : c;
            if (unity_[gc]) {
                passes_->overlapAdd(outAcc_[c].data(), frame_.data(), window_.data(), 1.0f / 1.5f, n, hop);
                continue;
            }
            const float* g = gainRow(gc);
            spectrum_[0] = {spectrum_[0].real() * g[0], spectrum_[0].imag() * g[n / 2]};
            passes_->applyGains(reinterpret_cast<float*>(spectrum_.data()), g, 1, n / 2);
            fft.inverse(spectrum_.data(), frame_.data());
            passes_->overlapAdd(outAcc_[c].data(), frame_.data(), window_.data(), 1.0f / (1.5f * float(n)), n, hop);
        }
        oldest_ = (oldest_ + hop) & (n - 1);
        if (needSidechain)
            scOldest_ = (scOldest_ + hop) & (n - 1);
        if (learning_)
            ++learnFrames_;
        if (capturing_ && !captureDone_) {
            ++captureFrames_;
            if (captureAuto_.on() && double(captureSamples_) / double(rate_) >= double(captureTime_.get())) {
                finishLearning(captureAcc_, captureFrames_, capturePower_, captureSamples_, Captured);
                captureDone_ = true;
            }
        }
    }

    // One channel's run of frames: the input with its gain into the frame, the output from the
    // accumulator with its gain, crossfaded to the dry path (runDry_) by the bypass ramp where `dry`. The peaks
    // grow by the run's. The input is read whole before the output is written (they may be one array).
    void runChannel(const float* in, float* frame, const float* acc, float* out, uint32_t run, float& inPeak,
                    float& outPeak, bool dry) const
    {
        inPeak = std::max(inPeak, passes_->gainRun(in, runInGain_, frame, run));
        outPeak = std::max(outPeak, passes_->mixRun(acc, runOutGain_, dry ? runDry_ : nullptr, runBypass_, out, run));
    }

    // frame_ = x · window_ over the frame, x a ring of n samples whose oldest is at `oldest`.
    void windowed(const float* x, uint32_t oldest, uint32_t n)
    {
        const uint32_t wrap = n - oldest;
        dsp::multiply(x + oldest, window_.data(), frame_.data(), wrap);
        dsp::multiply(x, window_.data() + wrap, frame_.data() + wrap, n - wrap);
    }
    // Where in the input ring the hop being filled starts.
    uint32_t newest(uint32_t n, uint32_t hop) const { return (oldest_ + n - hop) & (n - 1); }

    double powerOf(uint32_t k, uint32_t n) const
    {
        if (k == 0)
            return double(spectrum_[0].real()) * spectrum_[0].real();
        if (k == n / 2)
            return double(spectrum_[0].imag()) * spectrum_[0].imag();
        return double(std::norm(spectrum_[k]));
    }

    // live[k] += (float(powerOf(k)) - live[k])·alpha; between the packed ends powerOf is the float norm
    // widened, so the pass reads the bins directly.
    void accumulatePower(float* live, uint32_t bins, float alpha)
    {
        const uint32_t n = (bins - 1) * 2;
        live[0] += (float(powerOf(0, n)) - live[0]) * alpha;
        live[n / 2] += (float(powerOf(n / 2, n)) - live[n / 2]) * alpha;
        passes_->accumulatePower(reinterpret_cast<const float*>(spectrum_.data()), live, 1, n / 2, alpha);
    }

    // Power of bin k of the input or reference profile for channel c (both channels when linked).
    const float* inputBins(uint32_t c) const
    {
        if (tracking_)
            return liveIn_[c].data();
        switch (inputSource_) {
        case InputSource::Static: return present(Learned) ? current_[Learned]->bins[std::min(c, current_[Learned]->channels - 1)] : nullptr;
        case InputSource::Capture: return present(Captured) ? current_[Captured]->bins[std::min(c, current_[Captured]->channels - 1)] : nullptr;
        default: return liveSc_[c].data();
        }
    }
    const float* referenceBins(uint32_t c) const
    {
        auto slotBins = [&](uint32_t s) -> const float* {
            return present(s) ? current_[s]->bins[std::min(c, current_[s]->channels - 1)] : nullptr;
        };
        switch (referenceSource_) {
        case ReferenceSource::Static: return slotBins(Learned);
        case ReferenceSource::Capture: return slotBins(Captured);
        case ReferenceSource::File: return slotBins(FromFile);
        default: return liveSc_[c].data();
        }
    }

    uint32_t bandOf(double hz) const
    {
        uint32_t b = 0;
        while (b + 1 < kBands && hz >= split_[b].get())
            ++b;
        return b;
    }

    // Target gains from the profiles, then one glide step of the gains toward them.
    void computeCurves(uint32_t n, double hopSeconds)
    {
        const uint32_t bins = n / 2 + 1;
        const bool linked = link_.on();
        const double blend = std::clamp(blend_.get(), 0.0f, 100.0f) * 0.01;
        const double halfSpan = std::exp2(std::clamp(smoothing_.get(), 0.0f, 2.0f) * 0.5);
        for (uint32_t c = 0; c < (linked ? 1u : 2u); ++c) {
            const float* inA = inputBins(0);
            const float* inB = inputBins(1);
            const float* refA = referenceBins(0);
            const float* refB = referenceBins(1);
            float* target = target_[c].data();
            if (!inA || !refA) {
                std::fill(target, target + bins, 1.0f);
                continue;
            }
            // A bin's power is both channels' when linked, else the channel's own.
            const float* ownIn = linked || c == 0 ? inA : inB;
            const float* ownRef = linked || c == 0 ? refA : refB;
            const float* otherIn = linked ? inB : nullptr;
            const float* otherRef = linked ? refB : nullptr;
            // Relative shapes within the matched range.
            const auto [first, last] = matchedBins();
            const double sumIn = last >= first ? summedPower(ownIn, otherIn, first, last) : 0.0;
            const double sumRef = last >= first ? referenceSum(c, ownRef, otherRef, first, last) : 0.0;
            if (!(sumIn > 0.0) || !(sumRef > 0.0) || last < first) {
                std::fill(target, target + bins, 1.0f);
                continue;
            }
            // Bins outside the matched range take its end bins' value.
            passes_->decibelRatioRow(ownRef + first, otherRef ? otherRef + first : nullptr, ownIn + first,
                                     otherIn ? otherIn + first : nullptr, sumRef, sumIn, raw_.data() + first,
                                     last - first + 1, 3.0102999566); // 10 log10
            std::fill(raw_.begin(), raw_.begin() + first, raw_[first]);
            std::fill(raw_.begin() + last + 1, raw_.begin() + bins, raw_[last]);
            // Smoothing over the octave span, by prefix sums.
            double* const prefix = prefix_.data() + kPrefixAt;
            passes_->prefixSumRow(raw_.data(), prefix, bins);
            if (!(spanFor_ == halfSpan) || spanBins_ != bins) {
                for (uint32_t k = 0; k < bins; ++k) {
                    const uint32_t first = std::min<uint32_t>(uint32_t(double(k) / halfSpan), k);
                    const uint32_t last = std::clamp<uint32_t>(uint32_t(std::ceil(double(k) * halfSpan)), k, bins - 1);
                    span_[k] = uint64_t(first) | uint64_t(last + 1) << 32;
                    spanShare_[k] = 1.0 / double(last - first + 1);
                }
                spanFor_ = halfSpan;
                spanBins_ = bins;
            }
            // Each bin's mean over its span (raw_ is free again once summed); both ends of a span from one read.
            double* mean = raw_.data();
            passes_->spanMeanRow(prefix, span_.data(), spanShare_.data(), mean, bins);
            // Band by band (runs of bins), each band's settings read once.
            // The tilt's share of each bin, made again when the tilt or the bins' shapes change.
            const float tilt = tilt_.get();
            if (!(tiltFor_ == tilt) || tiltBins_ != bins) {
                for (uint32_t k = 0; k < bins; ++k)
                    tilted_[k] = tilt * tiltShape_[k];
                tiltFor_ = tilt;
                tiltBins_ = bins;
            }
            const double lowest = maxRed_.get(), highest = maxAmp_.get();
            const bool limit = limit_.on();
            for (uint32_t band = 0; band < kBands; ++band) {
                const uint32_t from = bandStart_[band], to = bandStart_[band + 1];
                if (!enabled_[band].on()) {
                    // A band switched off is flat.
                    std::fill(target + from, target + to, dsp::dbToGain(float(std::clamp(0.0, lowest, highest) * blend)));
                    continue;
                }
                constexpr double kOpen = std::numeric_limits<double>::infinity();
                const dsp::BandCurve shape{trim_[band].get(),
                                           limit ? double(red_[band].get()) : -kOpen,
                                           limit ? double(amp_[band].get()) : kOpen,
                                           lowest,
                                           highest,
                                           blend};
                passes_->bandDecibelsRow(mean, tilted_.data(), from, to, shape, scratch_.data());
                passes_->quickExp2Row(scratch_.data() + from, target + from, to - from, dsp::kDbToLog2); // dbToGain
            }
        }
        // Glide: each band's smoothing time, slowed by the matching reactivity while tracking (one step
        // size per band, not per bin).
        float alphas[kBands];
        for (uint32_t band = 0; band < kBands; ++band) {
            double ms = bandSmoothing_[band].get();
            if (tracking_)
                ms = std::max<double>(ms, matchReactivity_.get());
            alphas[band] = ms > 0.0 ? float(1.0 - std::exp(-hopSeconds * 1000.0 / ms)) : 1.0f;
        }
        // The curve is published again only when a gain moved. Linked channels whose gains agree take the
        // same step toward the same targets (linked ones share the first's): the second stands for the
        // first's. Any other step needs the second's own row, made before the first's moves.
        bool moved = false;
        const bool mirrored = linked && gainsAgree_;
        if (!mirrored || snapCurve_)
            ownSecondGains();
        for (uint32_t c = 0; c < 2; ++c) {
            const float* target = target_[linked ? 0 : c].data();
            if (snapCurve_) {
                moved = moved || std::memcmp(gain_[c].data(), target, bins * sizeof(float)) != 0;
                std::copy(target, target + bins, gain_[c].begin());
                unity_[c] = allUnity(gain_[c].data(), bins);
                continue;
            }
            // Gains all on their targets stay there: a step from a target lands on it. (A snap, which a
            // change of size brings, has set unity_ for these bins.)
            if (c == 1 && mirrored) {
                secondMirrors_ = bins;
                unity_[1] = unity_[0];
                continue;
            }
            if (std::memcmp(gain_[c].data(), target, bins * sizeof(float)) == 0)
                continue;
            // Bands are runs of bins, in order.
            for (uint32_t band = 0; band < kBands; ++band)
                moved = passes_->glideRow(gain_[c].data(), target, bandStart_[band], bandStart_[band + 1], alphas[band]) || moved;
            unity_[c] = allUnity(gain_[c].data(), bins);
        }
        // Snapped linked gains come from one row; otherwise asked once here rather than on every read.
        gainsAgree_ = mirrored || (snapCurve_ && linked) ||
                      std::memcmp(gain_[0].data(), gain_[1].data(), bins * sizeof(float)) == 0;
        snapCurve_ = false;
        curveDirty_ = false;
        curveMeshDirty_ = curveMeshDirty_ || moved;
        // Live profiles change with every hop.
        const bool liveInput = tracking_ || inputSource_ == InputSource::Sidechain;
        const bool liveReference = referenceSource_ == ReferenceSource::Sidechain;
        profileMeshDirty_ = profileMeshDirty_ || liveInput || liveReference;
        profileRowStale_[0] = profileRowStale_[0] || liveInput;
        profileRowStale_[1] = profileRowStale_[1] || liveReference;
    }

    // Channel c's gains over the bins: the first's while the second stands for them.
    const float* gainRow(uint32_t c) const { return c == 1 && secondMirrors_ ? gain_[0].data() : gain_[c].data(); }
    // The second channel's gains in a row of their own again (a copy of the first's bins it stood for).
    void ownSecondGains()
    {
        std::copy(gain_[0].begin(), gain_[0].begin() + secondMirrors_, gain_[1].begin());
        secondMirrors_ = 0;
    }

    // True when every one of g[0..count) is exactly 1.
    static bool allUnity(const float* g, uint32_t count)
    {
        const FloatQuad one = FloatQuad::all(1.0f);
        uint32_t k = 0;
        for (; k + 4 <= count; k += 4)
            if (differs(FloatQuad::load(g + k), one))
                return false;
        for (; k < count; ++k)
            if (g[k] != 1.0f)
                return false;
        return true;
    }

    // The first and last bin of the matched range.
    std::pair<uint32_t, uint32_t> matchedBins() const
    {
        const uint32_t n = 1u << rank_;
        const double binHz = double(rate_) / double(n);
        const double lo = std::max<double>(lowHz_.get(), binHz), hi = std::min<double>(highHz_.get(), rate_ * 0.5);
        return {std::max<uint32_t>(1, uint32_t(std::ceil(lo / binHz))), std::min<uint32_t>(n / 2, uint32_t(hi / binHz))};
    }

    // The curves' frequency grid: logarithmic from 10 Hz to half the rate, and the bin nearest each point.
    double gridHz(uint32_t i, uint32_t items) const
    {
        const double high = rate_ * 0.5, low = 10.0;
        return low * std::pow(high / low, double(i) / double(items - 1));
    }
    // gridHz of point i from the table made for the mesh's item count.
    double gridPoint(const std::vector<double>& grid, uint32_t i, uint32_t items) const
    {
        return grid.size() == items ? grid[i] : gridHz(i, items);
    }
    // gridBin of that point, from the table made for the rank.
    uint32_t gridPointBin(const std::vector<double>& grid, const std::vector<uint32_t>& bins, uint32_t i,
                          uint32_t items) const
    {
        return bins.size() == items ? bins[i] : gridBin(gridPoint(grid, i, items));
    }
    uint32_t gridBin(double hz) const
    {
        const uint32_t n = 1u << rank_;
        return std::min<uint32_t>(uint32_t(hz * n / rate_ + 0.5), n / 2);
    }

    // A curve set of three rows that may be written now, or null; one the host has not copied yet stays
    // dirty for the next block.
    static MeshRecord* writableMesh(MeshRecord* m, bool& dirty)
    {
        dirty = m && m->capacity >= 3 && m->maxItems >= 2 && !m->isEmpty();
        return m && m->capacity >= 3 && m->maxItems >= 2 && m->isEmpty() ? m : nullptr;
    }

    // The matching curve: Hz, and the gain of each channel.
    void publishCurve()
    {
        MeshRecord* m = writableMesh(curveMesh_, curveMeshDirty_);
        if (!m)
            return;
        const uint32_t items = m->maxItems;
        if (curveHz_.size() == items) { // the tables made for this mesh when the rate was set
            std::copy(curveHz_.begin(), curveHz_.end(), m->data[0]);
            for (uint32_t row = 0; row < 2; ++row) {
                // Channels with the same gains (linked ones) share a row.
                if (row == 1 && gainsAgree_) {
                    std::copy(m->data[1], m->data[1] + items, m->data[2]);
                    break;
                }
                const float* g = gainRow(row);
                for (uint32_t i = 0; i < items; ++i)
                    m->data[row + 1][i] = g[curveBins_[i]];
            }
        } else {
            for (uint32_t i = 0; i < items; ++i) {
                const uint32_t k = gridPointBin(curveGrid_, curveBins_, i, items);
                m->data[0][i] = float(gridPoint(curveGrid_, i, items));
                m->data[1][i] = gain_[0][k];
                m->data[2][i] = gainRow(1)[k];
            }
        }
        m->publish(3, items);
    }

    // The profiles the curve is made from, on the curve's frequency grid: Hz, then the input's and the
    // reference's level in dB against their mean bin power over the matched range, both channels
    // summed. A missing profile reads NaN and an empty bin minus infinity, so neither passes for a level.
    void publishProfiles()
    {
        MeshRecord* m = writableMesh(profileMesh_, profileMeshDirty_);
        if (!m)
            return;
        const uint32_t items = m->maxItems;
        if (profileHz_.size() != items) // the tables are made for this mesh when the rate is set
            return;
        const auto [first, last] = matchedBins();
        std::copy(profileHz_.begin(), profileHz_.end(), m->data[0]);
        const float* profiles[2][2] = {{inputBins(0), inputBins(1)}, {referenceBins(0), referenceBins(1)}};
        for (uint32_t row = 0; row < 2; ++row) {
            float* out = m->data[row + 1];
            // A row whose profile has not changed since it was made is copied from the last one.
            std::vector<float>& made = profileRows_[row];
            if (!profileRowStale_[row]) {
                std::copy(made.begin(), made.end(), out);
                continue;
            }
            const float* a = profiles[row][0];
            const float* b = profiles[row][1];
            const double mean = a && b && last >= first ? summedPower(a, b, first, last) / double(last - first + 1) : 0.0;
            if (!(mean > 0.0)) {
                std::fill(out, out + items, std::numeric_limits<float>::quiet_NaN());
            } else {
                // Each point's level straight into the row (low points sharing a bin take its level twice, which
                // costs less than a second gather); an empty bin reads minus infinity.
                passes_->levelRow(a, b, profileBins_.data(), mean, out, items);
            }
            std::copy(out, out + items, made.begin());
            profileRowStale_[row] = false;
        }
        m->publish(3, items);
    }

    // summedPower of a reference, kept while neither its profile nor the range changes (a sidechain's changes
    // every hop); c is the curve being made.
    double referenceSum(uint32_t c, const float* a, const float* b, uint32_t first, uint32_t last)
    {
        ReferenceSum& kept = referenceSums_[c];
        const bool live = referenceSource_ == ReferenceSource::Sidechain;
        if (live || kept.epoch != profileEpoch_ || kept.a != a || kept.b != b || kept.first != first || kept.last != last)
            kept = {summedPower(a, b, first, last), profileEpoch_, a, b, first, last};
        return kept.sum;
    }

    // Sum of a[k] + b[k] (in double) over [first, last], or of a[k] alone when b is null.
    double summedPower(const float* a, const float* b, uint32_t first, uint32_t last) const
    {
        return passes_->powerSumRow(a + first, b ? b + first : nullptr, last - first + 1);
    }

    bool needsSidechain() const
    {
        return inputSource_ == InputSource::Sidechain || referenceSource_ == ReferenceSource::Sidechain;
    }

    ModuleHost* host_ = nullptr;
    uint32_t rank_ = 12;
    PathRequest* path_ = nullptr;
    MeshRecord* curveMesh_ = nullptr;
    MeshRecord* profileMesh_ = nullptr;
    std::vector<double> curveGrid_, profileGrid_; // gridHz of every point of each mesh
    std::vector<uint32_t> curveBins_, profileBins_; // and its gridBin at the current rank
    std::vector<float> profileRows_[2];              // the profile mesh's input and reference rows as last made
    std::vector<float> curveHz_, profileHz_;         // each mesh's first row
    bool profileRowStale_[2] = {true, true};
    Control inGain_, outGain_, inSource_, refSource_, blend_, learn_, capture_, track_, limit_, match_, fftSize_,
        clear_, inReactivity_, scReactivity_, matchReactivity_, headCut_, tailCut_, captureTime_, captureAuto_, lowHz_,
        highHz_, maxAmp_, maxRed_, smoothing_, tilt_, link_;
    Control amp_[kBands], red_[kBands], enabled_[kBands], trim_[kBands], bandSmoothing_[kBands], split_[kBands - 1];
    Meter fileStatus_, fileLength_, fileReady_, inputReady_, captureReady_, inMeter_[2], outMeter_[2];

    parv::dsp::RealFft<float> plans_[kRanks];
    parv::dsp::FloatComplexFft pairPlans_[kRanks]; // both channels at once, as left + i·right
    // The two windowed frames interleaved, then the filtered ones: the transforms' input and output.
    std::vector<float, dsp::CacheAligned<float>> pairFrame_;
    std::vector<std::complex<float>, dsp::CacheAligned<std::complex<float>>> pairSpectrum_;
    std::vector<float> pairPower_; // the second channel's power this hop, until the curve has read its row
    const dsp::SpectralPasses* passes_ = &dsp::quadSpectralPasses(); // chosen when the rate is set
    std::vector<float> window_, frame_, scratch_;
    std::vector<std::complex<float>> spectrum_;
    std::vector<double> raw_, prefix_;
    // The running sums start a cache line into prefix_: rows this large start alike within a page, and the sum
    // of raw_[k] written to prefix[k + 1] would then agree in its address's low bits with the next read of raw_,
    // which the processor takes for a read of what was just written and waits on.
    static constexpr uint32_t kPrefixAt = 8;
    // Each bin's smoothing span (first and last bin) for the span and bin count they were made for.
    std::vector<uint64_t> span_; // its first bin in the low half, one past its last in the high half
    std::vector<double> spanShare_; // 1 / the span's bin count
    double spanFor_ = 0.0;
    uint32_t spanBins_ = 0;
    uint8_t binBand_[kMaxBins] = {};
    uint32_t bandStart_[kBands + 1] = {}; // first bin of each band (bands rise with frequency), then the bin count
    float tiltShape_[kMaxBins] = {};
    std::vector<double> tilted_; // tilt · tiltShape_ (a float product) for the tilt and bin count they were made for
    float tiltFor_ = 0.0f;
    uint32_t tiltBins_ = 0;
    std::vector<float> inFrame_[2], outAcc_[2], liveIn_[2], liveSc_[2], gain_[2], target_[2];
    bool unity_[2] = {}; // gain_[c] all exactly 1 over the bins, kept whenever the curve writes gains
    bool gainsAgree_ = true; // gain_[0] and gain_[1] the same bits over the bins, kept likewise
    uint32_t secondMirrors_ = 0; // while not 0, gain_[1] stands for gain_[0]'s first this many bins (gainRow)
    float scFrame_[2][kMaxSize / 4] = {};
    static constexpr uint32_t kRun = 256;
    float runInGain_[kRun] = {}, runOutGain_[kRun] = {}, runBypass_[kRun] = {}, runDry_[kRun] = {};
    // The sidechain's own history of one frame: a ring whose oldest sample is at scOldest_, moved on only
    // by the hops that read it.
    float scHistory_[2][kMaxSize] = {};
    uint32_t scOldest_ = 0;
    std::vector<double> learnAcc_[2], captureAcc_[2];
    uint32_t learnFrames_ = 0, captureFrames_ = 0;
    double learnPower_ = 0.0, capturePower_ = 0.0;
    uint64_t learnSamples_ = 0, captureSamples_ = 0;
    uint32_t fill_ = 0;
    uint32_t oldest_ = 0; // the oldest sample of the input rings (a multiple of the hop)
    dsp::DelayLine dry_[2];

    // Slot profiles: the current ones (processing thread), hand-overs from imports and the file
    // task, retired ones waiting to be freed off the processing thread, and per learned slot two
    // preallocated profiles that learning alternates between.
    SpectralProfile* current_[SlotCount] = {};
    std::atomic<SpectralProfile*> pending_[SlotCount] = {};
    std::atomic<SpectralProfile*> retired_[kRetired] = {};
    std::unique_ptr<SpectralProfile> pool_[2][2];
    modules::ReferenceFileTask fileTask_;
    FileStatus fileState_ = FileStatus::None;
    float fileMs_ = 0.0f;

    InputSource inputSource_ = InputSource::Static;
    ReferenceSource referenceSource_ = ReferenceSource::Static;
    bool tracking_ = true, learning_ = false, capturing_ = false, captureDone_ = false;
    bool curveDirty_ = true, snapCurve_ = true, curveMeshDirty_ = true, profileMeshDirty_ = true;
    uint64_t profileEpoch_ = 1; // counts the changes of any slot's profile
    struct ReferenceSum {
        double sum = 0.0;
        uint64_t epoch = 0;
        const float* a = nullptr;
        const float* b = nullptr;
        uint32_t first = 0, last = 0;
    };
    ReferenceSum referenceSums_[2];
};

} // namespace

std::unique_ptr<Module> createMatcherModule(const PluginMeta&) { return std::make_unique<MatcherModule>(); }

} // namespace parv::lsp
