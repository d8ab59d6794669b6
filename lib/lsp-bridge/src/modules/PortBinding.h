#pragma once

// Binding a module's ports by identifier once, at init, so the processing thread only reads
// pointers. A control the type's table lacks reads as the given fallback; a missing meter is
// simply not published.

#include "host/Port.h"

#include <cstdint>

namespace parv::lsp::modules {

struct Control {
    const Port* port = nullptr;
    float fallback = 0.0f;

    float get() const { return port ? port->value() : fallback; }
    bool on() const { return get() >= 0.5f; }
    uint32_t index() const
    {
        const float v = get();
        return v > 0.0f ? uint32_t(v + 0.5f) : 0u;
    }
};

struct Meter {
    Port* port = nullptr;
    void publish(float v) const
    {
        if (port)
            port->setValue(v);
    }
};

inline Control bindControl(const PortList& ports, const char* id, float fallback)
{
    return Control{ports.find(id), fallback};
}

inline Meter bindMeter(const PortList& ports, const char* id) { return Meter{ports.find(id)}; }

// The n-th port of a role, in metadata order (audio inputs and outputs are bound this way).
inline Port* portOfRole(const PortList& ports, uint32_t role, uint32_t n)
{
    for (uint32_t i = 0; i < ports.count; ++i)
        if (ports.at(i)->meta().role == role && n-- == 0)
            return ports.at(i);
    return nullptr;
}

} // namespace parv::lsp::modules
