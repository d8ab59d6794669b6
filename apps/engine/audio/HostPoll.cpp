// Main thread: meters, spectra and retirements coming back from the producer. This is the only place where
// objects the producer used through plain pointers are freed: a registry entry goes only once the producer
// has posted its key in a retirement ring, so the producer never frees and never sees a freed object.

#include "audio/CoreAudioHal.h"
#include "audio/SpectrumReport.h"
#include "audio/realtime/WasapiAudioData.h"
#include "audio/realtime/MonitorStage.h"
#include "graph/SessionGraph.h"
#include "sources/EffectStreamReader.h"

namespace parv::engine {

namespace {

// Long enough for any device's next cycles and the 5 ms fade.
constexpr std::int64_t leavingOutputLimitNs = 250'000'000;

// Pops every key of one retirement ring and hands it to `drop`.
template <class Ring, class Drop>
void drainRetired(Ring &ring, Drop drop)
{
    std::uint64_t key = 0;
    while (ring.pop(key))
        drop(key);
}

} // namespace

bool WasapiAudio::poll(MeterFrame &frame)
{
    Data &h = *d;
    drainRetired(h.retiredEffects, [&h](std::uint64_t token) {
        h.clipRegistry.erase(token);
        h.readerRegistry.erase(token);
    });
    drainRetired(h.retiredGraphs, [&h](std::uint64_t serial) {
        h.graphRegistry.erase(serial);
        h.monitorStageRegistry.erase(serial);
        h.portsRegistry.erase(serial);
    });
    drainRetired(h.retiredComparisons, [&h](std::uint64_t id) { h.comparisonRegistry.erase(id); });
    drainRetired(h.retiredOutputPlans, [&h](std::uint64_t serial) { h.retireOutputPlan(serial); });
    h.releaseLeftOutputs();
    drainRetired(h.retiredInputPlans, [&h](std::uint64_t serial) { h.inputPlans.erase(serial); });

    // A frame is tens of kilobytes: the one being popped lives on the heap, not on the main thread's stack.
    return private_audio::drainMeterFrames(h.meterFrames, frame, *h.pollScratch);
}

void WasapiAudio::Data::retireOutputPlan(std::uint64_t serial)
{
    const auto found = outputPlans.find(serial);
    if (found == outputPlans.end())
        return;
    if (found->second) {
        for (const auto &path : found->second->paths)
            if (path && path->device && path->device->outputLaneLeaving(path->lane))
                leavingOutputs.push_back({path, controlNowNs() + leavingOutputLimitNs});
    }
    outputPlans.erase(found);
}

void WasapiAudio::Data::releaseLeftOutputs()
{
    const std::int64_t now = controlNowNs();
    std::erase_if(leavingOutputs, [now](const LeavingOutput &leaving) {
        return now >= leaving.untilNs || !leaving.path->device->outputLaneLeaving(leaving.path->lane);
    });
}

QJsonObject WasapiAudio::spectrum()
{
    Data &h = *d;
    private_audio::SpectrumRecord record;
    while (h.spectra.pop(record))
        h.latestSpectrum = record;
    SpectrumContext context;
    context.dropped = h.analysisDrops.load(std::memory_order_relaxed); // a statistic only
    context.graphRegistered = !h.graphRegistry.empty();
    // Both are written on this thread (inspectEffect); the producer only reads them.
    context.inspectedEffect = h.inspectedEffect.load(std::memory_order_relaxed);
    context.inspectionGeneration = h.inspectionGeneration;
    return describeSpectrum(h.latestSpectrum, context);
}

} // namespace parv::engine
