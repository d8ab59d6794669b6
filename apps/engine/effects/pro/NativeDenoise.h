#pragma once

// One outside neural denoiser library and one model instance, working on mono blocks of the library's
// frame length (480). prepare loads code and belongs to the control side; process runs on the denoise
// worker's thread (the library's own run time is outside our control, so never on the audio thread).
//
// The library is checked before it is loaded: an absolute path to a regular file owned by root or by the
// engine's user and writable by nobody else. It is opened once and loaded through that descriptor, so
// the file checked is the file loaded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace parv::pro {

class NativeDenoise {
public:
    // None when a path is not absolute or not a regular file, the library fails the checks above, cannot
    // be loaded, lacks an entry point, reports another interface version than 1, cannot create the
    // model or works on blocks other than 480 frames.
    static std::unique_ptr<NativeDenoise> prepare(const std::string &libraryPath, const std::string &modelPath);
    // Frees the model, then closes the library.
    ~NativeDenoise();
    NativeDenoise(const NativeDenoise &) = delete;
    NativeDenoise &operator=(const NativeDenoise &) = delete;

    // False when a buffer is missing, count is not the frame length, an input sample is non-finite or
    // above 64 in magnitude (the library is not called then), the library reports failure or an output
    // sample is non-finite.
    bool process(const float *input, float *output, std::size_t count);

    std::uint64_t frameLength() const;
    // The model's own delay.
    static constexpr std::uint32_t latencyFrames() { return 1440; }

    struct Impl;

private:
    explicit NativeDenoise(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace parv::pro
