#pragma once

// A trap for the real-time rule in tests: while a RealtimeGuard is alive on a thread, every heap
// allocation and free (C++ new and delete and the C allocation functions), every lock taken
// (mutexes, read-write locks, spin locks, also by try) and every wait (sleeps, condition
// variables, semaphores, futex waits) made by that thread is counted. The test then expects the
// counts to be zero. The functions are interposed in the test program, so the check sees code in
// any library the test links, not only ours.

#include <cstddef>

namespace parv::testing {

class RealtimeGuard {
public:
    RealtimeGuard();
    ~RealtimeGuard();
    RealtimeGuard(const RealtimeGuard&) = delete;
    RealtimeGuard& operator=(const RealtimeGuard&) = delete;

    size_t allocations() const;
    size_t frees() const;
    size_t locks() const;
    size_t waits() const;
    bool clean() const { return allocations() == 0 && frees() == 0 && locks() == 0 && waits() == 0; }
};

} // namespace parv::testing
