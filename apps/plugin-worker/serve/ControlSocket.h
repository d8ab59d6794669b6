#pragma once

// The worker's end of the control socket: bytes ready to read, and sending a buffer completely before a
// deadline without ever raising SIGPIPE.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace parv::plugin {

// False when the socket is at end of file or failed; else true with the bytes ready (possibly 0).
bool available(int fd, std::size_t &count);
// Sends everything or fails: the stop word set, the deadline (steady milliseconds) passed, or the socket
// failed. Waits at most 50 ms at a time for room.
bool sendAll(int fd, void const *data, std::size_t length, std::int64_t deadlineMs,
    std::atomic<std::uint32_t> const &stop);
std::int64_t steadyMilliseconds();

} // namespace parv::plugin
