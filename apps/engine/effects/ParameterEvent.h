#pragma once

#include <cstddef>
#include <cstdint>

namespace parv::modules {

// One sample-accurate parameter change for a native module.
struct ParameterEvent {
    std::uint32_t id = 0;     // index in the module's own parameter table
    std::uint32_t frame = 0;  // frame within the block
    double value = 0.0;       // in the parameter's own unit; finite
    std::uint64_t serial = 0; // increasing, given by the sender
};

// Non-owning view of one block's events: at most 64, ordered by frame; null only with a count of 0.
struct Events {
    ParameterEvent const *data = nullptr;
    std::size_t count = 0;
};

} // namespace parv::modules
