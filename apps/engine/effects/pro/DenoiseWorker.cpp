// Two threads meet here: the audio thread runs process and the worker thread runs work. Each ring is
// single-producer, single-consumer: a side loads its own counter relaxed, loads the other side's with
// acquire (so the slots it then reads or reuses are settled) and publishes its own with release (after
// filling or emptying the slot). No lock is taken and the audio thread never waits.

#include "effects/pro/DenoiseWorker.h"

#include "effects/pro/NativeDenoise.h"
#include "thread/ThreadName.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace parv::pro {

std::unique_ptr<DenoiseWorker> DenoiseWorker::prepare(const std::string &libraryPath, const std::string &modelPath)
{
    auto left = NativeDenoise::prepare(libraryPath, modelPath);
    if (!left)
        return {};
    auto right = NativeDenoise::prepare(libraryPath, modelPath);
    if (!right)
        return {};
    try {
        return std::unique_ptr<DenoiseWorker>(new DenoiseWorker(std::move(left), std::move(right)));
    } catch (const std::system_error &) { // the thread could not start
        return {};
    } catch (const std::bad_alloc &) {
        return {};
    }
}

DenoiseWorker::DenoiseWorker(std::unique_ptr<NativeDenoise> left, std::unique_ptr<NativeDenoise> right)
    : left_(std::move(left)), right_(std::move(right))
{
    thread_ = std::thread([this] { work(); });
}

DenoiseWorker::~DenoiseWorker()
{
    stopRequested_.store(true, std::memory_order_release); // pairs with the worker's acquire
    if (thread_.joinable())
        thread_.join();
    right_.reset();
    left_.reset();
}

std::uint64_t DenoiseWorker::blocksFinished() const
{
    return outputWrite_.load(std::memory_order_relaxed); // a count only; no slot is read through it
}

void DenoiseWorker::fail()
{
    failed_.store(true, std::memory_order_release); // pairs with the acquire of the other side
}

void DenoiseWorker::work()
{
    pthread_setname_np("parv-denoise");
    // A failure of either side ends the work: the stage is silent for good.
    while (!stopRequested_.load(std::memory_order_acquire) && !failed_.load(std::memory_order_acquire)) {
        const std::uint64_t read = inputRead_.load(std::memory_order_relaxed);
        if (read == inputWrite_.load(std::memory_order_acquire)) { // acquire: the block at `read` is filled
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        taken_ = inputQueue_[read % kRingBlocks];
        inputRead_.store(read + 1, std::memory_order_release); // release: the slot has been copied out

        finished_.index = taken_.index;
        std::fill(std::begin(finished_.left), std::end(finished_.left), 0.0f);
        std::fill(std::begin(finished_.right), std::end(finished_.right), 0.0f);
        if (!left_->process(taken_.left, finished_.left, kBlockFrames) ||
            !right_->process(taken_.right, finished_.right, kBlockFrames)) {
            fail();
            return;
        }

        const std::uint64_t write = outputWrite_.load(std::memory_order_relaxed);
        if (write - outputRead_.load(std::memory_order_acquire) >= kRingBlocks) { // acquire: slot is free
            fail();
            return;
        }
        outputQueue_[write % kRingBlocks] = finished_;
        outputWrite_.store(write + 1, std::memory_order_release); // release: the block is filled
    }
}

bool DenoiseWorker::process(float &left, float &right)
{
    if (failed_.load(std::memory_order_acquire)) { // acquire: pairs with fail()
        left = right = 0.0f;
        return false;
    }
    const std::uint32_t i = std::uint32_t(frameCount_ % kBlockFrames);
    staging_.left[i] = left;
    staging_.right[i] = right;
    if (i == kBlockFrames - 1) {
        staging_.index = nextIndex_++;
        const std::uint64_t write = inputWrite_.load(std::memory_order_relaxed);
        if (write - inputRead_.load(std::memory_order_acquire) >= kRingBlocks) { // acquire: slot is free
            fail();
            left = right = 0.0f;
            return false;
        }
        inputQueue_[write % kRingBlocks] = staging_;
        inputWrite_.store(write + 1, std::memory_order_release); // release: the block is filled
    }

    if (frameCount_ < kDelayFrames) {
        left = right = 0.0f;
        ++frameCount_;
        return true;
    }
    if (i == 0) {
        const std::uint64_t read = outputRead_.load(std::memory_order_relaxed);
        if (read == outputWrite_.load(std::memory_order_acquire)) { // acquire: the block at `read` is filled
            fail();
            left = right = 0.0f;
            return false;
        }
        current_ = outputQueue_[read % kRingBlocks];
        outputRead_.store(read + 1, std::memory_order_release); // release: the slot has been copied out
        if (current_.index != frameCount_ / kBlockFrames - kDelayBlocks) {
            fail();
            left = right = 0.0f;
            return false;
        }
    }
    left = current_.left[i];
    right = current_.right[i];
    ++frameCount_;
    return true;
}

} // namespace parv::pro
