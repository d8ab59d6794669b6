/*
 * Publishes limited meter values and finds ports by identifier.
 */
#include "host/Port.h"

#include <cmath>
#include <cstring>

namespace parv::lsp {

void Port::setValue(float v)
{
    v = limitValue(*meta_, v);
    if (meta_->flags & kFlagPeak) {
        // Compared by magnitude, stored with its sign: after 0.5, -0.8 replaces it and a later 0.6
        // is dropped.
        if (std::fabs(v) > std::fabs(current_))
            current_ = v;
        return;
    }
    current_ = v;
}

Port* PortList::find(const char* id) const
{
    if (!id)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i)
        if (std::strcmp(ports[i]->id(), id) == 0)
            return ports[i];
    return nullptr;
}

} // namespace parv::lsp
