#pragma once

// A trap for the real-time rule in tests: while a RealtimeGuard is alive on a thread, every heap
// allocation, every free and every mutex lock made by that thread is counted. The test then expects
// the counts to be zero. Replacing the global allocation functions and interposing
// pthread_mutex_lock makes the check see code in any library the test links, not only ours.

#include <cstddef>

namespace parv::lsp::test {

class RealtimeGuard {
public:
    RealtimeGuard();
    ~RealtimeGuard();
    RealtimeGuard(const RealtimeGuard&) = delete;
    RealtimeGuard& operator=(const RealtimeGuard&) = delete;

    size_t allocations() const;
    size_t frees() const;
    size_t locks() const;
    bool clean() const { return allocations() == 0 && frees() == 0 && locks() == 0; }
};

} // namespace parv::lsp::test
