#pragma once

// The default-priority global dispatch queue of the process: one worker thread runs submitted work in order.

extern "C" {
using dispatch_queue_t = struct ParvDispatchQueue *;
using dispatch_function_t = void (*)(void *context);

inline constexpr long DISPATCH_QUEUE_PRIORITY_DEFAULT = 0;

dispatch_queue_t dispatch_get_global_queue(long identifier, unsigned long flags);
void dispatch_async_f(dispatch_queue_t queue, void *context, dispatch_function_t work);
// Returns once everything submitted before the call has run.
void ParvDispatch_Drain();
}
