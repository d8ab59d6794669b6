// Main thread: meters, spectra and retirements coming back from the producer. This is the only place where
// objects the producer used through plain pointers are freed: a registry entry goes only once the producer
// has posted its key in a retirement ring, so the producer never frees and never sees a freed object.

#include "audio/SpectrumReport.h"
#include "audio/realtime/WasapiAudioData.h"
#include "audio/realtime/MonitorStage.h"
#include "graph/SessionGraph.h"
#include "sources/EffectStreamReader.h"

namespace parv::engine {

namespace {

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
    drainRetired(h.retiredOutputPlans, [&h](std::uint64_t serial) { h.outputPlans.erase(serial); });
    drainRetired(h.retiredInputPlans, [&h](std::uint64_t serial) { h.inputPlans.erase(serial); });

    // A frame is tens of kilobytes: the one being popped lives on the heap, not on the main thread's stack.
    return private_audio::drainMeterFrames(h.meterFrames, frame, *h.pollScratch);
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
