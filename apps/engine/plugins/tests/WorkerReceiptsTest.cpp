// The close-receipt receipts: one slot per worker, idle receipts give theirs up, a full set of busy ones refuses.

#include "plugins/WorkerReceipts.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parv::plugins;

namespace {

long taken(const CloseReceiptSlots &receipts)
{
    return std::count_if(receipts.begin(), receipts.end(), [](const auto &slot) { return slot != nullptr; });
}

} // namespace

TEST(WorkerReceipts, OneSlotPerWorkerAndIdleSlotsAreReused)
{
    CloseReceiptSlots receipts;
    EXPECT_TRUE(rememberWorkerReceipt(receipts, nullptr));
    EXPECT_EQ(taken(receipts), 0);

    auto worker = ControlWorker::create();
    ASSERT_TRUE(worker);
    EXPECT_TRUE(rememberWorkerReceipt(receipts, worker));
    EXPECT_TRUE(rememberWorkerReceipt(receipts, worker));
    EXPECT_EQ(taken(receipts), 1);
    EXPECT_EQ(receipts[0], worker->receipt());

    // The other 63 receipts busy with open receipts: a second worker still finds none free.
    for (std::size_t i = 1; i < receipts.size(); ++i)
        receipts[i] = std::make_shared<ControlWorker::CloseReceipt>();
    auto second = ControlWorker::create();
    ASSERT_TRUE(second);
    EXPECT_FALSE(rememberWorkerReceipt(receipts, second));

    // Once the first worker is closed with nothing in hand its receipt is idle and its slot is taken over.
    auto firstReceipt = worker->receipt();
    worker.reset();
    EXPECT_TRUE(firstReceipt->idle());
    EXPECT_TRUE(rememberWorkerReceipt(receipts, second));
    EXPECT_EQ(receipts[0], second->receipt());
}

TEST(WorkerReceipts, ClosingTheSlotsMakesRememberedWorkersRefuseJobs)
{
    CloseReceiptSlots receipts;
    auto worker = ControlWorker::create();
    ASSERT_TRUE(worker);
    ASSERT_TRUE(rememberWorkerReceipt(receipts, worker));
    closeWorkerReceipts(receipts);
    bool ran = false;
    EXPECT_FALSE(worker->submit([&] { ran = true; }));
    EXPECT_TRUE(receipts[0]->idle());
    worker.reset();
    EXPECT_FALSE(ran);
}
