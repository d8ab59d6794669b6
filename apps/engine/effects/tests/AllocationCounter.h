#pragma once

// Counts heap allocations made by the calling thread (operator new is replaced in AllocationCounter.cpp),
// so a test can show that a path allocates nothing.

#include <cstddef>

namespace parv::testing {

std::size_t threadAllocations();

} // namespace parv::testing
