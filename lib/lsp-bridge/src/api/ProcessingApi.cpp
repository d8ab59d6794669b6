// Processing, file and curve functions of the C interface.

#include "parv_lsp.h"

#include "host/Headless.h"

using namespace parv::lsp;

extern "C" {

// Null handles and exceptions both come back as 0, because a C caller has no way to catch a C++
// exception.
int parv_lsp_process(parv_lsp_handle* handle, const float* input, const float* sidechain, float* output,
    uint32_t frames)
{
    if (!handle)
        return 0;
    try {
        return toHost(handle)->process(input, sidechain, output, frames);
    } catch (...) {
        return 0;
    }
}

// A null handle reads as zero latency, so the result alone cannot tell the two apart.
uint32_t parv_lsp_latency(const parv_lsp_handle* handle) { return handle ? toHost(handle)->latency() : 0; }

int64_t parv_lsp_tail(const parv_lsp_handle* handle) { return handle ? toHost(handle)->tail() : 0; }

int parv_lsp_reset(parv_lsp_handle* handle)
{
    if (!handle)
        return 0;
    try {
        return toHost(handle)->reset();
    } catch (...) {
        return 0;
    }
}

int parv_lsp_set_path(parv_lsp_handle* handle, const char* id, const char* path)
{
    return handle ? toHost(handle)->setPath(id, path) : 0;
}

// With a null handle, buffers and items are left unwritten, so the returned count must be looked
// at before either of them.
uint32_t parv_lsp_mesh(const parv_lsp_handle* handle, const char* id, float* destination, uint32_t capacity,
    uint32_t* buffers, uint32_t* items)
{
    return handle ? toHost(handle)->mesh(id, destination, capacity, buffers, items) : 0;
}

} // extern "C"
