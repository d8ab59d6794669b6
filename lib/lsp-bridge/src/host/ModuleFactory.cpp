/*
 * Creates the module that belongs to a plugin's metadata. createModule walks a constant table,
 * compares each row's identifier with meta.uid and hands the metadata to the first matching create
 * function, whose result goes to the caller as sole owner.
 */
#include "host/ModuleFactory.h"

#include "host/Module.h"
#include "modules/AutogainModule.h"
#include "modules/CompressorModule.h"
#include "modules/DeesserModule.h"
#include "modules/EqualizerModule.h"
#include "modules/LimiterModule.h"
#include "modules/MatcherModule.h"
#include "ports/PortMeta.h"

#include <cstring>

namespace parv::lsp {

namespace {

struct FactoryRow {
    const char* uid;
    ModuleCreate create;
};

// One row per module identifier; a null create function means "not built yet".
constexpr FactoryRow kFactories[] = {
    {"autogain_stereo", createAutogainModule},
    {"para_equalizer_x8_stereo", createEqualizerModule},
    {"compressor_stereo", createCompressorModule},
    {"deesser_stereo", createDeesserModule},
    {"limiter_stereo", createLimiterModule},
    {"matcher_stereo", createMatcherModule},
    {"sc_compressor_stereo", createDuckModule},
};

} // namespace

std::unique_ptr<Module> createModule(const PluginMeta& meta)
{
    for (const FactoryRow& row : kFactories)
        if (row.create && std::strcmp(row.uid, meta.uid) == 0)
            return row.create(meta);
    // Reached for an unknown identifier and for one whose row has a null create, so the caller
    // cannot tell these two apart.
    return nullptr;
}

} // namespace parv::lsp
