/*
 * Brings port values into range and counts list entries.
 */
#include "ports/PortMeta.h"

#include <cmath>

namespace parv::lsp {

float limitValue(const PortMeta& port, float value)
{
    const int32_t wrapped = kFlagCyclic | kFlagUpper | kFlagLower;
    // Equal limits would make the span 0, for which fmod returns NaN.
    if ((port.flags & wrapped) == wrapped && port.min != port.max) {
        const float lo = port.min < port.max ? port.min : port.max;
        const float span = std::fabs(port.max - port.min);
        // fmod keeps the sign of its first operand, hence the correction below: with limits 0 and
        // 360, -30 stays -30 and then becomes 330, while 360 itself wraps to 0.
        value = lo + std::fmod(value - lo, span);
        if (value < lo)
            value += span;
    }
    if ((port.flags & kFlagUpper) && value > port.max)
        value = port.max;
    if ((port.flags & kFlagLower) && value < port.min)
        value = port.min;
    return value;
}

uint32_t itemCount(const char* const* items)
{
    uint32_t n = 0;
    if (items)
        while (items[n])
            ++n;
    return n;
}

} // namespace parv::lsp
