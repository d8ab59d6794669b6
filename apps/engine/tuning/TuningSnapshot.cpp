// The "tuning" block: the status copied, the take's progress and waveform, the comparison and "stale".

#include "tuning/TuningSnapshot.h"

#include "tuning/TuningState.h"

namespace parv::engine {

bool tuningStale(const TuningState &tuning, const TuningWatch &now)
{
    if (!tuning.statusIn({"preparing", "environment", "voice", "ready", "applied"}))
        return false;
    if (now.sessionRevision != tuning.sessionRevision || now.bindings != tuning.bindings)
        return true;
    // The device and the generation are weighed only for a proposal not yet applied.
    if (tuning.statusName() != QLatin1String("ready"))
        return false;
    if (now.audioGeneration != tuning.audioGeneration || tuning.proposalGeneration != tuning.generation)
        return true;
    return now.drops && *now.drops != tuning.dropsAtStart;
}

namespace {

// 64 entries, the newest bins last, leading [0, 0] before the take fills them.
QJsonArray waveform(const SmartTuning &analyser)
{
    constexpr std::uint64_t kBins = SmartTuning::kWaveformBins;
    const std::uint64_t n = analyser.waveformBins;
    const std::uint64_t k = std::min(n, kBins);
    QJsonArray entries;
    for (std::uint64_t i = 0; i < kBins - k; ++i)
        entries.append(QJsonArray{0.0, 0.0});
    for (std::uint64_t j = 0; j < k; ++j) {
        const SmartTuning::Bin &bin = analyser.waveform[(n - k + j) % kBins];
        entries.append(QJsonArray{double(bin.min), double(bin.max)});
    }
    return entries;
}

} // namespace

QJsonObject tuningBlock(const TuningState &tuning, const TuningWatch &now)
{
    QJsonObject block = tuning.status;
    const double frames = double(tuning.analyser.framesProcessed);
    block.insert(QStringLiteral("referenceFile"), tuning.referenceFile);
    block.insert(QStringLiteral("frames"), frames);
    block.insert(QStringLiteral("progress"), frames / double(SmartTuning::kTakeFrames));
    block.insert(QStringLiteral("channelId"), tuning.channelId);
    block.insert(QStringLiteral("sourceId"), tuning.sourceId);
    block.insert(QStringLiteral("comparison"), tuning.comparisonState);
    block.insert(QStringLiteral("stale"), tuningStale(tuning, now));
    if (tuning.capturing()) {
        block.insert(QStringLiteral("waveform"), waveform(tuning.analyser));
        block.insert(QStringLiteral("waveformBinFrames"), double(SmartTuning::kBinFrames));
        block.insert(QStringLiteral("waveformSampleRate"), 48000);
    }
    return block;
}

} // namespace parv::engine
