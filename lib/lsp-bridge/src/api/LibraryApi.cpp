// Library, type and handle functions of the C interface.

#include "parv_lsp.h"

#include "host/Headless.h"
#include "host/ModuleFactory.h"
#include "ports/PortMeta.h"
#include "ports/PortTables.h"

using namespace parv::lsp;

namespace {

// The rate must match exactly; nothing is rounded to the nearest supported one.
bool supportedRate(uint32_t rate) { return rate == 44100 || rate == 48000 || rate == 96000; }

} // namespace

extern "C" {

int parv_lsp_api_version(void) { return 1; }

int parv_lsp_type_count(void) { return int(kListedTypeCount); }

const char* parv_lsp_type_id(uint32_t index) { return typeIdAt(index); }

parv_lsp_handle* parv_lsp_create(const char* type_id, uint32_t sample_rate, uint32_t max_block)
{
    // Arguments are refused before anything is allocated; a block of 0 frames fails as well as one
    // above kMaxBlock.
    if (!type_id || !supportedRate(sample_rate) || max_block < 1 || max_block > Headless::kMaxBlock)
        return nullptr;
    // Building the module or its host may throw, for instance when memory runs out, and an
    // exception must not cross the C boundary.
    try {
        const PluginMeta* meta = findMetadata(type_id);
        if (!meta)
            return nullptr;
        std::unique_ptr<Module> module = createModule(*meta);
        if (!module)
            return nullptr;
        // release() hands ownership to the caller, who gives it back through parv_lsp_destroy.
        return Headless::create(*meta, std::move(module), sample_rate, max_block).release();
    } catch (...) {
        return nullptr;
    }
}

void parv_lsp_destroy(parv_lsp_handle* handle)
{
    delete toHost(handle);
}

} // extern "C"
