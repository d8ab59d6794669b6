/*
 * Translates a port's constant metadata into the C record and looks up its item labels. Strings
 * are passed as pointers, not copied.
 */
#include "api/ParameterInfo.h"

#include "ports/PortMeta.h"

namespace parv::lsp {

void fillParameterInfo(const PortMeta& port, parv_lsp_parameter_info& info)
{
    info.id = port.id;
    info.name = port.name;
    info.unit = int32_t(port.unit);
    info.flags = port.flags;
    info.min = port.min;
    info.max = port.max;
    info.default_value = port.start;
    info.step = port.step;
    info.item_count = itemCount(port.items);
}

const char* portItem(const PortMeta& port, uint32_t item)
{
    // item is unsigned, so this one comparison bounds the index.
    return item < itemCount(port.items) ? port.items[item] : nullptr;
}

} // namespace parv::lsp
