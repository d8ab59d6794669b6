#pragma once

// The tuned channel's real chain rebuilt as a private graph and run over the take off-line, and the
// built-in compressor replayed with a trial threshold. The proposal builder's thread; nothing here
// touches the running session. render and predict allocate nothing per block beyond the value list.

#include "graph/AnalysisBlock.h"
#include "graph/NativeModuleGraph.h"
#include "session/Effect.h"
#include "tuning/SmartTuning.h"
#include "tuning/Wipe.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace parv {
class VoiceModule;
}

namespace parv::session {
class SessionGraph;
}

namespace parv::engine::tuning {

using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

constexpr int kRate = 48000;
constexpr std::uint64_t kBlockFrames = 256;
constexpr std::uint64_t kPeakFrom = 96000;   // blocks from 2 s on raise the peak
constexpr std::uint64_t kValuesFrom = 144000; // blocks from 3 s on enter the value list

// True only when the flag exists and is set.
inline bool cancelled(CancelFlag const &flag)
{
    // Relaxed: the flag carries no data; seeing it one block late is fine.
    return flag && flag->load(std::memory_order_relaxed);
}

// Gain reduction of one run: one value per block from 3 s on, the peak from 2 s on.
struct Reduction {
    std::vector<float> values;
    float peak = 0.0f;

    // Rank floor(0.9 (n - 1)) of the values ascending (reorders them); 0 when there are none.
    float p90();
    void add(std::uint64_t blockStart, float reductionDb);
};

// Interleaved stereo samples that may hold voice, zero-filled and wiped before release.
class Audio {
public:
    explicit Audio(std::uint64_t frames) : samples_(2 * frames) {}
    Audio(float *storage, std::uint64_t frames) : samples_(storage, 2 * frames) {}

    float *data() { return samples_.data(); }
    const float *data() const { return samples_.data(); }
    std::uint64_t frames() const { return samples_.size() / 2; }

private:
    WipedSamples samples_;
};

// The analysis block handed to the graph, wiped on every path out.
struct AnalysisScratch {
    AnalysisBlock block;
    AnalysisScratch() = default;
    ~AnalysisScratch() { wipe(); }
    AnalysisScratch(const AnalysisScratch &) = delete;
    AnalysisScratch &operator=(const AnalysisScratch &) = delete;
    void wipe();
};

// A copy of the document whose channel `channelId` holds `effects`.
QJsonObject setChain(QJsonObject const &document, QString const &channelId, QJsonArray const &effects);

// The channel's chain cut after `effectId` (all of it when absent) as a graph of its own with one source
// and that channel at unity, inspecting the chain's last effect, whose compiled record goes to `target`.
// Null with one message on failure. `modules` replaces the engine's module constructor (tests).
std::unique_ptr<session::SessionGraph> preparePrefix(QJsonObject const &document, QString const &channelId,
                                                     QString const &sourceId, QString const &effectId,
                                                     session::Effect &target, QString &error,
                                                     NativeModuleSources const *modules = nullptr);

// The take through the graph in 256-frame blocks: the inspected effect's reduction into `reduction`, its
// input into `audio` when given (room for the take). False with one message.
bool render(session::SessionGraph &graph, QString const &sourceId, SmartTuning::Capture const &take, Audio *audio,
            Reduction &reduction, CancelFlag const &cancel, QString &error);

// The built-in compressor of `effect` at `thresholdDb` over 8 s of `audio`; false only when cancelled.
bool predict(Audio const &audio, session::Effect effect, float thresholdDb, Reduction &reduction,
             CancelFlag const &cancel);
// predict's replay through a module already made: the part that runs per block.
bool replay(Audio const &audio, VoiceModule &compressor, Reduction &reduction, CancelFlag const &cancel);

} // namespace parv::engine::tuning
