#pragma once

// Learned spectral profiles a module can export and import (only the matcher has them).
// The library checks slot, header and data before importProfile is called (ProfileChecks.h).

#include <cstdint>

struct parv_lsp_profile_header;

namespace parv::lsp {

class ProfileStore {
public:
    static constexpr uint32_t kSlots = 3;

    // Fills the header and, when data is given and capacity suffices, copies the profile of the
    // slot. Returns the profile's float count, 0 when the slot holds nothing exportable.
    virtual uint32_t exportProfile(uint32_t slot, parv_lsp_profile_header& header, float* data,
        uint32_t capacity) const = 0;

    // Installs a checked profile into the slot (taken over at the next processed block).
    // May allocate; false when that fails. Not for the processing thread.
    virtual bool importProfile(uint32_t slot, const parv_lsp_profile_header& header, const float* data) = 0;

protected:
    ~ProfileStore() = default;
};

} // namespace parv::lsp
