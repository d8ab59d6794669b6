#pragma once

// Hand-over of a file path from the caller's thread to the module. The caller (parv_lsp_set_path)
// takes the spin flag, writes the requested path and bumps the request counter; the module polls
// pending() from whichever of its threads processes and never waits for the flag.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace parv::lsp {

struct PathRequest {
    static constexpr size_t kMaxPath = 1024;
    static constexpr uint64_t kPending = 1u << 0;
    static constexpr uint64_t kAccepted = 1u << 1;

    std::atomic<int32_t> spin{1};  // 1 = free, 0 = taken
    int32_t requests = 0;
    int32_t taken = 0;
    uint64_t state = 0;
    uint64_t flags = 0;
    uint64_t requestedFlags = 0;
    char current[kMaxPath] = {};
    char requested[kMaxPath] = {};

    // Caller side: blocks (10 ms steps) while the module holds the flag. path must be shorter
    // than kMaxPath bytes; the caller checks.
    void submit(const char* path);

    // Module side.
    bool pending();
    void accept()
    {
        if (state & kPending)
            state |= kAccepted;
    }
    bool accepted() const { return (state & kAccepted) != 0; }
    void commit()
    {
        if (state & (kPending | kAccepted))
            state = 0;
    }
    const char* path() const { return current; }
    uint64_t pathFlags() const { return flags; }
};

} // namespace parv::lsp
