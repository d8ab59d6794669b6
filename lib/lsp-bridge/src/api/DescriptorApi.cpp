// Static descriptors of the C interface: read only constant tables, any thread.

#include "parv_lsp.h"

#include "api/ParameterInfo.h"
#include "ports/PortMeta.h"
#include "ports/PortTables.h"

using namespace parv::lsp;

namespace {

// The n-th control input of a type, or null. Negative indices are out of range.
const PortMeta* nthControl(const char* typeId, int32_t index)
{
    const PluginMeta* meta = findMetadata(typeId);
    // The sign is checked before the cast below, which would turn -1 into 4294967295.
    if (!meta || index < 0)
        return nullptr;
    auto n = uint32_t(index);
    // The port table has no stored length; an entry with a null id ends it.
    for (const PortMeta* p = meta->ports; p->id; ++p) {
        if (!isControlInput(*p))
            continue;
        // n counts the control inputs still to skip. With ports audio, control A, control B and
        // index 1, A lowers n to 0 and B is returned.
        if (n == 0)
            return p;
        --n;
    }
    return nullptr;
}

// Unit symbols by unit code; null where a unit has none.
constexpr const char* kUnitSymbols[kUnitCount] = {
    nullptr, nullptr, nullptr, "%", "mm", "cm", "m", "\"", "km", "m/s",
    "km/h", "samp", "Hz", "kHz", "MHz", "bpm", "cent", "oct", "st", "bar",
    "beat", "min", "s", "ms", "dB", "G", "G", "Np", "LUFS", "\xC2\xB0",
    "\xC2\xB0" "C", "\xC2\xB0" "F", "\xC2\xB0" "K", "\xC2\xB0" "R", "B", "kB", "MB", "GB", "TB", nullptr,
};

} // namespace

extern "C" {

uint32_t parv_lsp_descriptor_count(const char* type_id)
{
    const PluginMeta* meta = findMetadata(type_id);
    if (!meta)
        return 0;
    uint32_t n = 0;
    // Uses the same filter as nthControl, so the valid indices are exactly 0 to the returned count
    // minus 1.
    for (const PortMeta* p = meta->ports; p->id; ++p)
        n += isControlInput(*p) ? 1 : 0;
    return n;
}

int parv_lsp_descriptor_parameter(const char* type_id, int32_t index, parv_lsp_parameter_info* info)
{
    const PortMeta* port = nthControl(type_id, index);
    // On failure the caller's record is left unwritten.
    if (!port || !info)
        return 0;
    fillParameterInfo(*port, *info);
    return 1;
}

const char* parv_lsp_descriptor_item(const char* type_id, int32_t index, uint32_t item)
{
    const PortMeta* port = nthControl(type_id, index);
    return port ? portItem(*port, item) : nullptr;
}

int parv_lsp_descriptor_kind(const char* type_id, int32_t index)
{
    const PortMeta* port = nthControl(type_id, index);
    // 0 is also the answer for a port whose unit has no case below, so it does not prove that the
    // index is invalid.
    if (!port)
        return 0;
    switch (port->unit) {
    case kUnitBool: return 1;
    case kUnitEnum: return 2;
    case kUnitGainAmp: return 3;
    case kUnitGainPow: return 4;
    default: return 0;
    }
}

// Null means either a code outside the table or a unit without a symbol.
const char* parv_lsp_unit_name(uint32_t unit) { return unit < kUnitCount ? kUnitSymbols[unit] : nullptr; }

} // extern "C"
