/*
 * Builds a ready-to-run host from port metadata and a module, and tears it down again. create()
 * relies on prepare(), which makes one entry per port, files its index under its role, sorts a
 * lookup by identifier, and then takes the module through init, sample rate, activation and first
 * settings in that order. process() later works from these same lists and buffers, and shares the
 * settings flag with requestSettingsUpdate().
 */
#include "host/Headless.h"

#include "host/Mesh.h"
#include "host/PathRequest.h"
#include "ports/PortMeta.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace parv::lsp {

namespace {
// The only type whose module runs background tasks.
constexpr const char* kMatcherUid = "matcher_stereo";
} // namespace

// The mesh pointers are nulled in the source, so its destructor frees nothing that now belongs
// here.
PortEntry::PortEntry(PortEntry&& other) noexcept
    : port(other.port)
    , buffer(std::move(other.buffer))
    , value(other.value)
    , sanitize(std::move(other.sanitize))
    , silentFrames(other.silentFrames)
    , mesh(std::exchange(other.mesh, nullptr))
    , taken(std::exchange(other.taken, nullptr))
    , copyBuffers(other.copyBuffers)
    , copyItems(other.copyItems)
    , path(std::move(other.path))
{
}

PortEntry::~PortEntry()
{
    // Both records go together: publishMeshes() swaps their data pointers, so each may point into
    // the other's block.
    freeMesh(mesh);
    freeMesh(taken);
}

Headless::Headless(std::unique_ptr<Module> module, uint32_t maxBlock)
    : module_(std::move(module))
    , maxBlock_(maxBlock)
{
}

Headless::~Headless()
{
    // No task may run against a module being destroyed.
    executor_.shutdown();
    // A destructor must not throw: a faulty module is freed all the same.
    if (module_) {
        try {
            module_->destroy();
        } catch (...) {
        }
    }
    module_.reset();
}

std::unique_ptr<Headless> Headless::create(const PluginMeta& meta, std::unique_ptr<Module> module,
    uint32_t sampleRate, uint32_t maxBlock)
{
    if (!module || maxBlock < 1 || maxBlock > kMaxBlock)
        return nullptr;
    std::unique_ptr<Headless> host(new Headless(std::move(module), maxBlock));
    // On failure the half-prepared host is destroyed here, and its destructor calls the module's
    // destroy() even if init() was never reached.
    if (!host->prepare(meta, sampleRate))
        return nullptr;
    return host;
}

bool Headless::prepare(const PluginMeta& meta, uint32_t sampleRate)
{
    uint32_t count = 0;
    // The port table ends at the first entry with a null id.
    while (meta.ports[count].id)
        ++count;
    // Entries never move after this: the module keeps pointers to their ports.
    ports_.reserve(count);
    portObjects_.reserve(count);

    for (uint32_t i = 0; i < count; ++i) {
        const PortMeta& pm = meta.ports[i];
        PortEntry& e = ports_.emplace_back();
        e.port.meta_ = &pm;
        e.value = pm.start;
        switch (pm.role) {
        case kRoleAudioIn:
        case kRoleAudioOut:
            e.buffer.assign(maxBlock_, 0.0f);
            e.port.data_ = e.buffer.data();
            if (pm.role == kRoleAudioIn) {
                e.sanitize.reset(new (std::nothrow) float[kSanitizeFloats]());
                if (!e.sanitize)
                    std::fprintf(stderr, "[WRN] Failed to allocate sanitize buffer for port %s\n", pm.id);
                audioIn_.push_back(i);
            } else {
                audioOut_.push_back(i);
            }
            break;
        case kRoleControl:
        case kRoleBypass:
            e.port.current_ = pm.start;
            controls_.push_back(i);
            break;
        case kRoleMeter:
            e.port.current_ = pm.start;
            meters_.push_back(i);
            break;
        case kRoleMesh: {
            // Mesh ports carry their shape in the metadata: start is the number of items per
            // buffer, step the number of buffers.
            const auto items = uint32_t(pm.start);
            const auto buffers = uint32_t(pm.step);
            e.mesh = allocateMesh(buffers, items);
            e.taken = allocateMesh(buffers, items);
            if (!e.mesh || !e.taken)
                return false;
            // This pointer stays valid for the host's life, as taking a curve swaps only the data
            // inside the records.
            e.port.mesh_ = e.mesh;
            meshes_.push_back(i);
            break;
        }
        case kRolePath:
            e.path = std::make_unique<PathRequest>();
            e.port.path_ = e.path.get();
            break;
        default:
            break;
        }
        // Ports of every role are listed, so a port's position here equals its position in the
        // metadata.
        portObjects_.push_back(&e.port);
    }

    index_.reserve(count);
    for (PortEntry& e : ports_)
        index_.push_back(&e);
    // Stable, so among equal identifiers the metadata order holds and find(), a lower-bound
    // search, returns the first of them.
    std::stable_sort(index_.begin(), index_.end(),
        [](const PortEntry* a, const PortEntry* b) { return std::strcmp(a->port.id(), b->port.id()) < 0; });

    // process() feeds the first two inputs from the main pair and any others from the sidechain,
    // and merges exactly two outputs.
    if (audioIn_.size() < 2 || audioOut_.size() != 2)
        return false;
    if (std::strcmp(meta.uid, kMatcherUid) == 0 && !executor_.start())
        return false;

    position_.sampleRate = sampleRate;
    const PortList list{portObjects_.data(), uint32_t(portObjects_.size())};
    if (!module_->init(*this, list, maxBlock_))
        return false;
    if (!module_->setSampleRate(sampleRate))
        return false;
    module_->activate();
    active_ = true;

    for (uint32_t c : controls_) {
        PortEntry& e = ports_[c];
        e.port.current_ = limitValue(e.port.meta(), e.value);
    }
    // The defaults are applied here, so the flag, which starts at 1, is cleared next; otherwise
    // the first process() would apply them again.
    module_->updateSettings();
    // relaxed: nothing else runs on this handle yet.
    settingsUpdate_.exchange(0, std::memory_order_relaxed);
    return true;
}

// Requests made between two blocks collapse into one update, since process() takes the flag once
// per block.
void Headless::requestSettingsUpdate()
{
    // release: what the module prepared for its update is visible to the processing thread.
    settingsUpdate_.store(1, std::memory_order_release);
}

const PortMeta* Headless::controlMeta(uint32_t n) const
{
    return n < controls_.size() ? &ports_[controls_[n]].port.meta() : nullptr;
}

// Linear search that matches role as well as identifier, so a port of another role with the same
// identifier cannot hide the one wanted, as it could in find().
const PortEntry* Headless::scan(const char* id, uint32_t role) const
{
    for (const PortEntry& e : ports_)
        if (e.port.meta().role == role && std::strcmp(e.port.id(), id) == 0)
            return &e;
    return nullptr;
}

int Headless::setPath(const char* id, const char* path)
{
    // The length must stay below kMaxPath, leaving room for the terminator; strnlen reads no
    // further than that limit.
    if (!id || !path || strnlen(path, PathRequest::kMaxPath) >= PathRequest::kMaxPath)
        return 0;
    const PortEntry* e = scan(id, kRolePath);
    if (!e)
        return 0;
    // Returning 1 means the request was submitted, not that the file was loaded.
    e->path->submit(path);
    return 1;
}

} // namespace parv::lsp
