// Analysis thread: spectra of the blocks the producer hands over. It shares nothing with the producer but
// the two rings, allocates nothing and takes no lock; its only wait is the pause between passes, which the
// host's stop ends early.

#include "audio/realtime/AnalysisPass.h"
#include "audio/realtime/WasapiAudioData.h"
#include "thread/ThreadName.h"

#include <algorithm>

namespace parv::engine {

namespace private_audio {

AnalysisView analysisView(const AnalysisRingBlock &block)
{
    AnalysisView view;
    view.sequence = block.sequence;
    view.generation = block.generation;
    view.effectId = block.effectId;
    const std::uint64_t frames =
        block.effectId != 0 ? block.firstFrames : std::min(block.firstFrames, block.secondFrames);
    view.frames = static_cast<std::size_t>(std::min<std::uint64_t>(frames, kSpectrumSize / 2));
    view.signalCount = block.effectId != 0 ? 2 : 6;
    for (std::size_t s = 0; s < 3; ++s) {
        view.signal[s] = block.first[s].data();
        view.signal[s + 3] = block.second[s].data();
    }
    return view;
}

std::size_t analysisPass(AnalysisRing &blocks, SpectrumRing &spectra, AnalysisWork &work)
{
    std::size_t published = 0;
    while (blocks.pop(work.block)) {
        if (work.window.add(analysisView(work.block), work.record) && spectra.push(work.record))
            ++published;
    }
    return published;
}

} // namespace private_audio

void WasapiAudio::Data::analyze()
{
    pthread_setname_np("parv-analysis");
    // About 215 kB; the thread's stack holds it, so nothing is allocated while the host runs.
    private_audio::AnalysisWork work;
    // Relaxed: the flag guards no data, it only says when to leave.
    while (!analysisStop.load(std::memory_order_relaxed)) {
        analysisWake.acquireUntil(private_audio::steadyNowNs() + 5'000'000);
        if (analysisStop.load(std::memory_order_relaxed))
            break;
        private_audio::analysisPass(analysisBlocks, spectra, work);
    }
}

} // namespace parv::engine
