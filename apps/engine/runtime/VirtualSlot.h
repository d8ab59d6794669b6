#pragma once

// The virtual endpoint ids the endpoint transport names, and which slot an endpoint id is. Any other id,
// another letter case or the bare prefix included, names a physical device.

#include <QString>

#include <array>

namespace parv::engine {

inline constexpr std::array<const char *, 5> kVirtualSlotIds{
    "parv-endpoint:live", "parv-endpoint:mix2", "parv-endpoint:mix3", "parv-endpoint:mix4", "parv-endpoint:mix5"};

// 0 to 4 for a virtual slot id, else -1.
inline int virtualSlot(const QString &endpointId)
{
    for (std::size_t slot = 0; slot < kVirtualSlotIds.size(); ++slot)
        if (endpointId == QLatin1String(kVirtualSlotIds[slot]))
            return int(slot);
    return -1;
}

} // namespace parv::engine
