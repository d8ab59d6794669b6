// Matcher profile export and import of the C interface.

#include "parv_lsp.h"

#include "host/Headless.h"
#include "host/ProfileChecks.h"
#include "host/ProfileStore.h"

using namespace parv::lsp;

extern "C" {

uint32_t parv_lsp_profile_get(const parv_lsp_handle* handle, uint32_t slot, parv_lsp_profile_header* header,
    float* data, uint32_t capacity)
{
    // header is required because it is dereferenced below, while data is passed on unchecked, null
    // included.
    if (!handle || !header || slot >= ProfileStore::kSlots)
        return 0;
    // A module may have no profile store; that answers 0, like a bad slot.
    const ProfileStore* store = toHost(handle)->module().profiles();
    if (!store)
        return 0;
    try {
        return store->exportProfile(slot, *header, data, capacity);
    } catch (...) {
        return 0;
    }
}

int parv_lsp_profile_set(parv_lsp_handle* handle, uint32_t slot, const parv_lsp_profile_header* header,
    const float* data, uint32_t count)
{
    if (!handle || !header || !data || slot >= ProfileStore::kSlots)
        return 0;
    ProfileStore* store = toHost(handle)->module().profiles();
    // The count goes no further than this check: importProfile receives only the pointer, so a
    // wrong length has to be refused here.
    if (!store || !validProfileImport(*header, data, count))
        return 0;
    try {
        return store->importProfile(slot, *header, data) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

} // extern "C"
