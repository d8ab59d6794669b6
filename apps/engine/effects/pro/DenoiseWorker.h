#pragma once

// The denoise stage's hand-off: the audio thread (process) collects 480-frame stereo blocks and passes
// them through a ring of 8 to a worker thread, which runs one outside denoiser per channel and returns
// the blocks through a second ring of 8. Every frame leaves exactly four blocks (1920 frames) after it
// came in; the first 1920 frames are silent. Any failure (a refused or failed block, a block not back in
// time, a full ring) latches: from then on the stage is silent and process returns false.
//
// prepare loads the libraries and starts the thread (control side); process never allocates, locks or
// waits. The counters only advance, so a worker cannot be reset: replace it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace parv::pro {

class NativeDenoise;

class DenoiseWorker {
public:
    static constexpr std::uint32_t kBlockFrames = 480;
    static constexpr std::uint32_t kRingBlocks = 8;
    static constexpr std::uint32_t kDelayBlocks = 4;
    static constexpr std::uint32_t kDelayFrames = kBlockFrames * kDelayBlocks;

    // None unless both channels' denoisers prepare (see NativeDenoise::prepare) and the thread starts.
    static std::unique_ptr<DenoiseWorker> prepare(const std::string &libraryPath, const std::string &modelPath);
    // Stops and joins the thread (within about 1 ms when it is idle), then frees right and left.
    ~DenoiseWorker();
    DenoiseWorker(const DenoiseWorker &) = delete;
    DenoiseWorker &operator=(const DenoiseWorker &) = delete;

    // Audio thread: one frame in place. False, with silence, once the worker has failed.
    bool process(float &left, float &right);

    // Blocks the worker thread has finished so far (any thread; for monitoring and tests).
    std::uint64_t blocksFinished() const;

private:
    struct Block {
        std::uint64_t index = 0;
        float left[kBlockFrames] = {};
        float right[kBlockFrames] = {};
    };

    DenoiseWorker(std::unique_ptr<NativeDenoise> left, std::unique_ptr<NativeDenoise> right);
    void work();
    void fail();

    std::unique_ptr<NativeDenoise> left_;
    std::unique_ptr<NativeDenoise> right_;

    Block inputQueue_[kRingBlocks];
    Block outputQueue_[kRingBlocks];
    // Each counter is written by one side only; the sides sit on their own cache lines.
    alignas(64) std::atomic<std::uint64_t> inputWrite_{0}; // audio thread
    alignas(64) std::atomic<std::uint64_t> inputRead_{0};  // worker
    alignas(64) std::atomic<std::uint64_t> outputWrite_{0}; // worker
    alignas(64) std::atomic<std::uint64_t> outputRead_{0};  // audio thread
    alignas(64) std::atomic<bool> failed_{false};
    std::atomic<bool> stopRequested_{false};

    // Audio thread only.
    alignas(64) Block staging_;
    Block current_;
    std::uint64_t frameCount_ = 0;
    std::uint64_t nextIndex_ = 0;

    // Worker thread only.
    Block taken_;
    Block finished_;

    std::thread thread_;
};

} // namespace parv::pro
