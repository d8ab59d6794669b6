#pragma once

// Who ends an isolated plug-in's worker: the monitor, cancel and a control thread may all try; exactly one
// claims the word and kills and reaps the worker, once per instance.

#include <atomic>
#include <cstdint>

namespace parv::plugins {

class ProcessTermination {
public:
    static constexpr std::uint32_t kUnclaimed = 0;
    static constexpr std::uint32_t kRunning = 1;
    static constexpr std::uint32_t kGone = 2;      // the worker is proved gone
    static constexpr std::uint32_t kUnproved = 3;  // finished without that proof

    // True for the one caller that changes 0 to 1. Acq_rel: the winner sees all that preceded earlier
    // attempts, and losers see the claim.
    bool claim() { std::uint32_t expected = kUnclaimed; return word_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel); }
    // Release: the reaped state is visible to whoever reads the finished word.
    void complete(bool provedGone) { word_.store(provedGone ? kGone : kUnproved, std::memory_order_release); }
    std::uint32_t state() const { return word_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint32_t> word_{kUnclaimed};
};

} // namespace parv::plugins
