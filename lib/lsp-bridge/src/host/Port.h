#pragma once

// One port of a running module, as the host hands it to the module. The host owns every Port and
// everything it points to; all of it is allocated when the handle is created.

#include "ports/PortMeta.h"

#include <cstdint>

namespace parv::lsp {

struct MeshRecord;
struct PathRequest;

class Port {
public:
    const PortMeta& meta() const { return *meta_; }
    const char* id() const { return meta_->id; }

    // Control inputs: the value in force for this block (already limited to the port's range).
    // Meters: the value published so far.
    float value() const { return current_; }

    // Meters: publish a value, limited to the port's range. A peak meter keeps the largest value
    // published since the host cleared it at the start of the block.
    void setValue(float v);

    // Audio ports, inside Module::process only: this block's samples. Inputs are already
    // sanitised (finite, within +-1e6); outputs are written by the module.
    float* buffer() const { return data_; }

    // Mesh ports: the record the module publishes curves into (see Mesh.h). Null otherwise.
    MeshRecord* mesh() const { return mesh_; }

    // File-path ports: the hand-over the module polls for new paths (see PathRequest.h).
    PathRequest* path() const { return path_; }

private:
    friend class Headless;

    const PortMeta* meta_ = nullptr;
    float current_ = 0.0f;
    float* data_ = nullptr;      // audio: points at the block buffer or the sanitise buffer
    MeshRecord* mesh_ = nullptr;
    PathRequest* path_ = nullptr;
};

// The ports of one module, in metadata order.
struct PortList {
    Port* const* ports = nullptr;
    uint32_t count = 0;

    Port* at(uint32_t i) const { return i < count ? ports[i] : nullptr; }
    // First port with this identifier, or null. A linear scan: meant for binding, not per block.
    Port* find(const char* id) const;
};

} // namespace parv::lsp
