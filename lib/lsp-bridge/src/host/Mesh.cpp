/*
 * Allocates and frees curve records as single blocks, laid out as record, pointer table, then
 * sample buffers.
 */
#include "host/Mesh.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace parv::lsp {

namespace {
constexpr size_t kAlign = 64;
size_t alignUp(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
} // namespace

MeshRecord* allocateMesh(uint32_t bufferCount, uint32_t itemCount)
{
    const size_t header = alignUp(sizeof(MeshRecord) + sizeof(float*) * bufferCount);
    const size_t perBuffer = alignUp(sizeof(float) * size_t(itemCount));
    const size_t total = header + perBuffer * bufferCount;
    void* raw = ::operator new(total, std::align_val_t(kAlign), std::nothrow);
    if (!raw)
        return nullptr;
    // Cleared before the record is constructed, since clearing afterwards would wipe its defaults;
    // the curve buffers keep these zeros.
    std::memset(raw, 0, total);
    auto* bytes = static_cast<unsigned char*>(raw);
    auto* mesh = new (raw) MeshRecord;
    mesh->data = reinterpret_cast<float**>(bytes + sizeof(MeshRecord));
    for (uint32_t b = 0; b < bufferCount; ++b)
        mesh->data[b] = reinterpret_cast<float*>(bytes + header + perBuffer * b);
    mesh->capacity = bufferCount;
    mesh->maxItems = itemCount;
    return mesh;
}

// Releases the record's own block without following data, which may point into another record's
// block after a swap.
void freeMesh(MeshRecord* mesh)
{
    if (!mesh)
        return;
    mesh->~MeshRecord();
    ::operator delete(static_cast<void*>(mesh), std::align_val_t(kAlign));
}

} // namespace parv::lsp
