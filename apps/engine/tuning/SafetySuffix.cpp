// The safety window and flush after the take. The proposal builder's thread, on its private prefix graph.

#include "tuning/SafetySuffix.h"

#include "graph/SessionGraph.h"
#include "session/SessionConfig.h"
#include "session/SessionModel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace parv::engine::tuning {

namespace {

// Measures how long the effects ahead of the compressor keep sounding after a take, then renders
// that drain as silence and watches the compressor. safetySuffixWindow runs first: it accepts a
// single channel that ends in the compressor, sums the latencies and tails of the effects before
// it and stores the flush length in the SafetySuffix. verifySafetySuffix then feeds that many
// silent frames through the same graph, whose effects still hold the end of the take, and records
// progress and peak reduction in the same struct. Both poll the cancel flag and stop at the first
// failure with one message.
const QString kCancelled = QStringLiteral("分析已取消");

bool fail(QString &error, QString const &message)
{
    error = message;
    return false;
}

} // namespace

bool safetySuffixWindow(session::SessionGraph const &graph, std::uint64_t compressorId, SafetySuffix &suffix,
                        CancelFlag const &cancel, QString &error)
{
    if (cancelled(cancel))
        return fail(error, kCancelled);
    const session::Config &config = graph.config();
    const std::vector<session::NodeMeter> &meters = graph.channelMeters();
    const QString unshaped = QStringLiteral("安全尾窗无法确认实际处理链，保留原效果");
    if (config.channels.size() != 1 || meters.size() != 1 || meters.front().id != config.channels.front().nodeId
        || meters.front().latencyFrames < 0)
        return fail(error, unshaped);
    const std::vector<session::Effect> &effects = config.channels.front().effects;
    // With the compressor last, everything before it is the prefix whose drain reaches it.
    if (effects.empty() || effects.back().id != compressorId
        || effects.back().type != session::EffectType::Compressor)
        return fail(error, unshaped);

    // A latency of 0 here lets the channel's measured latency be compared directly with the prefix
    // sum further down.
    const session::EffectDescription compressor = graph.describeEffect(compressorId);
    if (compressor.id != compressorId || compressor.latencyFrames != 0 || compressor.tailInfinite)
        return fail(error, QStringLiteral("安全尾窗无法确认压缩器时序，保留原效果"));

    // Holds the ids already accounted for. A paired effect is entered with its partner, so the
    // pair's latency and tail are added once, when its first member is met.
    std::vector<std::uint64_t> counted;
    counted.reserve(2 * effects.size());
    std::uint64_t latency = 0, tail = 0, flush = 0;
    for (std::size_t i = 0; i + 1 < effects.size(); ++i) {
        const std::uint64_t id = effects[i].id;
        if (std::find(counted.begin(), counted.end(), id) != counted.end())
            continue;
        if (cancelled(cancel))
            return fail(error, kCancelled);
        const session::EffectDescription d = graph.describeEffect(id);
        // Polled again after the description, so a cancel that arrives during the call is reported
        // as cancelled and not as an unverifiable effect.
        if (cancelled(cancel))
            return fail(error, kCancelled);
        if (d.id != id || d.latencyFrames < 0 || d.tailFrames < 0 || d.tailInfinite)
            return fail(error, QStringLiteral("前缀时序或尾长不可验证，保留原效果"));
        counted.push_back(d.id);
        if (d.pairedEffect != 0)
            counted.push_back(d.pairedEffect);
        // An effect adds the larger of its latency and tail to the flush, and the effects add up
        // because they run in series. Latency 256 with tail 0, then latency 64 with tail 480,
        // gives 256 + 480 = 736 frames.
        const auto l = std::uint64_t(d.latencyFrames), t = std::uint64_t(d.tailFrames);
        if (__builtin_add_overflow(latency, l, &latency) || __builtin_add_overflow(tail, t, &tail)
            || __builtin_add_overflow(flush, std::max(l, t), &flush))
            return fail(error, QStringLiteral("安全尾窗长度溢出，保留原效果"));
    }
    // Stored before the remaining checks, so the numbers are there even when one of those fails.
    // The flush is raised to at least one block, so a prefix without delay is still measured.
    suffix.prefixLatency = latency;
    suffix.declaredTail = tail;
    suffix.requestedFlush = std::max<std::uint64_t>(flush, kBlockFrames);
    if (std::uint64_t(meters.front().latencyFrames) != latency)
        return fail(error, QStringLiteral("实际串联延迟与安全尾窗不一致，保留原效果"));
    if (flush > kMaximumFlushFrames)
        return fail(error, QStringLiteral("前缀安全尾窗超过四秒分析预算，保留原效果"));
    if (cancelled(cancel))
        return fail(error, kCancelled);
    return true;
}

bool verifySafetySuffix(session::SessionGraph &graph, QString const &sourceId, SafetySuffix &suffix,
                        CancelFlag const &cancel, QString &error)
{
    const std::array<float, 2 * kBlockFrames> silence{};
    AnalysisScratch scratch;
    const session::SourceBlock block{SessionModel::graphId(sourceId), silence.data(), true};
    while (suffix.renderedFlush < suffix.requestedFlush) {
        if (cancelled(cancel))
            return fail(error, kCancelled);
        // The last block may be shorter: a request of two and a half blocks renders two full ones
        // and a half.
        const std::uint64_t f = std::min(kBlockFrames, suffix.requestedFlush - suffix.renderedFlush);
        if (!graph.process(&block, 1, f, session::SafetyState{}, &scratch.block) || !graph.inspectedEffect().captured
            || scratch.block.frames != f)
            return fail(error, QStringLiteral("实际安全尾窗未提供完整测量，保留原效果"));
        const float r = graph.inspectedEffect().reductionDb;
        // Must precede the maximum below, since std::max would keep the old peak and silently drop
        // a NaN.
        if (!validFlushReduction(r))
            return fail(error, QStringLiteral("安全尾窗压缩测量无效，保留原效果"));
        for (std::uint64_t k = 0; k < 2 * f; ++k)
            if (!std::isfinite(scratch.block.input[k]) || !std::isfinite(scratch.block.output[k]))
                return fail(error, QStringLiteral("安全尾窗产生无效音频，保留原效果"));
        suffix.flushPeak = std::max(suffix.flushPeak, r);
        suffix.renderedFlush += f;
        ++suffix.flushBlocks;
        suffix.lastBlock = f;
        // Checked after the counters advance, so they include the block that broke the limit.
        // Exactly 9 dB still passes.
        if (!flushPeakAllowed(suffix.flushPeak))
            return fail(error, QStringLiteral("已采集音频的延迟尾窗压缩超过9dB，保留原效果"));
    }
    if (cancelled(cancel))
        return fail(error, kCancelled);
    return true;
}

} // namespace parv::engine::tuning
