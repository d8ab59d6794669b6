/*
 * Connects the descriptor builder's table of function pointers to the C calls of parv_lsp. Four
 * calls are passed on as they are, while the parameter query goes through an adapter that fills an
 * LspParameterRecord.
 */
#include "session/LspDescriptorLibrary.h"

#include "parv_lsp.h"

namespace parv::engine {
namespace {

bool parameter(const char *type, std::int32_t index, LspParameterRecord &record)
{
    parv_lsp_parameter_info info{};
    if (parv_lsp_descriptor_parameter(type, index, &info) == 0)
        return false;
    // Reached only on a nonzero status, so a failed query leaves the caller's record untouched.
    record.id = info.id;
    record.name = info.name;
    record.unit = info.unit;
    record.flags = info.flags;
    record.minimum = info.min;
    record.maximum = info.max;
    record.defaultValue = info.default_value;
    record.step = info.step;
    record.itemCount = info.item_count;
    return true;
}

} // namespace

const LspDescriptorLibrary &linkedLspDescriptorLibrary()
{
    static const LspDescriptorLibrary library{parv_lsp_descriptor_count, parameter, parv_lsp_descriptor_kind,
                                              parv_lsp_descriptor_item, parv_lsp_unit_name};
    return library;
}

} // namespace parv::engine
