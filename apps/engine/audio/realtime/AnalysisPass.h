#pragma once

// Analysis thread: one pass over the blocks the producer queued. Kept apart from the thread's loop (which
// sleeps between passes) so that a pass can be checked for allocations, locks and waits on its own.

#include "audio/realtime/AnalysisRecords.h"
#include "audio/realtime/FixedQueue.h"
#include "audio/realtime/Spectrum.h"

#include <cstddef>

namespace parv::engine::private_audio {

using AnalysisRing = FixedQueue<AnalysisRingBlock, 8>;
using SpectrumRing = FixedQueue<SpectrumRecord, 4>;

// Everything a pass works in; the thread keeps one on its own stack for its whole life.
struct AnalysisWork {
    SpectrumWindow window;
    AnalysisRingBlock block;
    SpectrumRecord record;
};

// Which signals of a block the window reads: with an inspected effect its input and output over the first
// half's frames, else the monitor's three and the live bus's three over the frames both halves hold.
AnalysisView analysisView(const AnalysisRingBlock &block);

// Pops every queued block into the window and publishes each completed window; a record that finds the
// spectrum ring full is dropped. Returns the number of records published.
std::size_t analysisPass(AnalysisRing &blocks, SpectrumRing &spectra, AnalysisWork &work);

} // namespace parv::engine::private_audio
