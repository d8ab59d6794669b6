#pragma once

#include <atomic>
#include <cstdint>

// Whether device and source discovery is real or the isolated empty provider; decided once per process.
namespace parv::discovery {

namespace detail {
enum Mode : std::uint32_t { Unselected = 0, Real = 1, Installing = 2, Isolated = 3 };
// Moves only 0 -> 1, or 0 -> 2 -> 3.
extern std::atomic<std::uint32_t> mode;
extern std::atomic<std::uint64_t> realSelections;
extern std::atomic<std::uint64_t> isolatedSelections;
} // namespace detail

// True when discovery is isolated. The first call of a normal run selects real discovery for good.
bool isolated();

} // namespace parv::discovery
