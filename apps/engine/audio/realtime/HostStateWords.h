#pragma once

// The single words the producer and the control thread hand a failure or a receipt through. Each keeps the
// width and sign of the plain integer it replaced, so the atomics stay one lock-free word.

#include <atomic>
#include <cstdint>

namespace parv::engine {

// The host's latched failure: 0 none, negative the first cause (the status report shows it as "hresult").
enum class BlockFailure : std::int64_t {
    None = 0,
    ControlFault = -1,   // a command the producer could not apply, or the voice retirement ring was full
    Render = -2,         // a block could not be rendered (input, block length, graph or monitor stage)
    OutputDevice = -3,   // an output device failed while being written
    Unacknowledged = -4, // the control thread's wait for an acknowledgement gave up
};

// The receipt of the pending asynchronous submission.
enum class ReceiptState : std::uint32_t {
    Idle = 0,
    Pending = 1,
    Applied = 2,
    Failed = 3,
};

// One input path's health, as the producer last saw it.
enum class InputPathStatus : std::int64_t {
    Healthy = 0,
    BadInput = -2,
    DeviceFailed = -3,
};

static_assert(std::atomic<BlockFailure>::is_always_lock_free);
static_assert(std::atomic<ReceiptState>::is_always_lock_free);
static_assert(std::atomic<InputPathStatus>::is_always_lock_free);

} // namespace parv::engine
