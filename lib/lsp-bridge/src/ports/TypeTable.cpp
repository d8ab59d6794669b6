/*
 * Maps public type ids to port metadata through one array that both lookups share, by index for
 * the listed types and by name for every row.
 */
#include "ports/PortMeta.h"
#include "ports/PortTables.h"

#include <cstring>

namespace parv::lsp {

namespace {

struct TypeRow {
    const char* typeId;
    const PluginMeta* meta;
};

// The listed types first, in their public order; the unlisted "oss.duck" last.
const TypeRow kTypes[] = {
    {"oss.autogain", &kAutogainMeta},
    {"oss.equalizer", &kEqualizerMeta},
    {"oss.compressor", &kCompressorMeta},
    {"oss.deesser", &kDeesserMeta},
    {"oss.limiter", &kLimiterMeta},
    {"oss.matcher", &kMatcherMeta},
    {"oss.duck", &kScCompressorMeta},
};

} // namespace

const char* typeIdAt(uint32_t index)
{
    // Relies on the listed rows coming first: index 5 gives "oss.matcher", while 6 gives null
    // although a row exists there.
    return index < kListedTypeCount ? kTypes[index].typeId : nullptr;
}

const PluginMeta* findMetadata(const char* typeId)
{
    // strcmp must not be given a null pointer.
    if (!typeId)
        return nullptr;
    for (const TypeRow& row : kTypes)
        if (std::strcmp(row.typeId, typeId) == 0)
            return row.meta;
    return nullptr;
}

} // namespace parv::lsp
