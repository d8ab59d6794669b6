#pragma once

#include "parv_lsp.h"

namespace parv::lsp {

struct PortMeta;

// Copies one port's metadata into the public record.
void fillParameterInfo(const PortMeta& port, parv_lsp_parameter_info& info);

// Item `item` of the port, or null when the port has no such item.
const char* portItem(const PortMeta& port, uint32_t item);

} // namespace parv::lsp
