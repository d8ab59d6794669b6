#include "session/LspDescriptorLibrary.h"

namespace parv::engine {
namespace {

// The library does not publish its static descriptors yet: one input whose read fails, so the
// descriptors of the library kinds stay empty and their effects are refused.
std::uint32_t count(const char *) { return 1; }
bool parameter(const char *, std::int32_t, LspParameterRecord &) { return false; }
int kind(const char *, std::int32_t) { return 0; }
const char *item(const char *, std::int32_t, std::uint32_t) { return nullptr; }
const char *unitName(std::uint32_t) { return nullptr; }

} // namespace

const LspDescriptorLibrary &linkedLspDescriptorLibrary()
{
    static const LspDescriptorLibrary library{count, parameter, kind, item, unitName};
    return library;
}

} // namespace parv::engine
