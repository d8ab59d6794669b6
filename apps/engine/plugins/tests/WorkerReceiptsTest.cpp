// The close-receipt receipts: one slot per worker, idle receipts give theirs up, a full set of busy ones refuses.

#include "plugins/WorkerReceipts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

using namespace parv::plugins;

namespace {

bool waitFor(const std::function<bool()> &done)
{
    // Generous: a loaded machine may not schedule the worker for a while.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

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

TEST(WorkerReceipts, ClosingTheSlotsRefusesJobsAndRetirementWaitsForWorkInHand)
{
    CloseReceiptSlots receipts;
    EXPECT_FALSE(workerReceiptsPending(receipts));
    auto worker = ControlWorker::create();
    ASSERT_TRUE(worker);
    ASSERT_TRUE(rememberWorkerReceipt(receipts, worker));
    EXPECT_TRUE(workerReceiptsPending(receipts)); // open: it may still take jobs

    std::mutex gate;
    std::unique_lock hold(gate);
    std::atomic<bool> entered{false};
    ASSERT_TRUE(worker->submit([&] {
        entered = true;
        std::lock_guard wait(gate);
    }));
    auto object = std::make_unique<int>(1);
    auto adopted = worker->adopt(object, [](int *p) { delete p; });
    ASSERT_TRUE(adopted);

    closeWorkerReceipts(receipts);
    bool ran = false;
    EXPECT_FALSE(worker->submit([&] { ran = true; }));
    worker.reset();
    EXPECT_TRUE(workerReceiptsPending(receipts)); // a job still runs
    hold.unlock();
    ASSERT_TRUE(waitFor([&] { return receipts[0]->word.load() == ControlWorker::kClosedBit; }));
    EXPECT_TRUE(workerReceiptsPending(receipts)); // the adopted object is not destroyed yet
    adopted.reset();
    EXPECT_TRUE(waitFor([&] { return !workerReceiptsPending(receipts); }));
    EXPECT_TRUE(entered.load());
    EXPECT_FALSE(ran);
}
