#pragma once

// The matcher's reference file analysis, run on the handle's task thread: the file is streamed
// through libsndfile in chunks (never read whole), checked (readable audio, not empty, finite,
// at most kMaxSeconds long) and turned into an average spectral profile at the matcher's sample
// rate and FFT rank. The module fills the request fields before submitting and takes the result
// (profile ownership, status, length) once the task has completed.

#include "dsp/SpectralProfile.h"
#include "host/PathRequest.h"
#include "host/TaskExecutor.h"

#include <atomic>
#include <cstdint>

namespace parv::lsp::modules {

// The "fstat" codes of a reference file.
enum class FileStatus : uint32_t {
    Ok = 0,
    None = 1,       // no file named
    Loading = 2,
    NotFound = 5,
    BadFormat = 6,  // unreadable or not audio
    Corrupted = 8,  // samples that are not finite
    NoData = 9,     // no frames
    TooLarge = 12,  // longer than kMaxSeconds
    NoMemory = 4,
};

class ReferenceFileTask final : public Task {
public:
    static constexpr double kMaxSeconds = 30.0 * 60.0;

    // Request, written by the module while the task is idle.
    char path[PathRequest::kMaxPath] = {};
    uint32_t sampleRate = 48000;
    uint32_t rank = 12;
    float headCutMs = 0.0f, tailCutMs = 0.0f;

    // Profiles the processing thread retired, freed here at the start of each run.
    std::atomic<dsp::SpectralProfile*>* retired = nullptr;
    uint32_t retiredCount = 0;

    // Result, read by the module once completed. The profile is the module's to hand over.
    dsp::SpectralProfile* profile = nullptr;
    FileStatus status = FileStatus::None;
    float lengthMs = 0.0f;

    int run() override;
};

} // namespace parv::lsp::modules
