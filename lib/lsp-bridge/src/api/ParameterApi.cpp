// Parameter functions of the C interface. set, get and validate may run on the processing thread.

#include "parv_lsp.h"

#include "api/ParameterInfo.h"
#include "host/Headless.h"

using namespace parv::lsp;

extern "C" {

uint32_t parv_lsp_parameter_count(const parv_lsp_handle* handle)
{
    // A null handle reports no parameters, so a loop over the count simply does not run.
    return handle ? toHost(handle)->controlCount() : 0;
}

int parv_lsp_parameter(const parv_lsp_handle* handle, uint32_t index, parv_lsp_parameter_info* info)
{
    if (!handle || !info)
        return 0;
    const PortMeta* meta = toHost(handle)->controlMeta(index);
    // An index without a control input yields null here, and info stays unwritten.
    if (!meta)
        return 0;
    fillParameterInfo(*meta, *info);
    return 1;
}

const char* parv_lsp_parameter_item(const parv_lsp_handle* handle, uint32_t index, uint32_t item)
{
    if (!handle)
        return nullptr;
    const PortMeta* meta = toHost(handle)->controlMeta(index);
    // Two lookups can fail: the control index gives null metadata, and portItem gives null for an
    // item past the list.
    return meta ? portItem(*meta, item) : nullptr;
}

int parv_lsp_set(parv_lsp_handle* handle, const char* id, float value)
{
    // The null handle is answered here; id and value go to the host as they come, and its result
    // is returned unchanged. get and validate work the same way.
    return handle ? toHost(handle)->set(id, value) : 0;
}

int parv_lsp_get(const parv_lsp_handle* handle, const char* id, float* value)
{
    return handle ? toHost(handle)->get(id, value) : 0;
}

int parv_lsp_validate(const parv_lsp_handle* handle, const char* id, float value)
{
    return handle ? toHost(handle)->validate(id, value) : 0;
}

} // extern "C"
