#pragma once

// The runtime's 64 close-receipt slots: one receipt per control thread it created, kept until the worker is
// closed and has nothing left to run or destroy, so that retiring workers can be told apart from idle ones.
// Main thread only.

#include "plugins/ControlWorker.h"

#include <array>
#include <memory>

namespace parv::plugins {

using CloseReceiptSlots = std::array<std::shared_ptr<ControlWorker::CloseReceipt>, ControlWorker::kMaxThreads>;

// Records worker's receipt (once), reusing the slots of idle ones; false only when all 64 hold other busy ones.
bool rememberWorkerReceipt(CloseReceiptSlots &receipts, const std::shared_ptr<ControlWorker> &worker);

// Some remembered worker still has a job in hand or an object to destroy, or is not closed yet.
bool workerReceiptsPending(const CloseReceiptSlots &receipts);

// Closes every remembered receipt: none of those workers accepts a job any more.
void closeWorkerReceipts(const CloseReceiptSlots &receipts);

} // namespace parv::plugins
