#pragma once

// The outcome of one maintenance command.

#include <cstdint>
#include <string>

namespace parv::maintenance {

struct Result {
    bool ok = false;
    std::string status;          // one lower-case status word
    std::uint32_t affected = 0;  // processes stopped or devices removed; 0 in every other result
};

} // namespace parv::maintenance
