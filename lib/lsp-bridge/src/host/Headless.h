#pragma once

// The host object behind a parv_lsp_handle: the module, one PortEntry per metadata port, a lookup
// index sorted by identifier and index lists per role. Everything is allocated by create();
// the real-time operations (HeadlessRealtime.cpp) only use what is there.

#include "host/Module.h"
#include "host/Port.h"
#include "host/TaskExecutor.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

struct parv_lsp_handle {};

namespace parv::lsp {

struct PathRequest;
struct MeshRecord;

struct PortEntry {
    Port port;                    // what the module sees
    std::vector<float> buffer;    // audio ports: max block floats
    float value = 0.0f;           // the host's copy: control value set, meter value published
    std::unique_ptr<float[]> sanitize; // audio inputs: limited copy of the block
    uint32_t silentFrames = 0;    // audio inputs: how many leading floats of what the module reads are silence
    MeshRecord* mesh = nullptr;   // owned (freeMesh)
    MeshRecord* taken = nullptr;  // owned: holds the last curve that fitted, in buffers traded with mesh's
    uint32_t copyBuffers = 0;
    uint32_t copyItems = 0;
    std::unique_ptr<PathRequest> path;

    PortEntry() = default;
    PortEntry(const PortEntry&) = delete;
    PortEntry& operator=(const PortEntry&) = delete;
    PortEntry(PortEntry&&) noexcept;
    ~PortEntry();
};

class Headless final : public parv_lsp_handle, public ModuleHost {
public:
    static constexpr uint32_t kMaxBlock = 1024;
    static constexpr uint32_t kSanitizeFloats = 8192;
    static constexpr float kInputLimit = 1000000.0f;

    // Builds the host around a module and prepares it (init, rate, activate, default settings).
    // Null when the ports or the module refuse; may throw std::bad_alloc.
    static std::unique_ptr<Headless> create(const PluginMeta& meta, std::unique_ptr<Module> module,
        uint32_t sampleRate, uint32_t maxBlock);
    ~Headless();

    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    // Parameters.
    uint32_t controlCount() const { return uint32_t(controls_.size()); }
    const PortMeta* controlMeta(uint32_t n) const;
    int set(const char* id, float value);
    int get(const char* id, float* value) const;
    int validate(const char* id, float value) const;

    // Processing (HeadlessRealtime.cpp).
    int process(const float* input, const float* sidechain, float* output, uint32_t frames);
    int reset();
    uint32_t latency() const { return module_->latency(); }
    int64_t tail() const { return module_->tail(); }

    // Files and curves.
    int setPath(const char* id, const char* path);
    uint32_t mesh(const char* id, float* destination, uint32_t capacity, uint32_t* buffers,
        uint32_t* items) const;

    Module& module() { return *module_; }
    const Module& module() const { return *module_; }
    uint32_t maxBlock() const { return maxBlock_; }
    uint64_t positionFrame() const { return position_.frame; }

    void requestSettingsUpdate() override;
    TaskExecutor& executor() override { return executor_; }

private:
    Headless(std::unique_ptr<Module> module, uint32_t maxBlock);
    bool prepare(const PluginMeta& meta, uint32_t sampleRate);
    const PortEntry* find(const char* id) const;
    PortEntry* find(const char* id) { return const_cast<PortEntry*>(std::as_const(*this).find(id)); }
    const PortEntry* scan(const char* id, uint32_t role) const;
    void publishMeshes();

    std::unique_ptr<Module> module_;
    Position position_;
    TaskExecutor executor_;
    std::vector<PortEntry> ports_;
    std::vector<Port*> portObjects_;  // metadata order, handed to the module
    std::vector<PortEntry*> index_;   // sorted by identifier (strcmp), stable
    std::vector<uint32_t> controls_;
    std::vector<uint32_t> meters_;
    std::vector<uint32_t> audioIn_;
    std::vector<uint32_t> audioOut_;
    std::vector<uint32_t> meshes_;
    uint32_t maxBlock_;
    // Set by the module from any thread, taken by process() with an exchange.
    std::atomic<uint8_t> settingsUpdate_{1};
    bool dirty_ = false;
    bool active_ = false;
};

inline Headless* toHost(parv_lsp_handle* h) { return static_cast<Headless*>(h); }
inline const Headless* toHost(const parv_lsp_handle* h) { return static_cast<const Headless*>(h); }

} // namespace parv::lsp
