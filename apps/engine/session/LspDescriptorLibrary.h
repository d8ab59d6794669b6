#pragma once

#include <cstdint>

namespace parv::engine {

// One control input of an LSP module type, as the library's static descriptors give it.
struct LspParameterRecord {
    const char *id = nullptr;
    const char *name = nullptr;
    std::int32_t unit = 0;
    std::int32_t flags = 0; // 0x10 logarithmic, 0x20 integer
    float minimum = 0.0f;
    float maximum = 0.0f;
    float defaultValue = 0.0f;
    float step = 0.0f;
    std::uint32_t itemCount = 0;
};

// The static descriptor calls of libparv_lsp that the descriptor builder makes, behind one seam so that
// the builder's handling of a library that fails can be shown.
struct LspDescriptorLibrary {
    std::uint32_t (*count)(const char *type);
    bool (*parameter)(const char *type, std::int32_t index, LspParameterRecord &record);
    int (*kind)(const char *type, std::int32_t index); // 0 other, 1 boolean, 2 enumeration, 3/4 gain
    const char *(*item)(const char *type, std::int32_t index, std::uint32_t item);
    const char *(*unitName)(std::uint32_t unit);
};

// The linked libparv_lsp.
const LspDescriptorLibrary &linkedLspDescriptorLibrary();

} // namespace parv::engine
