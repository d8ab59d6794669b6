/*
 * Tracks receipts in an array its caller owns, sharing ownership of each. A slot is freed only
 * while a later worker is being remembered, so idle receipts stay until then.
 */
#include "plugins/WorkerReceipts.h"

namespace parv::plugins {

bool rememberWorkerReceipt(CloseReceiptSlots &receipts, const std::shared_ptr<ControlWorker> &worker)
{
    if (!worker)
        return true;
    const std::shared_ptr<ControlWorker::CloseReceipt> receipt = worker->receipt();
    for (auto &slot : receipts) {
        if (slot == receipt)
            return true;
        if (slot && slot->idle())
            slot.reset();
    }
    // Needs its own pass: the receipt could sit behind a free slot, and filling that during the
    // scan would store it twice.
    for (auto &slot : receipts) {
        if (!slot) {
            slot = receipt;
            return true;
        }
    }
    return false;
}

bool workerReceiptsPending(const CloseReceiptSlots &receipts)
{
    for (const auto &slot : receipts)
        if (slot && !slot->idle())
            return true;
    return false;
}

void closeWorkerReceipts(const CloseReceiptSlots &receipts)
{
    for (const auto &slot : receipts)
        if (slot)
            slot->close();
}

} // namespace parv::plugins
