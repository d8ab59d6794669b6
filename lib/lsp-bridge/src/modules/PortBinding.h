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

// The main stereo pair (inputs and outputs) and, when the type has them, the sidechain pair.
// False when the main pair is incomplete, or the sidechain pair when it is required.
struct StereoAudio {
    Port* in[2] = {};
    Port* out[2] = {};
    Port* sc[2] = {};
};
inline bool bindStereoAudio(const PortList& ports, StereoAudio& audio, bool sidechainRequired)
{
    for (uint32_t c = 0; c < 2; ++c) {
        audio.in[c] = portOfRole(ports, kRoleAudioIn, c);
        audio.out[c] = portOfRole(ports, kRoleAudioOut, c);
        audio.sc[c] = portOfRole(ports, kRoleAudioIn, 2 + c);
        if (!audio.in[c] || !audio.out[c] || (sidechainRequired && !audio.sc[c]))
            return false;
    }
    return true;
}

} // namespace parv::lsp::modules
