// Main thread: installing, selecting and clearing a loudness comparison of the formal session graph with a
// candidate, heard on the local monitor only. The prepared comparison is complete before its command is
// queued and is not touched here again until the producer retires it (poll frees it).

#include "audio/ComparisonInstances.h"
#include "audio/ComparisonSettling.h"
#include "audio/realtime/MonitorStage.h"
#include "audio/realtime/WasapiAudioData.h"
#include "graph/SessionGraph.h"

namespace parv::engine {

namespace {

constexpr std::size_t kComparisonStageCapacity = 46592;

const QString kNotConfirmed = QStringLiteral("正式效果或监听绑定未确认，请重新比较");
const QString kBindingChanged = QStringLiteral("监听绑定已改变，请重新比较");
const QString kBindingOrInstanceChanged = QStringLiteral("监听绑定或比较实例已改变，请重新比较");

bool fail(QString &error, const QString &message)
{
    error = message;
    return false;
}

// Whether the producer refused the comparison command that was sent last: it records the sequence of
// every comparison command it refuses, and this thread is the only one that sends.
bool refusedLast(const WasapiAudio::Data &d)
{
    return d.refusedComparisonSequence.load(std::memory_order_acquire) == d.commandSequence;
}

} // namespace

std::uint64_t WasapiAudio::comparisonFormalEpoch() const
{
    return d->formalEpoch.load(std::memory_order_acquire);
}

bool WasapiAudio::installComparison(std::unique_ptr<parv::session::SessionGraph> &candidate,
                                    const OutputBinding &monitor, std::uint64_t comparisonId,
                                    std::uint64_t formalEpoch, parv::LoudnessComparison::Side side, QString &error)
{
    Data &h = *d;
    const auto formalEntry = h.graphRegistry.find(formalEpoch);
    const parv::session::SessionGraph *formal =
        formalEntry != h.graphRegistry.end() ? formalEntry->second.get() : nullptr;
    const auto sideValue = static_cast<std::int32_t>(side);
    if (comparisonId == 0 || !candidate || !running() || !monitor.monitor || monitor.endpointId.isEmpty()
        || monitor.mixId == 0 || !formal || formalEpoch == 0 || (sideValue != 0 && sideValue != 1)
        || formalEpoch != comparisonFormalEpoch())
        return fail(error, kNotConfirmed);

    const auto planEntry = h.outputPlans.find(h.outputPlanSerial);
    if (h.outputPlanSerial == 0 || planEntry == h.outputPlans.end() || !planEntry->second)
        return fail(error, kBindingChanged);
    const Data::OutputPlan &plan = *planEntry->second;

    std::size_t monitorCount = 0;
    std::size_t match = plan.bindings.size();
    for (std::size_t i = 0; i < plan.bindings.size(); ++i) {
        const OutputBinding &binding = plan.bindings[i];
        if (binding.monitor)
            ++monitorCount;
        if (binding.endpointId == monitor.endpointId && binding.mixId == monitor.mixId
            && binding.left == monitor.left && binding.right == monitor.right)
            match = i; // the last match wins
    }
    if (monitorCount != 1 || match >= plan.routes.size() || !formal->mixOutput(monitor.mixId)
        || !candidate->mixOutput(monitor.mixId) || h.comparisonRegistry.count(comparisonId) != 0)
        return fail(error, kBindingOrInstanceChanged);

    auto prepared = std::make_unique<Data::PreparedComparison>();
    prepared->comparisonId = comparisonId;
    prepared->formalEpoch = formalEpoch;
    prepared->outputPlanSerial = h.outputPlanSerial;
    prepared->inputPlanSerial = h.inputPlanSerial;
    prepared->monitorMixId = monitor.mixId;
    prepared->monitorRouteIndex = match;
    prepared->monitorPath = plan.routes[match].path;
    prepared->side = side;
    prepared->previewGain = h.previewGainTarget.load(std::memory_order_relaxed); // written on this thread
    prepared->candidate = std::move(candidate);
    // From here on a failure destroys the candidate with the prepared comparison, on this thread.

    std::vector<ComparedPlugin> plugins;
    if (!collectComparedInstances(prepared->candidate->config(), formal->config(), plugins))
        return fail(error, QStringLiteral("比较不能共享插件或原生效果实例"));
    for (const ComparedPlugin &plugin : plugins)
        prepared->pluginHealth.push_back({plugin.plugin, plugin.snapshot});
    // The candidate is fresh: its automatic gains move from unity before its loudness is worth matching.
    prepared->settleFrames = automaticGainSettleFrames(prepared->candidate->config(), 48000);

    prepared->monitorA = std::make_unique<private_audio::MonitorStage>(kComparisonStageCapacity);
    prepared->monitorB = std::make_unique<private_audio::MonitorStage>(kComparisonStageCapacity);
    const bool formalIsA = side == parv::LoudnessComparison::Side::A;
    const parv::session::SessionGraph &graphA = formalIsA ? *formal : *prepared->candidate;
    const parv::session::SessionGraph &graphB = formalIsA ? *prepared->candidate : *formal;
    prepared->latencyA = graphA.mixLatencyFrames(monitor.mixId);
    prepared->latencyB = graphB.mixLatencyFrames(monitor.mixId);
    prepared->comparison = parv::LoudnessComparison::prepare(
        48000, 1024, prepared->latencyA + prepared->monitorA->latencyFrames(),
        prepared->latencyB + prepared->monitorB->latencyFrames(), nullptr);
    if (!prepared->comparison)
        return fail(error, QStringLiteral("无法准备整链响度匹配或延迟超出安全范围"));

    Data::Command command;
    command.kind = Data::Command::InstallComparison;
    command.comparison = prepared.get();
    command.comparisonId = comparisonId;
    h.comparisonRegistry[comparisonId] = std::move(prepared);
    bool queued = false;
    if (!h.send(command, error, &queued)) {
        // Once queued the producer may hold it: it stays registered until its retirement or stop.
        if (!queued)
            h.comparisonRegistry.erase(comparisonId);
        return false;
    }
    if (refusedLast(h))
        return fail(error, QStringLiteral("监听、设备或试听状态已改变，保持当前正式效果"));
    return true;
}

bool WasapiAudio::selectComparison(std::uint64_t comparisonId, ComparisonMode mode, QString &error)
{
    if (mode == Off)
        return clearComparison(error);
    if (mode != Original && mode != Proposed)
        return fail(error, QStringLiteral("无效的整链比较模式"));
    Data::Command command;
    command.kind = Data::Command::SelectComparison;
    command.comparisonId = comparisonId;
    command.comparisonMode = mode;
    if (!d->send(command, error))
        return false;
    if (refusedLast(*d))
        return fail(error, QStringLiteral("整链比较尚未完成响度匹配或已失效"));
    return true;
}

bool WasapiAudio::clearComparison(QString &error)
{
    if (!running())
        return true;
    Data::Command command;
    command.kind = Data::Command::ClearComparison;
    command.flushMonitor = true;
    return d->send(command, error);
}

WasapiAudio::ComparisonSnapshot WasapiAudio::comparisonSnapshot()
{
    Data &h = *d;
    ComparisonSnapshot snapshot;
    while (h.comparisonSnapshots.pop(snapshot))
        h.latestComparison = snapshot;
    ComparisonSnapshot out = h.latestComparison;
    // A detach may be newer than the last snapshot that reached the ring (a full ring drops snapshots).
    if (out.comparisonId != 0
        && out.comparisonId == h.detachedComparisonId.load(std::memory_order_acquire)) {
        out.ready = false;
        out.mode = Off;
        out.detached = h.detachedComparisonAborted.load(std::memory_order_acquire);
    }
    return out;
}

} // namespace parv::engine
